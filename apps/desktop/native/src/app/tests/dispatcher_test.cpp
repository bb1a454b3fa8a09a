// The dispatch rules, one table: which names resolve, which arguments are refused before a
// command runs, and the answers that belong to the table itself (bytes, fixed phone answers).
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <set>

#include "app_fixture.hpp"
#include "voxt_virtual_camera/frame_file.hpp"

namespace voxt::app {
namespace {

using testing::json_of;
using Json = nlohmann::json;

// One back end serves the whole suite, so a setting changed by one test is still there in the
// next. Tests that change the gain, the low-latency mode or the output device therefore end by
// setting them back to a plain state.
class Dispatch : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // No audio server here: the commands that ask one must answer without it.
    ::setenv("PULSE_SERVER", "unix:/nonexistent/voxt-no-server", 1);
    dir_ = testing::make_temp_dir("dispatch");
    // A failed start gives null, and release() keeps it null. SetUp then fails each test before
    // its body can touch the pointer, and the delete at the end does nothing.
    app_ = testing::start(dir_).release();
  }
  static void TearDownTestSuite() {
    // The app goes before its data directory, so nothing it owns is still using the files when
    // they are removed.
    delete app_;
    std::filesystem::remove_all(dir_);
  }
  void SetUp() override { ASSERT_NE(app_, nullptr); }

  // A dispatcher holds no more than a pointer to the app, so a fresh one for each call behaves
  // like a long-lived one; what lasts between calls lives in the app.
  std::expected<CommandResult, DispatchError> call(std::string_view name, const Json& args) {
    CommandDispatcher dispatcher(*app_);
    return dispatcher.invoke(name, args);
  }

  static inline std::filesystem::path dir_;
  static inline DesktopApp* app_ = nullptr;
};

TEST_F(Dispatch, TableHoldsEachCommandOnceAndMatchesNamesExactly) {
  const auto& names = CommandDispatcher::command_names();
  EXPECT_EQ(std::set<std::string_view>(names.begin(), names.end()).size(), names.size());
  // This loop proves that the listed names are in the table. Together with the check for
  // duplicates above and the count below, it makes the table equal to this list, so a new command
  // needs its name here and a higher count.
  for (const auto* name : {"get_core_snapshot",
                           "poll_core_snapshot",
                           "get_connection_info",
                           "start_auto_connect",
                           "connect_first_candidate",
                           "connect_to_candidate",
                           "connect_with_pairing_code",
                           "connect_with_qr_uri",
                           "disconnect_session",
                           "toggle_mute",
                           "get_pending_pairing",
                           "answer_pending_pairing",
                           "get_pairing_approval_required",
                           "set_pairing_approval_required",
                           "check_mobile_environment",
                           "probe_mobile_local_network",
                           "get_audio_status",
                           "start_audio_stream",
                           "stop_audio_stream",
                           "send_audio_chunk",
                           "report_audio_frame_meta",
                           "set_input_gain_percent",
                           "set_low_latency_mode",
                           "set_local_playback_enabled",
                           "set_audio_output_device",
                           "get_audio_output_devices",
                           "install_virtual_driver",
                           "consume_pending_driver_install_result",
                           "refresh_virtual_driver_binding",
                           "get_video_status",
                           "get_video_preview",
                           "set_video_preview_enabled",
                           "get_virtual_camera_status",
                           "ensure_virtual_camera",
                           "get_linux_camera_setup",
                           "system_preferred_languages",
                           "app_overview",
                           "open_external_url",
                           "start_ios_native_capture",
                           "stop_ios_native_capture",
                           "resume_ios_native_capture",
                           "ios_native_capture_active",
                           "ios_native_capture_desired",
                           "activate_ios_audio_session",
                           "deactivate_ios_audio_session",
                           "request_ios_microphone_permission",
                           "open_app_settings"}) {
    EXPECT_NE(std::ranges::find(names, std::string_view(name)), names.end()) << name;
  }
  EXPECT_EQ(names.size(), 47U);
  // The window's own operations belong to the shell's window table, not to this one.
  for (const auto* window_command : {"set_macos_window_corner_radius", "shell_minimize"}) {
    EXPECT_EQ(std::ranges::find(names, std::string_view(window_command)), names.end())
        << window_command;
  }

  // The loop covers the whole table, including commands that would install a driver or open a
  // link, so none of them may really run. An array is neither an object nor null and is refused
  // even by commands that take no arguments.
  for (const auto name : names) {
    // Every listed name resolves; an argument of the wrong shape keeps the command from running.
    const auto listed = call(name, Json::array());
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().kind, DispatchFailure::bad_arguments) << name;

    std::string upper(name);
    // The lambda takes an unsigned char because std::toupper is undefined for negative values
    // other than EOF. For "toggle_mute" the two variants tried are "TOGGLE_MUTE" and
    // "Toggle_mute".
    std::ranges::transform(upper, upper.begin(), [](unsigned char c) { return std::toupper(c); });
    std::string capitalised(name);
    capitalised[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(capitalised[0])));
    for (const auto& variant : {upper, capitalised}) {
      // The arguments have a valid shape here, so the refusal can come only from the name.
      const auto missing = call(variant, Json::object());
      ASSERT_FALSE(missing);
      EXPECT_EQ(missing.error().kind, DispatchFailure::not_found) << variant;
    }
  }
  EXPECT_EQ(call("no_such_command", nullptr).error().kind, DispatchFailure::not_found);
}

