// The control channel between a phone and a desktop: one TCP connection carrying envelopes
// as lines of JSON. On a desktop the runtime listens, admits one peer at a time, answers
// pairing requests as its pairing gate decides and applies the peer's session messages to the
// connection manager. While a code-less request is held for the desktop user's answer, a second
// connection is admitted beside it, so that a phone with the right code can take its place; on a
// phone it connects to a chosen desktop. Nothing blocks: the owner calls sync() when a socket of
// wait_handles() is ready or the due time sync() returned has come. Not thread-safe: the owner
// serialises every call and holds the manager while sync() runs.
//
// A peer cannot make a pass long or the log loud: a pass reads at most kMaxReadPerPass bytes
// of a connection; an accepted connection must open with a pairing request, anything else
// closes it; a paired peer's undecodable lines are logged once a second with a count, and too
// many of them close the connection.
//
// A desktop also takes browser phones: connections made by the web server (MessagePeer), whose
// text messages are the lines, offered through a PeerInbox. Each waits, beside the TCP peer, for
// its pairing request, which must carry the right code; its media are granted on the
// connection itself instead of opening the media ports to its address.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <spdlog/common.h>

#include "voxt_control/line_framer.hpp"
#include "voxt_control/pairing_gate.hpp"
#include "voxt_core/connection_manager.hpp"
#include "voxt_logging/rate_limit.hpp"
#include "voxt_message_peer/message_peer.hpp"
#include "voxt_net/media_peer.hpp"
#include "voxt_net/readiness.hpp"
#include "voxt_net/tcp.hpp"
#include "voxt_protocol/envelope.hpp"
#include "voxt_protocol/ports.hpp"

namespace voxt::control {

inline constexpr std::uint16_t kPreferredControlPort = protocol::kControlPort;

// The most a pass reads from the peer's socket. More pending is left in the kernel's buffer
// (the socket stays readable) and the pass asks to run again at once, so the other services of
// the loop, and the commands waiting for the lock, get their turn between reads.
inline constexpr std::size_t kMaxReadPerPass = 65536;

// A paired peer may send this many undecodable lines within a second; one more closes the
// connection.
inline constexpr std::size_t kMaxUndecodableLinesPerSecond = 16;

// Browser phone connections that may wait for their pairing request at once; more are closed
// as they come (the web server bounds the open connections too).
inline constexpr std::size_t kMaxMessageCandidates = 4;

// What the owner's loop waits on: the listener, the peer (its stream, or the browser phone's
// wake handle), the TCP connection beside a held request, the browser phones' inbox and the
// browser phones still to pair; -1 where there is none.
inline constexpr std::size_t kControlWaitHandles = 4 + kMaxMessageCandidates;
using ControlWaitHandles = std::array<int, kControlWaitHandles>;

// The times of a peer's last undecodable lines, to tell when too many came within a second.
// Pure: time comes in as `now_ms` (monotonic).
class UndecodableLines {
 public:
  // Counts one line; true when it is one more than kMaxUndecodableLinesPerSecond within the
  // second that ends now.
  bool too_many(std::uint64_t now_ms);

 private:
  // A ring of the latest times; `next_` is the oldest once the ring is full.
  std::array<std::uint64_t, kMaxUndecodableLinesPerSecond> times_{};
  std::size_t next_ = 0;
  std::size_t count_ = 0;
};

// One control connection: our own TCP stream, or a browser phone's connection through the web
// server, whose text messages are the lines.
class PeerConnection {
 public:
  PeerConnection(net::TcpStream stream, net::SocketAddress address)
      : transport_(std::move(stream)), address_(address) {}
  explicit PeerConnection(std::shared_ptr<message_peer::MessagePeer> peer);

  // TCP: writes the envelope's JSON text and a line feed, each in full; a full send buffer is
  // an error at once: a pass never waits for a slow peer. Browser phone: queues the JSON text
  // as one text message for the web server to write; an error when it is closed or its queue
  // is full.
  std::expected<void, std::string> send(const protocol::Envelope& envelope);
  // TCP: shuts both directions down; errors are ignored. Browser phone: a normal close after
  // the queued messages.
  void shutdown();

  const net::SocketAddress& address() const { return address_; }
  // The browser phone's connection; null for a TCP peer.
  message_peer::MessagePeer* message_peer() const;

 private:
  friend class ControlRuntime;
  // The TCP stream; only for a TCP peer.
  net::TcpStream& stream() { return std::get<net::TcpStream>(transport_); }
  int wait_handle() const;
  // The other side is gone (TCP: its end of stream was seen).
  bool has_ended() const;

  std::variant<net::TcpStream, std::shared_ptr<message_peer::MessagePeer>> transport_;
  net::SocketAddress address_;
  LineFramer framer_;
  // Browser phone: lines taken from the connection and not yet framed (beyond a pass's budget).
  std::deque<std::string> texts_;
  // The paired phone's device id, to know its new connection when it comes back.
  std::optional<std::string> device_id_;
  // An accepted peer must pair before this monotonic time; absent for the phone's own
  // connection to its desktop.
  std::optional<std::uint64_t> pairing_deadline_ms_;
  bool paired_ = false;
  UndecodableLines undecodable_;

