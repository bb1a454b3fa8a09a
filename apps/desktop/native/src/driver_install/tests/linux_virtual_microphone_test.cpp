// The one-click virtual microphone against private PulseAudio servers: what it loads, that it
// comes back at the next log-in from the configuration it wrote, that a second click changes
// nothing, and that the undo takes away exactly what the install made.
#include "voxt_driver_install/linux_virtual_microphone.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "../pulse_admin.hpp"
#include "voxt_driver_install_testing/private_pulse.hpp"

namespace voxt::driver_install {
namespace {

using testing::PrivatePulse;

struct Devices {
  std::vector<std::string> sinks;
  std::vector<std::string> sources;
  bool has_sink(std::string_view name) const { return std::ranges::count(sinks, name) == 1; }
  bool has_source(std::string_view name) const { return std::ranges::count(sources, name) == 1; }
};

Devices devices() {
  auto admin = PulseAdmin::connect();
  EXPECT_TRUE(admin) << admin.error();
  if (!admin) {
    return {};
  }
  return Devices{(*admin)->sink_names().value_or(std::vector<std::string>{}),
                 (*admin)->source_names().value_or(std::vector<std::string>{})};
}

std::string read(const std::filesystem::path& file) {
  std::ifstream in(file);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class VirtualMicrophone : public ::testing::Test {
 protected:
  LinuxMicrophoneOptions options() const {
    return LinuxMicrophoneOptions{pulse_.config_home(), pulse_.dir() / "system.pa"};
  }
  PrivatePulse pulse_;
};

TEST_F(VirtualMicrophone, CreatedOnceKeptAcrossLogInsAndRemovedWithoutTrace) {
  std::ofstream(pulse_.dir() / "system.pa") << pulse_.base_script();
  ASSERT_TRUE(pulse_.start(pulse_.base_script()));
  const auto before = devices();
  ASSERT_FALSE(before.has_sink(kVirtualSinkName));

  const auto installed = install_linux_virtual_microphone(options());
  ASSERT_TRUE(installed) << installed.error().message;
  EXPECT_EQ(installed->status, "installed");
  EXPECT_EQ(installed->message, "Voxtrel Microphone 已创建，正在自动检测设备。");
  EXPECT_EQ(installed->message_code, "microphone_installed");
  EXPECT_EQ(installed->detected_device_name, "Voxtrel Virtual Microphone");
  EXPECT_TRUE(installed->needs_recheck);
  auto now = devices();
  EXPECT_TRUE(now.has_sink(kVirtualSinkName));
  EXPECT_TRUE(now.has_source(kVirtualSourceName));

  // No user default.pa existed: the one made starts with the system one, or the user would
  // lose every other device at the next log-in.
  const auto default_pa = pulse_.config_home() / "pulse" / "default.pa";
  const auto written = read(default_pa);
  EXPECT_TRUE(written.starts_with(pulseaudio_new_file_head(options()))) << written;
  EXPECT_NE(written.find(pulseaudio_block_text()), std::string::npos);

  const auto again = install_linux_virtual_microphone(options());
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->status, "already_installed");
  EXPECT_EQ(again->message_code, "microphone_already_installed");
  EXPECT_EQ(read(default_pa), written);

  // The next log-in: the server reads the user's configuration alone.
  pulse_.stop();
  ASSERT_TRUE(pulse_.start(std::nullopt));
  now = devices();
  EXPECT_TRUE(now.has_sink("speakers")) << "the system configuration was included";
  EXPECT_TRUE(now.has_sink(kVirtualSinkName));
  EXPECT_TRUE(now.has_source(kVirtualSourceName));

  const auto removed = remove_linux_virtual_microphone(options());
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ(removed->unloaded.size(), 2U);
  now = devices();
  EXPECT_EQ(now.sinks, before.sinks);
  EXPECT_EQ(now.sources, before.sources);
  EXPECT_FALSE(std::filesystem::exists(default_pa)) << "the file held only what we wrote";
}

TEST_F(VirtualMicrophone, AHandMadeSinkAndTheUsersConfigurationAreLeftAlone) {
  // As the test audio server and the manual instructions make it.
  ASSERT_TRUE(
      pulse_.start(pulse_.base_script() +
                   "load-module module-null-sink sink_name=voxtrel_virtual_mic "
                   "sink_properties=device.description=\"Voxtrel\\ Virtual\\ Microphone\"\n"));
  const auto default_pa = pulse_.config_home() / "pulse" / "default.pa";
  std::filesystem::create_directories(default_pa.parent_path());
  const std::string own = ".include /etc/pulse/default.pa\nload-module module-echo-cancel";
  std::ofstream(default_pa) << own;
  const auto before = devices();

  const auto installed = install_linux_virtual_microphone(options());
  ASSERT_TRUE(installed) << installed.error().message;
  EXPECT_EQ(installed->status, "installed");
  EXPECT_TRUE(devices().has_source(kVirtualSourceName));
  const auto appended = read(default_pa);
  EXPECT_TRUE(appended.starts_with(own + "\n")) << "only appended to";
  EXPECT_EQ(appended.find(".include", 1), std::string::npos) << "no second include";

  const auto removed = remove_linux_virtual_microphone(options());
  ASSERT_TRUE(removed) << removed.error();
  ASSERT_EQ(removed->unloaded.size(), 1U);
  EXPECT_TRUE(removed->unloaded[0].starts_with("module-remap-source"));
  const auto after = devices();
  EXPECT_EQ(after.sinks, before.sinks) << "the sink that existed before stays";
  EXPECT_EQ(after.sources, before.sources);
  EXPECT_EQ(read(default_pa), own + "\n");
  // The user's file as it was before the first change, kept once: the removal's rewrite did not
  // take its place.
  EXPECT_EQ(read(default_pa.string() + ".voxtrel-backup"), own);
}

TEST_F(VirtualMicrophone, ADefaultPaThatIsASymbolicLinkIsNeitherReplacedNorWrittenThrough) {
  ASSERT_TRUE(pulse_.start(pulse_.base_script()));
  const auto default_pa = pulse_.config_home() / "pulse" / "default.pa";
  const auto target = pulse_.dir() / "dotfiles-default.pa";
  const std::string own = ".include /etc/pulse/default.pa\n";
  std::ofstream(target) << own;
  std::filesystem::create_directories(default_pa.parent_path());
  std::filesystem::create_symlink(target, default_pa);

  // The devices are made for this log-in all the same; only the file is left to the user, who
  // is told that the microphone will not come back after the next log-in.
  const auto installed = install_linux_virtual_microphone(options());
  ASSERT_TRUE(installed) << installed.error().message;
  EXPECT_EQ(installed->status, "installed_not_persisted");
  EXPECT_EQ(installed->message_code, "microphone_not_persisted");
  EXPECT_NE(installed->message_params.value("reason", "").find("symbolic link"), std::string::npos)
      << installed->message_params.dump();
  EXPECT_TRUE(devices().has_source(kVirtualSourceName));
  EXPECT_TRUE(std::filesystem::is_symlink(default_pa));
  EXPECT_EQ(read(target), own);
  EXPECT_FALSE(std::filesystem::exists(default_pa.string() + ".voxtrel-backup"));

  // A target that holds the block (written through the link by an older version): the removal
  // says what to do instead of replacing the link with a file.
  std::ofstream(target, std::ios::app) << pulseaudio_block_text();
  const auto removed = remove_linux_virtual_microphone(options());
  ASSERT_FALSE(removed);
  EXPECT_NE(removed.error().find(default_pa.string() + " is a symbolic link"), std::string::npos)
      << removed.error();
  EXPECT_TRUE(std::filesystem::is_symlink(default_pa));
}

TEST_F(VirtualMicrophone, AConfigurationDirectoryThatCannotBeWrittenIsReportedNotHidden) {
  ASSERT_TRUE(pulse_.start(pulse_.base_script()));
  // The configuration file's place is taken by a directory: no user (root included) can write
  // default.pa there.
  const auto blocked = pulse_.config_home() / "pulse" / "default.pa";
  std::filesystem::create_directories(blocked);

  const auto installed = install_linux_virtual_microphone(options());
  ASSERT_TRUE(installed) << installed.error().message;
  EXPECT_EQ(installed->status, "installed_not_persisted");
  EXPECT_EQ(installed->message_code, "microphone_not_persisted");
  const std::string reason = installed->message_params.value("reason", "");
  EXPECT_NE(reason.find(blocked.string()), std::string::npos) << reason;
  EXPECT_EQ(installed->message, "Voxtrel Microphone 已创建，但无法写入音频服务配置（" + reason +
                                    "），它只在本次登录期间存在。");
  EXPECT_TRUE(devices().has_source(kVirtualSourceName)) << "made for this log-in all the same";
}

TEST_F(VirtualMicrophone, WithoutAServerTheInstallSaysSo) {
  ::setenv("PULSE_SERVER", ("unix:" + (pulse_.dir() / "nobody").string()).c_str(), 1);
  const auto installed = install_linux_virtual_microphone(options());
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().code, "audio_server_missing");
  EXPECT_EQ(installed.error().message,
            "没有找到正在运行的音频服务（PulseAudio 或 PipeWire），无法创建 Voxtrel Microphone。");
  EXPECT_FALSE(std::filesystem::exists(pulse_.config_home() / "pulse"));
}

// The manual lines of docs/LINUX.md, exactly as a user would paste them into a shell.
TEST_F(VirtualMicrophone, LinuxDocManualLinesWorkAsWritten) {
  const auto doc = read(VOXT_LINUX_DOC_PATH);
  const auto marker = doc.find("<!-- manual-virtual-microphone");
  ASSERT_NE(marker, std::string::npos);
  const auto begin = doc.find("```sh\n", marker);
  ASSERT_NE(begin, std::string::npos);
  const auto end = doc.find("```", begin + 6);
  ASSERT_NE(end, std::string::npos);
  const auto lines = doc.substr(begin + 6, end - begin - 6);
  ASSERT_TRUE(pulse_.start(pulse_.base_script()));
  const auto script = pulse_.dir() / "manual.sh";
  std::ofstream(script) << "set -e\n" << lines;
  test_support::Subprocess shell({"/bin/bash", script.string()});
  ASSERT_EQ(shell.wait(std::chrono::seconds(20)), 0) << lines;
  test_support::Subprocess sources({"/usr/bin/pactl", "list", "sources"});
  ASSERT_EQ(sources.wait(std::chrono::seconds(20)), 0);
  const auto listed = sources.output();
  EXPECT_NE(listed.find("Name: voxtrel_microphone"), std::string::npos);
  EXPECT_NE(listed.find("Description: Voxtrel Microphone\n"), std::string::npos) << listed;
  test_support::Subprocess sinks({"/usr/bin/pactl", "list", "sinks"});
  ASSERT_EQ(sinks.wait(std::chrono::seconds(20)), 0);
  EXPECT_NE(sinks.output().find("Description: Voxtrel Virtual Microphone\n"), std::string::npos);
  // What the manual lines make, the one-click install recognises as complete.
  const auto installed = install_linux_virtual_microphone(options());
  ASSERT_TRUE(installed) << installed.error().message;
  EXPECT_EQ(installed->status, "already_installed");
}

TEST(VirtualMicrophoneConfiguration, PipeWireDropInLoadsTheSameModulesAsPulseAudio) {
  // PipeWire is not installed here; its drop-in must carry the very arguments that the
  // PulseAudio tests above load, quoted for a SPA-JSON string.
  const auto drop_in = pipewire_drop_in_text();
  EXPECT_NE(drop_in.find("pulse.cmd = ["), std::string::npos);
  std::string block = pulseaudio_block_text();
  for (const auto* module : {"module-null-sink ", "module-remap-source "}) {
    const auto line_start = block.find(std::string("load-module ") + module);
    ASSERT_NE(line_start, std::string::npos);
    const auto args_start = line_start + std::string("load-module ").size();
    std::string args = block.substr(args_start, block.find('\n', args_start) - args_start);
    std::string escaped;
    for (const char c : args) {
      if (c == '"') {
        escaped += '\\';
      }
      escaped += c;
    }
    EXPECT_NE(drop_in.find("args = \"" + escaped + "\" flags = [ \"nofail\" ]"), std::string::npos)
        << drop_in;
  }
  EXPECT_EQ(persistence_file(AudioServerKind::pipewire_pulse, LinuxMicrophoneOptions{"/c", {}}),
            "/c/pipewire/pipewire-pulse.conf.d/voxtrel-virtual-microphone.conf");
}

}  // namespace
}  // namespace voxt::driver_install