// One call that must be refused. A key inside the payload is given as a dotted path, such as
// "payload.channels", the way the rejection spells it.
struct BadArguments {
  const char* command;
  Json args;
  const char* key;  // the key the rejection names
};

TEST_F(Dispatch, MissingIllTypedAndOutOfRangeArgumentsAreRefusedNamingKeyAndCommand) {
  // A chunk with all its keys present and well typed. The two helpers below copy it and spoil or
  // drop a single key, so the refusal can be traced to that key alone.
  const Json chunk = {{"sequence", 1}, {"timestampMs", 2}, {"sampleRate", 48000},
                      {"channels", 1}, {"peakLevel", 0.5}, {"payloadBase64", ""}};
  const auto with = [&](const char* key, Json value) {
    Json payload = chunk;
    payload[key] = std::move(value);
    return Json{{"payload", payload}};
  };
  const auto without = [&](const char* key) {
    Json payload = chunk;
    payload.erase(key);
    return Json{{"payload", payload}};
  };
  // The numbers sit just outside a type or a range: 65536 is one more than 16 bits hold, and
  // 4294967296 is one more than the std::uint32_t that PhoneCapture::start takes. A required
  // argument given as null is refused like a missing one, and 1.5 is refused because it is not a
  // whole number.
  const std::vector<BadArguments> cases = {
      {"set_input_gain_percent", Json::object(), "percent"},
      {"set_input_gain_percent", {{"percent", 70000}}, "percent"},
      {"set_input_gain_percent", {{"percent", -1}}, "percent"},
      {"set_input_gain_percent", {{"percent", 1.5}}, "percent"},
      {"set_input_gain_percent", {{"percent", "120"}}, "percent"},
      {"set_input_gain_percent", {{"percent", nullptr}}, "percent"},
      {"set_local_playback_enabled", {{"enabled", 1}}, "enabled"},
      {"set_video_preview_enabled", Json::object(), "enabled"},
      {"connect_to_candidate", {{"code", "123456"}}, "deviceId"},
      {"connect_to_candidate", {{"deviceId", "d"}, {"code", 123456}}, "code"},
      {"connect_with_pairing_code", {{"code", 123456}}, "code"},
      {"connect_with_qr_uri", nullptr, "uri"},
      {"open_external_url", {{"url", Json::array()}}, "url"},
      {"start_ios_native_capture", {{"sampleRate", 4294967296LL}}, "sampleRate"},
      {"get_video_preview", {{"afterSequence", "7"}}, "afterSequence"},
      {"get_video_preview", {{"afterSequence", -7}}, "afterSequence"},
      {"set_audio_output_device", {{"deviceName", 5}}, "deviceName"},
      {"ensure_virtual_camera", {{"name", false}}, "name"},
      {"start_audio_stream",
       {{"payload", {{"sampleRate", 48000}, {"channels", 1}}}},
       "payload.frameSize"},
      {"start_audio_stream", nullptr, "payload"},
      {"stop_audio_stream", {{"payload", "stop"}}, "payload"},
      {"stop_audio_stream", {{"payload", {{"reason", 3}}}}, "payload.reason"},
      {"send_audio_chunk", without("payloadBase64"), "payload.payloadBase64"},
      {"send_audio_chunk", with("channels", 65536), "payload.channels"},
      {"send_audio_chunk", with("sequence", -1), "payload.sequence"},
      {"send_audio_chunk", with("peakLevel", "loud"), "payload.peakLevel"},
      {"report_audio_frame_meta", without("timestampMs"), "payload.timestampMs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
    // The start-up binding runs on the audio sync thread and may report its issue at any moment.
    const auto status_now = [&] {
      auto status = json_of(*call("get_audio_status", nullptr));
      status.erase("virtualDriverIssue");
      return status;
    };
    // Reading the audio status on both sides of the call shows whether a refused command still
    // changed something that status reports, such as the gain. For commands whose effect lies
    // elsewhere, the error kind carries the check.
    const auto before = status_now();
    const auto refused = call(c.command, c.args);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, DispatchFailure::bad_arguments);
    // The backticks make the match exact. A bare "code" would also be found inside the command
    // name connect_with_pairing_code, and "payload" inside "payload.reason".
    EXPECT_NE(refused.error().message.find("`" + std::string(c.key) + "`"), std::string::npos)
        << refused.error().message;
    EXPECT_NE(refused.error().message.find(c.command), std::string::npos);
    EXPECT_EQ(status_now(), before) << "the command ran";
  }
}

