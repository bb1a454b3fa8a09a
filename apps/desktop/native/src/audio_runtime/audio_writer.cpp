/*
 * Writes queued audio blocks to a TCP stream on a thread of its own, so that the caller never
 * waits for the network. The caller takes a spare buffer, fills it and pushes it; the thread moves
 * blocks one at a time from the queue to the socket and hands their buffers back as spares. The
 * mutex guards the queue, spares, counters, failure text and stop flag, while the block being
 * written and its offset belong to the thread alone. A write error or a socket that stays full too
 * long ends the connection for good.
 */
#include "voxt_audio_runtime/audio_writer.hpp"

#include <poll.h>
#include <spdlog/spdlog.h>

#include <array>
#include <cerrno>
#include <climits>
#include <span>

#include "voxt_logging/logging.hpp"

namespace voxt::audio {

namespace {

using Clock = std::chrono::steady_clock;

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = logging::logger("audio_runtime");
  return logger;
}

// Never negative, because poll takes a negative timeout as a wait without end.
int poll_timeout(Clock::time_point deadline, Clock::time_point now) {
  if (deadline <= now) {
    return 0;
  }
  // Rounded up: a poll that wakes a little early would only loop once more.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
  return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

}  // namespace

std::expected<std::unique_ptr<AudioWriter>, net::NetError> AudioWriter::start(
    net::TcpStream stream, AudioWriterOptions options) {
  // write_current relies on this: a blocking write could hold the thread, and stop() would hang in
  // its join.
  if (auto nonblocking = stream.set_nonblocking(true); !nonblocking) {
    return std::unexpected(nonblocking.error());
  }
  auto waker = net::Waker::create();
  if (!waker) {
    return std::unexpected(net::NetError::from_errno(errno));
  }
  // With a capacity of 0, push would find the empty queue full and take the front of nothing.
  if (options.capacity == 0) {
    options.capacity = 1;
  }
  return std::unique_ptr<AudioWriter>(
      new AudioWriter(std::move(stream), std::move(*waker), options));
}

// The thread enters run() at once, so thread_ has to be declared after the members that run()
// uses.
AudioWriter::AudioWriter(net::TcpStream stream, net::Waker waker, AudioWriterOptions options)
    : options_(options),
      stream_(std::move(stream)),
      waker_(std::move(waker)),
      thread_([this] { run(); }) {}

// Can be called again, as the destructor does: after the join the thread is no longer joinable.
// The counters stay readable, and AudioSender::close reads them afterwards to include the final
// flush.
void AudioWriter::stop() {
  if (!thread_.joinable()) {
    return;
  }
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  waker_.wake();
  thread_.join();
}

AudioWriter::~AudioWriter() {
  stop();
}

std::vector<std::uint8_t> AudioWriter::take_buffer() {
  std::lock_guard lock(mutex_);
  if (spare_.empty()) {
    return {};
  }
  auto buffer = std::move(spare_.back());
  spare_.pop_back();
  buffer.clear();
  return buffer;
}

// Returns true when the oldest waiting block was dropped to make room. False does not mean queued:
// after a failure or stop the block is discarded, so callers ask failure() first.
bool AudioWriter::push(std::vector<std::uint8_t> block) {
  bool dropped = false;
  bool was_empty = false;
  {
    std::lock_guard lock(mutex_);
    if (failure_ || stopping_) {
      return false;
    }
    if (queue_.size() >= options_.capacity) {
      spare_.push_back(std::move(queue_.front()));
      queue_.pop_front();
      ++stats_.dropped;
      dropped = true;
    }
    was_empty = queue_.empty();
    queue_.push_back(std::move(block));
  }
  // The thread waits on the waker only when it found the queue empty; otherwise it is writing
  // or waiting for the socket, and takes the block when it gets there.
  if (was_empty) {
    waker_.wake();
  }
  return dropped;
}

std::optional<std::string> AudioWriter::failure() const {
  std::lock_guard lock(mutex_);
  return failure_;
}

// The queued count leaves out the block the thread is writing.
AudioWriterStats AudioWriter::stats() const {
  std::lock_guard lock(mutex_);
  AudioWriterStats stats = stats_;
  stats.queued = queue_.size();
  return stats;
}

bool AudioWriter::next_block() {
  std::lock_guard lock(mutex_);
  if (queue_.empty()) {
    return false;
  }
  // Call only with no current block: current_ is then empty, and the swap leaves nothing of value
  // in the entry popped next.
  current_.swap(queue_.front());
  queue_.pop_front();
  offset_ = 0;
  has_current_ = true;
  return true;
}

AudioWriter::Progress AudioWriter::write_current() {
  while (offset_ < current_.size()) {
    auto written = stream_.write(std::span<const std::uint8_t>(current_).subspan(offset_));
    if (!written) {
      if (written.error().would_block()) {
        return Progress::Full;
      }
      end_with(written.error().text());
      return Progress::Failed;
    }
    // The socket may take part of a block; the offset lets the next call go on from there, so
    // frames stay whole and in order.
    offset_ += *written;
  }
  has_current_ = false;
  std::lock_guard lock(mutex_);
  ++stats_.written;
  if (spare_.size() <= options_.capacity) {
    spare_.push_back(std::move(current_));
  }
  current_ = {};
  return Progress::Done;
}

void AudioWriter::end_with(std::string error) {
  if (has_current_) {
    log()->warn("audio connection closed after {} of {} bytes of a frame: {}", offset_,
                current_.size(), error);
  } else {
    log()->warn("audio connection closed: {}", error);
  }
  (void)stream_.shutdown(net::Shutdown::Both);
  std::lock_guard lock(mutex_);
  // Set under the same lock as the clearing, so no push can slip a block in between.
  failure_ = std::move(error);
  queue_.clear();
  stats_.waiting_for_socket = false;
}

void AudioWriter::set_waiting_for_socket(bool waiting) {
  std::lock_guard lock(mutex_);
  stats_.waiting_for_socket = waiting;
}

void AudioWriter::flush_without_waiting() {
  while ((has_current_ || next_block()) && write_current() == Progress::Done) {
  }
}

void AudioWriter::run() {
  // When the wait for the socket gives up: set when a write finds the socket full, moved on
  // whenever the socket takes bytes again.
  bool waiting = false;
  Clock::time_point deadline;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) {
        break;
      }
    }
    if (!has_current_ && !next_block()) {
      const int waker = waker_.handle();
      (void)net::wait_readable(std::span(&waker, 1), net::NextDue{});
      // Drained before the loop looks at the flag and queue again. Since push and stop change
      // those before they wake, a wake swallowed here has its change seen on the next pass.
      waker_.drain();
      continue;
    }

    const std::size_t before = offset_;
    const Progress progress = write_current();
    if (progress == Progress::Failed) {
      return;
    }
    const auto now = Clock::now();
    if (progress == Progress::Done) {
      if (waiting) {
        waiting = false;
        set_waiting_for_socket(false);
      }
      continue;
    }
    if (!waiting) {
      set_waiting_for_socket(true);
    }
    // Any progress restarts the timeout: with 3 s, a socket full at 0 s has until 3 s, but bytes
    // taken at 2 s move that to 5 s.
    if (!waiting || offset_ != before) {
      waiting = true;
      deadline = now + options_.write_timeout;
    } else if (now >= deadline) {
      end_with(net::NetError::from_errno(ETIMEDOUT).text());
      return;
    }
    // The waker is polled too, so stop() cuts the wait short. The socket's own result is not read;
    // the next write shows its state.
    std::array<pollfd, 2> polled{pollfd{stream_.native_handle(), POLLOUT, 0},
                                 pollfd{waker_.handle(), POLLIN, 0}};
    (void)::poll(polled.data(), polled.size(), poll_timeout(deadline, now));
    if ((polled[1].revents & POLLIN) != 0) {
      waker_.drain();
    }
  }
  // Reached only through stop(). It finishes a half-written block first, then the queue, and gives
  // up at the first full socket.
  flush_without_waiting();
  (void)stream_.shutdown(net::Shutdown::Both);
}

}  // namespace voxt::audio
