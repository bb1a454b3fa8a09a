#include "voxt_driver_install/install_result.hpp"

#include <cerrno>
#include <fstream>
#include <iterator>
#include <set>
#include <system_error>

#include "voxt_discovery/white_space.hpp"
#include "voxt_protocol/text.hpp"

namespace voxt::driver_install {

namespace {

using Json = nlohmann::json;

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::string_view kEmptyResultText = "驱动安装结果为空，请重新检测或重新安装 VB-CABLE。";
constexpr std::string_view kParseFailedPrefix = "驱动安装结果解析失败：";

std::string os_error_text(const std::error_code& error) {
  return error.message() + " (os error " + std::to_string(error.value()) + ")";
}

std::expected<void, std::string> require(const Json& object, const char* key,
                                         bool (Json::*is_type)() const noexcept,
                                         std::string_view type) {
  const auto found = object.find(key);
  if (found == object.end()) {
    return std::unexpected("missing field `" + std::string(key) + "`");
  }
  if (!((*found).*is_type)()) {
    return std::unexpected("invalid type for `" + std::string(key) + "`, expected " +
                           std::string(type));
  }
  return {};
}

std::expected<DriverInstallResult, std::string> decode(const Json& object) {
  if (!object.is_object()) {
    return std::unexpected(std::string("expected an object"));
  }
  for (const auto& [key, check, type] :
       {std::tuple{"status", &Json::is_string, "a string"},
        std::tuple{"message", &Json::is_string, "a string"},
        std::tuple{"needsRecheck", &Json::is_boolean, "a boolean"},
        std::tuple{"openedExternalPage", &Json::is_boolean, "a boolean"},
        std::tuple{"usedBundledInstaller", &Json::is_boolean, "a boolean"}}) {
    if (auto ok = require(object, key, check, type); !ok) {
      return std::unexpected(ok.error());
    }
  }
  DriverInstallResult result;
  result.status = object["status"].get<std::string>();
  result.message = object["message"].get<std::string>();
  if (const auto name = object.find("detectedDeviceName");
      name != object.end() && !name->is_null()) {
    if (!name->is_string()) {
      return std::unexpected(
          std::string("invalid type for `detectedDeviceName`, expected a string"));
    }
    result.detected_device_name = name->get<std::string>();
  }
  result.needs_recheck = object["needsRecheck"].get<bool>();
  result.opened_external_page = object["openedExternalPage"].get<bool>();
  result.used_bundled_installer = object["usedBundledInstaller"].get<bool>();
  return result;
}

}  // namespace

protocol::json::Json encode(const DriverInstallResult& result) {
  protocol::json::Json json;
  json["status"] = result.status;
  json["message"] = result.message;
  json["detectedDeviceName"] =
      result.detected_device_name ? protocol::json::Json(*result.detected_device_name) : nullptr;
  json["needsRecheck"] = result.needs_recheck;
  json["openedExternalPage"] = result.opened_external_page;
  json["usedBundledInstaller"] = result.used_bundled_installer;
  return json;
}

std::expected<DriverInstallResult, std::string> parse_driver_install_result(std::string_view text) {
  while (text.starts_with(kByteOrderMark)) {
    text.remove_prefix(kByteOrderMark.size());
  }
  text = discovery::trim_white_space(text);
  if (text.empty()) {
    return std::unexpected(std::string(kEmptyResultText));
  }
  // Keys of the record that occur twice are refused (a JSON object would keep only one).
  std::optional<std::string> duplicate;
  std::set<std::string> seen;
  const Json::parser_callback_t watch = [&](int depth, Json::parse_event_t event, Json& parsed) {
    if (event == Json::parse_event_t::key && depth == 1 &&
        !seen.insert(parsed.get<std::string>()).second && !duplicate) {
      duplicate = parsed.get<std::string>();
    }
    return true;
  };
  Json object;
  try {
    object = Json::parse(text.begin(), text.end(), watch);
  } catch (const Json::exception& error) {
    return std::unexpected(std::string(kParseFailedPrefix) + error.what());
  }
  if (duplicate) {
    return std::unexpected(std::string(kParseFailedPrefix) + "duplicate field `" + *duplicate +
                           "`");
  }
  auto result = decode(object);
  if (!result) {
    return std::unexpected(std::string(kParseFailedPrefix) + result.error());
  }
  return result;
}

std::filesystem::path driver_install_work_directory() {
  std::error_code error;
  auto temp = std::filesystem::temp_directory_path(error);
  if (error) {
    temp = "/tmp";
  }
  return temp / "voxtrel" / "driver-install";
}

std::expected<std::optional<DriverInstallResult>, std::string>
consume_pending_driver_install_result(const std::filesystem::path& work_dir) {
  std::error_code error;
  std::filesystem::create_directories(work_dir, error);
  if (error) {
    return std::unexpected("无法创建驱动安装临时目录：" + os_error_text(error));
  }
  const auto file = work_dir / kResultFileName;
  if (!std::filesystem::exists(file, error)) {
    return std::nullopt;
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    return std::unexpected("无法读取驱动安装结果文件：" +
                           os_error_text(std::error_code(errno, std::generic_category())));
  }
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) {
    return std::unexpected("无法读取驱动安装结果文件：" +
                           os_error_text(std::error_code(errno, std::generic_category())));
  }
  if (protocol::utf8_lossy(text) != text) {
    return std::unexpected(
        std::string("无法读取驱动安装结果文件：stream did not contain valid UTF-8"));
  }
  auto result = parse_driver_install_result(text);
  if (!result) {
    return std::unexpected(result.error());
  }
  std::filesystem::remove(file, error);
  return std::optional<DriverInstallResult>(std::move(*result));
}

}  // namespace voxt::driver_install