TEST_F(Dispatch, OptionalArgumentsMayBeAbsentOrNull) {
  // Both levels may be left out: no arguments at all, no payload, a null payload, an empty one, or
  // a payload whose reason is null. The last case passes a real reason, so the loop also covers
  // the full form.
  for (const Json& args :
       {Json(nullptr), Json::object(), Json{{"payload", nullptr}},
        Json{{"payload", Json::object()}}, Json{{"payload", {{"reason", nullptr}}}},
        Json{{"payload", {{"reason", "manual_disconnect"}}}}}) {
    EXPECT_TRUE(call("stop_audio_stream", args)) << args.dump();
  }
  // Only deviceId: the command runs and fails on the unknown candidate, not on the arguments.
  const auto unknown = call("connect_to_candidate", {{"deviceId", "nobody@10.0.0.9"}});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind, DispatchFailure::command_error);
  // A whole number written as a float is still that number.
  const auto gain = call("set_input_gain_percent", {{"percent", 150.0}});
  ASSERT_TRUE(gain);
  EXPECT_EQ(json_of(*gain)["inputGainPercent"], 150);
  // Puts the gain at 100 again, because the app is shared with the tests that follow.
  EXPECT_TRUE(call("set_input_gain_percent", {{"percent", 100}}));
  // The low-latency mode: on, a wrong argument refused before anything runs, off again.
  const auto low = call("set_low_latency_mode", {{"enabled", true}});
  ASSERT_TRUE(low);
  EXPECT_EQ(json_of(*low)["lowLatencyMode"], true);
  const auto refused = call("set_low_latency_mode", {{"enabled", "yes"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, DispatchFailure::bad_arguments);
  // The mode was switched on above, so reading true here shows that the refused call neither
  // cleared nor toggled it.
  EXPECT_EQ(json_of(*call("get_audio_status", nullptr))["lowLatencyMode"], true);
  const auto off = call("set_low_latency_mode", {{"enabled", false}});
  ASSERT_TRUE(off);
  EXPECT_EQ(json_of(*off)["lowLatencyMode"], false);
}

TEST_F(Dispatch, VideoPreviewAnswersRawBytesWithOrWithoutASequence) {
  // 18446744073709551615 is the largest unsigned 64-bit value. It has to pass as a sequence
  // without being taken for a negative or a floating-point number, while a real negative such as
  // -7 is refused.
  for (const Json& args :
       {Json(nullptr), Json{{"afterSequence", nullptr}}, Json{{"afterSequence", 41}},
        Json{{"afterSequence", 18446744073709551615ULL}}}) {
    const auto preview = call("get_video_preview", args);
    ASSERT_TRUE(preview) << args.dump();
    ASSERT_TRUE(std::holds_alternative<CommandBytes>(*preview));
    // No camera stream: nothing newer than any sequence.
    EXPECT_LE(std::get<CommandBytes>(*preview).bytes.size(), 8U);
  }
}

TEST_F(Dispatch, VirtualCameraSaysHonestlyThatLinuxHasNoSystemCamera) {
  const auto status = json_of(*call("get_virtual_camera_status", nullptr));
  EXPECT_EQ(status["supported"], false);
  const auto issue = status["issue"].get<std::string>();
  EXPECT_TRUE(issue.starts_with("No system camera device on Linux")) << issue;
  // Set-up fails with the same text, and the name is accepted either way.
  for (const Json& args : {Json(nullptr), Json{{"name", "Phone Camera"}}}) {
    const auto ensured = call("ensure_virtual_camera", args);
    ASSERT_FALSE(ensured) << args.dump();
    EXPECT_EQ(ensured.error().kind, DispatchFailure::command_error);
    EXPECT_EQ(ensured.error().message, issue);
  }
}

TEST_F(Dispatch, LinuxCameraSetupReadsTheFrameFileTheCameraOutputWrites) {
  // The frame file follows the location rule at the time of the call, as voxtrel-camera does.
  const char* saved = std::getenv("XDG_RUNTIME_DIR");
  // The text is copied because setenv may invalidate the pointer getenv returned. After that
  // `saved` serves only to tell whether the variable was set, which an empty copy could not show.
  const std::string saved_value = saved != nullptr ? saved : "";
  // A directory below the suite's own keeps the test away from a frame file in real use, and it is
  // removed together with the suite's data.
  const auto run_dir = dir_ / "run";
  ::setenv("XDG_RUNTIME_DIR", run_dir.c_str(), 1);
  const auto location = camera::default_frame_file_location();
  ASSERT_EQ(location.file, run_dir / "voxtrel" / "virtual-camera-frame.shared");

  const auto before = json_of(*call("get_linux_camera_setup", nullptr));
  EXPECT_EQ(before["frameFile"], location.file.string());
  EXPECT_EQ(before["frameState"], "missing");
  EXPECT_EQ(before["width"], 540);
  EXPECT_EQ(before["height"], 960);
  EXPECT_EQ(before["pixelFormat"], "nv12");
  EXPECT_TRUE(before["loopbackDevices"].is_array());
  // The device is one of the loopback devices in this machine's sysfs, none without any.
  EXPECT_EQ(before["device"].is_null(), before["loopbackDevices"].empty());

  // The state moves in three steps: "missing" before a writer exists, "empty" once the file is
  // open but holds no frame, and "ready" after the first publish. The location is the one computed
  // after the variable was set, so the writer and the command use the same file.
  auto writer = camera::FrameFileWriter::open(location);
  ASSERT_TRUE(writer.has_value()) << writer.error();
  EXPECT_EQ(json_of(*call("get_linux_camera_setup", nullptr))["frameState"], "empty");
  // The buffer has the full size of one image, kFrameImageBytes. Only the state is read back
  // afterwards, so the pixel value plays no part in the result.
  writer->publish(std::vector<std::uint8_t>(camera::kFrameImageBytes, 0x80), 1);
  EXPECT_EQ(json_of(*call("get_linux_camera_setup", Json::object()))["frameState"], "ready");

  // The environment belongs to the whole process, so the old value is put back, or the variable is
  // removed if there was none.
  if (saved != nullptr) {
    ::setenv("XDG_RUNTIME_DIR", saved_value.c_str(), 1);
  } else {
    ::unsetenv("XDG_RUNTIME_DIR");
  }
}

TEST_F(Dispatch, PhonePlatformCommandsGiveTheDesktopAnswers) {
  // 48000 is a well-formed rate, so the call passes the argument check and the refusal comes from
  // the command itself, as command_error.
  const auto start = call("start_ios_native_capture", {{"sampleRate", 48000}});
  ASSERT_FALSE(start);
  EXPECT_EQ(start.error().kind, DispatchFailure::command_error);
  EXPECT_EQ(start.error().message, "当前平台不支持 iOS 原生采集。");
  const auto settings = call("open_app_settings", nullptr);
  ASSERT_FALSE(settings);
  EXPECT_EQ(settings.error().message, "当前平台不支持打开应用设置页。");
  EXPECT_EQ(json_of(*call("request_ios_microphone_permission", nullptr)), true);
  // Asking about a capture, or resuming one, is not an error on the desktop: the answer is plain
  // false, while starting one fails.
  for (const auto* name :
       {"resume_ios_native_capture", "ios_native_capture_active", "ios_native_capture_desired"}) {
    EXPECT_EQ(json_of(*call(name, nullptr)), false) << name;
  }
  for (const auto* name : {"activate_ios_audio_session", "deactivate_ios_audio_session"}) {
    EXPECT_TRUE(json_of(*call(name, nullptr)).is_null()) << name;
  }
  // Stopping succeeds even though no capture was ever started, and it answers with the same record
  // as get_audio_status.
  const auto stopped = call("stop_ios_native_capture", nullptr);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(json_of(*stopped), json_of(*call("get_audio_status", nullptr)));
}

TEST_F(Dispatch, RecordsKeepTheirKeyOrder) {
  const auto overview = json_of(*call("app_overview", nullptr));
  std::vector<std::string> keys;
  for (const auto& [key, value] : overview.items()) {
    keys.push_back(key);
  }
  // The comparison depends on order. A JSON type that sorts its keys would give appName, backend,
  // frontend, targetPlatform, transportMode, so this fails if the record is ever built or copied
  // through nlohmann::json, which sorts them.
  EXPECT_EQ(keys, (std::vector<std::string>{"appName", "targetPlatform", "transportMode",
                                            "frontend", "backend"}));
  EXPECT_EQ(overview["targetPlatform"], "linux");
  EXPECT_EQ(overview["appName"], "Voxtrel");
  EXPECT_EQ(overview["transportMode"], "lan / low latency");

  const auto info = json_of(*call("get_connection_info", nullptr));
  // begin() is the first key in the record's own order; in a sorted record audioPort would come
  // before pairingCode.
  EXPECT_EQ(info.begin().key(), "pairingCode");
  EXPECT_EQ(info["pairingCode"], app_->state().pairing_code());
}

TEST_F(Dispatch, WithoutAnAudioServerTheInstallFailsWithAClearText) {
  const auto installed = call("install_virtual_driver", nullptr);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().kind, DispatchFailure::command_error);
  EXPECT_NE(installed.error().message.find("PulseAudio"), std::string::npos);
  // Listing devices without a server is not a failure: the answer is an empty array, so the page
  // can show an empty list.
  EXPECT_EQ(json_of(*call("get_audio_output_devices", nullptr)), CommandJson::array());
}

