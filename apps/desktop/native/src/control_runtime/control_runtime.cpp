/*
 * Runs the control channel at both ends: a desktop listens and pairs one phone at a time, a phone
 * installs the connection it made, and the lines that arrive become calls on the
 * ConnectionManager. A sync pass admits new connections, gives those waiting to pair their turn,
 * then reads, handles and answers the lines of peer_. candidate_ waits beside a held request, and
 * message_candidates_ are browser phones that have not yet asked to pair. A request that passes
 * the busy and by-code checks is judged by gate_. A held request belongs to peer_, so close_peer
 * drops it together with the media permission.
 */
#include "voxt_control/control_runtime.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <vector>

#include "voxt_logging/format.hpp"
#include "voxt_logging/logging.hpp"
#include "voxt_net/clock.hpp"
#include "voxt_protocol/text.hpp"

namespace voxt::control {

namespace {

using net::monotonic_ms;
using protocol::display_name;
using protocol::Envelope;
using protocol::SessionState;

// The size of one read; kMaxReadPerPass bounds the sum of the reads in a pass.
constexpr std::size_t kReadChunk = 16384;
// connect_control blocks its caller for up to this long when the address does not answer.
constexpr auto kConnectTimeout = std::chrono::seconds(2);
// Used when a candidate carries no IPv4 address or an empty one.
constexpr std::string_view kFallbackHost = "127.0.0.1";
// These two names go into the network info stored with a paired phone and tell which transport it
// came by.
constexpr std::string_view kTcpControlNetworkName = "TCP Control";
constexpr std::string_view kMessageControlNetworkName = "Browser Control";
// A held connection outlives its request's wait by this much, so that the reply "timed out"
// goes out before the unpaired-connection deadline would close it without a word.
constexpr std::uint64_t kHeldGraceMs = 1000;
constexpr std::string_view kBusyText = "Desktop already has an active session.";

// Created on first use and kept for the whole run; initialising a function's static is
// thread-safe.
const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = logging::logger("control_runtime");
  return logger;
}

// A desktop admits a phone whenever no session is being set up or running.
bool admits_new_peer(SessionState state) {
  return !core::session_under_way(state);
}

// Neither form carries a session id. This one builds the error from a code and a text; the other
// takes a finished payload, such as the one in a gate verdict.
protocol::PairingDecision rejection(protocol::ErrorCode code, std::string message) {
  return protocol::PairingDecision{
      false, std::nullopt, protocol::ErrorPayload{code, std::move(message), true, std::nullopt}};
}

protocol::PairingDecision rejection(protocol::ErrorPayload error) {
  return protocol::PairingDecision{false, std::nullopt, std::move(error)};
}

// Accepted connections are non-blocking, without delay and with keepalive.
std::expected<void, std::string> prepare_accepted(net::TcpStream& stream, const std::string& from) {
  // The read loops end when a read would block. On a blocking socket they would instead stall the
  // pass, and with it whatever locks the caller holds.
  if (auto ok = stream.set_nonblocking(true); !ok) {
    return std::unexpected(ok.error().text());
  }
  if (auto ok = stream.set_nodelay(true); !ok) {
    return std::unexpected(ok.error().text());
  }
  // A connection without keepalive still works, only a vanished phone is noticed later, so this
  // failure is logged and the connection kept.
  if (auto ok = stream.set_keepalive(net::KeepAlive{}); !ok) {
    log()->warn("control peer {}: keepalive not set: {}", from, ok.error().text());
  }
  return {};
}

std::string core_text(const core::CoreError& error) {
  return error.text();
}

// The one pairing a browser phone may use: method pairing_code with a code that is not blank.
bool by_code(const protocol::PairingRequest& request) {
  // A code of spaces counts as none. Both callers ask this before the gate sees the request, so a
  // browser phone without a code can't end up as a held request.
  return request.method == protocol::ConnectionMethod::PairingCode && request.code &&
         !protocol::trim_white_space(*request.code).empty();
}

}  // namespace

// Records one undecodable line and tells whether it exceeds the limit. With a ring of three and
// lines at 0, 100 and 200 ms, a line at 900 ms is too many, as the oldest is 900 ms back; at 1000
// ms it would pass.
bool UndecodableLines::too_many(std::uint64_t now_ms) {
  // With the ring full, its oldest time is the line kMaxUndecodableLinesPerSecond before this
  // one: within the second, this line is one too many.
  const bool over = count_ == times_.size() && now_ms - times_[next_] < 1000;
  // The oldest time may be overwritten only after the comparison above. In a full ring next_ then
  // points at the new oldest; before that it points at a free slot, which count_ keeps out of the
  // comparison.
  times_[next_] = now_ms;
  next_ = (next_ + 1) % times_.size();
  count_ = std::min(count_ + 1, times_.size());
  return over;
}

// What the handlers of a pass leave for their caller: replies in sending order, and whether the
// connection ends after them. Collecting them lets a refused phone hear the reason before it is
// closed.
struct ControlRuntime::PassOutcome {
  std::vector<Envelope> replies;
  bool close = false;
};

// The address is read through transport_, because `peer` has been moved from by then. Members are
// initialised in declaration order, so transport_ has to stay declared before address_.
PeerConnection::PeerConnection(std::shared_ptr<message_peer::MessagePeer> peer)
    : transport_(std::move(peer)), address_(std::get<1>(transport_)->address()) {}

// Null for a TCP connection, which makes this the test for the kind of transport: stream() may be
// used only when it returns null. The variant keeps ownership, so the pointer lasts no longer than
// the connection.
message_peer::MessagePeer* PeerConnection::message_peer() const {
  const auto* peer = std::get_if<std::shared_ptr<message_peer::MessagePeer>>(&transport_);
  return peer != nullptr ? peer->get() : nullptr;
}

int PeerConnection::wait_handle() const {
  if (const auto* messages = message_peer()) {
    return messages->wait_handle();
  }
  return std::get<net::TcpStream>(transport_).native_handle();
}

// Lets admit_pending see that a connection is gone before any pass has read its end.
bool PeerConnection::has_ended() const {
  if (const auto* messages = message_peer()) {
    return messages->closed();
  }
  return std::get<net::TcpStream>(transport_).has_ended();
}

// Success means that the transport took the bytes, not that the peer read them. An envelope that
// can't be encoded sends nothing.
std::expected<void, std::string> PeerConnection::send(const Envelope& envelope) {
  auto text = Envelope::to_json(envelope);
  if (!text) {
    return std::unexpected(text.error());
  }
  if (auto* messages = message_peer()) {
    // One text message per envelope, without a line end: the message is the line.
    if (!messages->send_text(std::move(*text))) {
      return std::unexpected(std::string("browser phone connection closed or not reading"));
    }
    return {};
  }
  // One write for text and line feed: the same bytes as two, in one segment.
  text->push_back('\n');
  if (auto written = stream().write_all(*text); !written) {
    return std::unexpected(written.error().text());
  }
  return {};
}

