// Field readers shared by the record and envelope decoders. A decode walks the parsed
// tree and stops at the first violation by throwing DecodeFailure, which never leaves
// this library: the public decoders turn it into an error value.
#pragma once

#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "enum_names.hpp"
#include "voxt_protocol/json_codec.hpp"

namespace voxt::protocol::detail {

using json::Json;

// Not derived from std::exception, so a handler for that type does not stop it; guarded catches it
// by name. The message stays mutable so that outer levels can put the key they were reading in
// front of it.
struct DecodeFailure {
  std::string message;
};

// The noreturn mark lets readers end in a call to fail without a return statement after it, as the
// enum reader does.
[[noreturn]] inline void fail(std::string message) {
  throw DecodeFailure{std::move(message)};
}

inline std::string describe(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "boolean `" + value.dump() + "`";
    case Json::value_t::string:
      // Goes through json::dump because the library's own dump throws on invalid UTF-8 by default,
      // and that exception would pass through guarded. The other branches dump only booleans and
      // numbers, which cannot hit this.
      return "string " + json::dump(value);
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "integer `" + value.dump() + "`";
    case Json::value_t::number_float:
      return "floating point `" + value.dump() + "`";
    // Containers are named without their content, which keeps the error text short however large
    // the input is.
    case Json::value_t::array:
      return "a sequence";
    case Json::value_t::object:
      return "a map";
    default:
      return "an unsupported value";
  }
}

inline void expect_object(const Json& value, std::string_view what) {
  if (!value.is_object()) {
    fail("invalid type: " + describe(value) + ", expected " + std::string(what));
  }
}

template <class T>
struct Reader;

template <>
struct Reader<std::string> {
  static std::string read(const Json& value) {
    if (!value.is_string()) {
      fail("invalid type: " + describe(value) + ", expected a string");
    }
    return value.get_ref<const std::string&>();
  }
};

template <>
struct Reader<bool> {
  static bool read(const Json& value) {
    if (!value.is_boolean()) {
      fail("invalid type: " + describe(value) + ", expected a boolean");
    }
    return value.get<bool>();
  }
};

// Unsigned integers of a fixed width: no sign, fraction or exponent, no overflow.
template <class T>
requires std::is_unsigned_v<T> &&(!std::is_same_v<T, bool>)struct Reader<T> {
  static T read(const Json& value) {
    const std::string expected = "u" + std::to_string(std::numeric_limits<T>::digits);
    // The parser stores non-negative integers as unsigned and negative ones as signed, and
    // is_number_integer is true for both, so this test comes first. For a u16, -5 is reported as
    // an invalid value, while 5.0 and 1e3 are floating point and reported as an invalid type.
    if (!value.is_number_unsigned()) {
      if (value.is_number_integer()) {
        fail("invalid value: " + describe(value) + ", expected " + expected);
      }
      fail("invalid type: " + describe(value) + ", expected " + expected);
    }
    // Reads the full 64 bits and compares before narrowing. A direct cast to 16 bits would turn
    // 70000 into 4464 and accept it.
    const auto raw = value.get<std::uint64_t>();
    if (raw > std::numeric_limits<T>::max()) {
      fail("invalid value: integer `" + std::to_string(raw) + "`, expected " + expected);
    }
    return static_cast<T>(raw);
  }
};

template <class E>
requires std::is_enum_v<E>
struct Reader<E> {
  static E read(const Json& value) {
    if (!value.is_string()) {
      fail("invalid type: " + describe(value) + ", expected " +
           std::string(EnumNames<E>::kTypeName));
    }
    const auto& text = value.get_ref<const std::string&>();
    const auto& names = EnumNames<E>::kNames;
    // The position of the match is the enumerator value. The comparison is exact, so case and
    // surrounding blanks matter.
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i].wire == text) {
        return static_cast<E>(i);
      }
    }
    std::string accepted;
    for (const auto& name : names) {
      accepted += (accepted.empty() ? "`" : ", `") + std::string(name.wire) + "`";
    }
    fail("unknown variant `" + text + "`, expected one of " + accepted);
  }
};

template <class T>
struct Reader<std::vector<T>> {
  static std::vector<T> read(const Json& value) {
    if (!value.is_array()) {
      fail("invalid type: " + describe(value) + ", expected a sequence");
    }
    std::vector<T> items;
    items.reserve(value.size());
    for (const auto& item : value) {
      // The first bad element ends the whole read, so no partly filled list is returned. Order and
      // duplicates are kept as received.
      items.push_back(Reader<T>::read(item));
    }
    return items;
  }
};

// Reads a key of an object; errors inside the value name the key they came from.
template <class T>
T read_value_of(std::string_view key, const Json& value) {
  try {
    return Reader<T>::read(value);
  } catch (DecodeFailure& failure) {
    // Caught by reference and rethrown with a bare throw, so the same object travels on with its
    // longer text. Each level adds its key in front, which puts the outermost key first, as in
    // "body: sequence: ...".
    failure.message = std::string(key) + ": " + failure.message;
    throw;
  }
}

template <class T>
T required(const Json& object, std::string_view key) {
  // Only a missing key is reported as missing. A null is present, reaches the reader and fails
  // there as an invalid type.
  const auto it = object.find(key);
  if (it == object.end()) {
    fail("missing field `" + std::string(key) + "`");
  }
  return read_value_of<T>(key, *it);
}

template <class T>
std::optional<T> optional(const Json& object, std::string_view key) {
  const auto it = object.find(key);
  // Missing and null mean the same here, but any other value must decode: a wrong type is an error
  // and does not become an empty optional.
  if (it == object.end() || it->is_null()) {
    return std::nullopt;
  }
  return read_value_of<T>(key, *it);
}

}  // namespace voxt::protocol::detail

namespace voxt::protocol::detail {

// Record readers live in json_codec.cpp; the envelope decoder reuses them.
#define VOXT_RECORD_READER(Type)         \
  template <>                            \
  struct Reader<Type> {                  \
    static Type read(const Json& value); \
  };
// These declarations must be seen before any required or optional call uses the records, because
// the primary Reader template has no definition to fall back on.
VOXT_RECORD_READER(DeviceInfo)
VOXT_RECORD_READER(NetworkInfo)
VOXT_RECORD_READER(ServicePorts)
VOXT_RECORD_READER(ErrorPayload)
VOXT_RECORD_READER(AudioStreamConfig)
VOXT_RECORD_READER(VideoStreamConfig)
VOXT_RECORD_READER(AudioFrameMeta)
VOXT_RECORD_READER(VideoFrameMeta)
#undef VOXT_RECORD_READER

// Runs a decode step and turns a failure into an error value.
template <class T, class Fn>
std::expected<T, std::string> guarded(Fn&& decode) {
  try {
    return decode();
  } catch (const DecodeFailure& failure) {
    // Only DecodeFailure becomes an error value; other exceptions, such as a failed allocation,
    // pass through to the caller.
    return std::unexpected(failure.message);
  }
}

}  // namespace voxt::protocol::detail
