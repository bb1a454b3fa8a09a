/*
 * Keeps a fixed number of samples in a circle, where a push into a full buffer replaces the
 * oldest. The oldest held sample sits at read_index_ and count_ samples follow it, so the write
 * position is derived from these two and is not stored.
 */
#include "voxt_playback/sample_ring_buffer.hpp"

#include <algorithm>

namespace voxt::playback {

SampleRingBuffer::SampleRingBuffer(std::size_t capacity)
    : samples_(std::make_unique<float[]>(std::max<std::size_t>(capacity, 1))),
      capacity_(std::max<std::size_t>(capacity, 1)) {}

bool SampleRingBuffer::push(float sample) {
  bool overwrote = false;
  if (count_ == capacity_) {
    advance_read();
    --count_;
    overwrote = true;
  }
  std::size_t write_index = read_index_ + count_;
  if (write_index >= capacity_) {
    write_index -= capacity_;
  }
  samples_[write_index] = sample;
  ++count_;
  return overwrote;
}

float SampleRingBuffer::pop() {
  const float sample = samples_[read_index_];
  advance_read();
  --count_;
  return sample;
}

std::size_t SampleRingBuffer::peek(std::span<float> out) const {
  const std::size_t n = std::min(out.size(), count_);
  const std::size_t first = std::min(n, capacity_ - read_index_);
  std::copy_n(samples_.get() + read_index_, first, out.begin());
  // Copies the part that wrapped to the start, if there is one: capacity 5, read index 3 and n 4
  // split into 2 + 2.
  std::copy_n(samples_.get(), n - first, out.begin() + static_cast<std::ptrdiff_t>(first));
  return n;
}

std::size_t SampleRingBuffer::discard_oldest(std::size_t n) {
  const std::size_t gone = std::min(n, count_);
  read_index_ = (read_index_ + gone) % capacity_;
  count_ -= gone;
  return gone;
}

void SampleRingBuffer::clear() {
  read_index_ = 0;
  count_ = 0;
}

}  // namespace voxt::playback
