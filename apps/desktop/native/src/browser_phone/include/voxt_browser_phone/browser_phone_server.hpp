// The web server for browser phones: HTTPS with the built page and the server's certificate, and
// one WebSocket per phone at /ws. Each WebSocket becomes a message_peer::MessagePeer offered to
// the control runtime through the PeerInbox; from then on the control, audio and video runtimes
// meet it only through those queues and their eventfds, never this server's thread.
//
// One I/O thread ("voxtrel-phone-w", the kernel's 15-character limit on "voxtrel-phone-web")
// owns every socket; the rest of the program only starts and stops the server. Boost.Beast and
// OpenSSL stay inside browser_phone_server.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "voxt_browser_phone/certificate.hpp"
#include "voxt_message_peer/message_peer.hpp"

namespace voxt::shell {
struct AssetTable;
}

namespace voxt::browser_phone {

inline constexpr std::uint16_t kPreferredPort = 38222;

// What a peer may cost: connections, time to its request, bytes per message.
struct ServerLimits {
  static constexpr std::size_t kMaxConnections = 32;
  // From the accepted connection to the end of the request headers, TLS handshake included.
  static constexpr std::uint64_t kRequestHeadersMs = 2'000;
  static constexpr std::size_t kMaxTextBytes = 65'536;  // without the tolerated line end
  static constexpr std::size_t kMaxRequestHeaderBytes = 8 * 1024;
  // A WebSocket is pinged this often, and closed once nothing at all (a message, a pong) has
  // come from it for the silence limit: a phone whose tab or network went away without a word
  // frees the desktop for the next phone. The page's browser answers pings by itself, even
  // with the page in the background.
  static constexpr std::uint64_t kPingEveryMs = 5'000;
  static constexpr std::uint64_t kSilenceLimitMs = 15'000;
};

struct ServerConfig {
  // Where the certificate and its key are kept (made there when missing).
  std::filesystem::path data_dir;
  // Taken by another program: a port the system chooses. 0 asks for one at once.
  std::uint16_t preferred_port = kPreferredPort;
  // The page bundle served as static files; must outlive the server.
  const shell::AssetTable* assets = nullptr;
  // Every upgraded WebSocket is offered here.
  std::shared_ptr<message_peer::PeerInbox> peers;
  message_peer::MessagePeer::MediaInboxes media;
  // Who the certificate names when one has to be made.
  CertificateNames names = local_certificate_names();
  // The keepalive (ServerLimits); tests shorten it.
  std::uint64_t ping_every_ms = ServerLimits::kPingEveryMs;
  std::uint64_t silence_limit_ms = ServerLimits::kSilenceLimitMs;
};

class BrowserPhoneServer {
 public:
  // Loads or makes the certificate, binds (all IPv4 interfaces) and starts the I/O thread.
  // Errors: "browser phone certificate: …", "browser phone server: …".
  static std::expected<std::unique_ptr<BrowserPhoneServer>, std::string> start(ServerConfig config);

  // Stops accepting, drops every connection (their peers see connection_closed()) and joins the
  // I/O thread.
  ~BrowserPhoneServer();
  BrowserPhoneServer(const BrowserPhoneServer&) = delete;
  BrowserPhoneServer& operator=(const BrowserPhoneServer&) = delete;

  std::uint16_t port() const;
  const ServerCertificate& certificate() const;

  struct Impl;

 private:
  explicit BrowserPhoneServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace voxt::browser_phone
