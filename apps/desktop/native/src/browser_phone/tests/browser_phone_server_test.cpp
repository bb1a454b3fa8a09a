// The server on 127.0.0.1 with a tiny page bundle, against real clients: Beast's own HTTPS and
// WebSocket client over TLS, and raw TCP for what a browser would never send. Each client runs
// its operations on its own io_context with a limit, so a server that never answers fails the
// test instead of hanging it.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "voxt_browser_phone/browser_phone_server.hpp"
#include "voxt_media_format/audio_frame.hpp"
#include "voxt_media_format/video_frame.hpp"
#include "voxt_shell/assets.hpp"
#include "voxt_test_support/eventually.hpp"

namespace voxt::browser_phone {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using message_peer::MessagePeer;

// Applies to the wait for one completion handler, not to a whole operation: run() starts the count
// again after each handler it runs.
constexpr auto kLimit = std::chrono::seconds(8);

const std::uint8_t kIndex[] = "<!doctype html><title>phone page</title>";
const std::uint8_t kScript[] = "console.log('phone')";
// The sizes leave out the NUL that ends a string literal: kIndex takes 41 bytes as an array and is
// served as 40. The NUL must stay in the arrays, since the page test also reads them as C strings.
const shell::Asset kFiles[] = {
    {"/index.html", {kIndex, sizeof kIndex - 1}},
    {"/assets/app.js", {kScript, sizeof kScript - 1}},
};
const shell::AssetTable kTable{kFiles, shell::PageKind::test};

// Runs one asynchronous operation to its end on `io`; the error, or timed_out.
error_code run(asio::io_context& io,
               const std::function<void(std::function<void(error_code)>)>& start) {
  // Stays empty until the callback fires, which is how a finished operation is told from one that
  // ran out of time.
  std::optional<error_code> result;
  start([&](error_code error) { result = error; });
  // An io_context that ran out of work counts as stopped, and run_one_for would then return at
  // once. Restarting it lets one client run many operations in turn.
  io.restart();
  // A composed operation such as a TLS handshake needs several handlers, so one pass is not
  // enough. Zero means that the limit passed or that no work is left; with no result by then, the
  // caller gets timed_out.
  while (!result && io.run_one_for(kLimit) > 0) {
  }
  return result.value_or(asio::error::timed_out);
}

// One client stands for one connection at a time. connect_tls() makes the TLS stream, and
// open_websocket() calls it and then moves that stream into ws_. So send(), send_frame_start(),
// receive() and outcome() need a successful open_websocket() first, while tls_outcome() belongs to
// a client that stopped after connect_tls().
class Client {
 public:
  // The server's certificate is its own authority, which this context has not been given, so a
  // verifying handshake would fail. The test of the certificate itself builds its own context
  // instead.
  explicit Client(std::uint16_t port) : port_(port) { tls_.set_verify_mode(ssl::verify_none); }

