// The writer of the phone's audio connection: a thread that owns the connected socket and
// writes queued frames in order, so that whoever queues a frame (a command, under the audio
// runtime's lock) never waits for the network.
//
// The queue is bounded; when it is full the oldest block goes, because a late block of live
// audio is worth less than the newest one. The socket is non-blocking and the thread waits in
// poll() on it and on its waker. A write that makes no progress for the write timeout, a reset
// or any other write error ends the writer: it shuts the connection down (after part of a frame
// went out the receiver could never find the next frame boundary, and a socket that took
// nothing for that long belongs to a desktop that is gone) and keeps the error text for the
// sender to hand on.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "voxt_net/error.hpp"
#include "voxt_net/readiness.hpp"
#include "voxt_net/tcp.hpp"

namespace voxt::audio {

inline constexpr std::chrono::milliseconds kAudioWriteTimeout{500};
// 16 blocks of 10 ms. The desktop plays at most 120 ms behind the newest frame (its buffer's
// hard limit) and trims anything older, so a queue that holds more than that never loses a
// block the desktop would still have played: a burst a producer hands over at once after a
// hiccup (voxtrel-phone's simulated 150 ms stalls, a capture thread that was not scheduled)
// passes whole even while the writer thread has not run yet. Blocks past the bound are stale
// audio waiting on a socket that is full anyway.
inline constexpr std::size_t kAudioQueueBlocks = 16;

struct AudioWriterOptions {
  std::size_t capacity = kAudioQueueBlocks;
  std::chrono::milliseconds write_timeout = kAudioWriteTimeout;
};

struct AudioWriterStats {
  std::uint64_t written = 0;  // blocks written whole
  std::uint64_t dropped = 0;  // oldest blocks dropped because the queue was full
  std::size_t queued = 0;     // blocks waiting, not counting the one being written
  // The socket takes no more bytes (the desktop does not keep up) and the writer waits for
  // room, for at most the write timeout.
  bool waiting_for_socket = false;
};

class AudioWriter {
 public:
  // Takes the connected stream, switches it to non-blocking mode and starts the thread.
  static std::expected<std::unique_ptr<AudioWriter>, net::NetError> start(
      net::TcpStream stream, AudioWriterOptions options = {});

  // Stops the thread: it first writes what the socket takes without waiting (the frames queued
  // before a stop or a replacement still reach a desktop that keeps up), then shuts the
  // connection down. Joining never waits for the network. Later pushes are discarded.
  void stop();
  ~AudioWriter();
  AudioWriter(const AudioWriter&) = delete;
  AudioWriter& operator=(const AudioWriter&) = delete;

  // A buffer to fill with the next block, recycled from blocks already written or dropped, so a
  // steady stream allocates nothing.
  std::vector<std::uint8_t> take_buffer();
  // Queues one block; when the queue is full the oldest waiting block is dropped first. True
  // when one was dropped. After the writer ended the block is discarded.
  bool push(std::vector<std::uint8_t> block);

  // The error that ended the writer; nullopt while it runs.
  std::optional<std::string> failure() const;
  AudioWriterStats stats() const;

 private:
  AudioWriter(net::TcpStream stream, net::Waker waker, AudioWriterOptions options);

  void run();
  // Writes from `current_` until it is done, the socket is full, or an error ends the writer
  // (recorded by end_with).
  enum class Progress { Done, Full, Failed };
  Progress write_current();
  bool next_block();  // moves the oldest queued block into current_; false when none
  void end_with(std::string error);
  void set_waiting_for_socket(bool waiting);
  void flush_without_waiting();

  const AudioWriterOptions options_;
  // The socket and the block being written belong to the writer thread alone.
  net::TcpStream stream_;
  std::vector<std::uint8_t> current_;
  std::size_t offset_ = 0;  // bytes of current_ already written
  bool has_current_ = false;

  const net::Waker waker_;    // push and the destructor wake the thread
  mutable std::mutex mutex_;  // guards the members below; never held while waiting
  std::deque<std::vector<std::uint8_t>> queue_;
  std::vector<std::vector<std::uint8_t>> spare_;
  AudioWriterStats stats_;
  std::optional<std::string> failure_;
  bool stopping_ = false;

  std::thread thread_;  // last: starts after everything above is in place
};

}  // namespace voxt::audio
