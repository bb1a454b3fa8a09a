// The Linux virtual microphone, made with one click and no administrator rights through the
// user's own audio server (PulseAudio, or PipeWire's PulseAudio server):
//   a null sink "Voxtrel Virtual Microphone" that the desktop plays into, and
//   a remap source "Voxtrel Microphone" on the sink's monitor, which meeting apps list among
//   their microphones (a monitor source they would list as "Monitor of …", or not at all).
// Both are loaded at once and written into the user's server configuration so that they come
// back at the next log-in. The undo removes exactly what the install made.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "voxt_driver_install/install_result.hpp"
#include "voxt_user_text/user_text.hpp"

namespace voxt::driver_install {

inline constexpr std::string_view kVirtualSinkName = "voxtrel_virtual_mic";
inline constexpr std::string_view kVirtualSinkDescription = "Voxtrel Virtual Microphone";
inline constexpr std::string_view kVirtualSourceName = "voxtrel_microphone";
inline constexpr std::string_view kVirtualSourceDescription = "Voxtrel Microphone";

struct LinuxMicrophoneOptions {
  // The user's configuration directory ($XDG_CONFIG_HOME, else ~/.config); empty: that rule.
  std::filesystem::path config_home;
  // The system configuration a new user default.pa must include first.
  std::filesystem::path system_default_pa = "/etc/pulse/default.pa";
};

// Which server answers, and where its lasting configuration lives.
enum class AudioServerKind { pulseaudio, pipewire_pulse };

// The file the install writes for that server kind:
//   PipeWire: <config>/pipewire/pipewire-pulse.conf.d/voxtrel-virtual-microphone.conf
//   PulseAudio: <config>/pulse/default.pa
std::filesystem::path persistence_file(AudioServerKind kind, const LinuxMicrophoneOptions& options);

// The texts the install writes (pure): a whole drop-in file for PipeWire; for PulseAudio the
// marked block appended to default.pa, and the head of a default.pa that the install creates.
std::string pipewire_drop_in_text();
std::string pulseaudio_block_text();
std::string pulseaudio_new_file_head(const LinuxMicrophoneOptions& options);

// Removes the marked block (pure); a file that held nothing but what the install wrote comes
// back empty.
std::string remove_pulseaudio_block(std::string_view default_pa,
                                    const LinuxMicrophoneOptions& options);

// "already_installed" when the sink and the source exist; otherwise loads what is missing
// (only the source when the sink exists), writes the configuration and answers "installed",
// or "installed_not_persisted" (code microphone_not_persisted, {reason}) when the
// configuration could not be written: the devices then exist for this log-in only.
// Errors are user texts: audio_server_missing without a server, microphone_create_failed
// {error} when the server refuses.
std::expected<DriverInstallResult, user_text::UserText> install_linux_virtual_microphone(
    const LinuxMicrophoneOptions& options = {});

struct RemovalReport {
  std::vector<std::string> unloaded;  // module arguments unloaded
  std::vector<std::string> files;     // configuration files changed or removed
};

// Unloads the modules the install loaded (they carry its mark, so a sink made by hand stays)
// and takes its configuration back out.
std::expected<RemovalReport, std::string> remove_linux_virtual_microphone(
    const LinuxMicrophoneOptions& options = {});

}  // namespace voxt::driver_install
