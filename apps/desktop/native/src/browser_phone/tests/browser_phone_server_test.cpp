// The server on 127.0.0.1 with a tiny page bundle, against real clients: Beast's own HTTPS and
// WebSocket client over TLS (ws_client.hpp), and raw TCP for what a browser would never send.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "voxt_browser_phone/browser_phone_server.hpp"
#include "voxt_browser_phone_testing/ws_client.hpp"
#include "voxt_media_format/audio_frame.hpp"
#include "voxt_media_format/video_frame.hpp"
#include "voxt_shell/assets.hpp"
#include "voxt_test_support/eventually.hpp"

namespace voxt::browser_phone {
namespace {

using namespace testing;
using message_peer::MessagePeer;

// The array ends in a NUL from the literal. kFiles leaves it out with sizeof - 1, while the page
// test relies on it when it casts the array to const char*.
const std::uint8_t kIndex[] = "<!doctype html><title>phone page</title>";
const std::uint8_t kScript[] = "console.log('phone')";
const shell::Asset kFiles[] = {
    {"/index.html", {kIndex, sizeof kIndex - 1}},
    {"/assets/app.js", {kScript, sizeof kScript - 1}},
};
// Handed to servers by address, so it lives at namespace scope and outlasts each server a test
// starts.
const shell::AssetTable kTable{kFiles, shell::PageKind::test};

// Builds a real frame with `payload_bytes` of payload, then overwrites its length field with
// `announced`. Equal arguments give a consistent frame; unequal ones give a frame whose header and
// payload disagree.
std::string audio_frame(std::uint32_t payload_bytes, std::uint32_t announced) {
  std::vector<std::uint8_t> frame;
  std::vector<std::uint8_t> payload(payload_bytes, 0x11);
  audio::AudioFrameHeader header;
  header.sample_rate = 48'000;
  EXPECT_TRUE(audio::append_audio_frame(frame, header, payload));
  // The length field sits at offset 32, little-endian.
  for (int i = 0; i < 4; ++i) {
    // Lowest byte first: an announced 960 is 0x3C0, so offsets 32 to 35 become C0 03 00 00.
    frame[32 + i] = static_cast<std::uint8_t>(announced >> (8 * i));
  }
  return std::string(frame.begin(), frame.end());
}

// A video frame's header announcing `payload` bytes, and the first of them.
std::string video_frame_header(std::uint32_t payload) {
  // Only 1,024 payload bytes follow, whatever the header announces. With 8,388,609 announced, the
  // expected "too big" close therefore has to come from the header's length, not from bytes
  // received.
  video::VideoFrameHeader header;
  header.width = 540;
  header.height = 960;
  header.payload_length = payload;
  const auto bytes = video::encode_video_frame_header(header);
  return std::string(bytes.begin(), bytes.end()) + std::string(1024, '\xff');
}

// Each test gets a server of its own. The inboxes belong to the fixture and are shared with the
// server, so they carry on when start_server replaces it.
class BrowserPhoneServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side out of each other's data directory.
    dir_ =
        std::filesystem::temp_directory_path() / ("voxt-phone-web-" + std::to_string(::getpid()));
    peers_ = *message_peer::PeerInbox::create();
    audio_ = *message_peer::MediaInbox::create(message_peer::MediaKind::audio);
    start_server(ServerLimits::kPingEveryMs, ServerLimits::kSilenceLimitMs);
  }
  void start_server(std::uint64_t ping_every_ms, std::uint64_t silence_limit_ms) {
    // The old server is gone before the new one starts on the same data directory and inboxes.
    server_.reset();
    // Preferred port 0 names no particular port, so tests ask port() for the real one. There is no
    // video inbox here, only audio.
    auto server = BrowserPhoneServer::start({.data_dir = dir_,
                                             .preferred_port = 0,
                                             .assets = &kTable,
                                             .peers = peers_,
                                             .media = {.audio = audio_, .video = nullptr},
                                             .names = {{net::IpAddress::loopback_v4()}, "t"},
                                             .ping_every_ms = ping_every_ms,
                                             .silence_limit_ms = silence_limit_ms});
    // This assertion leaves only the helper. When it fails during SetUp, GoogleTest skips the test
    // body, so the body does not run with a null server_.
    ASSERT_TRUE(server) << server.error();
    server_ = std::move(*server);
  }
  void TearDown() override {
    // Stops the server before its data directory is deleted.
    server_.reset();
    std::filesystem::remove_all(dir_);
  }

