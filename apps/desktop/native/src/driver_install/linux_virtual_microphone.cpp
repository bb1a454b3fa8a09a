/*
 * Creates and undoes a virtual microphone on a PulseAudio or PipeWire server: a null sink, and a
 * source remapped from that sink's monitor, so that what is played into the sink can be recorded.
 * Installing loads the two modules into the running server through PulseAdmin, then writes
 * configuration that loads them again at the next log-in. Removing unloads modules by the mark in
 * their arguments and takes the configuration back out. Live modules and written configuration
 * share the same argument strings, so the mark is in both.
 */
#include "voxt_driver_install/linux_virtual_microphone.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>

#include "pulse_admin.hpp"
#include "voxt_driver_install/config_file.hpp"
#include "voxt_logging/logging.hpp"

namespace voxt::driver_install {

namespace {

using user_text::UserText;

// Every module the install loads carries this property, so the undo finds exactly those and
// never a sink of the same name that someone else made.
constexpr std::string_view kMark = "voxtrel.installed=1";
// Both markers start with #, so PulseAudio reads them as comments. persist looks for the first to
// see whether the block is there, and remove_pulseaudio_block cuts from one to the other; with
// changed wording, blocks already on disk would no longer be found.
constexpr std::string_view kBlockBegin = "### Voxtrel virtual microphone: begin";
constexpr std::string_view kBlockEnd = "### Voxtrel virtual microphone: end";
constexpr std::string_view kCreatedHead = "# Created by Voxtrel.";
constexpr std::string_view kDropInName = "voxtrel-virtual-microphone.conf";

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = logging::logger("driver_install");
  return logger;
}

// The single quotes hold the whole property list together as one module argument despite its
// spaces; the double quotes do the same for the description within it.
std::string sink_arguments() {
  return "sink_name=" + std::string(kVirtualSinkName) +
         " rate=48000 channels=2 sink_properties='device.description=\"" +
         std::string(kVirtualSinkDescription) + "\" " + std::string(kMark) + "'";
}

// The master is the monitor of the null sink, so the sink has to be loaded before a module with
// these arguments.
std::string source_arguments() {
  return "master=" + std::string(kVirtualSinkName) +
         ".monitor source_name=" + std::string(kVirtualSourceName) +
         " source_properties='device.description=\"" + std::string(kVirtualSourceDescription) +
         "\" " + std::string(kMark) + "'";
}

// An explicit option wins, then XDG_CONFIG_HOME if it is an absolute path, since a relative one
// would depend on the working directory, then .config below HOME.
std::filesystem::path config_home(const LinuxMicrophoneOptions& options) {
  if (!options.config_home.empty()) {
    return options.config_home;
  }
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/') {
    return xdg;
  }
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home != nullptr ? home : "/") / ".config";
}

bool contains(const std::vector<std::string>& names, std::string_view name) {
  return std::ranges::find(names, name) != names.end();
}

// Nothing for a missing file and for anything but a regular file (a directory in its place
// would make the stream throw).
std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::error_code error;
  // This test follows links, so a link to a regular file is read like the file itself. Callers
  // that go on to write check for a link separately.
  if (!std::filesystem::is_regular_file(path, error)) {
    return std::nullopt;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// default.pa is the user's own file: the first change keeps it as it was, and every change
// replaces it whole (see replace_config_file).
std::expected<void, std::string> write_default_pa(const std::filesystem::path& path,
                                                  std::string_view text) {
  // The order matters: a link is refused before anything is touched, and the backup must exist
  // before the replacement. If either step fails, default.pa keeps its content.
  if (auto plain = refuse_symbolic_link(path); !plain) {
    return plain;
  }
  if (auto kept = keep_config_backup_once(path); !kept) {
    return kept;
  }
  return replace_config_file(path, text);
}

std::expected<AudioServerKind, std::string> server_kind(PulseAdmin& admin) {
  auto name = admin.server_name();
  if (!name) {
    return std::unexpected(name.error());
  }
  // "PulseAudio (on PipeWire 1.0.5)" contains the word and selects pipewire_pulse; plain
  // "pulseaudio" does not. The kind decides which configuration file is written.
  return name->find("PipeWire") != std::string::npos ? AudioServerKind::pipewire_pulse
                                                     : AudioServerKind::pulseaudio;
}

std::expected<std::filesystem::path, std::string> persist(AudioServerKind kind,
                                                          const LinuxMicrophoneOptions& options) {
  const auto file = persistence_file(kind, options);
  if (kind == AudioServerKind::pipewire_pulse) {
    // The drop-in holds nothing but our text, so it is written anew each time, with no merging and
    // no backup.
    if (auto written = replace_config_file(file, pipewire_drop_in_text()); !written) {
      return std::unexpected(written.error());
    }
    return file;
  }
  // Comes before the search for the block, so a link is reported even when its target already
  // holds one.
  if (auto plain = refuse_symbolic_link(file); !plain) {
    return std::unexpected(plain.error());
  }
  auto text = read_file(file);
  if (!text) {
    // A user default.pa replaces the system one: without the include the user would lose
    // every other device at the next log-in.
    text = pulseaudio_new_file_head(options);
  }
  // A block that is already there is left alone, so installing again does not load the modules
  // twice at log-in.
  if (text->find(kBlockBegin) != std::string::npos) {
    return file;
  }
  // Without this, a last line lacking its newline would run into the begin marker and the marker
  // would no longer start a line of its own.
  if (!text->empty() && !text->ends_with('\n')) {
    text->push_back('\n');
  }
  text->append(pulseaudio_block_text());
  if (auto written = write_default_pa(file, *text); !written) {
    return std::unexpected(written.error());
  }
  return file;
}

DriverInstallResult result(std::string status, UserText text) {
  // The values are matched by position, and the three booleans would still compile if swapped. The
  // first one asks for a new device check.
  return DriverInstallResult{std::move(status),
                             std::move(text.message),
                             std::string(kVirtualSinkDescription),
                             true,
                             false,
                             false,
                             std::move(text.code),
                             std::move(text.params)};
}

UserText create_failed(const std::string& error) {
  return user_text::user_text("microphone_create_failed", {{"error", error}});
}

}  // namespace

