// Boost.Beast lives in this file only: it is slow to compile, and nobody else needs its types.
//
// Ownership on the I/O thread: the acceptor accepts; each TCP connection is an HttpConnection
// (TLS handshake, requests) until it asks for the WebSocket, then a WebSocketSession that reads
// messages into its MessagePeer and writes what the control runtime queued there. Every object
// here is touched by the I/O thread only, except Poster (any thread) and the MessagePeer
// (thread-safe by itself).
#include "voxt_browser_phone/browser_phone_server.hpp"

#include <pthread.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "message_rules.hpp"
#include "voxt_logging/format.hpp"
#include "voxt_logging/logging.hpp"
#include "voxt_logging/rate_limit.hpp"
#include "voxt_net/clock.hpp"
#include "voxt_net/tcp.hpp"
#include "voxt_shell/assets.hpp"
#include "voxt_shell/connection_slots.hpp"

namespace voxt::browser_phone {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using message_peer::CloseCode;
using message_peer::MessagePeer;
using message_peer::PeerEnd;
using Clock = std::chrono::steady_clock;

using TlsStream = beast::ssl_stream<beast::tcp_stream>;
using WebSocket = websocket::stream<TlsStream>;
using Request = http::request<http::string_body>;

constexpr std::string_view kCertificatePath = "/voxtrel-desktop.crt";
constexpr std::string_view kWebSocketPath = "/ws";
constexpr std::size_t kReadChunk = 64 * 1024;
constexpr auto kHeadersTime = std::chrono::milliseconds(ServerLimits::kRequestHeadersMs);
// Beyond this the stop gives up waiting for connections to wind down.
constexpr auto kStopGrace = std::chrono::milliseconds(500);
// try again later (RFC 6455 registry): the control runtime has too many waiting connections.
constexpr std::uint16_t kCloseTryAgainLater = 1013;

auto log() {
  return logging::logger("browser_phone");
}

// Posts work to the I/O thread from any thread, for as long as the server runs: a MessagePeer
// held by the control runtime can outlive the server, and its notifier must then do nothing.
struct Poster {
  void post(std::function<void()> work) {
    const std::scoped_lock lock(mutex);
    if (context != nullptr) {
      asio::post(*context, std::move(work));
    }
  }
  std::mutex mutex;
  asio::io_context* context = nullptr;  // guarded by mutex; null once the server stops
};

class Slot;

// What every connection of the server shares. I/O thread only, except what is const.
struct Shared {
  ServerCertificate certificate;
  const shell::AssetTable* assets = nullptr;
  std::shared_ptr<message_peer::PeerInbox> peers;
  MessagePeer::MediaInboxes media;
  std::chrono::milliseconds ping_every{ServerLimits::kPingEveryMs};
  std::chrono::milliseconds silence_limit{ServerLimits::kSilenceLimitMs};
  ssl::context tls{ssl::context::tls_server};
  std::shared_ptr<Poster> poster = std::make_shared<Poster>();

  // The kMaxConnections places, as in the browser mode: a connection that has not sent its
  // request yet (TLS handshake included) is the first to give its place up to a newcomer, so
  // a stranger holding places open cannot keep a phone out.
  shell::ConnectionSlots places{ServerLimits::kMaxConnections};
  std::map<std::uint64_t, Slot*> slots;  // the open connections, by their place's id
  std::uint64_t next_slot = 1;
  bool stopping = false;
  std::function<void()> on_last_slot;  // set by the stop
  logging::LogRateLimiter refusal_lines{1000, 3};
  logging::LogRateLimiter silence_lines{1000, 3};
  logging::LogRateLimiter crowd_lines{10'000};
  std::uint64_t crowd_refused = 0;  // since the last line about it

  // One WARN line for what a peer did, kept to a few a second.
  template <class... Args>
  void refusal(fmt::format_string<Args...> format, Args&&... args) {
    const auto now = net::monotonic_ms();
    if (const auto suppressed = refusal_lines.take_suppressed(now); suppressed > 0) {
      log()->warn("{} more browser phone connections refused", suppressed);
    }
    if (refusal_lines.admit(now)) {
      log()->warn(format, std::forward<Args>(args)...);
    }
  }
};

// One of the kMaxConnections places, from accept to the socket's end. Knows how to cut its
// connection off, for the stop and for a newcomer that takes its place.
class Slot {
 public:
  // `id` was admitted to shared->places.
  Slot(std::shared_ptr<Shared> shared, std::uint64_t id) : shared_(std::move(shared)), id_(id) {
    shared_->slots.emplace(id_, this);
    (void)shared_->places.waiting(id_);
  }
  ~Slot() {
    shared_->places.closed(id_);
    shared_->slots.erase(id_);
    if (shared_->slots.empty() && shared_->on_last_slot) {
      shared_->on_last_slot();
    }
  }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;