  // The peer the server offered for the client's connection.
  std::shared_ptr<MessagePeer> next_peer() {
    // Stays null when no peer turns up in time, which is why callers assert on the result before
    // using it.
    std::shared_ptr<MessagePeer> peer;
    test_support::eventually([&] {
      // take() empties the inbox and may return several peers. It is called only when waiting_ is
      // empty, so the assignment cannot drop peers taken earlier but not yet handed out.
      if (!waiting_.empty() || !(waiting_ = peers_->take()).empty()) {
        peer = waiting_.front();
        waiting_.erase(waiting_.begin());
        return true;
      }
      return false;
    });
    return peer;
  }

  std::filesystem::path dir_;
  std::shared_ptr<message_peer::PeerInbox> peers_;
  std::shared_ptr<message_peer::MediaInbox> audio_;
  std::unique_ptr<BrowserPhoneServer> server_;
  // Peers already taken from the inbox but not yet returned by next_peer, in the order the inbox
  // gave them.
  std::vector<std::shared_ptr<MessagePeer>> waiting_;
};

TEST_F(BrowserPhoneServerTest, ServesThePageTheCertificateAndNothingElse) {
  struct Case {
    http::verb method;
    std::string target;
    http::status status;
    std::string body;  // empty: not checked
  };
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
  // A new client for each case, because request() opens a fresh TLS connection for its single
  // exchange.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(http::to_string(c.method)) + " " + c.target);
    Client client(server_->port());
    const auto response = client.request(c.method, c.target);
    EXPECT_EQ(response.result(), c.status);
    // Checked on refusals as well as on served files. It also exposes a failed connection:
    // request() then returns a default response, whose status is 200 but which has no headers.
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
  // HEAD must announce the length GET would send, here 40 bytes, without sending the body.
  const auto headers = head.request(http::verb::head, "/");
  EXPECT_EQ(headers.result(), http::status::ok);
  EXPECT_EQ(headers[http::field::content_length], std::to_string(sizeof kIndex - 1));
}

