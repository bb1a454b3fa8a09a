// The control channel between a phone and a desktop: one TCP connection carrying envelopes
// as lines of JSON. On a desktop the runtime listens, admits one peer at a time, answers
// pairing requests and applies the peer's session messages to the connection manager; on a
// phone it connects to a chosen desktop. Nothing blocks: the owner calls sync() when a socket of
// wait_handles() is ready or the due time sync() returned has come. Not thread-safe: the owner
// serialises every call and holds the manager while sync() runs.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "voxt_control/line_framer.hpp"
#include "voxt_core/connection_manager.hpp"
#include "voxt_logging/rate_limit.hpp"
#include "voxt_net/media_peer.hpp"
#include "voxt_net/readiness.hpp"
#include "voxt_net/tcp.hpp"
#include "voxt_protocol/envelope.hpp"
#include "voxt_protocol/ports.hpp"

namespace voxt::control {

inline constexpr std::uint16_t kPreferredControlPort = protocol::kControlPort;

class PeerConnection {
 public:
  PeerConnection(net::TcpStream stream, net::SocketAddress address)
      : stream_(std::move(stream)), address_(address) {}

  // Writes the envelope's JSON text and a line feed, each in full. A full send buffer is an
  // error at once: a pass never waits for a slow peer.
  std::expected<void, std::string> send(const protocol::Envelope& envelope);
  // Shuts both directions down; errors are ignored.
  void shutdown();

  const net::SocketAddress& address() const { return address_; }

 private:
  friend class ControlRuntime;
  net::TcpStream stream_;
  net::SocketAddress address_;
  LineFramer framer_;
  // An accepted peer must pair before this monotonic time; absent for the phone's own
  // connection to its desktop.
  std::optional<std::uint64_t> pairing_deadline_ms_;
  bool paired_ = false;
};

// The session error when the control connection of a session under way ends or fails.
inline constexpr std::string_view kControlLostText = "与对端的控制连接已断开，请重新连接。";

// Refusal of a connect on a desktop: only phones connect.
inline constexpr std::string_view kPhoneOnlyText = "当前第一阶段仅支持手机端主动连接桌面端。";

// How long an accepted control connection may stay without pairing.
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
  static std::expected<ControlRuntime, std::string> create(const core::ConnectionManager& manager,
                                                           std::optional<std::string> pairing_code,
                                                           net::SharedMediaPeerAddress media_peer);

  // One pass: admit, read, decode, handle, reply. `now` stamps replies and session ids.
  // Returns when the next pass is due without any socket becoming ready (an unpaired peer's
  // deadline, a refusal summary); nullopt when only a socket can bring work.
  std::expected<net::NextDue, std::string> sync(core::ConnectionManager& manager,
                                                std::uint64_t now);
  // The listener and the peer's stream, -1 where there is none.
  std::array<int, 2> wait_handles() const;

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
  // Shortens the pairing wait, for tests.
  void set_pairing_wait_ms(std::uint64_t wait_ms) { pairing_wait_ms_ = wait_ms; }

  PeerConnection* peer() { return peer_ ? &*peer_ : nullptr; }
  std::optional<std::uint16_t> bound_port() const { return port_; }

 private:
  struct PassOutcome;

  ControlRuntime(std::optional<net::TcpListener> listener, std::optional<std::uint16_t> port,
                 std::optional<std::string> pairing_code, net::SharedMediaPeerAddress media_peer);

  std::expected<void, std::string> admit_pending(const core::ConnectionManager& manager);
  // Reads until nothing is pending; the failure that ended the connection, if one did.
  std::optional<std::string> read_pending();
  net::NextDue next_due() const;
  std::expected<void, std::string> handle(core::ConnectionManager& manager,
                                          const protocol::Envelope& envelope, std::uint64_t now,
                                          PassOutcome& outcome);
  std::expected<void, std::string> handle_pairing(core::ConnectionManager& manager,
                                                  const protocol::PairingRequest& request,
                                                  std::uint64_t now, PassOutcome& outcome);
  bool pairing_code_matches(const std::optional<std::string>& offered) const;
  // Closes the peer (ending a session under way) and returns `failure` for the caller's error.
  std::string fail_peer(core::ConnectionManager& manager, std::string failure);
  void close_peer();

  std::optional<net::TcpListener> listener_;
  std::optional<std::uint16_t> port_;
  std::optional<std::string> pairing_code_;
  net::SharedMediaPeerAddress media_peer_;
  std::optional<PeerConnection> peer_;
  std::uint64_t pairing_wait_ms_ = kPairingWaitMs;
  // Refused connections are logged once a second with a count of the others: a peer that
  // floods the port cannot flood the log.
  logging::LogRateLimiter refusals_;
};

}  // namespace voxt::control