// Ends the connection but leaves the object in place; the callers destroy or replace it
// afterwards. Browser phones get the normal close code here, while those turned away before
// pairing get the policy code.
void PeerConnection::shutdown() {
  if (auto* messages = message_peer()) {
    messages->close(message_peer::CloseCode::normal);
    return;
  }
  (void)stream().shutdown(net::Shutdown::Both);
}

ControlRuntime::ControlRuntime(std::optional<net::TcpListener> listener,
                               std::optional<std::uint16_t> port, PairingGate gate,
                               net::SharedMediaPeerAddress media_peer)
    : listener_(std::move(listener)),
      port_(port),
      gate_(std::move(gate)),
      media_peer_(std::move(media_peer)) {}

// A phone gets a runtime without listener or port, since it only connects outwards. A desktop
// first tries the preferred port, then any free one, and fails only when neither can be bound or
// the listener can't be made non-blocking.
std::expected<ControlRuntime, std::string> ControlRuntime::create(
    const core::ConnectionManager& manager, std::optional<std::string> pairing_code,
    net::SharedMediaPeerAddress media_peer, PairingGate::CodeDrawer draw) {
  PairingGate gate(std::move(pairing_code), std::move(draw));
  if (manager.local_device().role == protocol::DeviceRole::Mobile) {
    return ControlRuntime(std::nullopt, std::nullopt, std::move(gate), std::move(media_peer));
  }
  const auto any = net::IpAddress::unspecified_v4();
  auto listener = net::TcpListener::bind(net::SocketAddress(any, kPreferredControlPort));
  if (!listener) {
    log()->info("control port {} unavailable ({}), selecting a dynamic port", kPreferredControlPort,
                listener.error().text());
    // Port 0 lets the system choose. A phone then has to learn the port from the announced
    // services, because connect_control falls back to the preferred port when it has none.
    listener = net::TcpListener::bind(net::SocketAddress(any, 0));
    if (!listener) {
      return std::unexpected("无法启动控制服务：TCP 控制端口无法绑定：" + listener.error().text());
    }
  }
  // admit_pending accepts until the queue is empty and relies on "would block" to stop; a blocking
  // listener would hang the pass there.
  if (auto nonblocking = listener->set_nonblocking(true); !nonblocking) {
    return std::unexpected("无法启动控制服务：设置 TCP listener 非阻塞失败：" +
                           nonblocking.error().text());
  }
  // When the port can't be read back it stays empty, and the listener runs all the same.
  std::optional<std::uint16_t> port;
  if (auto bound = listener->port()) {
    port = *bound;
    log()->info("control listener bound to TCP {}", *port);
    if (*port != kPreferredControlPort) {
      log()->warn("control listener is using dynamic fallback TCP {}; preferred port is {}", *port,
                  kPreferredControlPort);
    }
  }
  return ControlRuntime(std::move(*listener), port, std::move(gate), std::move(media_peer));
}

// Empties the accept queue and gives each connection one of three places: peer_ when it is free,
// candidate_ beside a held request, or none, in which case it is shut down. A phone has no
// listener and returns at once.
std::expected<void, std::string> ControlRuntime::admit_pending(
    const core::ConnectionManager& manager) {
  if (!listener_) {
    return {};
  }
  for (;;) {
    auto accepted = listener_->accept();
    if (!accepted) {
      if (accepted.error().would_block()) {
        return {};
      }
      return std::unexpected(accepted.error().text());
    }
    // Taken as text now, while `accepted` still holds the address; the log lines below use it.
    const auto from = accepted->peer.to_string();
    if (peer_ && !peer_->paired_ && peer_->has_ended()) {
      // A phone's address sweep knocks on this port and leaves at once; its pairing
      // connection can arrive before the knock's end has been read. A connection that never
      // paired and is already gone makes room for it.
      close_unpaired(spdlog::level::info, "left without pairing");
    }
    // Beside a held request one more connection may come in: a phone with the right code
    // must not find the desktop busy because a stranger's request waits for an answer.
    const bool beside_held = peer_ && !candidate_ && gate_.holding();
    if ((peer_ && !beside_held) || !admits_new_peer(manager.state())) {
      // The limiter decides only about the log line; the connection is refused either way.
      if (refusals_.admit(monotonic_ms())) {
        log()->warn("rejecting additional control peer from {}; a session is already active", from);
      }
      (void)accepted->stream.shutdown(net::Shutdown::Both);
      continue;  // the stream closes as it goes out of scope
    }
    if (accepts_.admit(monotonic_ms())) {
      log()->info("control runtime accepted {} from {}",
                  beside_held ? "a second peer beside the held request" : "peer", from);
    }
    if (auto ok = prepare_accepted(accepted->stream, from); !ok) {
      return ok;
    }
    // With a held request and no candidate yet, the newcomer goes to candidate_. With both places
    // taken, beside_held is false and the check above has already refused it.
    auto& slot = beside_held ? candidate_ : peer_;
    slot.emplace(std::move(accepted->stream), accepted->peer);
    // Has to be set for each admitted connection: next_due and sync_candidate dereference the
    // candidate's deadline without testing it.
    slot->pairing_deadline_ms_ = monotonic_ms() + pairing_wait_ms_;
  }
}

// Moves new browser connections into the waiting list. They do not go to peer_ directly: that
// place is given only once a request with the right code has come in, so several can wait without
// blocking a TCP phone.
void ControlRuntime::admit_message_peers() {
  if (!peer_inbox_) {
    return;
  }
  for (auto& messages : peer_inbox_->take()) {
    const auto from = messages->address().to_string();
    // The limit also matches wait_handles, which has one slot for each waiting browser phone.
    if (message_candidates_.size() >= kMaxMessageCandidates) {
      if (refusals_.admit(monotonic_ms())) {
        log()->warn("rejecting browser phone connection from {}; {} others have yet to pair", from,
                    message_candidates_.size());
      }
      // Closed without a pairing decision; the close code is all this phone hears.
      messages->close(message_peer::CloseCode::policy);
      continue;
    }
    if (accepts_.admit(monotonic_ms())) {
      log()->info("control runtime accepted browser phone connection from {}", from);
    }
    PeerConnection candidate(std::move(messages));
    candidate.pairing_deadline_ms_ = monotonic_ms() + pairing_wait_ms_;
    message_candidates_.push_back(std::move(candidate));
  }
}