  std::function<void()> cut_off;  // set by the connection's current owner
  // Waiting for a request (it may lose its place), or serving one (it keeps it).
  void waiting() { (void)shared_->places.waiting(id_); }
  void serving() { (void)shared_->places.serving(id_); }

 private:
  std::shared_ptr<Shared> shared_;
  std::uint64_t id_;
};

net::SocketAddress address_of(const tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  if (address.is_v4()) {
    return net::SocketAddress(net::IpAddress::v4(address.to_v4().to_bytes()), endpoint.port());
  }
  return net::SocketAddress(net::IpAddress::v6(address.to_v6().to_bytes()), endpoint.port());
}

// The control port's keepalive and user timeout, so a phone that vanished is noticed as soon.
void prepare_socket(tcp::socket& socket, const net::SocketAddress& peer) {
  const int copy = ::dup(socket.native_handle());
  if (copy < 0) {
    return;
  }
  net::TcpStream options{net::Fd(copy)};  // the same socket; only the copy is closed
  (void)options.set_nodelay(true);
  if (auto set = options.set_keepalive(net::KeepAlive{}); !set) {
    log()->warn("browser phone {}: keepalive not set: {}", peer.to_string(), set.error().text());
  }
}

// The request path without its query, or nullopt for a path this server never serves: outside
// the bundle (a dot-dot, a backslash), or one of the browser mode's command routes.
std::optional<std::string_view> servable_path(std::string_view target) {
  const std::string_view path = target.substr(0, target.find_first_of("?#"));
  if (path.empty() || path.front() != '/' || path.find("..") != std::string_view::npos ||
      path.find('\\') != std::string_view::npos || path == "/api" || path.starts_with("/api/")) {
    return std::nullopt;
  }
  return path;
}

class WebSocketSession : public std::enable_shared_from_this<WebSocketSession> {
 public:
  WebSocketSession(std::shared_ptr<Shared> shared, std::unique_ptr<Slot> slot, TlsStream stream,
                   net::SocketAddress address)
      : shared_(std::move(shared)),
        slot_(std::move(slot)),
        ws_(std::move(stream)),
        address_(address) {}

  ~WebSocketSession() {
    if (peer_) {
      peer_->connection_closed(end_);
    }
  }

  void accept(Request request) {
    slot_->cut_off = [weak = weak_from_this()] {
      if (auto self = weak.lock()) {
        error_code ignored;
        beast::get_lowest_layer(self->ws_).socket().close(ignored);
      }
    };
    beast::get_lowest_layer(ws_).expires_never();  // the WebSocket keeps its own time
    websocket::stream_base::timeout timeout{};
    timeout.handshake_timeout = kHeadersTime;  // the upgrade's answer and the close handshake
    timeout.idle_timeout = websocket::stream_base::none();  // our own keepalive (keep_alive)
    timeout.keep_alive_pings = false;
    ws_.set_option(timeout);
    ws_.read_message_max(max_message_bytes());
    ws_.auto_fragment(false);
    // Pongs (and pings, closes) come inside reads: they count as heard, like messages.
    ws_.control_callback(
        [this](websocket::frame_type, std::string_view) { last_heard_ = Clock::now(); });
    ws_.async_accept(request,
                     [self = shared_from_this()](error_code error) { self->on_accepted(error); });
  }

