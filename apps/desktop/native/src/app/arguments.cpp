/*
 * Reads typed values out of one JSON object and turns each mismatch into a refusal text that names
 * the key and the command. The readers go through find(), which points into the caller's JSON, so
 * that JSON must outlive this object and the nested records made from it. Required readers tell a
 * missing key from a wrong type; optional ones treat missing and null alike, then hand over to the
 * required reader.
 */
#include "arguments.hpp"

#include <cmath>

namespace voxt::app {

std::expected<void, std::string> Arguments::check_shape() const {
  if (object_.is_null() || object_.is_object()) {
    return {};
  }
  return std::unexpected("invalid args for command `" + std::string(command_) +
                         "`: the arguments must be an object");
}

std::string Arguments::error(std::string_view key, std::string_view why) const {
  return "invalid args `" + prefix_ + std::string(key) + "` for command `" + std::string(command_) +
         "`: " + std::string(why);
}

// A key that is present with a null value gives a non-null pointer, which is why absent() tests
// both cases.
const nlohmann::json* Arguments::find(std::string_view key) const {
  if (!object_.is_object()) {
    return nullptr;
  }
  const auto found = object_.find(key);
  return found == object_.end() ? nullptr : &*found;
}

bool Arguments::absent(std::string_view key) const {
  const auto* value = find(key);
  return value == nullptr || value->is_null();
}

// A present null counts as a wrong type here: `{"code": null}` read by text() answers "expected a
// string", not "missing required key".
template <class T>
std::expected<T, std::string> Arguments::typed(std::string_view key, JsonTypeCheck is_type,
                                               std::string_view why) const {
  const auto* value = find(key);
  if (value == nullptr) {
    return std::unexpected(error(key, "missing required key"));
  }
  if (!(value->*is_type)()) {
    return std::unexpected(error(key, why));
  }
  return value->get<T>();
}

std::expected<std::string, std::string> Arguments::text(std::string_view key) const {
  return typed<std::string>(key, &nlohmann::json::is_string, "expected a string");
}

std::expected<std::optional<std::string>, std::string> Arguments::optional_text(
    std::string_view key) const {
  if (absent(key)) {
    return std::nullopt;
  }
  return text(key);
}

std::expected<bool, std::string> Arguments::boolean(std::string_view key) const {
  return typed<bool>(key, &nlohmann::json::is_boolean, "expected a boolean");
}

std::expected<double, std::string> Arguments::number(std::string_view key) const {
  return typed<double>(key, &nlohmann::json::is_number, "expected a number");
}

std::expected<std::uint64_t, std::string> Arguments::unsigned_value(std::string_view key,
                                                                    std::uint64_t max) const {
  const auto* value = find(key);
  if (value == nullptr) {
    return std::unexpected(error(key, "missing required key"));
  }
  const auto out_of_range = [&] {
    return std::unexpected(error(key, "expected an integer from 0 to " + std::to_string(max)));
  };
  // Must come before the signed test, because is_number_integer() also accepts unsigned values and
  // reading one above the int64 maximum as signed would turn it negative.
  if (value->is_number_unsigned()) {
    const auto number = value->get<std::uint64_t>();
    return number <= max ? std::expected<std::uint64_t, std::string>(number) : out_of_range();
  }
  // The sign is tested before the cast: -1 would become 18446744073709551615 and pass a 64-bit
  // `max`.
  if (value->is_number_integer()) {
    const auto number = value->get<std::int64_t>();
    return number >= 0 && static_cast<std::uint64_t>(number) <= max
               ? std::expected<std::uint64_t, std::string>(static_cast<std::uint64_t>(number))
               : out_of_range();
  }
  if (value->is_number_float()) {
    // A whole number written as 48000.0 is still that number; fractions are refused.
    const double number = value->get<double>();
    // A 64-bit `max` rounds up to 2^64 as a double, so the strict last bound is what keeps 2^64
    // out of the cast. With `max` 65535, 48000.0 passes while 48000.5 and 65536.0 are refused.
    if (std::isfinite(number) && number >= 0 && number == std::floor(number) &&
        number <= static_cast<double>(max) && number < 18446744073709551616.0) {
      return static_cast<std::uint64_t>(number);
    }
    return out_of_range();
  }
  return std::unexpected(error(key, "expected an unsigned integer"));
}

std::expected<Arguments, std::string> Arguments::record(std::string_view key) const {
  const auto* value = find(key);
  if (value == nullptr) {
    return std::unexpected(error(key, "missing required key"));
  }
  if (!value->is_object()) {
    return std::unexpected(error(key, "expected an object"));
  }
  // The prefix grows by one level, so a bad rate inside "payload" is reported as
  // `payload.sampleRate`.
  return Arguments(command_, prefix_ + std::string(key) + ".", *value);
}

std::expected<std::optional<Arguments>, std::string> Arguments::optional_record(
    std::string_view key) const {
  if (absent(key)) {
    return std::nullopt;
  }
  auto nested = record(key);
  if (!nested) {
    return std::unexpected(nested.error());
  }
  return std::optional<Arguments>(*nested);
}

}  // namespace voxt::app