// One failing call and the machine-readable half of its error: the kind, the code and the values
// that fill the code's text.
struct CodedFailure {
  const char* command;
  Json args;
  DispatchFailure kind;
  const char* code;
  CommandJson params;  // exactly these values
};

TEST_F(Dispatch, FailuresCarryTheCodeAndValuesOfTheirText) {
  // Each call fails by itself, without help from the machine's state beyond the missing audio
  // server. The code "12" is a string and so passes the type check that refuses the number 123456
  // elsewhere; the command then rejects it as a pairing code. The frame file's path depends on the
  // environment, so the last case reads it from the status instead of spelling it out.
  const std::vector<CodedFailure> cases = {
      {"no_such_command",
       nullptr,
       DispatchFailure::not_found,
       "unknown_command",
       {{"name", "no_such_command"}}},
      {"set_input_gain_percent",
       {{"percent", "loud"}},
       DispatchFailure::bad_arguments,
       "bad_arguments",
       {{"detail",
         "invalid args `percent` for command `set_input_gain_percent`: expected an unsigned "
         "integer"}}},
      {"start_ios_native_capture",
       {{"sampleRate", 48000}},
       DispatchFailure::command_error,
       "no_native_capture",
       CommandJson::object()},
      {"open_app_settings", nullptr, DispatchFailure::command_error, "no_app_settings",
       CommandJson::object()},
      {"open_external_url",
       {{"url", "ftp://example.org/x"}},
       DispatchFailure::command_error,
       "url_scheme_unsupported",
       CommandJson::object()},
      {"connect_with_pairing_code",
       {{"code", "12"}},
       DispatchFailure::command_error,
       "bad_pairing_code",
       CommandJson::object()},
      {"install_virtual_driver", nullptr, DispatchFailure::command_error, "audio_server_missing",
       CommandJson::object()},
      {"ensure_virtual_camera",
       nullptr,
       DispatchFailure::command_error,
       "camera_no_system_device",
       {{"file", json_of(*call("get_virtual_camera_status", nullptr))["issueParams"]["file"]}}},
  };
  for (const auto& c : cases) {
    const auto failed = call(c.command, c.args);
    ASSERT_FALSE(failed) << c.command;
    EXPECT_EQ(failed.error().kind, c.kind) << c.command;
    EXPECT_EQ(failed.error().code, c.code) << c.command << ": " << failed.error().message;
    // The values are compared as a whole, so an extra value fails the test as a missing one does.
    // A code without values must carry an empty object, not null.
    EXPECT_EQ(failed.error().params, c.params) << c.command;
    // The text is the one the code and values make: the page's zh-CN shows it as it is.
    EXPECT_EQ(user_text::user_text(c.code, c.params).message, failed.error().message) << c.command;
  }
}