 private:
  void on_accepted(error_code error) {
    if (error) {
      return;
    }
    auto peer = MessagePeer::create(address_, shared_->media);
    if (!peer) {
      log()->warn("browser phone {}: {}", address_.to_string(), peer.error());
      close(static_cast<CloseCode>(kCloseTryAgainLater));
      return;
    }
    peer_ = std::move(*peer);
    peer_->set_outbound_notifier([poster = shared_->poster, weak = weak_from_this()] {
      poster->post([weak] {
        if (auto self = weak.lock()) {
          self->take_outbound();
        }
      });
    });
    if (!shared_->peers || !shared_->peers->offer(peer_)) {
      shared_->refusal("browser phone {}: too many connections wait for the session; closing",
                       address_.to_string());
      close(static_cast<CloseCode>(kCloseTryAgainLater));
      return;
    }
    log()->info("browser phone {} connected over WebSocket", address_.to_string());
    last_heard_ = Clock::now();
    keep_alive(shared_->ping_every);
    read();
  }

  // Pings the phone every ping_every, and cuts the connection once it has been silent for the
  // silence limit: a phone gone without a word cannot answer a close handshake.
  void keep_alive(Clock::duration wait) {
    keepalive_.expires_after(wait);
    keepalive_.async_wait([weak = weak_from_this()](error_code error) {
      if (auto self = weak.lock(); self && !error) {
        self->on_keepalive();
      }
    });
  }

  void on_keepalive() {
    if (closing_) {
      return;  // the close has its own deadline
    }
    const auto silent = Clock::now() - last_heard_;
    if (silent >= shared_->silence_limit) {
      silent_line();
      end_ = PeerEnd::went_silent;
      error_code ignored;
      beast::get_lowest_layer(ws_).socket().close(ignored);
      return;
    }
    if (!pinging_) {
      pinging_ = true;
      ws_.async_ping({}, [self = shared_from_this()](error_code) { self->pinging_ = false; });
    }
    keep_alive(std::min<Clock::duration>(shared_->ping_every, shared_->silence_limit - silent));
  }

  void silent_line() {
    const auto now = net::monotonic_ms();
    if (const auto more = shared_->silence_lines.take_suppressed(now); more > 0) {
      log()->info("{} more browser phones fell silent and were closed", more);
    }
    if (shared_->silence_lines.admit(now)) {
      log()->info("browser phone {}: nothing heard for {:g} s; closing", address_.to_string(),
                  std::chrono::duration<double>(shared_->silence_limit).count());
    }
  }

  void read() {
    ws_.async_read_some(
        buffer_, kReadChunk,
        [self = shared_from_this()](error_code error, std::size_t) { self->on_read(error); });
  }

  void on_read(error_code error) {
    if (error) {
      if (error == websocket::error::message_too_big ||
          error == beast::websocket::error::bad_frame_payload) {
        end_ = PeerEnd::refused;
      }
      if (error == websocket::error::message_too_big) {
        shared_->refusal("browser phone {}: message over {} bytes; closed with 1009",
                         address_.to_string(), max_message_bytes());
      } else if (error == beast::websocket::error::bad_frame_payload) {
        shared_->refusal("browser phone {}: text message that is not UTF-8; closed with 1007",
                         address_.to_string());
      }
      return;  // Beast has sent the close (or the socket is gone): the session ends here
    }
    last_heard_ = Clock::now();
    if (closing_) {
      buffer_.consume(buffer_.size());
      read();
      return;
    }
    const bool done = ws_.is_message_done();
    const auto* data = static_cast<const std::uint8_t*>(buffer_.data().data());
    const std::span<const std::uint8_t> bytes(data, buffer_.size());
    if (ws_.got_text()) {
      if (const auto refused = check_text_so_far(bytes.size())) {
        refuse(*refused);
      } else if (done) {
        auto line = finish_text(std::string(reinterpret_cast<const char*>(data), bytes.size()));
        buffer_.consume(buffer_.size());
        if (!line) {
          refuse(line.error());
        } else if (!peer_->deliver_text(std::move(*line))) {
          refuse({CloseCode::policy, "control lines arrive faster than the session takes them"});
        }
      }
    } else {
      const auto kind = check_binary(bytes, done);
      if (!kind) {
        refuse(kind.error());
      } else if (*kind) {
        std::vector<std::uint8_t> frame(bytes.begin(), bytes.end());
        buffer_.consume(buffer_.size());
        if (!peer_->deliver_frame(**kind, std::move(frame))) {
          refuse({CloseCode::unsupported, "media frame of a kind not taken here"});
        }
      }
    }
    read();
  }