  // An accepted connection that has not paired yet: its first line must be a pairing request.
  bool awaiting_pairing() const { return pairing_deadline_ms_.has_value() && !paired_; }
};

// The session error when the control connection of a session under way ends or fails.
inline constexpr std::string_view kControlLostText = "与对端的控制连接已断开，请重新连接。";
// The session's notice when a browser phone went without a disconnect (its tab closed, or it
// fell silent): the session ends as if it had said goodbye, and the desktop waits for the next
// phone.
inline constexpr std::string_view kPhoneLeftText = "手机已离开，正在等待下一台手机连接。";

// The `detail` of the refusal of a browser phone's pairing request without a code: that road
// pairs by code only.
inline constexpr std::string_view kCodeRequiredDetail = "code required";

// Refusal of a connect on a desktop: only phones connect.
inline constexpr std::string_view kPhoneOnlyText = "当前第一阶段仅支持手机端主动连接桌面端。";

// How long an accepted control connection may stay without pairing; a connection whose request
// is held for the desktop user's answer stays until that wait (kApprovalWaitMs) is over.
inline constexpr std::uint64_t kPairingWaitMs = 10'000;

// A phone's new connection to a desktop's control port, made before any lock is taken.
struct OutboundControlConnection {
  net::TcpStream stream;
  net::SocketAddress address;
};

// Connects (2 s timeout) to the candidate's control port, with no-delay and keepalive, in
// non-blocking mode. Blocks: call it with no lock held.
std::expected<OutboundControlConnection, std::string> connect_control(
    const discovery::DiscoveryCandidate& candidate);

class ControlRuntime {
 public:
  // A desktop binds 0.0.0.0:38218, or a system-chosen port when that one is taken; a phone
  // opens no listener.
  // `draw` gives a new pairing code when wrong codes have spent the current one (none: the
  // code is kept). Code-less pairing is accepted until set_approval_required(true).
  static std::expected<ControlRuntime, std::string> create(const core::ConnectionManager& manager,
                                                           std::optional<std::string> pairing_code,
                                                           net::SharedMediaPeerAddress media_peer,
                                                           PairingGate::CodeDrawer draw = {});

  // One pass: admit, read (at most kMaxReadPerPass bytes), decode, handle, reply. `now` stamps
  // replies and session ids. Returns when the next pass is due without any socket becoming
  // ready (at once when bytes were left unread, an unpaired peer's deadline, a log summary);
  // nullopt when only a socket can bring work. An accepted connection closed before pairing
  // (a stranger's, or one that left) is no failure: the pass succeeds.
  std::expected<net::NextDue, std::string> sync(core::ConnectionManager& manager,
                                                std::uint64_t now);
  // See ControlWaitHandles.
  ControlWaitHandles wait_handles() const;
  // Desktop: the browser phones' connections come through `inbox` (null: none come).
  void set_peer_inbox(std::shared_ptr<message_peer::PeerInbox> inbox) {
    peer_inbox_ = std::move(inbox);
  }

  // Phone side: takes a connection made by connect_control, selects the candidate and sends
  // the pairing request; the answer is read by later passes.
  std::expected<void, std::string> install_connection(
      core::ConnectionManager& manager, const discovery::DiscoveryCandidate& candidate,
      OutboundControlConnection connection, std::uint64_t now, std::optional<std::string> code);
  // connect_control, then install_connection: for a caller that holds no other lock.
  std::expected<void, std::string> connect_to_candidate(
      core::ConnectionManager& manager, const discovery::DiscoveryCandidate& candidate,
      std::uint64_t now, std::optional<std::string> code);

  void revoke_media_peer();

  // The pairing code in force, the approval setting and the held request: what the desktop
  // user sees and answers. The answer is applied, and the phone told, by the next sync().
  const std::optional<std::string>& pairing_code() const { return gate_.code(); }
  bool approval_required() const { return gate_.approval_required(); }
  void set_approval_required(bool required) { gate_.set_approval_required(required); }
  const HeldPairing* pending_pairing() const { return gate_.awaiting_answer(); }
  std::expected<void, std::string> answer_pending_pairing(std::string_view pending_id, bool allow) {
    return gate_.answer(pending_id, allow);
  }
  // Shortens the pairing wait, for tests.
  void set_pairing_wait_ms(std::uint64_t wait_ms) { pairing_wait_ms_ = wait_ms; }
  // Shortens the wait for the desktop user's answer, for tests.
  void set_approval_wait_ms(std::uint64_t wait_ms) { gate_.set_approval_wait_ms(wait_ms); }

  PeerConnection* peer() { return peer_ ? &*peer_ : nullptr; }
  std::optional<std::uint16_t> bound_port() const { return port_; }