// The last `count` keys of a record, in order.
std::vector<std::string> last_keys(const CommandJson& record, std::size_t count) {
  // The keys are collected in the order the record iterates them, which is the order the tests
  // below rely on.
  std::vector<std::string> keys;
  for (const auto& [key, value] : record.items()) {
    keys.push_back(key);
  }
  // The min keeps the start from falling before begin(): asking for three keys of a two-key record
  // gives both. The cast is there because iterator arithmetic takes a signed offset.
  return std::vector<std::string>(
      keys.end() - static_cast<std::ptrdiff_t>(std::min(count, keys.size())), keys.end());
}

TEST_F(Dispatch, RecordsNameTheirTextsCodesAfterTheirOwnKeys) {
  const auto camera = json_of(*call("get_virtual_camera_status", nullptr));
  // The order is fixed as text, then code, then values, at the very end of the record. A new field
  // has to go in front of these three.
  EXPECT_EQ(last_keys(camera, 3), (std::vector<std::string>{"issue", "issueCode", "issueParams"}));
  EXPECT_EQ(camera["issueCode"], "camera_no_system_device");
  // Building the text again from the code and the values must give the issue word for word, so the
  // two forms cannot drift apart unnoticed.
  EXPECT_EQ(user_text::user_text("camera_no_system_device", camera["issueParams"]).message,
            camera["issue"]);

  // No error: code and values are null beside the null text.
  const auto audio = json_of(*call("get_audio_status", nullptr));
  ASSERT_TRUE(audio["lastError"].is_null());
  EXPECT_TRUE(audio["lastErrorCode"].is_null());
  EXPECT_TRUE(audio["lastErrorParams"].is_null());
  // For the audio status only the code and the values are checked as the last keys; in the session
  // record below, the text itself must stand directly before them.
  EXPECT_EQ(last_keys(audio, 2), (std::vector<std::string>{"lastErrorCode", "lastErrorParams"}));
  const auto session = json_of(*call("get_core_snapshot", nullptr))["session"];
  EXPECT_EQ(last_keys(session, 3),
            (std::vector<std::string>{"lastError", "lastErrorCode", "lastErrorParams"}));
  EXPECT_TRUE(session["lastErrorCode"].is_null());
}