  void refuse(const Refusal& refusal) {
    shared_->refusal("browser phone {}: {}; closed with {}", address_.to_string(), refusal.reason,
                     static_cast<int>(refusal.code));
    end_ = PeerEnd::refused;
    buffer_.consume(buffer_.size());
    close(refusal.code);
  }

  // Called on the I/O thread when the control runtime queued lines or a close.
  void take_outbound() {
    if (!peer_) {
      return;
    }
    auto outbound = peer_->take_outbound();
    for (auto& line : outbound.lines) {
      queued_bytes_ += line.size();
      queue_.push_back(std::move(line));
    }
    // A phone that does not read its replies: what waits here is bounded as in the peer's queue.
    if (queued_bytes_ > MessagePeer::kMaxPendingOutboundBytes) {
      // Not refuse(): a read may be under way into buffer_.
      shared_->refusal("browser phone {}: replies wait unread; closed with 1008",
                       address_.to_string());
      end_ = PeerEnd::refused;
      close(CloseCode::policy);
      return;
    }
    if (outbound.close && !close_after_writes_) {
      close_after_writes_ = outbound.close;
    }
    write_next();
  }

  void write_next() {
    if (writing_ || closing_) {
      return;
    }
    if (queue_.empty()) {
      if (close_after_writes_) {
        close(*close_after_writes_);
      }
      return;
    }
    writing_ = true;
    ws_.text(true);
    ws_.async_write(asio::buffer(queue_.front()),
                    [self = shared_from_this()](error_code error, std::size_t) {
                      self->writing_ = false;
                      self->queued_bytes_ -= self->queue_.front().size();
                      self->queue_.pop_front();
                      if (!error) {
                        self->write_next();
                      }
                    });
  }

  void close(CloseCode code) {
    if (closing_) {
      return;
    }
    closing_ = true;
    // The line being written stays until its write completes: its bytes are in flight.
    queue_.erase(writing_ ? std::next(queue_.begin()) : queue_.begin(), queue_.end());
    queued_bytes_ = writing_ ? queue_.front().size() : 0;
    if (peer_) {
      peer_->close(code);  // media stop at once; the runtime sees the end when the socket goes
    }
    // A phone that reads nothing would hold the close (queued behind a stuck write) forever:
    // after this the socket itself is closed.
    close_deadline_.expires_after(kHeadersTime);
    close_deadline_.async_wait([weak = weak_from_this()](error_code error) {
      if (auto self = weak.lock(); self && !error) {
        error_code ignored;
        beast::get_lowest_layer(self->ws_).socket().close(ignored);
      }
    });
    ws_.async_close(websocket::close_reason(static_cast<std::uint16_t>(code)),
                    [self = shared_from_this()](error_code) {});
  }

  std::shared_ptr<Shared> shared_;
  std::unique_ptr<Slot> slot_;
  WebSocket ws_;
  const net::SocketAddress address_;
  std::shared_ptr<MessagePeer> peer_;
  beast::flat_buffer buffer_;
  std::deque<std::string> queue_;  // lines being written, the front one in flight
  std::size_t queued_bytes_ = 0;   // the bytes of queue_
  asio::steady_timer close_deadline_{ws_.get_executor()};  // ends a close that cannot finish
  asio::steady_timer keepalive_{ws_.get_executor()};       // the next ping, or the silence cut
  Clock::time_point last_heard_;                           // anything read from the phone
  PeerEnd end_ = PeerEnd::left;                            // told to the peer at the end
  bool pinging_ = false;                                   // one ping in flight at most
  bool writing_ = false;
  bool closing_ = false;
  std::optional<CloseCode> close_after_writes_;
};

class HttpConnection : public std::enable_shared_from_this<HttpConnection> {
 public:
  HttpConnection(std::shared_ptr<Shared> shared, std::uint64_t place, tcp::socket socket,
                 net::SocketAddress address)
      : shared_(std::move(shared)),
        slot_(std::make_unique<Slot>(shared_, place)),
        stream_(std::move(socket), shared_->tls),
        address_(address) {}