 private:
  struct PassOutcome;
  struct ReadOutcome {
    // The failure or end that closed the stream, if one did.
    std::optional<std::string> ended;
    // The peer closed its side (a browser phone: or fell silent): an orderly end, not a
    // failure of the stream.
    bool peer_left = false;
    // The pass stopped at its byte budget: more may be waiting.
    bool more = false;
  };

  ControlRuntime(std::optional<net::TcpListener> listener, std::optional<std::uint16_t> port,
                 PairingGate gate, net::SharedMediaPeerAddress media_peer);

  std::expected<void, std::string> admit_pending(const core::ConnectionManager& manager);
  // Takes the browser phones' new connections as candidates, each to send its pairing request.
  void admit_message_peers();
  // Reads until nothing is pending or kMaxReadPerPass bytes have come.
  ReadOutcome read_pending();
  // The same for a browser phone: at most kMaxReadPerPass bytes of its lines are framed.
  ReadOutcome read_messages();
  // Hears each browser phone candidate's first line: a pairing request by code pairs it (or
  // replaces the same phone's earlier connection); anything else turns it away.
  void sync_message_candidates(core::ConnectionManager& manager, std::uint64_t now);
  void admit_message_request(core::ConnectionManager& manager, PeerConnection candidate,
                             const protocol::PairingRequest& request, std::uint64_t now);
  // Ends the session of the browser phone in peer_, whose new connection takes its place.
  void replace_message_peer(core::ConnectionManager& manager, std::uint64_t now,
                            const net::SocketAddress& by);
  // The paired peer's media may flow: TCP, the media ports open to its address; a browser
  // phone, its connection carries them.
  void grant_peer_media();
  // Writes the summaries of the rate-limited lines whose second is over.
  void write_log_summaries(std::uint64_t now_ms);
  net::NextDue next_due() const;
  std::expected<void, std::string> handle(core::ConnectionManager& manager,
                                          const protocol::Envelope& envelope, std::uint64_t now,
                                          PassOutcome& outcome);
  std::expected<void, std::string> handle_pairing(core::ConnectionManager& manager,
                                                  const protocol::PairingRequest& request,
                                                  std::uint64_t now, PassOutcome& outcome);
  // Pairs the peer whose request the gate let through: the session starts, the replies queue.
  std::expected<void, std::string> pair_peer(core::ConnectionManager& manager,
                                             const protocol::PairingRequest& request,
                                             std::uint64_t now, PassOutcome& outcome);
  // Logs what a verdict began (a lockout, a new code) and the refusal, rate-limited.
  void note_verdict(const PairingVerdict& verdict, const std::string& address);
  // The connection beside a held request: its first line must be a pairing request; a right
  // code takes the held request's place. Once nothing is held it becomes the peer, if the slot
  // is free, or is turned away.
  void sync_candidate(core::ConnectionManager& manager, std::uint64_t now);
  void close_candidate();
  // Replies to the held request once the user answered or its wait is over.
  std::expected<void, std::string> settle_held(core::ConnectionManager& manager, std::uint64_t now);
  // Refuses the held peer with pairing_rejected and `detail`, and closes it.
  void reject_peer(std::uint64_t now, std::string_view detail);
  // Closes the peer (ending a session under way) and returns `failure` for the caller's error.
  std::string fail_peer(core::ConnectionManager& manager, std::string failure);
  // The browser phone in peer_ went without a disconnect (`why`): its session ends as a phone
  // that left, and the desktop waits for the next one. No failure.
  void end_left_session(core::ConnectionManager& manager, const std::string& why);
  void close_peer();
  // Closes an accepted connection that has not paired: no session exists, so nothing fails.
  // Logged at `level` through a rate limit shared by all such closes, so a host that floods
  // the port, reconnecting each time, writes a line a second.
  void close_unpaired(spdlog::level::level_enum level, std::string_view reason);
  // A paired peer's undecodable line: logged within the rate limit; false when it is one too
  // many for the last second and the connection must end.
  bool tolerate_undecodable(std::string_view error);

  std::optional<net::TcpListener> listener_;
  std::optional<std::uint16_t> port_;
  PairingGate gate_;
  net::SharedMediaPeerAddress media_peer_;
  std::optional<PeerConnection> peer_;
  std::optional<PeerConnection> candidate_;
  std::shared_ptr<message_peer::PeerInbox> peer_inbox_;
  // Browser phones that have not sent their pairing request yet (at most kMaxMessageCandidates).
  std::vector<PeerConnection> message_candidates_;
  std::uint64_t pairing_wait_ms_ = kPairingWaitMs;
  // Refused connections are logged once a second with a count of the others: a peer that
  // floods the port cannot flood the log.
  logging::LogRateLimiter refusals_;
  // Refused pairing requests, lockouts and new codes: a guesser cannot flood the log.
  logging::LogRateLimiter pairing_refusals_{1000, 2};
  // Accepted connections, closes of unpaired ones and a paired peer's undecodable lines: each
  // kind logged once a second, the others counted in a summary.
  logging::LogRateLimiter accepts_;
  logging::LogRateLimiter unpaired_closes_;
  logging::LogRateLimiter undecodable_log_;
};

}  // namespace voxt::control