TEST_F(BrowserPhoneServerTest, TheCertificateVerifiesAsItsOwnAuthority) {
  asio::io_context io;
  ssl::context tls(ssl::context::tls_client);
  // The only trust anchor: the context loads no system certificates. With verify_peer, the
  // handshake can succeed only if the served certificate chains to this one. No host name check is
  // set, so the names in it are not tested here.
  tls.add_certificate_authority(asio::buffer(server_->certificate().certificate_pem));
  tls.set_verify_mode(ssl::verify_peer);
  beast::ssl_stream<beast::tcp_stream> stream(io, tls);
  // run() returns an error_code, which is true on failure, so ASSERT_FALSE means "connected".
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
    // Plays one misbehaving client on its own connection and says in a short string how the server
    // ended it.
    std::function<std::string(std::uint16_t port)> run;
    std::string expected;
  };
  // Makes a case that opens a WebSocket, sends one message and reports how the connection ended.
  const auto after_message = [](std::string bytes, bool binary) {
    // The bytes move into the closure, so they live as long as the case table does.
    return [bytes = std::move(bytes), binary](std::uint16_t port) {
      Client client(port);
      if (client.open_websocket()) {
        return std::string("no websocket");
      }
      (void)client.send(bytes, binary);
      // The result of send is ignored because the server may close while the message is still
      // being written; what counts is the close code read here.
      return client.outcome();
    };
  };
  // The bytes 0xFF and 0xFE occur nowhere in valid UTF-8, so the JSON-like text around them cannot
  // rescue the message.
  std::string invalid_utf8 = "{\"a\":\"\xff\xfe\"}";
  // Size cases sit one past their limit: 65,537 is 64 KiB + 1, 1,048,577 is 1 MiB + 1 and
  // 8,388,609 is 8 MiB + 1. The long text has no line end, so all its bytes count.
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
           // Reset on each round, so a read that fails adds nothing to `received`.
           std::size_t got = 0;
           auto error = run(client.io(), [&](auto done) {
             socket.async_read_some(asio::buffer(buffer), [&, done](error_code e, std::size_t n) {
               got = n;
               done(e);
             });
           });
           received.append(buffer.data(), got);
           // The read ran out of time: the server neither answered nor hung up, which the case
           // counts as a failure.
           if (error == asio::error::timed_out) {
             return std::string("open");
           }
           if (error) {
             break;
           }
         }
         // Other bytes, such as a TLS alert, are allowed; only an HTTP reply or the page's text
         // means plain HTTP was served.
         if (received.starts_with("HTTP/") || received.find("phone page") != std::string::npos) {
           return std::string("served");
         }
         return std::string("closed");
       },
       "closed"},
      {"foreign origin",
       [](std::uint16_t port) {
         Client client(port);
         // Starts at 0 and is written only once the upgrade has been tried, so a failed connection
         // shows up as "http 0" rather than passing for a refusal.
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
         // Announces 32 + 8,388,608 + 1 = 8,388,641 bytes but sends only 64 of them. The close has
         // to follow from the announced length, since the rest never comes.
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
         // Finishes the TLS handshake and then says nothing. The server must hang up before the
         // client's own read limit, or the outcome is "open".
         Client client(port);
         if (client.connect_tls()) {
           return std::string("no connection");
         }
         return client.tls_outcome();
       },
       "closed"},
  };
  // All cases run against the same server, so each one also shows that the refusals before it left
  // the server working.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.run(server_->port()), c.expected);
  }
}

TEST_F(BrowserPhoneServerTest, ClosesTheConnectionBeyondThirtyTwo) {
  // Held by pointer because a Client owns an io_context, which cannot be moved when the vector
  // grows.
  std::vector<std::unique_ptr<Client>> open;
  for (std::size_t i = 0; i < ServerLimits::kMaxConnections; ++i) {
    open.push_back(std::make_unique<Client>(server_->port()));
    // Every place is taken by an open WebSocket. Unlike the idle connections of the next test,
    // these must not be pushed out for a newcomer.
    ASSERT_FALSE(open.back()->open_websocket()) << i;
  }
  (void)peers_->take();  // the session took them: only the connection count is left to bound
  Client extra(server_->port());
  EXPECT_TRUE(extra.connect_tls());  // the server closes it before the handshake ends
  // Destroying one client frees its place.
  open.pop_back();
  // The server learns of the departure in its own time, so fresh clients keep trying until one
  // gets in.
  EXPECT_TRUE(test_support::eventually([&] {
    Client again(server_->port());
    return !again.open_websocket();
  }));
}