  void start() {
    slot_->cut_off = [weak = weak_from_this()] {
      if (auto self = weak.lock()) {
        error_code ignored;
        beast::get_lowest_layer(self->stream_).socket().close(ignored);
      }
    };
    // One deadline from the connection's start to the end of the request headers: a peer
    // trickling bytes is cut off all the same. Plain HTTP fails the handshake and is closed.
    beast::get_lowest_layer(stream_).expires_after(kHeadersTime);
    stream_.async_handshake(ssl::stream_base::server,
                            [self = shared_from_this()](error_code error) {
                              if (!error) {
                                self->read_request();
                              }
                            });
  }

 private:
  void read_request() {
    parser_.emplace();
    parser_->header_limit(ServerLimits::kMaxRequestHeaderBytes);
    parser_->body_limit(0);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](error_code error, std::size_t) {
                       if (!error) {
                         self->on_request();
                       }
                     });
  }

  void on_request() {
    slot_->serving();
    Request request = parser_->release();
    if (websocket::is_upgrade(request)) {
      upgrade(std::move(request));
      return;
    }
    const auto path = servable_path(request.target());
    if (request.method() != http::verb::get && request.method() != http::verb::head) {
      send_text(request, http::status::method_not_allowed, "method not allowed\n");
    } else if (!path || *path == kWebSocketPath) {
      send_text(request, http::status::not_found, "not found\n");
    } else if (*path == kCertificatePath) {
      send_certificate(request);
    } else if (const shell::Asset* asset = shell::find_asset(*shared_->assets, *path)) {
      send_asset(request, *asset);
    } else {
      send_text(request, http::status::not_found, "not found\n");
    }
  }

  void upgrade(Request request) {
    const auto path = servable_path(request.target());
    if (!path || *path != kWebSocketPath) {
      send_text(request, http::status::not_found, "not found\n", false);
      return;
    }
    const std::string_view host = request[http::field::host];
    const std::string_view origin = request[http::field::origin];
    if (host.empty() || origin != "https://" + std::string(host)) {
      shared_->refusal("browser phone {}: WebSocket from the foreign origin {}; refused with 403",
                       address_.to_string(), logging::quoted(origin));
      send_text(request, http::status::forbidden, "forbidden\n", false);
      return;
    }
    auto session =
        std::make_shared<WebSocketSession>(shared_, std::move(slot_), std::move(stream_), address_);
    session->accept(std::move(request));
  }

  template <class Body>
  void common_headers(http::response<Body>& response, const Request& request, bool keep_alive) {
    response.set(http::field::server, "voxtrel");
    response.set("X-Content-Type-Options", "nosniff");
    response.set("Referrer-Policy", "no-referrer");
    response.set("X-Frame-Options", "DENY");
    response.keep_alive(keep_alive && request.keep_alive());
  }

  void send_text(const Request& request, http::status status, std::string_view text,
                 bool keep_alive = true) {
    auto response = std::make_shared<http::response<http::string_body>>(status, request.version());
    common_headers(*response, request, keep_alive);
    response->set(http::field::content_type, "text/plain; charset=utf-8");
    if (status == http::status::method_not_allowed) {
      response->set(http::field::allow, "GET, HEAD");
    }
    response->body() = request.method() == http::verb::head ? "" : std::string(text);
    response->content_length(text.size());
    send(std::move(response));
  }

  void send_certificate(const Request& request) {
    const std::string& pem = shared_->certificate.certificate_pem;
    send_bytes(request, std::span(reinterpret_cast<const std::uint8_t*>(pem.data()), pem.size()),
               "application/x-x509-ca-cert", [](auto& response) {
                 response.set(http::field::content_disposition,
                              "attachment; filename=\"voxtrel-desktop.crt\"");
                 response.set(http::field::cache_control, "no-store");
               });
  }

