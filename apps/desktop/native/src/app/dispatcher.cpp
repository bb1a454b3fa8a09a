/*
 * Maps a command name and its JSON arguments to a call into the application and wraps the outcome
 * as JSON, bytes or a coded error. invoke() finds the name in a static table, checks the shape of
 * the arguments and runs the handler, which decodes what it needs before it acts, so a call
 * refused for its arguments changes nothing. Results with user-facing texts pass through encoders
 * that put a code and parameters beside the text. An exception from a handler stops at invoke()
 * and becomes a command error.
 */
#include "voxt_app/dispatcher.hpp"

#include <algorithm>
#include <exception>
#include <functional>

#include "arguments.hpp"
#include "voxt_app/desktop_app.hpp"
#include "voxt_app/phone_capture.hpp"
#include "voxt_app/system_commands.hpp"
#include "voxt_audio_runtime/audio_status.hpp"
#include "voxt_commands/connection_commands.hpp"
#include "voxt_commands/desktop_media_commands.hpp"
#include "voxt_commands/media_commands.hpp"
#include "voxt_commands/pairing_commands.hpp"
#include "voxt_commands/session_commands.hpp"
#include "voxt_discovery_runtime/lan_capability.hpp"
#include "voxt_driver_install/install_result.hpp"
#include "voxt_driver_install/linux_virtual_microphone.hpp"