// Frames waiting browser messages as lines, up to the pass's budget. Its result tells whether and
// why the connection ended, whether the phone left by itself, and whether messages remain for the
// next pass.
ControlRuntime::ReadOutcome ControlRuntime::read_messages() {
  auto& messages = *peer_->message_peer();
  bool closed = false;
  if (peer_->texts_.empty()) {
    // Whether it closed is read before the lines are taken: every line it sent before its
    // close is then among them. Lines are taken only once the last ones are framed, so the
    // connection's own bound (kMaxPendingTextBytes) bounds what waits here.
    closed = messages.closed();
    for (auto& text : messages.take_texts()) {
      peer_->texts_.push_back(std::move(text));
    }
  }
  // A line is framed whole: one that would pass the budget waits for the next pass, unless it
  // is the pass's first (a line may be as long as the budget, plus its line feed).
  std::size_t budget = kMaxReadPerPass;
  bool framed = false;
  while (!peer_->texts_.empty()) {
    auto& text = peer_->texts_.front();
    if (framed && text.size() + 1 > budget) {
      break;
    }
    framed = true;
    text.push_back('\n');
    // The subtraction is capped so that the unsigned budget stops at 0. With a budget of 100, a
    // first message of 100 characters takes 101 bytes with its line feed; uncapped, the rest would
    // wrap to a huge number.
    budget -= std::min(budget, text.size());
    peer_->framer_.append(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    peer_->texts_.pop_front();
    if (peer_->framer_.overflowed()) {
      return {oversized_line_error()};
    }
  }
  // Messages left over hide an end of the connection for now. It is reported only by a pass that
  // found texts_ empty at its start and framed all it took, so no line is lost to the close.
  if (!peer_->texts_.empty()) {
    return {std::nullopt, false, true};
  }
  if (closed) {
    // Leaving and falling silent count as the phone's own departure and end a paired session
    // through end_left_session. A refusal by the server is a failure and goes to fail_peer.
    switch (messages.end().value_or(message_peer::PeerEnd::left)) {
      case message_peer::PeerEnd::left:
        return {std::string("peer connection closed"), true};
      case message_peer::PeerEnd::went_silent:
        return {std::string("browser phone fell silent"), true};
      case message_peer::PeerEnd::refused:
        return {std::string("browser phone connection refused by the server"), false};
    }
  }
  return {};
}

// Needs peer_ to be set. Reads into the framer until the socket is empty, the connection ends, a
// line grows too long or the budget is spent; the lines themselves are taken by sync.
ControlRuntime::ReadOutcome ControlRuntime::read_pending() {
  if (peer_->message_peer() != nullptr) {
    return read_messages();
  }
  std::array<std::uint8_t, kReadChunk> chunk{};
  std::size_t budget = kMaxReadPerPass;
  while (budget > 0) {
    // No read asks for more than is left of the budget, so the unsigned subtraction below can't
    // wrap.
    const auto want = std::min(budget, chunk.size());
    auto got = peer_->stream().read(std::span<std::uint8_t>(chunk.data(), want));
    if (!got) {
      if (got.error().would_block()) {
        return {};
      }
      return {got.error().text()};
    }
    // A read of zero bytes is the orderly end of a TCP stream. Bytes framed before it are still
    // handled by sync.
    if (*got == 0) {
      return {std::string("peer connection closed"), true};
    }
    budget -= *got;
    peer_->framer_.append(std::span<const std::uint8_t>(chunk.data(), *got));
    if (peer_->framer_.overflowed()) {
      return {oversized_line_error()};
    }
  }
  // The budget is spent, so more may be waiting and the next pass comes at once. If nothing is,
  // that pass simply finds that the read would block.
  return {std::nullopt, false, true};
}

// Reports what the limiters held back in the second that is over. sync calls it first, so that a
// summary comes before new lines of the same kind. Pairing refusals are summed up in note_verdict
// instead.
void ControlRuntime::write_log_summaries(std::uint64_t now_ms) {
  if (const auto more = refusals_.take_suppressed(now_ms); more > 0) {
    log()->warn("rejected {} more control connection(s) in the last second", more);
  }
  if (const auto more = accepts_.take_suppressed(now_ms); more > 0) {
    log()->info("accepted {} more control connection(s) in the last second", more);
  }
  if (const auto more = unpaired_closes_.take_suppressed(now_ms); more > 0) {
    log()->warn("closed {} more unpaired control connection(s) in the last second", more);
  }
  if (const auto more = undecodable_log_.take_suppressed(now_ms); more > 0) {
    log()->warn("{} more undecodable control line(s) in the last second", more);
  }
}

// Slots are fixed: listener, peer, candidate, inbox, then the waiting browser phones. An empty
// slot holds -1, which poll() ignores, so the array can be handed over whole.
ControlWaitHandles ControlRuntime::wait_handles() const {
  ControlWaitHandles handles;
  handles.fill(-1);
  handles[0] = listener_ ? listener_->native_handle() : -1;
  handles[1] = peer_ ? peer_->wait_handle() : -1;
  handles[2] = candidate_ ? candidate_->wait_handle() : -1;
  handles[3] = peer_inbox_ ? peer_inbox_->wait_handle() : -1;
  // The second bound keeps the index inside the array, whatever the length of the list.
  for (std::size_t i = 0; i < message_candidates_.size() && i < kMaxMessageCandidates; ++i) {
    handles[4 + i] = message_candidates_[i].wait_handle();
  }
  return handles;
}

// The earliest time at which something falls due without any socket activity: a log summary, a
// pairing deadline or the end of a held request. It stays empty when no timer runs; arriving data
// wakes the service through wait_handles.
net::NextDue ControlRuntime::next_due() const {
  const auto now = monotonic_ms();
  net::NextDue due;
  for (const auto* limiter : {&refusals_, &accepts_, &unpaired_closes_, &undecodable_log_}) {
    if (const auto summary = limiter->summary_due_at()) {
      due = net::earliest(due, net::due_in(*summary, now));
    }
  }
  // The deadline stays stored after pairing, so paired_ has to be tested too; otherwise a paired
  // peer would ask for a pass at once, over and over.
  if (peer_ && peer_->pairing_deadline_ms_ && !peer_->paired_) {
    due = net::earliest(due, net::due_in(*peer_->pairing_deadline_ms_, now));
  }
  if (const auto settle_at = gate_.due_at()) {
    due = net::earliest(due, net::due_in(*settle_at, now));
  }
  if (candidate_) {
    // Once nothing is held the candidate is moved or turned away at once.
    due = net::earliest(due, gate_.holding() ? net::due_in(*candidate_->pairing_deadline_ms_, now)
                                             : net::NextDue(0));
  }
  for (const auto& candidate : message_candidates_) {
    due = net::earliest(due, net::due_in(*candidate.pairing_deadline_ms_, now));
  }
  return due;
}

// One bounded pass; the result says when the next is due. `now` is wall-clock time and goes into
// envelopes and session ids, while deadlines and limiters use monotonic_ms(). The two must not be
// mixed, or a change of the system clock would move the deadlines.
std::expected<net::NextDue, std::string> ControlRuntime::sync(core::ConnectionManager& manager,
                                                              std::uint64_t now) {
  write_log_summaries(monotonic_ms());
  if (auto admitted = admit_pending(manager); !admitted) {
    return std::unexpected(admitted.error());
  }
  admit_message_peers();
  // Comes before peer_ is read, so that a candidate that moves up to peer_ has its bytes read in
  // this same pass.
  sync_candidate(manager, now);
  sync_message_candidates(manager, now);
  if (!peer_) {
    return next_due();
  }
  // The lines that arrived with the end of the stream (a phone's disconnect, the desktop's
  // refusal) are handled before the connection is given up.
  const auto read = read_pending();
  // Refers into `read`, which lives to the end of the pass. An end noted here is acted on only
  // after the lines and replies.
  const std::optional<std::string>& ended = read.ended;
  // Bytes left unread: the next pass is due at once.
  const net::NextDue again = read.more ? net::NextDue(0) : net::NextDue();
  PassOutcome outcome;
  // Lines are taken one by one: a connection closed at its first line decodes no other.
  while (!outcome.close) {
    // Three results: an error when the framer can't give a line, an empty value when no complete
    // line is left, or the line itself.
    auto taken = peer_->framer_.take_line();
    if (!taken) {
      if (peer_->awaiting_pairing()) {
        close_unpaired(spdlog::level::warn, taken.error());
        return next_due();
      }
      return std::unexpected(fail_peer(manager, taken.error()));
    }
    if (!*taken) {
      break;
    }
    const std::string& line = **taken;
    auto envelope = Envelope::from_json(line);
    if (peer_->awaiting_pairing()) {
      // Before pairing only a pairing request is heard, once: a stranger's garbage ends the
      // connection at its first line instead of filling the log.
      if (gate_.holding()) {  // a held request belongs to peer_
        close_unpaired(spdlog::level::warn, "a line came while its pairing request is held");
        return next_due();
      }
      if (!envelope) {
        close_unpaired(spdlog::level::warn,
                       "undecodable line before pairing: " + logging::escaped(envelope.error()));
        return next_due();
      }
      if (!std::holds_alternative<protocol::PairingRequest>(envelope->body)) {
        close_unpaired(spdlog::level::warn,
                       std::string(protocol::message_tag(envelope->body)) +
                           " before pairing; the first line must be a pairing request");
        return next_due();
      }
    } else if (!envelope) {
      // After pairing a line that can't be decoded is skipped, so a peer with messages unknown
      // here keeps its session. Only a burst beyond the limit ends it.
      if (!tolerate_undecodable(envelope.error())) {
        return std::unexpected(
            fail_peer(manager, "more than " + std::to_string(kMaxUndecodableLinesPerSecond) +
                                   " undecodable control lines within a second"));
      }
      continue;
    }
    if (auto handled = handle(manager, *envelope, now, outcome); !handled) {
      // When the connection has ended as well, that end is reported as the cause, and fail_peer
      // cleans up after it.
      if (ended) {
        return std::unexpected(fail_peer(manager, *ended));
      }
      return std::unexpected(handled.error());
    }
  }

  // Granted before the replies go out: a phone may open its media connection as soon as it reads
  // that it is connected, and its address has to be admitted by then. Repeated in later passes
  // while the session is live.
  if (core::session_live(manager.state())) {
    grant_peer_media();
  }
  for (const auto& reply : outcome.replies) {
    if (auto sent = peer_->send(reply); !sent) {
      if (ended) {
        break;  // the peer is gone; what it needed to hear no longer matters
      }
      return std::unexpected(sent.error());
    }
  }
  // Comes after the replies, so that a refused phone gets its decision before the connection
  // closes.
  if (outcome.close) {
    log()->info("control runtime closing peer {}", peer_->address().to_string());
    close_peer();
    return next_due();
  }
  if (ended) {
    if (peer_->awaiting_pairing()) {
      // A knock of a phone's address sweep, or a stranger gone: no session to end.
      close_unpaired(
          read.peer_left ? spdlog::level::info : spdlog::level::warn,
          read.peer_left ? std::string("left without pairing") : logging::escaped(*ended));
      return next_due();
    }
    // A browser page that goes away is an ordinary end and returns no error. A paired TCP peer
    // that ends without a disconnect goes to fail_peer below.
    if (read.peer_left && peer_->message_peer() != nullptr) {
      end_left_session(manager, *ended);
      return next_due();
    }
    return std::unexpected(fail_peer(manager, *ended));
  }
  // Runs after the end of the connection was dealt with, so an answer can't pair a phone that this
  // pass saw leave. It also runs before the deadline check, so that a timed-out request is
  // answered rather than just closed.
  if (auto settled = settle_held(manager, now); !settled) {
    return std::unexpected(fail_peer(manager, settled.error()));
  }
  if (!peer_) {
    return next_due();  // the held request was refused
  }
  if (peer_->awaiting_pairing() && monotonic_ms() >= *peer_->pairing_deadline_ms_) {
    close_unpaired(spdlog::level::warn,
                   fmt::format("no pairing request within {:g} s",
                               static_cast<double>(pairing_wait_ms_) / 1000.0));
    return next_due();
  }
  // `again` is 0 when input was left unread, which overrides any later time.
  return net::earliest(next_due(), again);
}

// Applies one decoded message. Refusals and replies go into `outcome`; the returned error is for
// messages that the manager did not accept or a pairing that could not be completed.
std::expected<void, std::string> ControlRuntime::handle(core::ConnectionManager& manager,
                                                        const Envelope& envelope, std::uint64_t now,
                                                        PassOutcome& outcome) {
  using logging::optional_text;
  // Turns the manager's error into text for the message kinds that it handles without further
  // steps here.
  const auto applied =
      [&manager](const protocol::PeerMessage& message) -> std::expected<void, std::string> {
    if (auto result = manager.apply_peer_message(message); !result) {
      return std::unexpected(core_text(result.error()));
    }
    return {};
  };

  const auto& body = envelope.body;
  if (const auto* request = std::get_if<protocol::PairingRequest>(&body)) {
    return handle_pairing(manager, *request, now, outcome);
  }
  if (const auto* decision = std::get_if<protocol::PairingDecision>(&body)) {
    // The desktop's answer to the request that install_connection sent; it arrives on the phone's
    // side.
    log()->info("control runtime received pairing decision accepted={} session_id={}",
                logging::boolean(decision->accepted), optional_text(decision->session_id));
    if (auto result = manager.apply_pairing_decision(decision->accepted, decision->session_id,
                                                     decision->error);
        !result) {
      return std::unexpected(core_text(result.error()));
    }
    return {};
  }
  if (const auto* changed = std::get_if<protocol::ConnectionStateChanged>(&body)) {
    log()->info("control runtime state changed session=`{}` -> {} detail={}",
                logging::escaped(changed->session_id), display_name(changed->state),
                optional_text(changed->detail));
    return applied(body);
  }
  if (const auto* mute = std::get_if<protocol::MuteChanged>(&body)) {
    log()->info("control runtime received mute change session=`{}` muted={}",
                logging::escaped(mute->session_id), logging::boolean(mute->muted));
    return applied(body);
  }
  if (const auto* heartbeat = std::get_if<protocol::Heartbeat>(&body)) {
    // Only logged: a heartbeat moves no deadline and changes no state here.
    log()->info("control runtime received heartbeat session=`{}` sequence={}",
                logging::escaped(heartbeat->session_id), heartbeat->sequence);
    return {};
  }
  if (const auto* disconnect = std::get_if<protocol::Disconnect>(&body)) {
    log()->info("control runtime received disconnect session=`{}` reason={}",
                logging::escaped(disconnect->session_id), optional_text(disconnect->reason));
    auto result = applied(body);
    // The connection closes only if the manager accepted the disconnect; otherwise the error goes
    // back to sync.
    if (result) {
      outcome.close = true;
    }
    return result;
  }
  if (const auto* error = std::get_if<protocol::ErrorMessage>(&body)) {
    // The peer's error report is logged and does not end the session by itself.
    log()->warn("control runtime received error session={} code={} message={}",
                optional_text(error->session_id), display_name(error->error.code),
                logging::escaped(error->error.message));
    return {};
  }
  return {};  // kinds we do not act on travel for statistics or future use
}

// Logs a verdict of the gate, limited in rate because refusals can come quickly. A request
// accepted or held writes nothing here unless the code was redrawn.
void ControlRuntime::note_verdict(const PairingVerdict& verdict, const std::string& address) {
  const auto now = monotonic_ms();
  if (const auto more = pairing_refusals_.take_suppressed(now); more > 0) {
    log()->warn("{} more pairing refusal(s) in the last second", more);
  }
  if (verdict.kind != PairingVerdict::Kind::refuse && !verdict.code_redrawn) {
    return;
  }
  if (!pairing_refusals_.admit(now)) {
    return;
  }
  // A lockout has its own line, which replaces the one for the refusal.
  if (verdict.locked_out) {
    log()->warn("pairing from {} refused for {} s: {} wrong codes within {} s", address,
                kLockoutMs / 1000, kWrongCodesPerAddress, kWrongCodeWindowMs / 1000);
  } else if (verdict.refusal) {
    log()->info("pairing from {} refused: {} {}", address, display_name(verdict.refusal->code),
                logging::optional_text(verdict.refusal->detail));
  }
  // Separate from the refusal above: the wrong code that uses up the last try is refused and also
  // causes the redraw, so both lines can come from one verdict.
  if (verdict.code_redrawn) {
    if (verdict.redraw_failure) {
      log()->warn("pairing code spent by {} wrong codes; drawing a new one failed: {}",
                  kWrongCodesBeforeRedraw, logging::escaped(*verdict.redraw_failure));
    } else {
      log()->warn("pairing code spent by {} wrong codes; a new code is in force",
                  kWrongCodesBeforeRedraw);
    }
  }
}

// Decides about a request read from peer_. The checks run in order: a browser phone needs a code,
// a session under way means busy, and only then does the gate judge. The first two therefore use
// up no try of the code.
std::expected<void, std::string> ControlRuntime::handle_pairing(
    core::ConnectionManager& manager, const protocol::PairingRequest& request, std::uint64_t now,
    PassOutcome& outcome) {
  log()->info("control runtime received pairing request from `{}` via {}",
              logging::escaped(request.device.device_name), display_name(request.method));
  // The address without its port: the gate counts wrong codes by address, and a phone that
  // reconnects from another port must not start afresh.
  const auto ip = peer_->address().ip().to_string();

  if (peer_->message_peer() != nullptr && !by_code(request)) {
    outcome.replies.push_back(
        Envelope::make(now, rejection(pairing_refusal(protocol::ErrorCode::PairingRejected,
                                                      std::string(kCodeRequiredDetail)))));
    outcome.close = true;
    return {};
  }
  if (manager.session().session_id && core::session_under_way(manager.state())) {
    outcome.replies.push_back(
        Envelope::make(now, rejection(protocol::ErrorCode::DeviceBusy, std::string(kBusyText))));
    outcome.close = true;
    return {};
  }
  const auto verdict = gate_.decide(request, ip, monotonic_ms());
  note_verdict(verdict, ip);
  switch (verdict.kind) {
    case PairingVerdict::Kind::refuse:
      outcome.replies.push_back(Envelope::make(now, rejection(*verdict.refusal)));
      outcome.close = true;
      return {};
    case PairingVerdict::Kind::hold:
      // No reply: the phone waits while the desktop user decides (settle_held answers).
      log()->info("holding pairing request `{}` from `{}` at {} for the desktop user's answer",
                  gate_.awaiting_answer()->pending_id, logging::escaped(request.device.device_name),
                  ip);
      // The short deadline for sending a request no longer fits. If the user has 30 s to answer,
      // the connection may now stay for 31 s, and settle_held can send its reply in the last one.
      peer_->pairing_deadline_ms_ = monotonic_ms() + gate_.approval_wait_ms() + kHeldGraceMs;
      return {};
    case PairingVerdict::Kind::accept:
      break;
  }
  return pair_peer(manager, request, now, outcome);
}

// Takes the manager from a request to a connected session and puts the two replies into `outcome`;
// sending them is the caller's part. peer_ must already be the phone's connection. A failure at
// any step returns before paired_ is set.
std::expected<void, std::string> ControlRuntime::pair_peer(core::ConnectionManager& manager,
                                                           const protocol::PairingRequest& request,
                                                           std::uint64_t now,
                                                           PassOutcome& outcome) {
  const auto ip = peer_->address().ip().to_string();
  // A phone that connects may not have been discovered before. Its request is entered as an
  // announcement first, so that the registry holds the candidate that accept_incoming_peer is
  // given by key.
  const protocol::DiscoveryAnnouncement announcement{
      request.device, SessionState::Idle,
      protocol::NetworkInfo{
          protocol::NetworkKind::LanWifi,
          std::string(peer_->message_peer() != nullptr ? kMessageControlNetworkName
                                                       : kTcpControlNetworkName),
          ip},
      std::nullopt};
  if (auto ingested = manager.ingest_discovery_envelope(Envelope::make(now, announcement));
      !ingested) {
    return std::unexpected(core_text(ingested.error()));
  }
  // Built from the same device id and address as the announcement above; with another address the
  // key would name a different entry.
  const auto key = discovery::candidate_registry_key(request.device.device_id, ip);
  // The wall clock makes the id: at 1700000000000 ms the session is "session-1700000000000".
  const auto session_id = "session-" + std::to_string(now);
  if (auto accepted = manager.accept_incoming_peer(key, request.method); !accepted) {
    return std::unexpected(core_text(accepted.error()));
  }
  if (auto decided = manager.apply_pairing_decision(true, session_id, std::nullopt); !decided) {
    return std::unexpected(core_text(decided.error()));
  }
  const protocol::ConnectionStateChanged connected{session_id, SessionState::Connected,
                                                   std::nullopt};
  if (auto applied = manager.apply_peer_message(connected); !applied) {
    return std::unexpected(core_text(applied.error()));
  }
  log()->info("control runtime paired `{}` from {} into session `{}`",
              logging::escaped(request.device.device_name), peer_->address().to_string(),
              session_id);
  // From here on the unpaired rules no longer apply: no deadline, and an undecodable line is
  // tolerated. The device id lets a browser phone that returns be recognised as the same one.
  peer_->paired_ = true;
  peer_->device_id_ = request.device.device_id;
  // The decision goes first because it brings the session id that the state change then refers to.
  outcome.replies.push_back(
      Envelope::make(now, protocol::PairingDecision{true, session_id, std::nullopt}));
  outcome.replies.push_back(Envelope::make(now, connected));
  return {};
}

// Turns away the phone in peer_ with a reason. The connection closes whether or not the reply
// could be sent, and close_peer drops the held request with it.
void ControlRuntime::reject_peer(std::uint64_t now, std::string_view detail) {
  const auto refusal = pairing_refusal(protocol::ErrorCode::PairingRejected, std::string(detail));
  log()->info("pairing request from {} rejected: {}", peer_->address().to_string(), detail);
  if (auto sent = peer_->send(Envelope::make(now, rejection(refusal))); !sent) {
    log()->info("control peer {} did not take the rejection: {}", peer_->address().to_string(),
                logging::escaped(sent.error()));
  }
  close_peer();
}

// Called in each pass that gets this far; does nothing until the user has answered or the wait has
// run out. An allowed request is paired from the copy kept by the gate, since its line was read in
// an earlier pass.
std::expected<void, std::string> ControlRuntime::settle_held(core::ConnectionManager& manager,
                                                             std::uint64_t now) {
  auto settled = gate_.settle(monotonic_ms());
  if (!settled || !peer_) {
    return {};
  }
  using Outcome = SettledPairing::Outcome;
  if (settled->outcome != Outcome::allowed) {
    reject_peer(now, settled->outcome == Outcome::denied ? kDeniedDetail : kTimedOutDetail);
    return {};
  }
  log()->info("desktop user allowed pairing request `{}`", settled->held.pending_id);
  PassOutcome outcome;
  if (auto paired = pair_peer(manager, settled->held.request, now, outcome); !paired) {
    return paired;
  }
  // As in sync, the media address is admitted before the phone hears that it is connected.
  grant_peer_media();
  for (const auto& reply : outcome.replies) {
    if (auto sent = peer_->send(reply); !sent) {
      return sent;
    }
  }
  return {};
}

// Unlike close_peer this leaves the gate and the media address alone: they belong to the phone in
// peer_.
void ControlRuntime::close_candidate() {
  candidate_->shutdown();
  candidate_.reset();
}

// Gives the second connection its turn. While a request is held, only a right code gets it in.
// Once nothing is held it takes the empty place of peer_, or hears that the desktop is busy.
void ControlRuntime::sync_candidate(core::ConnectionManager& manager, std::uint64_t now) {
  if (!candidate_) {
    return;
  }
  const auto from = candidate_->address().to_string();
  if (!gate_.holding()) {
    if (!peer_) {
      peer_ = std::move(candidate_);  // its bytes are read by the pass as the peer's
      // A moved-from optional still counts as filled; without the reset the place would look
      // taken.
      candidate_.reset();
      return;
    }
    (void)candidate_->send(
        Envelope::make(now, rejection(protocol::ErrorCode::DeviceBusy, std::string(kBusyText))));
    close_candidate();
    return;
  }
  // One pairing request is all a candidate may say: a few reads are plenty for it.
  std::array<std::uint8_t, kReadChunk> chunk{};
  bool ended = false;
  // Four reads of 16384 bytes allow at most 65536 bytes in a pass.
  for (int reads = 0; reads < 4 && !candidate_->framer_.overflowed(); ++reads) {
    auto got = candidate_->stream().read(std::span<std::uint8_t>(chunk));
    if (!got || *got == 0) {
      // "Would block" means that nothing more has come yet; any other error, or zero bytes, is the
      // end of the connection.
      ended = !got ? !got.error().would_block() : true;
      break;
    }
    candidate_->framer_.append(std::span<const std::uint8_t>(chunk.data(), *got));
  }
  auto lines = candidate_->framer_.overflowed()
                   ? std::expected<std::vector<std::string>, std::string>(
                         std::unexpected(oversized_line_error()))
                   : candidate_->framer_.take_lines();
  // No complete line yet: the candidate stays until it ends, overflows or reaches its deadline. An
  // end matters only here, so a request that arrived just before the close is still judged.
  if (!lines || lines->empty()) {
    if (!lines || ended || monotonic_ms() >= *candidate_->pairing_deadline_ms_) {
      if (refusals_.admit(monotonic_ms())) {
        log()->warn("closing second control peer {}: {}", from,
                    lines ? "no pairing request" : logging::escaped(lines.error()));
      }
      close_candidate();
    }
    return;
  }
  auto envelope = Envelope::from_json(lines->front());
  const auto* request = envelope ? std::get_if<protocol::PairingRequest>(&envelope->body) : nullptr;
  if (request == nullptr) {
    if (refusals_.admit(monotonic_ms())) {
      log()->warn("closing second control peer {}: its first line is no pairing request", from);
    }
    close_candidate();
    return;
  }
  log()->info("control runtime received pairing request from `{}` via {} beside a held one",
              logging::escaped(request->device.device_name), display_name(request->method));
  const auto ip = candidate_->address().ip().to_string();
  const auto verdict = gate_.decide(*request, ip, monotonic_ms());
  note_verdict(verdict, ip);
  // There is room for one held request and peer_ has it, so any verdict but accept is a refusal
  // here. A verdict without a reason of its own is answered as busy.
  if (verdict.kind != PairingVerdict::Kind::accept) {
    const auto refusal = verdict.refusal.value_or(pairing_refusal(protocol::ErrorCode::DeviceBusy));
    (void)candidate_->send(Envelope::make(now, rejection(refusal)));
    close_candidate();
    return;
  }
  // A right code: the held request loses its place to this phone.
  if (peer_) {
    reject_peer(now, kReplacedDetail);
  }
  // reject_peer has already dropped the request if there was a peer; this covers the case that
  // there was none.
  gate_.drop_held();
  peer_ = std::move(candidate_);
  candidate_.reset();
  PassOutcome outcome;
  // Errors end in fail_peer rather than in a return value: peer_ is empty afterwards, and sync
  // ends its pass there.
  if (auto paired = pair_peer(manager, *request, now, outcome); !paired) {
    (void)fail_peer(manager, paired.error());
    return;
  }
  for (const auto& reply : outcome.replies) {
    if (auto sent = peer_->send(reply); !sent) {
      (void)fail_peer(manager, sent.error());
      return;
    }
  }
}

// Makes the phone's connection without touching a runtime or a manager, so the wait for the
// network can take place outside their locks. install_connection then takes over the result.
std::expected<OutboundControlConnection, std::string> connect_control(
    const discovery::DiscoveryCandidate& candidate) {
  const auto& ipv4 = candidate.network.ipv4;
  const std::string host = ipv4 && !ipv4->empty() ? *ipv4 : std::string(kFallbackHost);
  // Port 0 in the announcement counts as not given, like missing services.
  const std::uint16_t port = candidate.services && candidate.services->control_port != 0
                                 ? candidate.services->control_port
                                 : kPreferredControlPort;
  auto address = net::SocketAddress::parse(host + ":" + std::to_string(port));
  if (!address) {
    return std::unexpected(address.error().text());
  }
  auto stream = net::TcpStream::connect_timeout(*address, kConnectTimeout);
  if (!stream) {
    return std::unexpected(stream.error().text());
  }
  // Only after the connect, which waits up to its timeout; the runtime's read loops need the
  // non-blocking mode.
  if (auto ok = stream->set_nonblocking(true); !ok) {
    return std::unexpected(ok.error().text());
  }
  if (auto ok = stream->set_nodelay(true); !ok) {
    return std::unexpected(ok.error().text());
  }
  (void)stream->set_keepalive(net::KeepAlive{});  // a desktop that vanished is noticed
  return OutboundControlConnection{std::move(*stream), *address};
}

// Selects the candidate in the manager, sends the pairing request and makes the connection the
// current peer. No pairing deadline is set, so next_due runs no timer while the desktop's user
// decides.
std::expected<void, std::string> ControlRuntime::install_connection(
    core::ConnectionManager& manager, const discovery::DiscoveryCandidate& candidate,
    OutboundControlConnection connection, std::uint64_t now, std::optional<std::string> code) {
  if (manager.local_device().role != protocol::DeviceRole::Mobile) {
    return std::unexpected(std::string(kPhoneOnlyText));
  }
  // The presence of a code chooses the method; without one the desktop decides by its own rules,
  // and may hold the request.
  const auto method =
      code ? protocol::ConnectionMethod::PairingCode : protocol::ConnectionMethod::AutoDiscovery;
  auto selected =
      manager.select_candidate(candidate.device.device_id, method, now, std::move(code));
  if (!selected) {
    return std::unexpected(core_text(selected.error()));
  }
  PeerConnection peer(std::move(connection.stream), connection.address);
  // Sent before peer_ is touched: if this fails, an earlier connection stays in place.
  if (auto sent = peer.send(selected->first); !sent) {
    return sent;
  }
  log()->info("control runtime connected to candidate `{}` at {}",
              logging::escaped(candidate.device.device_name), connection.address.to_string());
  if (peer_) {
    peer_->shutdown();  // an earlier attempt's connection: this one replaces it
  }
  peer_.emplace(std::move(peer));
  return {};
}

// Connects and installs in one call, so the caller waits through the connect with the manager in
// hand. The role is checked first, so that a desktop opens no connection at all.
std::expected<void, std::string> ControlRuntime::connect_to_candidate(
    core::ConnectionManager& manager, const discovery::DiscoveryCandidate& candidate,
    std::uint64_t now, std::optional<std::string> code) {
  if (manager.local_device().role != protocol::DeviceRole::Mobile) {
    return std::unexpected(std::string(kPhoneOnlyText));
  }
  auto connection = connect_control(candidate);
  if (!connection) {
    return std::unexpected(connection.error());
  }
  return install_connection(manager, candidate, std::move(*connection), now, std::move(code));
}

// Withdraws the media permission for both transports but keeps the control connection open. Also
// works without a peer.
void ControlRuntime::revoke_media_peer() {
  media_peer_->clear();
  if (auto* messages = peer_ ? peer_->message_peer() : nullptr) {
    messages->grant_media(false);
  }
}

void ControlRuntime::grant_peer_media() {
  if (auto* messages = peer_->message_peer()) {
    // A browser phone's media come on its own connection: the media ports stay shut to it.
    messages->grant_media(true);
    return;
  }
  // Only the IP is stored, because the media connections come from other ports than the control
  // connection.
  media_peer_->set(peer_->address().ip());
}

// Gives each waiting browser phone one look: it keeps waiting, is dropped, or hands its first line
// to admit_message_request. Lines after the first are not looked at here.
void ControlRuntime::sync_message_candidates(core::ConnectionManager& manager, std::uint64_t now) {
  for (auto it = message_candidates_.begin(); it != message_candidates_.end();) {
    auto& candidate = *it;
    auto& messages = *candidate.message_peer();
    const auto from = candidate.address().to_string();
    // Read before the lines: a close comes after every line sent before it.
    const bool closed = messages.closed();
    for (auto& text : messages.take_texts()) {
      text.push_back('\n');
      candidate.framer_.append(std::span<const std::uint8_t>(
          reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
      if (candidate.framer_.overflowed()) {
        break;
      }
    }
    // After an overflow this gives the error, which becomes the reason for the refusal below.
    auto line = candidate.framer_.take_line();
    std::optional<std::string> refused;
    std::optional<Envelope> envelope;
    if (!line) {
      refused = line.error();
    } else if (!*line) {
      const bool late = monotonic_ms() >= *candidate.pairing_deadline_ms_;
      // Neither gone nor late: it waits for a later pass.
      if (!closed && !late) {
        ++it;
        continue;
      }
      // Having left counts before being late: there is nobody to refuse, so the entry is erased
      // without a close code.
      if (closed) {
        if (unpaired_closes_.admit(monotonic_ms())) {
          log()->info("browser phone {} left without pairing", from);
        }
        it = message_candidates_.erase(it);
        continue;
      }
      refused = fmt::format("no pairing request within {:g} s",
                            static_cast<double>(pairing_wait_ms_) / 1000.0);
    } else if (auto decoded = Envelope::from_json(**line); !decoded) {
      refused = "undecodable line before pairing: " + logging::escaped(decoded.error());
    } else if (!std::holds_alternative<protocol::PairingRequest>(decoded->body)) {
      refused = std::string(protocol::message_tag(decoded->body)) +
                " before pairing; the first line must be a pairing request";
    } else {
      envelope = std::move(*decoded);
    }
    // At this point either `refused` or `envelope` is set; the other outcomes have already moved
    // on to the next candidate.
    if (refused) {
      if (unpaired_closes_.admit(monotonic_ms())) {
        log()->warn("closing browser phone {}: {}", from, *refused);
      }
      messages.close(message_peer::CloseCode::policy);
      it = message_candidates_.erase(it);
      continue;
    }
    // Moved out before the erase, so that the connection survives the removal of its entry and has
    // one owner during the call.
    PeerConnection taken = std::move(candidate);
    it = message_candidates_.erase(it);
    // The place is kept as an index, which stays meaningful if the list's storage changes during
    // the call. When entry 1 of three is taken out, the offset stays 1 and now names the former
    // entry 2.
    const auto offset = it - message_candidates_.begin();
    admit_message_request(manager, std::move(taken),
                          std::get<protocol::PairingRequest>(envelope->body), now);
    it = message_candidates_.begin() + offset;
  }
}

// Owns `candidate`: it either moves into peer_ or is refused and destroyed on return. The checks
// run from the by-code rule through the busy rule to the gate, so only a request that could be
// admitted is counted against the code.
void ControlRuntime::admit_message_request(core::ConnectionManager& manager,
                                           PeerConnection candidate,
                                           const protocol::PairingRequest& request,
                                           std::uint64_t now) {
  log()->info("control runtime received pairing request from `{}` via {} at browser phone {}",
              logging::escaped(request.device.device_name), display_name(request.method),
              candidate.address().to_string());
  const auto ip = candidate.address().ip().to_string();
  // Answers first and then shuts down. A phone that no longer takes the answer is only logged.
  const auto refuse = [&](const protocol::ErrorPayload& refusal) {
    if (auto sent = candidate.send(Envelope::make(now, rejection(refusal))); !sent) {
      log()->info("browser phone {} did not take the refusal: {}", candidate.address().to_string(),
                  logging::escaped(sent.error()));
    }
    candidate.shutdown();
  };
  if (!by_code(request)) {
    if (pairing_refusals_.admit(monotonic_ms())) {
      log()->info("pairing from {} refused: browser phones pair by code only",
                  candidate.address().to_string());
    }
    refuse(pairing_refusal(protocol::ErrorCode::PairingRejected, std::string(kCodeRequiredDetail)));
    return;
  }
  // The same phone again (it reloaded its page or changed network): its new connection takes
  // the place of the old one at once, instead of waiting for keepalive to find it gone.
  const bool replaces = peer_ && peer_->paired_ && peer_->message_peer() != nullptr &&
                        peer_->device_id_ == request.device.device_id;
  // A held request does not keep a phone with the right code out (see sync_candidate).
  const bool slot_taken = peer_ && !gate_.holding();
  // A returning phone passes although its own session is still running. Otherwise a peer without a
  // held request, or a session under way, means busy.
  if (!replaces && (slot_taken || core::session_under_way(manager.state()))) {
    if (refusals_.admit(monotonic_ms())) {
      log()->warn("rejecting browser phone {}; a session is already active",
                  candidate.address().to_string());
    }
    refuse(rejection(protocol::ErrorCode::DeviceBusy, std::string(kBusyText)).error.value());
    return;
  }
  // A returning phone has to give a right code as well. Its old connection is untouched until the
  // verdict, so somebody who merely knows the device id can't push it out.
  const auto verdict = gate_.decide(request, ip, monotonic_ms());
  note_verdict(verdict, ip);
  if (verdict.kind != PairingVerdict::Kind::accept) {
    refuse(verdict.refusal.value_or(pairing_refusal(protocol::ErrorCode::PairingRejected)));
    return;
  }
  // The old session has to end before pair_peer starts a new one. In the other branch peer_ can
  // only be the holder of a held request, as the busy check let it pass.
  if (replaces) {
    replace_message_peer(manager, now, candidate.address());
  } else if (peer_) {
    reject_peer(now, kReplacedDetail);  // the held request loses its place to this phone
  }
  peer_.emplace(std::move(candidate));
  PassOutcome outcome;
  if (auto paired = pair_peer(manager, request, now, outcome); !paired) {
    (void)fail_peer(manager, paired.error());
    return;
  }
  grant_peer_media();
  // The phone's page knows this desktop only by its address: it hears who it paired with (what
  // every announcement tells the LAN), so that it shows the desktop's name and platform.
  outcome.replies.push_back(Envelope::make(
      now, protocol::DiscoveryAnnouncement{
               manager.local_device(), manager.state(),
               protocol::NetworkInfo{protocol::NetworkKind::LanWifi,
                                     std::string(kMessageControlNetworkName), std::nullopt},
               std::nullopt}));
  // Sent in order: decision, state change, then the desktop's own description.
  for (const auto& reply : outcome.replies) {
    if (auto sent = peer_->send(reply); !sent) {
      (void)fail_peer(manager, sent.error());
      return;
    }
  }
}

void ControlRuntime::replace_message_peer(core::ConnectionManager& manager, std::uint64_t now,
                                          const net::SocketAddress& by) {
  log()->info("browser phone {} takes the place of its earlier connection {}", by.to_string(),
              peer_->address().to_string());
  const auto& session_id = manager.session().session_id;
  if (session_id && core::session_under_way(manager.state())) {
    // The old session ends as if the phone had said goodbye; the new connection pairs into a
    // session of its own. The old page, should it still be there, hears why.
    const protocol::Disconnect replaced{*session_id, std::string(kReplacedDetail)};
    (void)peer_->send(Envelope::make(now, replaced));
    // A failure here is only logged: the old connection closes below in any case, and the new one
    // goes on to pair.
    if (auto ended = manager.apply_peer_message(replaced); !ended) {
      log()->warn("ending the replaced session failed: {}", core_text(ended.error()));
    }
  }
  close_peer();
}

// Closes a lost peer, ends its session and returns the failure text, so that a caller can pass it
// straight on as its error. Needs peer_ to be set, and logs first because the address goes with
// it.
std::string ControlRuntime::fail_peer(core::ConnectionManager& manager, std::string failure) {
  log()->warn("control peer {} closed with error: {}", peer_->address().to_string(),
              logging::escaped(failure));
  close_peer();
  // Without its peer the session cannot go on. Ending it here frees the desktop for the next
  // phone, and tells a phone that its desktop is gone.
  if (core::session_under_way(manager.state())) {
    manager.fail_with_error(protocol::ErrorPayload{protocol::ErrorCode::NetworkUnavailable,
                                                   std::string(kControlLostText), true, failure});
  }
  return failure;
}

// The counterpart of fail_peer for a browser phone that just went away: the manager hears
// peer_left instead of a failure, and sync reports no error.
void ControlRuntime::end_left_session(core::ConnectionManager& manager, const std::string& why) {
  log()->info("browser phone {} left without a disconnect: {}", peer_->address().to_string(), why);
  close_peer();
  if (core::session_under_way(manager.state())) {
    manager.peer_left(protocol::ErrorPayload{protocol::ErrorCode::NetworkUnavailable,
                                             std::string(kPhoneLeftText), true, why});
  }
}

// Closes a connection that never paired. The manager is not told, as no session belongs to it.
// Callers pass info for a phone that simply left and a warning for the rest.
void ControlRuntime::close_unpaired(spdlog::level::level_enum level, std::string_view reason) {
  const auto now = monotonic_ms();
  // A summary of the second that is over comes before the next full line.
  if (const auto more = unpaired_closes_.take_suppressed(now); more > 0) {
    log()->warn("closed {} more unpaired control connection(s) in the last second", more);
  }
  if (unpaired_closes_.admit(now)) {
    log()->log(level, "closing control peer {}: {}", peer_->address().to_string(), reason);
  }
  close_peer();
}

// False means that the peer has exceeded its limit and should be closed. Lines are counted per
// connection, while the log limiter is shared and has no say in the result.
bool ControlRuntime::tolerate_undecodable(std::string_view error) {
  const auto now = monotonic_ms();
  if (peer_->undecodable_.too_many(now)) {
    return false;
  }
  if (undecodable_log_.admit(now)) {
    log()->warn("failed to decode control envelope from {}: {}", peer_->address().to_string(),
                logging::escaped(error));
  }
  return true;
}

void ControlRuntime::close_peer() {
  // A held request belongs to the peer's connection: it goes with it.
  gate_.drop_held();
  // The shutdown needs the object, so it precedes the reset. The media address is cleared last, so
  // that the media ports stop admitting the phone once its control connection is gone.
  peer_->shutdown();
  peer_.reset();
  media_peer_->clear();
}

}  // namespace voxt::control
