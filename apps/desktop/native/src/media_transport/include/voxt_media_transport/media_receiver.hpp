// The receiving end of one media kind (audio, video): a non-blocking listener on the kind's
// port, one inbound connection at a time and only from the media peer the control runtime
// authorised, and incremental reading of that connection into a bounded buffer from which
// the kind's own parser takes whole frames.
//
// Each step serves the current stream first and only then judges new connections, so a live
// stream is read in every step whatever waits on the listener, and a stream closed and
// reopened at once is accepted. Rejected connections are logged once a second with a count
// of the others. A stream whose media peer grant has ended (the phone disconnected or paired
// anew) is closed, so a gone phone cannot hold the slot.
//
// The receiver owns no thread and never blocks; its owner calls `step` from one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "voxt_logging/rate_limit.hpp"
#include "voxt_net/error.hpp"
#include "voxt_net/media_peer.hpp"
#include "voxt_net/readiness.hpp"
#include "voxt_net/tcp.hpp"

namespace spdlog {
class logger;
}

namespace voxt::media {

struct MediaReceiverConfig {
  // "audio" or "video" (a literal): names the kind in the receiver's own log lines.
  std::string_view kind;
  std::uint16_t preferred_port = 0;
  // Bytes asked for by one read, and unparsed bytes held at most (one maximal frame).
  std::size_t read_block_bytes = 16'384;
  std::size_t max_buffered_bytes = 0;
  // Bounds one step's work: a flooding sender or a flood of connection attempts cannot keep
  // the step from returning.
  std::size_t max_reads_per_step = 64;
  std::size_t max_accepts_per_step = 64;
  // Batched reading, for a receiver whose frames nobody hears (0: off, every frame wakes the
  // owner). The stream reports readable only once `batch_bytes` wait, and a step is due
  // `batch_wait_ms` after the last one, so the end of a burst is still taken within that time.
  std::size_t batch_bytes = 0;
  std::uint64_t batch_wait_ms = 0;
};

// Why opening the listener failed: the kinds word their start-up errors themselves.
struct MediaListenerError {
  enum class Stage { bind, nonblocking };
  Stage stage;
  net::NetError error;
};

// Why a stream ended.
enum class StreamEnd {
  closed_by_peer,   // end of stream
  read_failed,      // read error, including a peer that vanished (keepalive timed out)
  buffer_overflow,  // the buffer filled up without yielding a frame
  protocol_error,   // the parser gave up on the stream
  grant_ended,      // the media peer was revoked or replaced
};

// What a media kind plugs into the receiver. Called only from inside `step`.
class MediaStreamSink {
 public:
  virtual ~MediaStreamSink() = default;

  // A connection from `peer` became the stream; per-stream state starts afresh.
  virtual void stream_accepted(const net::SocketAddress& peer) = 0;
  // Takes the whole frames at the front of `pending` and returns how many bytes they used,
  // or std::nullopt after an error from which the stream cannot recover (the sink logs it).
  virtual std::optional<std::size_t> consume(std::span<const std::uint8_t> pending,
                                             const net::SocketAddress& peer) = 0;
  // The stream from `peer` is closed and its buffer emptied. `error` is set for read_failed.
  virtual void stream_ended(StreamEnd why, const net::SocketAddress& peer,
                            const net::NetError* error) = 0;
  // A connection was refused; called for the first refusal of each second only.
  virtual void connection_rejected(const net::SocketAddress& peer) = 0;
  // accept() failed other than with would-block.
  virtual void accept_failed(const net::NetError& error) = 0;
};

class MediaReceiver {
 public:
  // Binds 0.0.0.0 on the preferred port, or a system-chosen one when that is taken, and makes
  // the listener non-blocking. Logs "{kind} port {port} unavailable ({error}), selecting a
  // dynamic port" and "{kind} listener bound to TCP {port}" at info level.
  static std::expected<MediaReceiver, MediaListenerError> open(
      const MediaReceiverConfig& config, net::SharedMediaPeerAddress media_peer,
      std::shared_ptr<spdlog::logger> log);

  MediaReceiver(MediaReceiver&&) noexcept;
  MediaReceiver& operator=(MediaReceiver&&) noexcept;
  ~MediaReceiver();

  // Whether the owner's wait saw the listener ready. A loop that knows it is quiet spares the
  // step its look at the accept queue (a system call per frame on a busy stream).
  enum class Listener { may_be_ready, quiet };
  // One bounded, non-blocking step; `now_ms` is a monotonic time for the log rate limits.
  void step(MediaStreamSink& sink, std::uint64_t now_ms,
            Listener listener = Listener::may_be_ready);
  // Closes the stream, if any, without telling the sink (the caller is resetting itself).
  void close_stream();

  // The bound port; nullopt when the local address could not be read.
  std::optional<std::uint16_t> port() const { return port_; }
  bool has_stream() const { return stream_.has_value(); }
  const std::optional<net::SocketAddress>& peer() const { return peer_; }
  std::size_t buffered_bytes() const { return buffer_.size(); }
  // For a loop that waits on its descriptors: the listener, and the stream or -1.
  int listener_handle() const { return listener_.native_handle(); }
  int stream_handle() const { return stream_ ? stream_->native_handle() : -1; }
  // When a step is due without any descriptor getting ready: the summary of rejected
  // connections once its second is over, a batched stream's wait; nullopt when nothing waits
  // on the clock.
  net::NextDue next_due(std::uint64_t now_ms) const;

 private:
  MediaReceiver(const MediaReceiverConfig& config, net::TcpListener listener,
                net::SharedMediaPeerAddress media_peer, std::shared_ptr<spdlog::logger> log);

  enum class Drain { until_short_read, until_empty };
  void serve(MediaStreamSink& sink, Drain drain = Drain::until_short_read);
  void accept_pending(MediaStreamSink& sink, std::uint64_t now_ms);
  bool take(net::Accepted& accepted, std::uint64_t grant, MediaStreamSink& sink);
  void end_stream(MediaStreamSink& sink, StreamEnd why, const net::NetError* error = nullptr);

  MediaReceiverConfig config_;
  net::TcpListener listener_;
  std::optional<std::uint16_t> port_;
  net::SharedMediaPeerAddress media_peer_;
  std::optional<net::TcpStream> stream_;
  std::optional<net::SocketAddress> peer_;  // set while stream_ is
  std::uint64_t grant_ = 0;                 // the media peer grant stream_ was accepted under
  std::vector<std::uint8_t> buffer_;        // unparsed bytes of stream_
  std::vector<std::uint8_t> read_block_;
  logging::LogRateLimiter rejections_;
  std::uint64_t last_step_ms_ = 0;  // now_ms of the last step, for a batched stream's wait
  std::shared_ptr<spdlog::logger> log_;
};

}  // namespace voxt::media