namespace voxt::app {

namespace {

using Json = nlohmann::ordered_json;
using Answer = CommandOutcome;

using user_text::UserText;

Answer ok(protocol::json::Json value) {
  return CommandResult(std::move(value));
}
Answer ok_null() {
  return CommandResult(Json(nullptr));
}
Answer ok_bool(bool value) {
  return CommandResult(Json(value));
}
// Marks a call refused for its arguments, which callers can tell from a failed() command by the
// failure kind. The whole refusal text travels as the `detail` parameter.
Answer bad(std::string message) {
  return std::unexpected(
      DispatchError::of(DispatchFailure::bad_arguments,
                        user_text::user_text("bad_arguments", {{"detail", message}})));
}
Answer failed(UserText text) {
  return std::unexpected(DispatchError::of(DispatchFailure::command_error, std::move(text)));
}
// A text built as a plain string below this table gets its code here, at the one boundary.
Answer failed(std::string_view message) {
  return failed(user_text::recognise(message));
}

// The error type picks the failed() overload: a UserText keeps the code it has, while a plain
// string gets one through recognise(). `encode` runs only on success.
template <class T, class E, class F>
Answer answer(std::expected<T, E> result, F&& encode) {
  if (!result) {
    return failed(std::move(result.error()));
  }
  return ok(std::forward<F>(encode)(*result));
}

// Writes `<key>Code` and `<key>Params` into `record` for the user-facing `text`: both null when
// the text is null. `known` is the code of a text that carries its own.
void put_code(Json& record, const std::string& key, const Json& text,
              const UserText* known = nullptr) {
  // Both keys are written even without a text, so a reader finds them in the record either way.
  // `known` has no effect in that case.
  if (!text.is_string()) {
    record[key + "Code"] = nullptr;
    record[key + "Params"] = nullptr;
    return;
  }
  const UserText coded = known != nullptr ? *known : user_text::recognise(text.get<std::string>());
  record[key + "Code"] = coded.code;
  record[key + "Params"] = coded.params;
}

// Appends the code keys after a record's keys for its user-facing text `key`.
void add_code(Json& record, const std::string& key, const UserText* known = nullptr) {
  // This must be a copy: an ordered_json object keeps its members in a vector, so adding the code
  // keys can move them and leave a reference dangling. If the record lacks `key`, the lookup
  // itself adds it as null, and both code keys then become null too.
  const Json text = record[key];
  put_code(record, key, text, known);
}

Json snapshot_json(const core::CoreSnapshot& snapshot) {
  Json out = core::encode(snapshot);
  // The session's error is the peer's or the connection manager's record: its message is the
  // user-facing text.
  Json& session = out["session"];
  const Json& error = session["lastError"];
  // The message is copied out before put_code() adds members to `session`, which may move the one
  // `error` refers to. A lastError that is no object, or has no message, gives null codes. The
  // codes land beside lastError in the session, not inside it.
  const Json message =
      error.is_object() && error.contains("message") ? error["message"] : Json(nullptr);
  put_code(session, "lastError", message);
  return out;
}
Answer snapshot(std::expected<core::CoreSnapshot, std::string> result) {
  return answer(std::move(result), snapshot_json);
}
Json audio_json(const audio::AudioStatus& status) {
  Json out = audio::to_json(status);
  add_code(out, "lastError");
  return out;
}
// For commands that hand back a status and have no failure path; those that can fail go through
// answer() with audio_json instead.
Answer audio_status(const audio::AudioStatus& status) {
  return ok(audio_json(status));
}
Json camera_json(Json status) {
  add_code(status, "issue");
  return status;
}
Json install_json(const driver_install::DriverInstallResult& result) {
  Json out = driver_install::encode(result);
  // A result that brings its own code keeps it together with its parameters. Only without one is
  // the code derived from the message text.
  if (result.message_code.empty()) {
    add_code(out, "message");
  } else {
    const UserText known{result.message_code, result.message_params, result.message};
    add_code(out, "message", &known);
  }
  return out;
}

// What a handler gets to work with. It holds references to the app and to the arguments on
// invoke()'s stack, so a handler must not keep it, or anything that points into it, after
// returning.
struct Call {
  DesktopApp& app;
  const Arguments& args;
  commands::AppState& state() const { return app.state(); }
};

using Handler = std::function<Answer(const Call&)>;

// One table entry. The name is a view, so it needs storage that lasts as long as the table, as a
// string literal has.
struct Command {
  std::string_view name;
  Handler run;
};

// Takes the value out of a decoded argument, or leaves with `fail(error)`: decoding errors come
// back before anything runs.
#define VOXT_DECODE(var, expr, fail)               \
  auto var##_decoded = (expr);                     \
  if (!var##_decoded) {                            \
    return fail(std::move(var##_decoded.error())); \
  }                                                \
  auto var = std::move(*var##_decoded)
// In a command: the refusal is the call's answer.
#define VOXT_ARG(var, expr) VOXT_DECODE(var, expr, bad)
// In a payload decoder: the refusal goes to the command that asked.
#define VOXT_FIELD(var, expr) VOXT_DECODE(var, expr, std::unexpected)

// Shared by send_audio_chunk and report_audio_frame_meta, so both require all six fields,
// payloadBase64 included. Decoding stops at the first refused field, in the order below. The
// integer types set the ranges: 65536 channels is refused with "expected an integer from 0 to
// 65535". The peak level may be any JSON number and is narrowed to float without a range check
// here.
std::expected<commands::SendAudioChunkPayload, std::string> chunk_payload(const Arguments& args) {
  VOXT_FIELD(record, args.record("payload"));
  VOXT_FIELD(sequence, record.unsigned_integer<std::uint64_t>("sequence"));
  VOXT_FIELD(timestamp, record.unsigned_integer<std::uint64_t>("timestampMs"));
  VOXT_FIELD(rate, record.unsigned_integer<std::uint32_t>("sampleRate"));
  VOXT_FIELD(channels, record.unsigned_integer<std::uint16_t>("channels"));
  VOXT_FIELD(peak, record.number("peakLevel"));
  VOXT_FIELD(base64, record.text("payloadBase64"));
  return commands::SendAudioChunkPayload{
      sequence, timestamp, rate, channels, static_cast<float>(peak), std::move(base64)};
}

// The limits come from the field types: sampleRate goes up to 4294967295, channels and frameSize
// up to 65535. Zero is within range for all three at this point.
std::expected<commands::StartAudioStreamPayload, std::string> start_payload(const Arguments& args) {
  VOXT_FIELD(record, args.record("payload"));
  VOXT_FIELD(rate, record.unsigned_integer<std::uint32_t>("sampleRate"));
  VOXT_FIELD(channels, record.unsigned_integer<std::uint16_t>("channels"));
  VOXT_FIELD(frame_size, record.unsigned_integer<std::uint16_t>("frameSize"));
  return commands::StartAudioStreamPayload{rate, channels, frame_size};
}

// Tells three inputs apart: a missing or null payload gives nullopt, an empty object gives a
// payload without a reason, and a reason that is not a string is refused as `payload.reason`.
std::expected<std::optional<commands::StopAudioStreamPayload>, std::string> stop_payload(
    const Arguments& args) {
  VOXT_FIELD(record, args.optional_record("payload"));
  if (!record) {
    return std::nullopt;
  }
  VOXT_FIELD(reason, record->optional_text("reason"));
  return commands::StopAudioStreamPayload{std::move(reason)};
}

// Built on the first call, which C++ makes safe between threads, and constant from then on. Lookup
// takes the first entry with a matching name, so a second entry under the same name would never
// run. The order here is also the order command_names() reports.
const std::vector<Command>& table() {
  static const std::vector<Command> commands = {
      // Connection and session.
      {"get_core_snapshot",
       [](const Call& c) { return ok(snapshot_json(commands::get_core_snapshot(c.state()))); }},
      {"poll_core_snapshot",
       [](const Call& c) { return snapshot(commands::poll_core_snapshot(c.state())); }},
      {"get_connection_info",
       [](const Call& c) {
         return answer(commands::get_connection_info(c.state()),
                       [](const auto& info) { return commands::encode(info); });
       }},
      {"start_auto_connect",
       [](const Call& c) { return snapshot(commands::start_auto_connect(c.state())); }},
      {"connect_first_candidate",
       [](const Call& c) { return snapshot(commands::connect_first_candidate(c.state())); }},
      {"connect_to_candidate",
       [](const Call& c) {
         // With `{"deviceId": 5}` the call ends on this line with "invalid args `deviceId` for
         // command `connect_to_candidate`: expected a string", and no connection is tried.
         VOXT_ARG(device_id, c.args.text("deviceId"));
         // Missing and null both arrive as no code, whereas an empty string arrives as a code that
         // is present but empty.
         VOXT_ARG(code, c.args.optional_text("code"));
         return snapshot(commands::connect_to_candidate(c.state(), device_id, std::move(code)));
       }},
      {"connect_with_pairing_code",
       [](const Call& c) {
         VOXT_ARG(code, c.args.text("code"));
         return snapshot(commands::connect_with_pairing_code(c.state(), code));
       }},
      {"connect_with_qr_uri",
       [](const Call& c) {
         VOXT_ARG(uri, c.args.text("uri"));
         return snapshot(commands::connect_with_qr_uri(c.state(), uri));
       }},
      {"disconnect_session",
       [](const Call& c) { return snapshot(commands::disconnect_session(c.state())); }},
      {"toggle_mute", [](const Call& c) { return snapshot(commands::toggle_mute(c.state())); }},
      // Pairing approval.
      {"get_pending_pairing",
       [](const Call& c) {
         const auto pending = commands::get_pending_pairing(c.state());
         // Nothing pending is a normal answer, null, and not an error.
         return pending ? ok(commands::encode(*pending)) : ok_null();
       }},
      {"answer_pending_pairing",
       [](const Call& c) {
         VOXT_ARG(pending_id, c.args.text("pendingId"));
         // The decision has to be stated: a missing or null `allow` is refused rather than read as
         // a no.
         VOXT_ARG(allow, c.args.boolean("allow"));
         if (auto answered = commands::answer_pending_pairing(c.state(), pending_id, allow);
             !answered) {
           return failed(answered.error());
         }
         return ok_null();
       }},
      {"get_pairing_approval_required",
       [](const Call& c) { return ok_bool(commands::get_pairing_approval_required(c.state())); }},
      {"set_pairing_approval_required",
       [](const Call& c) {
         VOXT_ARG(required, c.args.boolean("required"));
         if (auto set = commands::set_pairing_approval_required(c.state(), required); !set) {
           return failed(set.error());
         }
         return ok_null();
       }},
      {"check_mobile_environment",
       [](const Call&) {
         return ok(discovery_runtime::encode(discovery_runtime::probe_lan_capability()));
       }},
      {"probe_mobile_local_network",
       [](const Call&) {
         // Runs the same probe as check_mobile_environment; neither command reads the application
         // state.
         return ok(discovery_runtime::encode(discovery_runtime::probe_lan_capability()));
       }},
      // Audio.
      {"get_audio_status",
       [](const Call& c) { return audio_status(commands::get_audio_status(c.state())); }},
      {"start_audio_stream",
       [](const Call& c) {
         VOXT_ARG(payload, start_payload(c.args));
         // A payload that does not decode has already left as bad_arguments, so a failure from
         // here is a command_error.
         return answer(commands::start_audio_stream(c.state(), payload), audio_json);
       }},
      {"stop_audio_stream",
       [](const Call& c) {
         VOXT_ARG(payload, stop_payload(c.args));
         return audio_status(commands::stop_audio_stream(c.state(), payload));
       }},
      {"send_audio_chunk",
       [](const Call& c) {
         VOXT_ARG(payload, chunk_payload(c.args));
         return answer(commands::send_audio_chunk(c.state(), payload), audio_json);
       }},
      {"report_audio_frame_meta",
       [](const Call& c) {
         VOXT_ARG(payload, chunk_payload(c.args));
         // Takes the same payload as send_audio_chunk, but success answers null instead of the
         // full audio status.
         if (auto sent = commands::report_audio_frame_meta(c.state(), payload); !sent) {
           return failed(sent.error());
         }
         return ok_null();
       }},
      {"set_input_gain_percent",
       [](const Call& c) {
         // The decoder bounds this only by its 16-bit type: 250 passes, 12.5 and 65536 are
         // refused.
         VOXT_ARG(percent, c.args.unsigned_integer<std::uint16_t>("percent"));
         return audio_status(commands::set_input_gain_percent(c.state(), percent));
       }},
      {"set_low_latency_mode",
       [](const Call& c) {
         VOXT_ARG(enabled, c.args.boolean("enabled"));
         return audio_status(commands::set_low_latency_mode(c.state(), enabled));
       }},
      {"set_local_playback_enabled",
       [](const Call& c) {
         VOXT_ARG(enabled, c.args.boolean("enabled"));
         return audio_status(commands::set_local_playback_enabled(c.state(), enabled));
       }},
      {"set_audio_output_device",
       [](const Call& c) {
         // A missing or null name is passed on as no device name. Unlike the settings above, this
         // command answers null and not the new status.
         VOXT_ARG(name, c.args.optional_text("deviceName"));
         commands::set_audio_output_device(c.state(), std::move(name));
         return ok_null();
       }},
      {"get_audio_output_devices",
       [](const Call&) {
         // Starts as an array so that having no devices answers `[]`; a default-constructed value
         // would be null.
         Json list = Json::array();
         for (const auto& device : commands::get_audio_output_devices()) {
           list.push_back(playback::encode(device));
         }
         return Answer(CommandResult(std::move(list)));
       }},
      // Virtual audio driver.
      {"install_virtual_driver",
       [](const Call&) {
         return answer(driver_install::install_linux_virtual_microphone(), install_json);
       }},
      {"consume_pending_driver_install_result",
       [](const Call&) {
         auto taken = driver_install::consume_pending_driver_install_result(
             driver_install::driver_install_work_directory());
         if (!taken) {
           return failed(taken.error());
         }
         // `taken` has two layers: the outer one, checked above, says whether the lookup failed,
         // and the inner one whether a result was waiting. No result waiting answers null.
         return *taken ? ok(install_json(**taken)) : ok_null();
       }},
      {"refresh_virtual_driver_binding",
       [](const Call& c) {
         return audio_status(commands::refresh_virtual_driver_binding(c.state()));
       }},
      // Video.
      {"get_video_status", [](const Call& c) { return ok(commands::get_video_status(c.state())); }},
      {"get_video_preview",
       [](const Call& c) {
         // Without a sequence, or with null, the call goes on with no lower bound given. This is
         // the one command here that answers with CommandBytes instead of JSON.
         VOXT_ARG(after, c.args.optional_unsigned<std::uint64_t>("afterSequence"));
         return Answer(CommandResult(CommandBytes{commands::get_video_preview(c.state(), after)}));
       }},
      {"set_video_preview_enabled",
       [](const Call& c) {
         VOXT_ARG(enabled, c.args.boolean("enabled"));
         commands::set_video_preview_enabled(c.state(), enabled);
         return ok_null();
       }},
      {"get_virtual_camera_status",
       [](const Call& c) {
         return ok(camera_json(commands::get_virtual_camera_status(c.state())));
       }},
      {"get_linux_camera_setup",
       [](const Call&) { return ok(commands::get_linux_camera_setup("/sys")); }},
      {"ensure_virtual_camera",
       [](const Call& c) {
         VOXT_ARG(name, c.args.optional_text("name"));
         return answer(commands::ensure_virtual_camera(c.state(), name), camera_json);
       }},
      // Shell.
      {"system_preferred_languages",
       [](const Call&) {
         return Answer(CommandResult(Json(system_preferred_languages(process_environment()))));
       }},
      {"app_overview", [](const Call& c) { return ok(app_overview(c.app.target_platform())); }},
      {"open_external_url",
       [](const Call& c) {
         VOXT_ARG(url, c.args.text("url"));
         if (auto opened = open_external_url(url); !opened) {
           return failed(opened.error());
         }
         return ok_null();
       }},
      // Phone platform: real work in the phone_web role, fixed answers on the desktop.
      {"start_ios_native_capture",
       [](const Call& c) {
         // Decoded before the role is looked at, so a bad rate is reported as bad arguments even
         // where there is no capture to start.
         VOXT_ARG(rate, c.args.unsigned_integer<std::uint32_t>("sampleRate"));
         auto* capture = c.app.phone_capture();
         if (capture == nullptr) {
           return failed(user_text::user_text("no_native_capture"));
         }
         if (auto started = capture->start(rate); !started) {
           return failed(started.error());
         }
         return ok_null();
       }},
      {"stop_ios_native_capture",
       [](const Call& c) {
         // Without a capture there is nothing to stop, and the call still succeeds with the
         // current audio status, unlike start, which fails there.
         if (auto* capture = c.app.phone_capture()) {
           capture->stop();
         }
         return audio_status(commands::get_audio_status(c.state()));
       }},
      {"resume_ios_native_capture",
       [](const Call& c) {
         auto* capture = c.app.phone_capture();
         // The null test comes first, so on the desktop the answer is false and resume() is not
         // called. The two queries below follow the same pattern.
         return ok_bool(capture != nullptr && capture->resume());
       }},
      {"ios_native_capture_active",
       [](const Call& c) {
         auto* capture = c.app.phone_capture();
         return ok_bool(capture != nullptr && capture->active());
       }},
      {"ios_native_capture_desired",
       [](const Call& c) {
         auto* capture = c.app.phone_capture();
         return ok_bool(capture != nullptr && capture->desired());
       }},
      {"activate_ios_audio_session", [](const Call&) { return ok_null(); }},
      {"deactivate_ios_audio_session", [](const Call&) { return ok_null(); }},
      {"request_ios_microphone_permission", [](const Call&) { return ok_bool(true); }},
      {"open_app_settings",
       [](const Call&) { return failed(user_text::user_text("no_app_settings")); }},
  };
  return commands;
}

#undef VOXT_FIELD
#undef VOXT_ARG
#undef VOXT_DECODE

}  // namespace

CommandOutcome CommandDispatcher::invoke(std::string_view name, const nlohmann::json& arguments) {
  const auto& commands = table();
  // The match is exact and case-sensitive, found by walking the table from its start.
  const auto found =
      std::ranges::find_if(commands, [&](const Command& c) { return c.name == name; });
  if (found == commands.end()) {
    return std::unexpected(DispatchError::of(
        DispatchFailure::not_found, user_text::user_text("unknown_command", {{"name", name}})));
  }
  // Arguments keeps a view of the command name and a reference to the JSON. The table's own name
  // is used because it outlives the call, whatever becomes of the caller's `name`.
  const Arguments args(found->name, arguments);
  // Null passes this check, so commands without arguments can be called with none, while an array
  // or a string is refused before the handler starts.
  if (auto shape = args.check_shape(); !shape) {
    return bad(shape.error());
  }
  // Handlers report expected failures by value, and this guard takes what is thrown instead. An
  // exception saying "x" is reported as "command failed: x"; one not derived from std::exception
  // has no text to add.
  try {
    return found->run(Call{*app_, args});
  } catch (const std::exception& error) {
    return failed(user_text::unexpected(std::string("command failed: ") + error.what()));
  } catch (...) {
    return failed(user_text::unexpected("command failed"));
  }
}

// Derived once from the table, so a command added there appears here without a second list to
// maintain. The views point at the names in the table's entries, which stay in place because the
// table is never changed after it is built.
const std::vector<std::string_view>& CommandDispatcher::command_names() {
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> out;
    for (const auto& command : table()) {
      out.push_back(command.name);
    }
    return out;
  }();
  return names;
}

}  // namespace voxt::app
