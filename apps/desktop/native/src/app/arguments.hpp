// Decoding of one command's argument object. Every failure names the key and the command, and
// is found before the command runs. Pure.
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace voxt::app {

class Arguments {
 public:
  // `object` is the argument object, or null for none (then every key counts as missing).
  Arguments(std::string_view command, const nlohmann::json& object)
      : command_(command), object_(object) {}

  // Whether `object` may be used at all (an object or null).
  std::expected<void, std::string> check_shape() const;

  std::expected<std::string, std::string> text(std::string_view key) const;
  std::expected<std::optional<std::string>, std::string> optional_text(std::string_view key) const;
  std::expected<bool, std::string> boolean(std::string_view key) const;
  std::expected<double, std::string> number(std::string_view key) const;

  template <std::unsigned_integral T>
  std::expected<T, std::string> unsigned_integer(std::string_view key) const {
    auto value = unsigned_value(key, std::numeric_limits<T>::max());
    if (!value) {
      return std::unexpected(value.error());
    }
    return static_cast<T>(*value);
  }
  template <std::unsigned_integral T>
  std::expected<std::optional<T>, std::string> optional_unsigned(std::string_view key) const {
    if (absent(key)) {
      return std::nullopt;
    }
    return unsigned_integer<T>(key);
  }

  // A nested record (payload): a required object, or an optional one (missing or null).
  std::expected<Arguments, std::string> record(std::string_view key) const;
  std::expected<std::optional<Arguments>, std::string> optional_record(std::string_view key) const;

  // "invalid args `key` for command `name`: why"
  std::string error(std::string_view key, std::string_view why) const;

 private:
  Arguments(std::string_view command, std::string prefix, const nlohmann::json& object)
      : command_(command), prefix_(std::move(prefix)), object_(object) {}

  using JsonTypeCheck = bool (nlohmann::json::*)() const noexcept;

  bool absent(std::string_view key) const;
  const nlohmann::json* find(std::string_view key) const;
  // A required value of the JSON type `is_type` accepts; refused with `why` otherwise.
  template <class T>
  std::expected<T, std::string> typed(std::string_view key, JsonTypeCheck is_type,
                                      std::string_view why) const;
  std::expected<std::uint64_t, std::string> unsigned_value(std::string_view key,
                                                           std::uint64_t max) const;

  std::string_view command_;
  std::string prefix_;  // "payload." inside a record
  const nlohmann::json& object_;
};

}  // namespace voxt::app
