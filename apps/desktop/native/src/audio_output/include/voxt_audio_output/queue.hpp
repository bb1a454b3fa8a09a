// The server-side queue of the output layer's streams (see audio_output.hpp). Apart from the
// stream interface because only the layer itself and the measuring tools need it.
#pragma once

#include <cstdint>
#include <optional>

namespace voxt::audio_output {

// The server-side queue of an output stream: how much it keeps queued (target length), how
// little it asks for at a time (minimum request), how much it waits for before it starts
// playing (pre-buffer; nullopt: the server's default, the whole target length) and whether
// the server may lower the device's own latency to match (latency adjustment). The defaults
// are the smallest queue that stayed free of underflows under load: the server asks for more
// when 20 ms are left, which a busy machine's scheduler keeps; docs/OUTPUT_QUEUE.md has the
// measurements.
struct QueueSettings {
  std::uint32_t target_length_ms = 30;
  std::uint32_t min_request_ms = 10;
  std::optional<std::uint32_t> prebuffer_ms;
  bool adjust_latency = true;

  bool operator==(const QueueSettings&) const = default;
};

// The queue new streams are opened with. Measuring tools change it before they open any
// stream; programs keep the default. Thread-safe.
void set_default_queue(const QueueSettings& queue);
QueueSettings default_queue();

// Underflows the server reported on this process's output streams since it started (the
// server's queue ran dry because the stream's thread was late). A measurement figure.
std::uint64_t output_underflows();

}  // namespace voxt::audio_output
