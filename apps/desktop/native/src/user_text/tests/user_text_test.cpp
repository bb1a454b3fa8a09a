/*
 * Checks the built-in text list against its JSON source file and checks the two directions of the
 * text functions: filling a template from values, and finding code and values again from a
 * finished message. The first two tests walk the whole list, so a new entry is covered without a
 * new case here. The others pin exact messages, texts that must stay unrecognised, and a value
 * that contains its template's own separator.
 */
#include "voxt_user_text/user_text.hpp"

#include <fstream>
#include <iterator>
#include <regex>
#include <set>

#include <gtest/gtest.h>

namespace voxt::user_text {
namespace {

using Json = nlohmann::ordered_json;

TEST(UserTextTable, BuiltInListIsTheFileWithSnakeCaseCodesAndWellFormedPlaces) {
  std::ifstream in(VOXT_USER_TEXTS_FILE, std::ios::binary);
  ASSERT_TRUE(in) << VOXT_USER_TEXTS_FILE;
  const auto file = Json::parse(std::string(std::istreambuf_iterator<char>(in), {}));
  // Stops the test on a size mismatch, because the loop below indexes templates() by position in
  // the file. That also makes the order part of the check.
  ASSERT_EQ(templates().size(), file.size());
  std::size_t i = 0;
  const std::regex snake("^[a-z][a-z0-9]*(_[a-z0-9]+)*$");
  for (const auto& [code, text] : file.items()) {
    EXPECT_EQ(templates()[i].first, code);
    EXPECT_EQ(templates()[i].second, text.get<std::string>());
    EXPECT_TRUE(std::regex_match(code, snake)) << code;
    // A brace that is not a place would reach the user as it is.
    std::string rest = text.get<std::string>();
    // Removes one place per name returned. A repeated name is returned once per appearance, so
    // "{a} {b} {a}" loses all three places and only stray braces can remain.
    for (const auto& name : placeholders(rest)) {
      // The 2 covers the two braces around the name.
      rest.replace(rest.find("{" + name + "}"), name.size() + 2, "");
    }
    EXPECT_EQ(rest.find_first_of("{}"), std::string::npos) << code;
    ++i;
  }
}

// Reading back must give the same code, so this also fails when another template with more fixed
// text matches the message, or an earlier one with equally much.
TEST(UserTextTable, EveryTemplateIsFilledAndReadBackToItsOwnCode) {
  for (const auto& [code, text] : templates()) {
    Json params = Json::object();
    for (const auto& name : placeholders(text)) {
      // Values are strings because recognise() returns each value as a string; a number would not
      // compare equal after the round trip. The angle brackets make each value easy to tell from
      // the fixed text around it.
      params[name] = "<" + name + " value>";
    }
    const UserText made = user_text(code, params);
    EXPECT_EQ(made.code, code);
    EXPECT_EQ(made.params, params);
    for (const auto& name : placeholders(text)) {
      EXPECT_EQ(made.message.find("{" + name + "}"), std::string::npos) << code;
      EXPECT_NE(made.message.find("<" + name + " value>"), std::string::npos) << code;
    }
    if (code == "unexpected" || code == "bad_arguments") {
      continue;  // only a value: never recognised, shown as it is
    }
    const UserText read = recognise(made.message);
    EXPECT_EQ(read.code, code) << made.message;
    EXPECT_EQ(read.params, params) << made.message;
    EXPECT_EQ(read.message, made.message);
  }
}

struct Known {
  const char* code;
  Json params;
  const char* message;  // the text the back end has always sent
};

// Covers both ways a value is written: the number 48000 appears as its JSON digits, while the
// string "70000" goes in without quotes.
TEST(UserTextTable, KnownTextsComeOutByteForByte) {
  const std::vector<Known> cases = {
      {"no_native_capture", Json::object(), "当前平台不支持 iOS 原生采集。"},
      {"capture_rate_unsupported", {{"rate", 48000}}, "当前只支持 48000 Hz 采集。"},
      {"url_open_failed",
       {{"error", "No such file or directory"}},
       "无法打开外部链接：No such file or directory"},
      {"discovery_bind_failed",
       {{"port", 38217}, {"error", "Address in use"}},
       "无法启动局域网发现服务（UDP 38217）：Address in use"},
      {"several_desktops", Json::object(),
       "several_desktops: 附近有多台工作站，请选择要连接的一台。"},
      {"qr_bad_port", {{"value", "70000"}}, "二维码端口 `70000` 无效。"},
      {"audio_connect_failed",
       {{"address", "10.0.0.2:38211"}, {"error", "Connection refused"}, {"port", 38211}},
       "音频 TCP 连接 10.0.0.2:38211 失败: Connection refused（请确认电脑端已打开且防火墙放行 "
       "38211）"},
      {"camera_size_unsupported",
       {{"width", 640}, {"height", 480}},
       "虚拟摄像头收到不支持的视频尺寸：640×480，当前要求为 540×960。"},
      {"audio_server_missing", Json::object(),
       "没有找到正在运行的音频服务（PulseAudio 或 PipeWire），无法创建 Voxtrel Microphone。"},
      {"microphone_create_failed",
       {{"error", "Access denied"}},
       "无法创建 Voxtrel Microphone：Access denied"},
      {"microphone_installed", Json::object(), "Voxtrel Microphone 已创建，正在自动检测设备。"},
      {"driver_result_empty", Json::object(), "驱动安装结果为空，请重新检测或重新安装 VB-CABLE。"},
      {"output_not_microphone",
       {{"name", "Speakers"}},
       "Current output device `Speakers` is not Voxtrel Virtual Microphone. It can be used for "
       "playback only and cannot form the formal virtual microphone loop."},
      {"unknown_command", {{"name", "nope"}}, "command nope not found"},
  };
  for (const auto& c : cases) {
    const UserText made = user_text(c.code, c.params);
    EXPECT_EQ(made.message, c.message) << c.code;
    EXPECT_EQ(made.code, c.code);
  }
}

// Each text must come back whole, both as the message and as the "detail" value. The near misses
// show that a match has to cover the entire message, from the first fixed part to the last.
TEST(UserTextTable, TextsOutsideTheListAreUnexpectedAndKeptAsTheyAre) {
  const std::vector<std::string> strangers = {
      "",
      "cannot write /x: Permission denied",
      "无法启动音频服务：",              // a prefix without its value's separator
      "当前平台不支持 iOS 原生采集。!",  // a fixed text with more after it
      "音频 TCP 连接 a 失败: b",         // the fixed end missing
  };
  for (const auto& text : strangers) {
    const UserText read = recognise(text);
    EXPECT_EQ(read.code, "unexpected") << text;
    EXPECT_EQ(read.params, Json({{"detail", text}}));
    EXPECT_EQ(read.message, text);
  }
  // The other way in: an unknown code given to user_text() becomes the detail itself.
  const UserText unknown = user_text("no_such_code");
  EXPECT_EQ(unknown.code, "unexpected");
  EXPECT_EQ(unknown.params, Json({{"detail", "no_such_code"}}));
}

// The value is the template's last, so it runs to the end of the message instead of stopping at
// the second "：".
TEST(UserTextTable, AValueMayHoldTheTextAroundIt) {
  // An error text that itself contains the separator stays whole in its value.
  const UserText read = recognise("无法创建 Voxtrel Microphone：a：b");
  EXPECT_EQ(read.code, "microphone_create_failed");
  EXPECT_EQ(read.params, Json({{"error", "a：b"}}));
}

}  // namespace
}  // namespace voxt::user_text