TEST_F(Dispatch, OutputDeviceChoiceShowsTheLinuxTexts) {
  // The choice is accepted by name although no audio server is there to confirm the device. The
  // status then reports that the chosen output is not the virtual microphone.
  ASSERT_TRUE(call("set_audio_output_device", {{"deviceName", "Speakers"}}));
  auto status = json_of(*call("get_audio_status", nullptr));
  EXPECT_EQ(status["virtualDriverReady"], false);
  EXPECT_EQ(status["virtualDriverIssue"],
            "Current output device `Speakers` is not Voxtrel Virtual Microphone. It can be used "
            "for playback only and cannot form the formal virtual microphone loop.");
  // Leaving deviceName out clears the choice: virtualDeviceName turns null and the issue changes
  // to the one for a microphone that was not detected. It also leaves the shared app without a
  // chosen device.
  ASSERT_TRUE(call("set_audio_output_device", Json::object()));
  status = json_of(*call("get_audio_status", nullptr));
  EXPECT_TRUE(status["virtualDeviceName"].is_null());
  EXPECT_EQ(status["virtualDriverIssue"],
            "Voxtrel Microphone was not detected. Create it with one click, then choose Voxtrel "
            "Microphone as the microphone in your meeting app.");
}

}  // namespace
}  // namespace voxt::app