  // TCP only.
  error_code connect_tcp(tcp::socket& socket) {
    // The handler copies `done`, because the lambda's parameter is gone by the time the operation
    // completes. The other operations here do the same.
    return run(io_, [&](auto done) {
      socket.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port_),
                           [done](error_code error) { done(error); });
    });
  }

  error_code connect_tls() {
    // Replaces an earlier stream, so every call begins a new connection.
    tls_stream_.emplace(io_, tls_);
    // The handshake runs over a connected socket, so TCP comes first, on the plain socket beneath
    // the TLS layer.
    if (auto error = connect_tcp(beast::get_lowest_layer(*tls_stream_).socket())) {
      return error;
    }
    return run(io_, [&](auto done) {
      tls_stream_->async_handshake(ssl::stream_base::client,
                                   [done](error_code error) { done(error); });
    });
  }

  // A GET (or other method) over a fresh TLS connection.
  http::response<http::string_body> request(http::verb method, std::string target) {
    http::response<http::string_body> response;
    // A failed connection gives a default response with no fields and an empty body, so a caller
    // notices it by checking a header.
    if (connect_tls()) {
      return response;
    }
    // 11 is Beast's way of writing HTTP/1.1.
    http::request<http::empty_body> request(method, target, 11);
    request.set(http::field::host, "127.0.0.1:" + std::to_string(port_));
    (void)run(io_, [&](auto done) {
      http::async_write(*tls_stream_, request,
                        [done](error_code error, std::size_t) { done(error); });
    });
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.skip(method == http::verb::head);  // a HEAD answer announces a body it does not hold
    (void)run(io_, [&](auto done) {
      http::async_read(*tls_stream_, buffer, parser,
                       [done](error_code error, std::size_t) { done(error); });
    });
    // The results of the write and the read are dropped, so a broken exchange shows up as whatever
    // the parser holds by then, which may be nothing.
    return parser.release();
  }

  // A WebSocket handshake at /ws with `origin` (default: the page's own). The error; the HTTP
  // status of a refused upgrade lands in `status`.
  error_code open_websocket(std::optional<std::string> origin = std::nullopt,
                            http::status* status = nullptr) {
    if (auto error = connect_tls()) {
      return error;
    }
    // From here on the connection lives in ws_ and tls_stream_ is a moved-from shell, although the
    // optional still holds a value.
    ws_.emplace(std::move(*tls_stream_));
    const std::string host = "127.0.0.1:" + std::to_string(port_);
    // The page is served from this same host and port over https, so this is the origin a browser
    // would name.
    const std::string from = origin.value_or("https://" + host);
    // The decorator runs while the handshake request is being built, so it has to be set before
    // async_handshake. It keeps its own copy of the origin.
    ws_->set_option(websocket::stream_base::decorator(
        [from](websocket::request_type& request) { request.set(http::field::origin, from); }));
    // Raises the client's own read limit, so that a long message from the server does not end the
    // connection from this side.
    ws_->read_message_max(64 * 1024 * 1024);
    ws_->auto_fragment(false);  // as browsers send: one frame per message
    websocket::response_type response;
    auto error = run(io_, [&](auto done) {
      ws_->async_handshake(response, host, "/ws", [done](error_code e) { done(e); });
    });
    // When the connection fails earlier, the function has already returned and `status` keeps the
    // value the caller gave it.
    if (status != nullptr) {
      *status = response.result();
    }
    return error;
  }

  // Success means that the bytes were written, not that the server accepted them; a refusal shows
  // in outcome(). The buffer refers to `bytes` without copying, so the string has to live through
  // the call.
  error_code send(const std::string& bytes, bool binary) {
    ws_->binary(binary);
    return run(io_, [&](auto done) {
      ws_->async_write(asio::buffer(bytes), [done](error_code e, std::size_t) { done(e); });
    });
  }

  // The start of one binary frame announcing `length` payload bytes, written beneath the
  // WebSocket layer: a size limit is judged by the frame header, before the payload comes.
  error_code send_frame_start(std::uint64_t length) {
    // 0x82 marks a final frame with binary content. In the second byte, 0x80 says that a mask key
    // follows, which a client must send, and 127 says that the length comes as a 64-bit number.
    std::string bytes = {'\x82', static_cast<char>(0x80 | 127)};
    // The length goes out with its highest byte first. For 8,388,641, which is 0x800021, the eight
    // bytes are 00 00 00 00 00 80 00 21.
    for (int shift = 56; shift >= 0; shift -= 8) {
      bytes += static_cast<char>((length >> shift) & 0xff);
    }
    bytes += std::string(4, '\0');  // the mask key: zeros leave the payload as it is
    // Far fewer payload bytes than a large announced length, so the server cannot be reacting to a
    // complete message.
    bytes += std::string(64, 'V');
    return run(io_, [&](auto done) {
      // The next layer is the TLS stream: the bytes are still encrypted, but Beast adds no frame
      // of its own around them.
      asio::async_write(ws_->next_layer(), asio::buffer(bytes),
                        [done](error_code e, std::size_t) { done(e); });
    });
  }

  // The next message, or the error that ended the connection.
  std::expected<std::string, error_code> receive() {
    beast::flat_buffer buffer;
    auto error = run(io_, [&](auto done) {
      ws_->async_read(buffer, [done](error_code e, std::size_t) { done(e); });
    });
    if (error) {
      return std::unexpected(error);
    }
    return beast::buffers_to_string(buffer.data());
  }

  // Reads until the server ends the connection: "close <code>", or "closed" without a close
  // frame, or "open" when it stayed open.
  std::string outcome() {
    // Messages that arrive before the end are read and dropped. An answer of "open" costs the full
    // wait of kLimit, as it is known only once a read has timed out.
    for (;;) {
      auto message = receive();
      if (message) {
        continue;
      }
      // This error means that a close frame came, so reason() holds the server's code. A reset or
      // a bare end of the stream gives other errors and counts as "closed".
      if (message.error() == websocket::error::closed) {
        return "close " + std::to_string(ws_->reason().code);
      }
      return message.error() == asio::error::timed_out ? "open" : "closed";
    }
  }

  // On a raw TLS connection: waits for the server to end it. "closed", or "open".
  std::string tls_outcome() {
    std::array<char, 256> buffer{};
    // Bytes from the server are discarded and the loop reads on. Any error but the timeout counts
    // as the end, whether the server shut TLS down in order or just dropped the socket.
    for (;;) {
      std::size_t got = 0;
      auto error = run(io_, [&](auto done) {
        tls_stream_->async_read_some(asio::buffer(buffer), [&, done](error_code e, std::size_t n) {
          got = n;
          done(e);
        });
      });
      if (error == asio::error::timed_out) {
        return "open";
      }
      if (error) {
        return "closed";
      }
    }
  }

  // This is the port the server sees as the phone's, so a test can match a peer to its client.
  std::uint16_t local_port() {
    // Has to be asked first: after open_websocket() the stream in tls_stream_ has been moved away.
    if (ws_) {
      return beast::get_lowest_layer(*ws_).socket().local_endpoint().port();
    }
    return beast::get_lowest_layer(*tls_stream_).socket().local_endpoint().port();
  }

  asio::io_context& io() { return io_; }

 private:
  std::uint16_t port_;
  // The context comes before the streams so that it outlives them: members are destroyed in
  // reverse order, and the streams' sockets refer to it.
  asio::io_context io_;
  ssl::context tls_{ssl::context::tls_client};
  std::optional<beast::ssl_stream<beast::tcp_stream>> tls_stream_;
  std::optional<websocket::stream<beast::ssl_stream<beast::tcp_stream>>> ws_;
};