TEST_F(BrowserPhoneServerTest, PlacesHeldOpenWithoutARequestGiveWayToAPhone) {
  // A stranger fills every place with connections that never even start TLS.
  asio::io_context io;
  // Only blocking calls are used on these sockets, so their io_context is never run.
  std::vector<tcp::socket> idle;
  for (std::size_t i = 0; i < ServerLimits::kMaxConnections; ++i) {
    idle.emplace_back(io);
    idle.back().connect(tcp::endpoint(asio::ip::address_v4::loopback(), server_->port()));
  }
  Client phone(server_->port());
  EXPECT_FALSE(phone.open_websocket()) << "the phone was kept out";
  // The place it took was the oldest idle connection's: that one is closed.
  std::array<char, 1> byte{};
  error_code error;
  // A blocking read: it returns eof once the server has closed this connection, and would wait if
  // the connection were still open.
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
  // The matching port proves that the peer from the inbox belongs to this very client.
  EXPECT_EQ(peer->address().port(), client.local_port());

  // Sent with CR LF; the peer must hand the line over without it.
  ASSERT_FALSE(client.send("{\"type\":\"hello\"}\r\n", false));
  std::vector<std::string> lines;
  EXPECT_TRUE(test_support::eventually([&] {
    // take_texts() drains, so lines are gathered across polls rather than compared poll by poll.
    for (auto& line : peer->take_texts()) {
      lines.push_back(std::move(line));
    }
    return !lines.empty();
  }));
  EXPECT_EQ(lines, std::vector<std::string>{"{\"type\":\"hello\"}"});

  // Both replies are queued before the client reads anything, so the two receives below also check
  // their order.
  ASSERT_TRUE(peer->send_text("{\"type\":\"welcome\"}"));
  ASSERT_TRUE(peer->send_text("{\"type\":\"second\"}"));
  EXPECT_EQ(client.receive().value_or("error"), "{\"type\":\"welcome\"}");
  EXPECT_EQ(client.receive().value_or("error"), "{\"type\":\"second\"}");

  // Now the server's side closes: the policy code must reach the client as 1008, and the peer must
  // then report itself closed.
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
  // At most 1,000 lines of 65,536 bytes, about 65.5 million bytes. The 1 ms pause lets the
  // server's side work between sends; the loop ends at the first refusal.
  for (int i = 0; i < 1000 && !refused; ++i) {
    refused = !peer->send_text(line);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(refused) << "64 MiB of replies were held for a phone that reads none";
  EXPECT_TRUE(test_support::eventually([&] { return peer->closed(); }));
}

TEST_F(BrowserPhoneServerTest, AudioFramesReachTheInboxOnlyWhileGranted) {
  // On the heap so that the test can destroy it midway, which stands for the phone leaving.
  auto client = std::make_unique<Client>(server_->port());
  ASSERT_FALSE(client->open_websocket());
  auto peer = next_peer();
  ASSERT_TRUE(peer);
  const std::string early = audio_frame(480, 480);
  ASSERT_FALSE(client->send(early, true));
  // A line sent after the frame: once it is there, the frame has been handled.
  ASSERT_FALSE(client->send("{}", false));
  // That something did not arrive cannot be waited for. Messages are handled in order, so once the
  // later line is here the frame before it has been dealt with, and the empty inbox below is
  // conclusive.
  ASSERT_TRUE(test_support::eventually([&] { return !peer->take_texts().empty(); }));
  EXPECT_TRUE(audio_->take().empty());

  peer->grant_media(true);
  std::string granted = audio_frame(960, 960);
  // One changed byte marks this frame, so the comparison below checks content as well as length.
  granted[40] = 0x7f;
  ASSERT_FALSE(client->send(granted, true));
  std::vector<message_peer::MediaInbox::Item> items;
  ASSERT_TRUE(test_support::eventually([&] { return !(items = audio_->take()).empty(); }));
  // Exactly one: the frame sent before the grant was dropped, not held back and delivered later.
  ASSERT_EQ(items.size(), 1U);
  EXPECT_EQ(std::string(items[0].frame.begin(), items[0].frame.end()), granted);
  EXPECT_EQ(items[0].peer_serial, peer->serial());

  // The phone leaves: the stream ends in the inbox.
  client.reset();
  ASSERT_TRUE(test_support::eventually([&] { return !(items = audio_->take()).empty(); }));
  // An item with an empty frame is the end-of-stream mark.
  EXPECT_TRUE(items[0].frame.empty());
}

// How a connection ended reaches its peer: the control runtime ends a session as a phone that
// left, or as a lost connection, by it.
TEST_F(BrowserPhoneServerTest, ThePeerLearnsHowItsConnectionEnded) {
  struct Case {
    const char* name;
    // Ends the connection in one particular way from the client's side.
    std::function<void(Client&)> end;
    message_peer::PeerEnd expected;
  };
  // A close frame and a socket that simply vanishes both count as the phone having left; only a
  // broken rule counts as refused.
  const std::vector<Case> cases = {
      {"a closed tab", [](Client& c) { EXPECT_FALSE(c.close_tab()); }, message_peer::PeerEnd::left},
      {"the socket gone", [](Client& c) { c.drop(); }, message_peer::PeerEnd::left},
      {"a broken rule", [](Client& c) { (void)c.send("{}\n{}", false); },
       message_peer::PeerEnd::refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(server_->port());
    ASSERT_FALSE(client.open_websocket());
    auto peer = next_peer();
    ASSERT_TRUE(peer);
    c.end(client);
    // The reason is read only after closed() turns true, when the connection's end has been
    // recorded.
    ASSERT_TRUE(test_support::eventually([&] { return peer->closed(); }));
    EXPECT_EQ(peer->end(), c.expected);
  }
}

TEST_F(BrowserPhoneServerTest, APhoneIsPingedAndClosedOnceItFallsSilent) {
  // Replaces the server from SetUp with one whose limits are short enough to wait out.
  start_server(/*ping_every_ms=*/100, /*silence_limit_ms=*/500);
  // A page whose browser answers: pings come, and it stays through several limits.
  Client answering(server_->port());
  ASSERT_FALSE(answering.open_websocket());
  auto kept = next_peer();
  ASSERT_TRUE(kept);
  // 1,500 ms is three silence limits and room for about 15 pings. Asking for only 3 leaves slack
  // for a slow machine.
  const int pings = answering.read_for(std::chrono::milliseconds(1'500));
  EXPECT_GE(pings, 3) << "pings come (about one each 100 ms)";
  // Checked at once, because the client stops answering pings when read_for returns.
  EXPECT_FALSE(kept->closed());

  // A phone that went away without a word (it reads nothing, so it answers nothing).
  Client silent(server_->port());
  // After the handshake nothing runs this client's io_context, so pings go unanswered although the
  // TCP connection stays up.
  ASSERT_FALSE(silent.open_websocket());
  auto gone = next_peer();
  ASSERT_TRUE(gone);
  const auto opened = std::chrono::steady_clock::now();
  ASSERT_TRUE(test_support::eventually([&] { return gone->closed(); }));
  // Timed from after the peer was received, slightly later than the server's own start, so the
  // bound below is 450 ms rather than the full 500.
  const auto after = std::chrono::steady_clock::now() - opened;
  EXPECT_EQ(gone->end(), message_peer::PeerEnd::went_silent);
  EXPECT_GE(after, std::chrono::milliseconds(450)) << "closed before the silence limit";
}

TEST_F(BrowserPhoneServerTest, TakesAnotherPortWhenThePreferredOneIsTaken) {
  // The first server is still running and holds the port, so the second cannot have it. Both use
  // the same data directory.
  auto second = BrowserPhoneServer::start({.data_dir = dir_,
                                           .preferred_port = server_->port(),
                                           .assets = &kTable,
                                           .peers = peers_,
                                           .media = {},
                                           .names = {{net::IpAddress::loopback_v4()}, "t"}});
  ASSERT_TRUE(second) << second.error();
  EXPECT_NE((*second)->port(), server_->port());
  EXPECT_NE((*second)->port(), 0);
  // The equal hash shows that the second server loaded the stored certificate instead of making a
  // new one, so a phone's trust survives a change of port.
  EXPECT_EQ((*second)->certificate().sha256_hex, server_->certificate().sha256_hex);
}

}  // namespace
}  // namespace voxt::browser_phone
