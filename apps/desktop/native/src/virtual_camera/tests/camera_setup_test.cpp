// The camera set-up facts on real files: v4l2loopback devices found in fake sysfs trees built in
// a scratch directory the way the kernel lays them out (class entries are links into devices/,
// a device's driver and the driver's module are links), and the frame file's state as
// `voxtrel-camera info` would find it.
#include "voxt_virtual_camera/camera_setup.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <vector>

#include "camera_test_support.hpp"
#include "voxt_virtual_camera/frame_file.hpp"

namespace voxt::camera {
namespace {

using testing::ScratchDir;
namespace fs = std::filesystem;

// How a fake video device says which driver it has.
enum class Kind {
  usb_camera,         // device/driver -> uvcvideo, its module uvcvideo
  loopback_platform,  // device/driver -> v4l2loopback (current modules: a platform device)
  loopback_module,    // device/driver -> another name, whose module link is v4l2loopback
  loopback_no_parent  // no device link at all, only v4l2loopback's own attribute
};

// One row of a test table, from which build_sysfs makes the directories, links and attribute files
// that identify the device's driver.
struct FakeVideo {
  const char* entry;  // "video10"
  const char* label;  // the card label in `name`
  Kind kind;
};

// Devices of one driver share its directory and its module link: made once.
void make_link(const fs::path& link, const fs::path& target) {
  // The target comes first, so the link never dangles. The link's own parent may not exist yet
  // either.
  fs::create_directories(target);
  fs::create_directories(link.parent_path());
  // Two videos with one driver reach this with the same link, as video12 and video3 do in the case
  // without the label. Creating the link a second time would throw.
  if (!fs::is_symlink(link)) {
    fs::create_directory_symlink(target, link);
  }
}

// Gives each video a node directory with a `name` file and a class link to it, then adds whatever
// its kind uses to show its driver. The class directory is made even for an empty list, which is
// what separates the "empty directory" case from the "no directory" one.
void build_sysfs(const fs::path& root, const std::vector<FakeVideo>& videos) {
  fs::create_directories(root / "class" / "video4linux");
  for (const auto& video : videos) {
    // Each video has a parent of its own, since `driver` is a single link per parent: with a
    // shared one, the first video's driver would stick for all of them.
    const fs::path parent = root / "devices" / "platform" / (std::string(video.entry) + "-parent");
    const fs::path node = video.kind == Kind::loopback_no_parent
                              ? root / "devices" / "virtual" / "video4linux" / video.entry
                              : parent / "video4linux" / video.entry;
    fs::create_directories(node);
    // The temporary stream is closed at the end of the statement, so the label is on disk before
    // any lookup reads it. The newline is not part of the expected names, so the lookup has to
    // drop it.
    std::ofstream(node / "name") << video.label << "\n";
    make_link(root / "class" / "video4linux" / video.entry, node);
    // Lays the chain a lookup can follow from the node: `device` to the parent, `driver` to the
    // driver's directory, `module` to the module's directory. The last component of each target
    // carries the name.
    const auto driver = [&](const char* driver_name, const char* module_name) {
      const fs::path driver_dir = root / "bus" / "platform" / "drivers" / driver_name;
      make_link(node / "device", parent);
      make_link(parent / "driver", driver_dir);
      make_link(driver_dir / "module", root / "module" / module_name);
    };
    switch (video.kind) {
      case Kind::usb_camera:
        driver("uvcvideo", "uvcvideo");
        break;
      case Kind::loopback_platform:
        driver("v4l2loopback", "v4l2loopback");
        break;
      case Kind::loopback_module:
        // The driver's name has a space and so does not equal "v4l2loopback"; only the module link
        // gives this device away.
        driver("v4l2 loopback", "v4l2loopback");
        break;
      case Kind::loopback_no_parent:
        // With neither a device link nor a driver, this attribute file is the only sign of the
        // loopback module.
        std::ofstream(node / "max_openers") << "10\n";
        break;
    }
  }
}

TEST(LoopbackDevices, FoundInSysfs) {
  struct Case {
    const char* what;
    // When false, build_sysfs is not called and the root stays an empty directory.
    bool video4linux;
    std::vector<FakeVideo> videos;
    std::vector<LoopbackDevice> expected;
    std::optional<std::string> preferred;
  };
  // The videos are listed out of order on purpose. The expected order is by number, not by text:
  // 2, 10, 11, where sorting the names would put video10 and video11 before video2.
  const Case cases[] = {
      {"no video4linux directory", false, {}, {}, std::nullopt},
      {"an empty video4linux directory", true, {}, {}, std::nullopt},
      {"a USB camera only",
       true,
       {{"video0", "Integrated Camera: Integrated C", Kind::usb_camera}},
       {},
       std::nullopt},
      {"one loopback device",
       true,
       {{"video0", "Integrated Camera", Kind::usb_camera},
        {"video7", "Voxtrel Camera", Kind::loopback_platform}},
       {{7, "/dev/video7", "Voxtrel Camera"}},
       "/dev/video7"},
      {"several: the labelled one is preferred over a lower number",
       true,
       {{"video11", "Voxtrel Camera", Kind::loopback_no_parent},
        {"video0", "Integrated Camera", Kind::usb_camera},
        {"video2", "Dummy video device (0x0000)", Kind::loopback_module},
        {"video10", "OBS Virtual Camera", Kind::loopback_platform}},
       {{2, "/dev/video2", "Dummy video device (0x0000)"},
        {10, "/dev/video10", "OBS Virtual Camera"},
        {11, "/dev/video11", "Voxtrel Camera"}},
       "/dev/video11"},
      {"several without the label: the lowest number",
       true,
       {{"video12", "Loopback B", Kind::loopback_platform},
        {"video3", "Loopback A", Kind::loopback_platform}},
       {{3, "/dev/video3", "Loopback A"}, {12, "/dev/video12", "Loopback B"}},
       "/dev/video3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir scratch;
    const fs::path root = scratch.path() / "sys";
    fs::create_directories(root);
    if (c.video4linux) {
      build_sysfs(root, c.videos);
    }
    const auto found = find_loopback_devices(root);
    EXPECT_EQ(found, c.expected);
    const auto preferred = preferred_loopback_device(found);
    // Only the path is compared, and "no device" becomes an empty optional on both sides.
    EXPECT_EQ(preferred ? std::optional(preferred->path) : std::nullopt, c.preferred);
  }
}

TEST(LoopbackDevices, EntriesThatAreNotVideoNodesAreSkipped) {
  ScratchDir scratch;
  const fs::path root = scratch.path();
  build_sysfs(root, {{"video5", "Voxtrel Camera", Kind::loopback_platform}});
  // Sub-devices and radio nodes share the class directory; even with the loopback attribute
  // they are no /dev/videoN.
  for (const char* other : {"v4l-subdev0", "radio0", "video", "videoX"}) {
    const fs::path node = root / "devices" / "virtual" / "video4linux" / other;
    fs::create_directories(node);
    // The same attribute is enough for video11 to be found in the test above, so only the entry's
    // name can be the reason these are skipped.
    std::ofstream(node / "max_openers") << "10\n";
    make_link(root / "class" / "video4linux" / other, node);
  }
  EXPECT_EQ(find_loopback_devices(root),
            (std::vector<LoopbackDevice>{{5, "/dev/video5", "Voxtrel Camera"}}));
}

TEST(FrameFileState, IsWhatVoxtrelCameraInfoWouldFind) {
  ScratchDir scratch;
  const FrameFileLocation location{scratch.path() / "voxtrel" / std::string(kFrameFileName), true};
  // Neither the file nor its directory exists yet, and asking for the state must not create them:
  // both count as missing, not as an error.
  EXPECT_EQ(frame_file_state(location.file), FrameFileState::missing);
  EXPECT_EQ(frame_file_state(scratch.path() / "not-a-directory" / "x"), FrameFileState::missing);

  auto writer = FrameFileWriter::open(location);
  ASSERT_TRUE(writer.has_value()) << writer.error();
  // Opening the writer already creates the file, but until the first publish it holds no frame,
  // hence empty and not missing.
  EXPECT_EQ(frame_file_state(location.file), FrameFileState::empty);
  writer->publish(std::vector<std::uint8_t>(kFrameImageBytes, 0x80), 1'700'000'000'000);
  EXPECT_EQ(frame_file_state(location.file), FrameFileState::ready);

  const fs::path short_file = scratch.path() / "short.shared";
  // These are the four bytes a real frame file starts with, so it is the length that makes this
  // file unreadable, not a wrong signature.
  std::ofstream(short_file) << "VXVC";
  EXPECT_EQ(frame_file_state(short_file), FrameFileState::unreadable);
}

TEST(LinuxCameraSetup, JsonNamesTheDeviceAndTheFrameState) {
  ScratchDir scratch;
  const fs::path root = scratch.path() / "sys";
  build_sysfs(root, {{"video10", "Voxtrel Camera", Kind::loopback_platform}});
  const fs::path frame = scratch.path() / "frame.shared";
  const auto with_device = to_json(linux_camera_setup(root, frame));
  // Comparing the dumped text fixes the order of the keys as well as their values. The scratch
  // path is pasted in unescaped, which holds as long as it has no quotes or backslashes.
  EXPECT_EQ(with_device.dump(),
            R"({"frameFile":")" + frame.string() +
                R"(","frameState":"missing","width":540,"height":960,"pixelFormat":"nv12",)"
                R"("loopbackDevices":[{"path":"/dev/video10","name":"Voxtrel Camera"}],)"
                R"("device":"/dev/video10"})");
  // A root that does not exist gives an empty list and a null device, with both keys still
  // present.
  const auto without = to_json(linux_camera_setup(scratch.path() / "nothing", frame));
  EXPECT_TRUE(without["loopbackDevices"].empty());
  EXPECT_TRUE(without["device"].is_null());
}

}  // namespace
}  // namespace voxt::camera