std::filesystem::path persistence_file(AudioServerKind kind,
                                       const LinuxMicrophoneOptions& options) {
  // Below ~/.config this gives pipewire/pipewire-pulse.conf.d/voxtrel-virtual-microphone.conf for
  // PipeWire and pulse/default.pa for PulseAudio. Install and removal both take the path from
  // here, so they agree on it for the same options and environment.
  if (kind == AudioServerKind::pipewire_pulse) {
    return config_home(options) / "pipewire" / "pipewire-pulse.conf.d" / kDropInName;
  }
  return config_home(options) / "pulse" / "default.pa";
}

std::string pipewire_drop_in_text() {
  // Inside a SPA-JSON string a double quote is written \".
  const auto escape = [](const std::string& text) {
    std::string out;
    for (const char c : text) {
      // The quoted description inside the arguments would otherwise end the args string early:
      // device.description="X" becomes device.description=\"X\".
      if (c == '"' || c == '\\') {
        out.push_back('\\');
      }
      out.push_back(c);
    }
    return out;
  };
  return "# Voxtrel virtual microphone: a null sink the desktop plays into, and the microphone\n"
         "# that meeting apps list. Made by Voxtrel; removing this file removes them at the next\n"
         "# log-in.\n"
         "pulse.cmd = [\n"
         "  { cmd = \"load-module\" args = \"module-null-sink " +
         escape(sink_arguments()) +
         "\" flags = [ \"nofail\" ] }\n"
         "  { cmd = \"load-module\" args = \"module-remap-source " +
         escape(source_arguments()) +
         "\" flags = [ \"nofail\" ] }\n"
         "]\n";
}

// The sink's line precedes the source's, which needs its monitor. .nofail lets start-up go on if
// one of the two fails to load, for instance because the device exists already; .fail makes errors
// fatal again for the lines after the block.
std::string pulseaudio_block_text() {
  return std::string(kBlockBegin) +
         "\n"
         ".nofail\n"
         "load-module module-null-sink " +
         sink_arguments() +
         "\n"
         "load-module module-remap-source " +
         source_arguments() +
         "\n"
         ".fail\n" +
         std::string(kBlockEnd) + "\n";
}

// Also the yardstick by which remove_pulseaudio_block recognises a file that the install created.
// That comparison is exact, so files written with another wording or another system path would not
// match.
std::string pulseaudio_new_file_head(const LinuxMicrophoneOptions& options) {
  return std::string(kCreatedHead) +
         " The system configuration first, then the Voxtrel virtual microphone.\n"
         ".include " +
         options.system_default_pa.string() + "\n";
}

// Returns the text without the block, or an empty string when only the head of a file made by the
// install is left. "a\n" plus the block gives "a\n"; the head plus the block gives "", which tells
// the caller to delete the file. Text without a block comes back unchanged unless it equals that
// head.
std::string remove_pulseaudio_block(std::string_view default_pa,
                                    const LinuxMicrophoneOptions& options) {
  std::string text(default_pa);
  const auto begin = text.find(kBlockBegin);
  if (begin != std::string::npos) {
    const auto end = text.find(kBlockEnd, begin);
    // The cut takes in the end marker and the newline after it, so no blank line remains. With no
    // end marker it reaches to the end of the text.
    auto stop = end == std::string::npos ? text.size() : end + kBlockEnd.size();
    if (stop < text.size() && text[stop] == '\n') {
      ++stop;
    }
    text.erase(begin, stop - begin);
  }
  if (text == pulseaudio_new_file_head(options)) {
    return {};
  }
  return text;
}