  void send_asset(const Request& request, const shell::Asset& asset) {
    send_bytes(request, asset.bytes, shell::mime_type(asset.path), [&](auto& response) {
      response.set(http::field::cache_control,
                   asset.path == "/index.html" ? "no-store" : "no-cache");
    });
  }

  template <class Extra>
  void send_bytes(const Request& request, std::span<const std::uint8_t> bytes,
                  std::string_view type, Extra&& extra) {
    using Body = http::span_body<const char>;
    auto response = std::make_shared<http::response<Body>>(http::status::ok, request.version());
    common_headers(*response, request, true);
    response->set(http::field::content_type, type);
    extra(*response);
    if (request.method() != http::verb::head) {
      response->body() =
          Body::value_type(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
    response->content_length(bytes.size());
    send(std::move(response));
  }

  template <class Response>
  void send(std::shared_ptr<Response> response) {
    beast::get_lowest_layer(stream_).expires_after(kHeadersTime * 5);  // time to write it
    http::async_write(stream_, *response,
                      [self = shared_from_this(), response](error_code error, std::size_t) {
                        if (error) {
                          return;
                        }
                        if (response->keep_alive()) {
                          self->slot_->waiting();
                          beast::get_lowest_layer(self->stream_).expires_after(kHeadersTime);
                          self->read_request();
                        } else {
                          self->stream_.async_shutdown([self](error_code) {});
                        }
                      });
  }

  std::shared_ptr<Shared> shared_;
  std::unique_ptr<Slot> slot_;
  TlsStream stream_;
  const net::SocketAddress address_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
};

}  // namespace

struct BrowserPhoneServer::Impl {
  ~Impl() { stop(); }

  std::expected<void, std::string> listen(std::uint16_t preferred_port) {
    const auto bind = [&](std::uint16_t wanted) -> error_code {
      error_code error;
      acceptor.close(error);
      acceptor.open(tcp::v4(), error);
      if (!error) {
        acceptor.set_option(asio::socket_base::reuse_address(true), error);
      }
      if (!error) {
        acceptor.bind(tcp::endpoint(asio::ip::address_v4::any(), wanted), error);
      }
      if (!error) {
        acceptor.listen(asio::socket_base::max_listen_connections, error);
      }
      return error;
    };
    auto error = bind(preferred_port);
    if (error && preferred_port != 0) {
      log()->info("browser phone port {} unavailable ({}), selecting a dynamic port",
                  preferred_port, error.message());
      error = bind(0);
    }
    if (error) {
      return std::unexpected("browser phone server: cannot listen: " + error.message());
    }
    port = acceptor.local_endpoint(error).port();
    log()->info("browser phone server listening on TCP {}", port);
    if (preferred_port != 0 && port != preferred_port) {
      log()->warn("browser phone server is using dynamic fallback TCP {}; preferred port is {}",
                  port, preferred_port);
    }
    return {};
  }

  void accept() {
    acceptor.async_accept([this](error_code error, tcp::socket socket) {
      if (error == asio::error::operation_aborted || shared->stopping) {
        return;
      }
      if (error) {
        log()->warn("browser phone server: accept failed: {}", error.message());
        retry.expires_after(std::chrono::milliseconds(100));  // e.g. out of descriptors
        retry.async_wait([this](error_code waited) {
          if (!waited) {
            accept();
          }
        });
        return;
      }
      admit(std::move(socket));
      accept();
    });
  }

  void admit(tcp::socket socket) {
    error_code error;
    const auto endpoint = socket.remote_endpoint(error);
    if (error) {
      return;
    }
    const auto address = address_of(endpoint);
    const auto place = shared->next_slot++;
    const auto admission = shared->places.admit(place);
    if (admission.evicted) {
      // The socket closes now; its handlers unwind and free the rest.
      if (const auto found = shared->slots.find(*admission.evicted);
          found != shared->slots.end() && found->second->cut_off) {
        found->second->cut_off();
      }
    }
    if (!admission.admitted) {
      socket.close(error);
      ++shared->crowd_refused;
      if (shared->crowd_lines.admit(net::monotonic_ms())) {
        log()->warn("browser phone server: {} open connections; refused {} (and {} before)",
                    ServerLimits::kMaxConnections, address.to_string(), shared->crowd_refused - 1);
        shared->crowd_refused = 0;
      }
      return;
    }
    prepare_socket(socket, address);
    std::make_shared<HttpConnection>(shared, place, std::move(socket), address)->start();
  }

