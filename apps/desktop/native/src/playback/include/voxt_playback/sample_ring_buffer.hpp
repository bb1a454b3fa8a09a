// Fixed-capacity ring of mono samples shared by an engine (writer) and its output callback
// (reader). It has no lock of its own: owners keep it behind their buffer mutex.
#pragma once

#include <cstddef>
#include <memory>
#include <span>

namespace voxt::playback {

class SampleRingBuffer {
 public:
  // Allocates all `capacity` samples once, zero-filled; nothing later allocates.
  explicit SampleRingBuffer(std::size_t capacity);

  std::size_t capacity() const { return capacity_; }
  std::size_t count() const { return count_; }
  std::size_t read_index() const { return read_index_; }
  bool empty() const { return count_ == 0; }

  // Appends one sample; when full, the oldest sample is overwritten. Returns true when a
  // sample was overwritten.
  bool push(float sample);
  // Removes and returns the oldest sample; the buffer must not be empty.
  float pop();
  // Copies up to out.size() of the oldest samples without removing them; returns how many.
  std::size_t peek(std::span<float> out) const;
  // Discards up to `n` of the oldest samples and returns how many went.
  std::size_t discard_oldest(std::size_t n);
  void clear();

 private:
  // The callback pops one sample per output frame: a compare is cheaper than a modulo.
  void advance_read() {
    if (++read_index_ == capacity_) {
      read_index_ = 0;
    }
  }

  std::unique_ptr<float[]> samples_;
  std::size_t capacity_;
  std::size_t read_index_ = 0;
  std::size_t count_ = 0;
};

}  // namespace voxt::playback