// Builds a frame with `payload_bytes` of real payload, then overwrites the length in its header
// with `announced`. audio_frame(100, 200) carries 100 bytes and claims 200; equal arguments give a
// header that tells the truth.
std::string audio_frame(std::uint32_t payload_bytes, std::uint32_t announced) {
  std::vector<std::uint8_t> frame;
  std::vector<std::uint8_t> payload(payload_bytes, 0x11);
  audio::AudioFrameHeader header;
  header.sample_rate = 48'000;
  EXPECT_TRUE(audio::append_audio_frame(frame, header, payload));
  // The length field sits at offset 32, little-endian.
  for (int i = 0; i < 4; ++i) {
    // The cast keeps the lowest byte of each shift: 200 is written as C8 00 00 00, and 1,048,577
    // as 01 00 10 00.
    frame[32 + i] = static_cast<std::uint8_t>(announced >> (8 * i));
  }
  return std::string(frame.begin(), frame.end());
}

// A video frame's header announcing `payload` bytes, and the first of them.
std::string video_frame_header(std::uint32_t payload) {
  video::VideoFrameHeader header;
  header.width = 540;
  header.height = 960;
  header.payload_length = payload;
  const auto bytes = video::encode_video_frame_header(header);
  // 1,024 filler bytes follow whatever the header announces, so a test of an 8 MiB limit sends
  // little more than a kilobyte.
  return std::string(bytes.begin(), bytes.end()) + std::string(1024, '\xff');
}