  void stop() {
    if (!thread.joinable()) {
      return;
    }
    {
      const std::scoped_lock lock(shared->poster->mutex);
      shared->poster->context = nullptr;
    }
    asio::post(context, [this] {
      shared->stopping = true;
      error_code ignored;
      acceptor.close(ignored);
      retry.cancel();
      // Give the connections a moment to unwind through their handlers, then stop regardless.
      grace.expires_after(kStopGrace);
      grace.async_wait([this](error_code) { context.stop(); });
      shared->on_last_slot = [this] { grace.cancel(); };
      std::vector<std::function<void()>> cuts;
      for (const auto& [id, slot] : shared->slots) {
        cuts.push_back(slot->cut_off);
      }
      for (const auto& cut : cuts) {
        if (cut) {
          cut();
        }
      }
      if (shared->slots.empty()) {
        grace.cancel();
      }
    });
    thread.join();
    shared->on_last_slot = nullptr;
  }

  asio::io_context context{1};
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
  tcp::acceptor acceptor{context};
  asio::steady_timer retry{context};
  asio::steady_timer grace{context};
  std::uint16_t port = 0;
  std::thread thread;
};

BrowserPhoneServer::BrowserPhoneServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

BrowserPhoneServer::~BrowserPhoneServer() = default;

std::uint16_t BrowserPhoneServer::port() const {
  return impl_->port;
}

const ServerCertificate& BrowserPhoneServer::certificate() const {
  return impl_->shared->certificate;
}

std::expected<std::unique_ptr<BrowserPhoneServer>, std::string> BrowserPhoneServer::start(
    ServerConfig config) {
  if (config.assets == nullptr || !config.peers) {
    return std::unexpected(std::string("browser phone server: no page or no peer inbox"));
  }
  auto certificate = load_or_create_certificate(config.data_dir, config.names);
  if (!certificate) {
    return std::unexpected("browser phone certificate: " + certificate.error());
  }
  auto impl = std::make_unique<Impl>();
  Shared& shared = *impl->shared;
  shared.certificate = std::move(*certificate);
  shared.assets = config.assets;
  shared.peers = std::move(config.peers);
  shared.media = std::move(config.media);
  shared.ping_every = std::chrono::milliseconds(config.ping_every_ms);
  shared.silence_limit = std::chrono::milliseconds(config.silence_limit_ms);

  error_code error;
  shared.tls.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                             ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                             ssl::context::no_tlsv1_1 | ssl::context::single_dh_use,
                         error);
  if (!error && SSL_CTX_set_min_proto_version(shared.tls.native_handle(), TLS1_2_VERSION) != 1) {
    error = asio::error::invalid_argument;
  }
  if (!error) {
    shared.tls.use_certificate_chain(asio::buffer(shared.certificate.certificate_pem), error);
  }
  if (!error) {
    shared.tls.use_private_key(asio::buffer(shared.certificate.private_key_pem), ssl::context::pem,
                               error);
  }
  if (error) {
    return std::unexpected("browser phone server: TLS set-up failed: " + error.message());
  }
  if (auto listening = impl->listen(config.preferred_port); !listening) {
    return std::unexpected(listening.error());
  }
  shared.poster->context = &impl->context;
  impl->accept();
  impl->thread = std::thread([context = &impl->context] {
    ::pthread_setname_np(::pthread_self(), "voxtrel-phone-w");
    // Nothing thrown leaves the thread: a handler that throws is logged and the loop goes on.
    for (;;) {
      try {
        context->run();
        return;
      } catch (const std::exception& failure) {
        log()->error("browser phone server: {}", failure.what());
      }
    }
  });
  return std::unique_ptr<BrowserPhoneServer>(new BrowserPhoneServer(std::move(impl)));
}

}  // namespace voxt::browser_phone
