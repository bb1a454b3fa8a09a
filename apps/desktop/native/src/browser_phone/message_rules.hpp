// What a browser phone may send in one WebSocket message, judged as the bytes arrive so that a
// message is refused as soon as it breaks a rule (memory stays bounded by the announced frame).
// Pure: no socket, no clock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "voxt_message_peer/message_peer.hpp"

namespace voxt::browser_phone {

struct Refusal {
  message_peer::CloseCode code;
  std::string_view reason;  // for the log line
};

// A text message's bytes so far: too big once past the limit plus a line end.
std::optional<Refusal> check_text_so_far(std::size_t size);
// A whole text message: the control line without its trailing LF or CR LF. An inner LF, or one
// over 65,536 bytes, is refused.
std::expected<std::string, Refusal> finish_text(std::string message);

// A binary message's bytes so far (complete: the message has ended). A value once the whole
// message is exactly one audio or video frame; nullopt while more may come.
std::expected<std::optional<message_peer::MediaKind>, Refusal> check_binary(
    std::span<const std::uint8_t> bytes, bool complete);

// The largest message a phone may send: the largest video frame.
std::size_t max_message_bytes();

}  // namespace voxt::browser_phone