// Every test gets a fresh server with its own inboxes. The tests play the part of the session and
// of the audio runtime by taking from those inboxes themselves.
class BrowserPhoneServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs that run at the same time out of each other's directory.
    // Tests within one process follow one another, and TearDown removes the directory in between.
    dir_ =
        std::filesystem::temp_directory_path() / ("voxt-phone-web-" + std::to_string(::getpid()));
    peers_ = *message_peer::PeerInbox::create();
    audio_ = *message_peer::MediaInbox::create(message_peer::MediaKind::audio);
    // Port 0 expresses no preference, so tests ask port() for the one in use. Video has no inbox
    // here, as the video case below expects a refusal.
    auto server = BrowserPhoneServer::start({.data_dir = dir_,
                                             .preferred_port = 0,
                                             .assets = &kTable,
                                             .peers = peers_,
                                             .media = {.audio = audio_, .video = nullptr},
                                             .names = {{net::IpAddress::loopback_v4()}, "t"}});
    // A failed assertion here makes GoogleTest skip the test body, so tests can use server_
    // without checking it.
    ASSERT_TRUE(server) << server.error();
    server_ = std::move(*server);
  }
  void TearDown() override {
    // The server goes first, so that its directory is not removed while it still runs.
    server_.reset();
    std::filesystem::remove_all(dir_);
  }

  // The peer the server offered for the client's connection.
  std::shared_ptr<MessagePeer> next_peer() {
    std::shared_ptr<MessagePeer> peer;
    test_support::eventually([&] {
      // One take() can bring several peers, and the rest wait in waiting_. The inbox is asked only
      // when that list is empty, because the assignment would overwrite peers still in it. If two
      // arrive together, the first is returned now and the second by the next call, without
      // another take().
      if (!waiting_.empty() || !(waiting_ = peers_->take()).empty()) {
        peer = waiting_.front();
        waiting_.erase(waiting_.begin());
        return true;
      }
      return false;
    });
    // Null when no peer came in time, so callers assert on it before use.
    return peer;
  }

  std::filesystem::path dir_;
  std::shared_ptr<message_peer::PeerInbox> peers_;
  std::shared_ptr<message_peer::MediaInbox> audio_;
  std::unique_ptr<BrowserPhoneServer> server_;
  std::vector<std::shared_ptr<MessagePeer>> waiting_;
};

TEST_F(BrowserPhoneServerTest, ServesThePageTheCertificateAndNothingElse) {
  struct Case {
    http::verb method;
    std::string target;
    http::status status;
    std::string body;  // empty: not checked
  };
  // Beast sends a target as it is written, so the dots in "/../index.html" reach the server, where
  // a browser would have resolved them first. "/ws" is asked for here without an upgrade and is
  // then not found.
  const std::vector<Case> cases = {
      {http::verb::get, "/", http::status::ok, reinterpret_cast<const char*>(kIndex)},
      {http::verb::get, "/assets/app.js", http::status::ok, reinterpret_cast<const char*>(kScript)},
      {http::verb::get, "/voxtrel-desktop.crt", http::status::ok,
       server_->certificate().certificate_pem},
      {http::verb::get, "/api/invoke/x", http::status::not_found, ""},
      {http::verb::get, "/api", http::status::not_found, ""},
      {http::verb::get, "/../index.html", http::status::not_found, ""},
      {http::verb::get, "/assets/..%2f../index.html", http::status::not_found, ""},
      {http::verb::get, "/assets/missing.js", http::status::not_found, ""},
      {http::verb::get, "/ws", http::status::not_found, ""},
      {http::verb::post, "/", http::status::method_not_allowed, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(http::to_string(c.method)) + " " + c.target);
    Client client(server_->port());
    const auto response = client.request(c.method, c.target);
    EXPECT_EQ(response.result(), c.status);
    // The two headers are expected on refusals as well as on pages. They also prove that an answer
    // came, since the response of a failed connection has no fields.
    EXPECT_EQ(response["X-Content-Type-Options"], "nosniff");
    EXPECT_EQ(response["Referrer-Policy"], "no-referrer");
    if (!c.body.empty()) {
      EXPECT_EQ(response.body(), c.body);
    }
  }
  Client index(server_->port());
  const auto page = index.request(http::verb::get, "/index.html");
  EXPECT_EQ(page[http::field::cache_control], "no-store");
  EXPECT_EQ(page[http::field::content_type], "text/html; charset=utf-8");
  Client certificate(server_->port());
  const auto pem = certificate.request(http::verb::get, "/voxtrel-desktop.crt");
  EXPECT_EQ(pem[http::field::content_type], "application/x-x509-ca-cert");
  EXPECT_NE(pem[http::field::content_disposition].find("attachment"), std::string::npos);
  Client head(server_->port());
  const auto headers = head.request(http::verb::head, "/");
  EXPECT_EQ(headers.result(), http::status::ok);
  // HEAD must announce the length that GET would deliver, here 40 bytes, although no body follows.
  EXPECT_EQ(headers[http::field::content_length], std::to_string(sizeof kIndex - 1));
}