std::expected<DriverInstallResult, UserText> install_linux_virtual_microphone(
    const LinuxMicrophoneOptions& options) {
  auto admin = PulseAdmin::connect();
  // The user gets a general message about the missing server; the library's own text goes only to
  // the log.
  if (!admin) {
    log()->warn("virtual microphone: {}", admin.error());
    return std::unexpected(user_text::user_text("audio_server_missing"));
  }
  // All three questions are put before anything is loaded, so a server that cannot answer them is
  // left unchanged. If several fail, the error reported is the first in the order sinks, sources,
  // kind.
  auto sinks = (*admin)->sink_names();
  auto sources = (*admin)->source_names();
  auto kind = server_kind(**admin);
  if (!sinks || !sources || !kind) {
    return std::unexpected(create_failed(!sinks     ? sinks.error()
                                         : !sources ? sources.error()
                                                    : kind.error()));
  }
  const bool has_sink = contains(*sinks, kVirtualSinkName);
  const bool has_source = contains(*sources, kVirtualSourceName);
  if (has_sink && has_source) {
    return result("already_installed", user_text::user_text("microphone_already_installed"));
  }
  // A sink of this name that is already present is reused, and only the source is added to it.
  if (!has_sink) {
    if (auto loaded = (*admin)->load_module("module-null-sink", sink_arguments()); !loaded) {
      return std::unexpected(create_failed(loaded.error()));
    }
  }
  if (auto loaded = (*admin)->load_module("module-remap-source", source_arguments()); !loaded) {
    return std::unexpected(create_failed(loaded.error()));
  }
  // Written after both modules have loaded, so the configuration does not bring back devices that
  // the server has just refused.
  auto file = persist(*kind, options);
  if (!file) {
    // The devices exist for this log-in; only their return after the next one is in doubt,
    // and the user is told so.
    log()->warn("virtual microphone configuration not written: {}", file.error());
    return result("installed_not_persisted",
                  user_text::user_text("microphone_not_persisted", {{"reason", file.error()}}));
  }
  log()->info("virtual microphone created and kept in {}", file->string());
  return result("installed", user_text::user_text("microphone_installed"));
}

std::expected<RemovalReport, std::string> remove_linux_virtual_microphone(
    const LinuxMicrophoneOptions& options) {
  RemovalReport report;
  auto admin = PulseAdmin::connect();
  // No connection is not yet a failure: the configuration can be removed without a running server,
  // and the end of the function decides.
  if (admin) {
    auto modules = (*admin)->modules();
    if (!modules) {
      return std::unexpected(modules.error());
    }
    // The source first: it depends on the sink's monitor.
    std::ranges::stable_sort(*modules, [](const PulseModule& a, const PulseModule& b) {
      // true sorts above false, so remap-source modules move to the front; the stable sort keeps
      // the server's order among the rest.
      return (a.name == "module-remap-source") > (b.name == "module-remap-source");
    });
    for (const auto& module : *modules) {
      // Modules loaded from the configuration at log-in carry the mark as well, because it is part
      // of the arguments written there.
      if (module.argument.find(kMark) == std::string::npos) {
        continue;
      }
      if (auto unloaded = (*admin)->unload_module(module.index); !unloaded) {
        return std::unexpected(unloaded.error());
      }
      report.unloaded.push_back(module.name + " " + module.argument);
    }
  }
  std::error_code error;
  const auto drop_in = persistence_file(AudioServerKind::pipewire_pulse, options);
  // remove returns false when there is no such file, so the report lists only a drop-in that was
  // really deleted. Both locations are tried whatever server is running now, since the install may
  // have met the other kind.
  if (std::filesystem::remove(drop_in, error)) {
    report.files.push_back(drop_in.string());
  }
  const auto default_pa = persistence_file(AudioServerKind::pulseaudio, options);
  // The block is looked for before the link test, so a linked default.pa that has nothing of ours
  // is passed over without an error.
  if (auto text = read_file(default_pa); text && text->find(kBlockBegin) != std::string::npos) {
    // A link's target may hold the block (written through the link by an older version): the
    // user takes it out there, the link stays.
    if (auto plain = refuse_symbolic_link(default_pa); !plain) {
      return std::unexpected(plain.error());
    }
    const auto rest = remove_pulseaudio_block(*text, options);
    // An empty default.pa must not stay behind: it would still take the place of the system one
    // and leave the user without its devices.
    if (rest.empty()) {
      std::filesystem::remove(default_pa, error);
    } else if (auto written = write_default_pa(default_pa, rest); !written) {
      return std::unexpected(written.error());
    }
    report.files.push_back(default_pa.string());
  }
  // The connection error counts only if no file was removed either. With a file removed the call
  // succeeds, and the unloaded list is empty.
  if (!admin && report.files.empty()) {
    return std::unexpected(admin.error());
  }
  return report;
}

}  // namespace voxt::driver_install
