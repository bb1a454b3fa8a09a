// A WebSocket client as a phone's browser is one, for tests: Beast's own client over TLS
// (any certificate accepted), on an io_context of its own. Each operation runs to its end
// within kLimit, so a server that never answers fails the test instead of hanging it.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace voxt::browser_phone::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

inline constexpr auto kLimit = std::chrono::seconds(8);

// Runs one asynchronous operation to its end on `io`; the error, or timed_out.
inline error_code run(asio::io_context& io,
                      const std::function<void(std::function<void(error_code)>)>& start) {
  std::optional<error_code> result;
  start([&](error_code error) { result = error; });
  io.restart();
  while (!result && io.run_one_for(kLimit) > 0) {
  }
  return result.value_or(asio::error::timed_out);
}

class Client {
 public:
  explicit Client(std::uint16_t port) : port_(port) { tls_.set_verify_mode(ssl::verify_none); }

  // TCP only.
  error_code connect_tcp(tcp::socket& socket) {
    return run(io_, [&](auto done) {
      socket.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port_),
                           [done](error_code error) { done(error); });
    });
  }

  error_code connect_tls() {
    tls_stream_.emplace(io_, tls_);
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
    if (connect_tls()) {
      return response;
    }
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
    return parser.release();
  }

  // A WebSocket handshake at /ws with `origin` (default: the page's own). The error; the HTTP
  // status of a refused upgrade lands in `status`.
  error_code open_websocket(std::optional<std::string> origin = std::nullopt,
                            http::status* status = nullptr) {
    if (auto error = connect_tls()) {
      return error;
    }
    ws_.emplace(std::move(*tls_stream_));
    const std::string host = "127.0.0.1:" + std::to_string(port_);
    const std::string from = origin.value_or("https://" + host);
    ws_->set_option(websocket::stream_base::decorator(
        [from](websocket::request_type& request) { request.set(http::field::origin, from); }));
    ws_->read_message_max(64 * 1024 * 1024);
    ws_->auto_fragment(false);  // as browsers send: one frame per message
    websocket::response_type response;
    auto error = run(io_, [&](auto done) {
      ws_->async_handshake(response, host, "/ws", [done](error_code e) { done(e); });
    });
    if (status != nullptr) {
      *status = response.result();
    }
    return error;
  }

  error_code send(const std::string& bytes, bool binary) {
    ws_->binary(binary);
    return run(io_, [&](auto done) {
      ws_->async_write(asio::buffer(bytes), [done](error_code e, std::size_t) { done(e); });
    });
  }

  // The start of one binary frame announcing `length` payload bytes, written beneath the
  // WebSocket layer: a size limit is judged by the frame header, before the payload comes.
  error_code send_frame_start(std::uint64_t length) {
    std::string bytes = {'\x82', static_cast<char>(0x80 | 127)};
    for (int shift = 56; shift >= 0; shift -= 8) {
      bytes += static_cast<char>((length >> shift) & 0xff);
    }
    bytes += std::string(4, '\0');  // the mask key: zeros leave the payload as it is
    bytes += std::string(64, 'V');
    return run(io_, [&](auto done) {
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
    for (;;) {
      auto message = receive();
      if (message) {
        continue;
      }
      if (message.error() == websocket::error::closed) {
        return "close " + std::to_string(ws_->reason().code);
      }
      return message.error() == asio::error::timed_out ? "open" : "closed";
    }
  }

  // On a raw TLS connection: waits for the server to end it. "closed", or "open".
  std::string tls_outcome() {
    std::array<char, 256> buffer{};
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

  // Reads for `time` as a page's browser does, answering pings; the pings seen. The read
  // stays pending: the client is only closed after this.
  int read_for(std::chrono::milliseconds time) {
    int pings = 0;
    ws_->control_callback([&pings](websocket::frame_type kind, std::string_view) {
      pings += kind == websocket::frame_type::ping ? 1 : 0;
    });
    read_buffer_.emplace();
    ws_->async_read(*read_buffer_, [](error_code, std::size_t) {});
    io_.restart();
    io_.run_for(time);
    ws_->control_callback();
    return pings;
  }
  // A tab that is closed: the browser's close frame (going away), then nothing.
  error_code close_tab() {
    return run(io_, [&](auto done) {
      ws_->async_close(websocket::close_code::going_away, [done](error_code e) { done(e); });
    });
  }
  // The socket gone without a close frame.
  void drop() { beast::get_lowest_layer(*ws_).socket().close(); }

  std::uint16_t local_port() {
    if (ws_) {
      return beast::get_lowest_layer(*ws_).socket().local_endpoint().port();
    }
    return beast::get_lowest_layer(*tls_stream_).socket().local_endpoint().port();
  }

  asio::io_context& io() { return io_; }

 private:
  std::uint16_t port_;
  asio::io_context io_;
  ssl::context tls_{ssl::context::tls_client};
  std::optional<beast::ssl_stream<beast::tcp_stream>> tls_stream_;
  std::optional<websocket::stream<beast::ssl_stream<beast::tcp_stream>>> ws_;
  std::optional<beast::flat_buffer> read_buffer_;
};

}  // namespace voxt::browser_phone::testing