TEST_F(BrowserPhoneServerTest, TheCertificateVerifiesAsItsOwnAuthority) {
  asio::io_context io;
  ssl::context tls(ssl::context::tls_client);
  // The served certificate is the one authority this client is given, so with verify_peer the
  // handshake succeeds only if the certificate can vouch for itself. No host name check is set, so
  // the names in it play no part here.
  tls.add_certificate_authority(asio::buffer(server_->certificate().certificate_pem));
  tls.set_verify_mode(ssl::verify_peer);
  beast::ssl_stream<beast::tcp_stream> stream(io, tls);
  // An error_code converts to true when it holds an error, so ASSERT_FALSE means success here and
  // in the other tests.
  ASSERT_FALSE(run(io, [&](auto done) {
    beast::get_lowest_layer(stream).async_connect(
        tcp::endpoint(asio::ip::address_v4::loopback(), server_->port()),
        [done](error_code e) { done(e); });
  }));
  EXPECT_FALSE(run(io, [&](auto done) {
    stream.async_handshake(ssl::stream_base::client, [done](error_code e) { done(e); });
  }));
}

TEST_F(BrowserPhoneServerTest, RefusesWhatBreaksTheBounds) {
  struct Case {
    std::string name;
    std::function<std::string(std::uint16_t port)> run;
    std::string expected;
  };
  // Makes a case that opens a WebSocket, sends one message and reports how the connection ended.
  // The result of send() is ignored because the server may close before a long message is fully
  // written. "no websocket" matches no expected value, so a failed setup fails the case.
  const auto after_message = [](std::string bytes, bool binary) {
    return [bytes = std::move(bytes), binary](std::uint16_t port) {
      Client client(port);
      if (client.open_websocket()) {
        return std::string("no websocket");
      }
      (void)client.send(bytes, binary);
      return client.outcome();
    };
  };
  // The bytes 0xFF and 0xFE occur nowhere in valid UTF-8. The rest is well-formed JSON on one
  // line, which leaves the encoding as the reason for the refusal.
  std::string invalid_utf8 = "{\"a\":\"\xff\xfe\"}";
  // The size cases sit one byte past a limit: 65,537 for text, 1,048,577 for audio and 8,388,609
  // for video. Some break a different rule with the same code, so the name in the trace tells
  // which one failed.
  const std::vector<Case> cases = {
      {"plain HTTP",
       [](std::uint16_t port) {
         Client client(port);
         tcp::socket socket(client.io());
         if (client.connect_tcp(socket)) {
           return std::string("no connection");
         }
         const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
         asio::write(socket, asio::buffer(request));
         std::string received;
         std::array<char, 4096> buffer{};
         for (;;) {
           std::size_t got = 0;
           auto error = run(client.io(), [&](auto done) {
             socket.async_read_some(asio::buffer(buffer), [&, done](error_code e, std::size_t n) {
               got = n;
               done(e);
             });
           });
           // Appended before the error is looked at, so that bytes which came ahead of the end are
           // judged too.
           received.append(buffer.data(), got);
           if (error == asio::error::timed_out) {
             return std::string("open");
           }
           if (error) {
             break;
           }
         }
         // Received bytes alone are no failure, since a TLS server may answer with an alert before
         // it closes. What counts is an HTTP answer or the page's own text.
         if (received.starts_with("HTTP/") || received.find("phone page") != std::string::npos) {
           return std::string("served");
         }
         return std::string("closed");
       },
       "closed"},
      {"foreign origin",
       [](std::uint16_t port) {
         Client client(port);
         // Starts at zero, so a connection that fails before the upgrade request reports "http 0"
         // and not a status from the server.
         http::status status{};
         (void)client.open_websocket("https://elsewhere.example", &status);
         return "http " + std::to_string(static_cast<int>(status));
       },
       "http 403"},
      {"text over 64 KiB", after_message(std::string(65'537, 'a'), false), "close 1009"},
      {"text with an inner line feed", after_message("{\"a\":1}\n{\"b\":2}", false), "close 1008"},
      {"text that is not UTF-8", after_message(invalid_utf8, false), "close 1007"},
      {"binary of an unknown kind", after_message(std::string(64, 'Z'), true), "close 1003"},
      {"audio frame shorter than its header says", after_message(audio_frame(100, 200), true),
       "close 1008"},
      {"audio frame longer than its header says", after_message(audio_frame(100, 50), true),
       "close 1008"},
      {"audio frame over 1 MiB", after_message(audio_frame(1'048'577, 1'048'577), true),
       "close 1009"},
      {"video frame over 8 MiB", after_message(video_frame_header(8'388'609), true), "close 1009"},
      {"message over the largest frame",
       [](std::uint16_t port) {
         // The frame announces 8,388,641 bytes and 64 follow, so the close has to come from the
         // announced length alone.
         Client client(port);
         if (client.open_websocket()) {
           return std::string("no websocket");
         }
         (void)client.send_frame_start(32 + 8'388'608 + 1);
         return client.outcome();
       },
       "close 1009"},
      {"no request headers",
       [](std::uint16_t port) {
         // The client finishes the TLS handshake and then stays silent. The server has to give up
         // on it within the client's wait of kLimit, or the case reports "open".
         Client client(port);
         if (client.connect_tls()) {
           return std::string("no connection");
         }
         return client.tls_outcome();
       },
       "closed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.run(server_->port()), c.expected);
  }
}

TEST_F(BrowserPhoneServerTest, ClosesTheConnectionBeyondThirtyTwo) {
  // Held by pointer because a Client cannot be moved: it contains an io_context. Keeping them in
  // the vector keeps their connections open.
  std::vector<std::unique_ptr<Client>> open;
  for (std::size_t i = 0; i < ServerLimits::kMaxConnections; ++i) {
    open.push_back(std::make_unique<Client>(server_->port()));
    ASSERT_FALSE(open.back()->open_websocket()) << i;
  }
  (void)peers_->take();  // the session took them: only the connection count is left to bound
  Client extra(server_->port());
  EXPECT_TRUE(extra.connect_tls());  // the server closes it before the handshake ends
  // Destroying the client closes its socket, which gives one place back.
  open.pop_back();
  // The server may need a moment to notice the free place. Each try uses a new client, because a
  // refused one has lost its connection.
  EXPECT_TRUE(test_support::eventually([&] {
    Client again(server_->port());
    return !again.open_websocket();
  }));
}

TEST_F(BrowserPhoneServerTest, PlacesHeldOpenWithoutARequestGiveWayToAPhone) {
  // A stranger fills every place with connections that never even start TLS.
  asio::io_context io;
  std::vector<tcp::socket> idle;
  for (std::size_t i = 0; i < ServerLimits::kMaxConnections; ++i) {
    idle.emplace_back(io);
    idle.back().connect(tcp::endpoint(asio::ip::address_v4::loopback(), server_->port()));
  }
  // This must succeed at the first try. In the test above the places belong to open WebSockets and
  // the newcomer is turned away; here they belong to connections that have asked for nothing.
  Client phone(server_->port());
  EXPECT_FALSE(phone.open_websocket()) << "the phone was kept out";
  // The place it took was the oldest idle connection's: that one is closed.
  std::array<char, 1> byte{};
  error_code error;
  // The blocking read waits for the end of the stream, and eof shows that the server closed the
  // connection.
  idle.front().non_blocking(false);
  (void)idle.front().read_some(asio::buffer(byte), error);
  EXPECT_EQ(error, asio::error::eof);
}

TEST_F(BrowserPhoneServerTest, CarriesLinesBothWaysThroughTheMessagePeer) {
  Client client(server_->port());
  ASSERT_FALSE(client.open_websocket());
  auto peer = next_peer();
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->address().ip(), net::IpAddress::loopback_v4());
  EXPECT_EQ(peer->address().port(), client.local_port());

  ASSERT_FALSE(client.send("{\"type\":\"hello\"}\r\n", false));
  // Collected outside the lambda, because each poll takes what has arrived so far.
  std::vector<std::string> lines;
  EXPECT_TRUE(test_support::eventually([&] {
    for (auto& line : peer->take_texts()) {
      lines.push_back(std::move(line));
    }
    return !lines.empty();
  }));
  // The line end sent by the client is gone: CR LF closes the control line and is not part of it.
  EXPECT_EQ(lines, std::vector<std::string>{"{\"type\":\"hello\"}"});

  // Both lines are sent before the client reads, so the two reads below also check that they stay
  // separate messages in their order.
  ASSERT_TRUE(peer->send_text("{\"type\":\"welcome\"}"));
  ASSERT_TRUE(peer->send_text("{\"type\":\"second\"}"));
  // value_or turns a failed read into text that cannot match, so the comparison reports it.
  EXPECT_EQ(client.receive().value_or("error"), "{\"type\":\"welcome\"}");
  EXPECT_EQ(client.receive().value_or("error"), "{\"type\":\"second\"}");

  peer->close(message_peer::CloseCode::policy);
  EXPECT_EQ(client.outcome(), "close 1008");
  EXPECT_TRUE(test_support::eventually([&] { return peer->closed(); }));
}

TEST_F(BrowserPhoneServerTest, APhoneThatReadsNoRepliesIsClosedNotBuffered) {
  Client client(server_->port());
  ASSERT_FALSE(client.open_websocket());
  auto peer = next_peer();
  ASSERT_TRUE(peer);
  // The client reads nothing: once the socket's buffers are full, replies pile up on the
  // server's side until their bound closes the connection (and the peer refuses more).
  const std::string line(64 * 1024, 'x');
  bool refused = false;
  // Ends at the first refusal or after 1000 lines of 65,536 bytes, 65,536,000 bytes in all. The
  // short sleep lets the server write out what it can, so that the socket's buffers really fill.
  for (int i = 0; i < 1000 && !refused; ++i) {
    refused = !peer->send_text(line);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(refused) << "64 MiB of replies were held for a phone that reads none";
  EXPECT_TRUE(test_support::eventually([&] { return peer->closed(); }));
}

TEST_F(BrowserPhoneServerTest, AudioFramesReachTheInboxOnlyWhileGranted) {
  auto client = std::make_unique<Client>(server_->port());
  ASSERT_FALSE(client->open_websocket());
  auto peer = next_peer();
  ASSERT_TRUE(peer);
  const std::string early = audio_frame(480, 480);
  ASSERT_FALSE(client->send(early, true));
  // A line sent after the frame: once it is there, the frame has been handled.
  ASSERT_FALSE(client->send("{}", false));
  ASSERT_TRUE(test_support::eventually([&] { return !peer->take_texts().empty(); }));
  EXPECT_TRUE(audio_->take().empty());

  peer->grant_media(true);
  // Differs from the early frame in size and in byte 40, so the comparison below cannot pass with
  // the wrong frame.
  std::string granted = audio_frame(960, 960);
  granted[40] = 0x7f;
  ASSERT_FALSE(client->send(granted, true));
  std::vector<message_peer::MediaInbox::Item> items;
  // take() empties the inbox, so the items have to be kept from the very poll that found them.
  ASSERT_TRUE(test_support::eventually([&] { return !(items = audio_->take()).empty(); }));
  // Exactly one item also shows that the early frame was dropped, not held back until the grant.
  ASSERT_EQ(items.size(), 1U);
  EXPECT_EQ(std::string(items[0].frame.begin(), items[0].frame.end()), granted);
  EXPECT_EQ(items[0].peer_serial, peer->serial());

  // The phone leaves: the stream ends in the inbox.
  client.reset();
  ASSERT_TRUE(test_support::eventually([&] { return !(items = audio_->take()).empty(); }));
  // An item with an empty frame marks the end of a peer's stream.
  EXPECT_TRUE(items[0].frame.empty());
}

TEST_F(BrowserPhoneServerTest, TakesAnotherPortWhenThePreferredOneIsTaken) {
  // The first server still holds its port. Both use the same directory, so the second finds the
  // existing certificate there, which the equal fingerprints confirm.
  auto second = BrowserPhoneServer::start({.data_dir = dir_,
                                           .preferred_port = server_->port(),
                                           .assets = &kTable,
                                           .peers = peers_,
                                           .media = {},
                                           .names = {{net::IpAddress::loopback_v4()}, "t"}});
  ASSERT_TRUE(second) << second.error();
  EXPECT_NE((*second)->port(), server_->port());
  EXPECT_NE((*second)->port(), 0);
  EXPECT_EQ((*second)->certificate().sha256_hex, server_->certificate().sha256_hex);
}

}  // namespace
}  // namespace voxt::browser_phone
