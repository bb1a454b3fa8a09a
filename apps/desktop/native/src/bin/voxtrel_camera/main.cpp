// voxtrel-camera: reads the shared frame file that the desktop's virtual camera output writes,
// and hands the picture on: its header as a line (info), a PNG picture (snapshot), or raw NV12
// frames on standard output as they are published (raw), which ffmpeg can write into a
// v4l2loopback device so that camera applications list the phone as a camera.
#include <png.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <csignal>
#include <cstdio>
#include <thread>

#include "voxt_version/version.hpp"
#include "voxt_virtual_camera/frame_file.hpp"
#include "voxt_virtual_camera/nv12.hpp"

namespace {

using namespace voxt::camera;

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
// A new frame arrives every 33 ms at 30 fps; looking every 2 ms costs nothing (one load of the
// sequence word) and adds little delay.
constexpr auto kPollPeriod = std::chrono::milliseconds(2);

// Reports on standard error, so the frames that raw sends to standard output are never mixed with
// text, and returns the failure status so that a caller can report and leave in one statement.
int fail(const std::string& reason) {
  std::fprintf(stderr, "voxtrel-camera: %s\n", reason.c_str());
  return kExitFailed;
}

// The four bytes carry no terminating zero, so the string is built from the array's bounds and not
// from a character pointer.
std::string format_name(const std::array<std::uint8_t, 4>& format) {
  return std::string(format.begin(), format.end());
}

int info(const FrameFileReader& reader) {
  std::vector<std::uint8_t> image;
  const auto header = reader.read(image);
  if (!header) {
    return fail(header.error());
  }
  std::printf("sequence=%llu published_ms=%llu width=%u height=%u format=%s\n",
              static_cast<unsigned long long>(header->sequence),
              static_cast<unsigned long long>(header->published_ms), header->width, header->height,
              format_name(header->format).c_str());
  return kExitOk;
}

// Converts the latest NV12 image to packed RGB in memory and lets libpng's simplified interface
// write the file in one call.
int snapshot(const FrameFileReader& reader, const std::string& path) {
  std::vector<std::uint8_t> image;
  const auto header = reader.read(image);
  if (!header) {
    return fail(header.error());
  }
  std::vector<std::uint8_t> rgb(kCameraRgbBytes);
  nv12_to_rgb(image, kCameraWidth, kCameraHeight, rgb);
  png_image png{};
  // libpng's simplified interface requires the version to be set and the remaining fields to start
  // at zero, which the empty braces above see to.
  png.version = PNG_IMAGE_VERSION;
  png.width = kCameraWidth;
  png.height = kCameraHeight;
  png.format = PNG_FORMAT_RGB;
  // The row stride of 0 tells libpng that the rows are packed without padding. A result of 0 means
  // failure, with the reason left in png.message.
  if (png_image_write_to_file(&png, path.c_str(), 0, rgb.data(), 0, nullptr) == 0) {
    return fail("cannot write " + path + ": " + png.message);
  }
  std::printf("wrote %s (sequence %llu, %ux%u)\n", path.c_str(),
              static_cast<unsigned long long>(header->sequence), kCameraWidth, kCameraHeight);
  return kExitOk;
}

// A single write may take only part of a frame, so the loop goes on from the first byte not yet
// taken: if 65536 of 777600 bytes are accepted, the next call offers the remaining 712064.
bool write_all(const std::vector<std::uint8_t>& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(STDOUT_FILENO, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    // A result of zero counts as a failure too; otherwise a descriptor that takes nothing would
    // keep this loop spinning.
    if (n <= 0) {
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

int raw(const FrameFileReader& reader, std::uint64_t count) {
  if (::isatty(STDOUT_FILENO) != 0) {
    return fail("raw writes binary frames; send standard output to a pipe or a file");
  }
  std::vector<std::uint8_t> image;
  // This read is only a probe: without it, a file that holds no frame would leave the loop below
  // waiting instead of failing. Its image is not written here, but last starts at 0, so the loop
  // still sends the current frame first.
  if (const auto first = reader.read(image); !first) {
    return fail(first.error());  // no frame yet, or not a frame file we know
  }
  std::uint64_t last = 0;
  std::uint64_t written = 0;
  while (count == 0 || written < count) {
    const std::uint64_t now = reader.current_sequence();
    // An odd sequence means that a frame is being written, an even one that it is complete. After
    // frame 4 has been sent, both 4 and 5 lead to another sleep, and 6 goes on to the read.
    if (now == last || now % 2 != 0) {
      std::this_thread::sleep_for(kPollPeriod);
      continue;
    }
    const auto header = reader.read(image);
    if (!header) {
      // Before the first frame has gone out, a failed read ends the command; after that it is
      // taken as passing and tried again after one poll period.
      if (written == 0) {
        return fail(header.error());
      }
      std::this_thread::sleep_for(kPollPeriod);
      continue;
    }
    // The header names the frame that was really copied, which may be newer than the one polled.
    // If the poll saw 6 and the read copied 8, last becomes 8, frame 6 is skipped and 8 is not
    // sent twice.
    if (header->sequence == last) {
      continue;
    }
    if (!write_all(image)) {
      // A consumer that closes the pipe after at least one frame has ended the stream normally, so
      // this is not reported as an error.
      return written > 0 ? kExitOk : fail("cannot write to standard output");  // reader gone
    }
    last = header->sequence;
    ++written;
  }
  return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "voxtrel-camera: read the phone camera's frames that the Voxtrel desktop publishes (540x960 "
      "NV12) and pass them on.",
      "voxtrel-camera"};
  app.footer(
      R"(Exit status: 0 done, 1 no frame file or no frame yet (one line on stderr), 2 bad command line.

Into camera applications (needs the v4l2loopback kernel module):
  sudo modprobe v4l2loopback devices=1 video_nr=10 card_label="Voxtrel Camera" exclusive_caps=1
  voxtrel-camera raw | ffmpeg -f rawvideo -pix_fmt nv12 -s 540x960 -r 30 -i - -f v4l2 -pix_fmt yuv420p /dev/video10)");
  // Exactly one subcommand must be given, so once info and snapshot are ruled out at the end of
  // main, only raw is left.
  app.require_subcommand(1, 1);
  app.set_version_flag("--version", "voxtrel-camera " + std::string(voxt::kApplicationVersion));
  std::string file;
  app.add_option("--file", file,
                 "Frame file (default $XDG_RUNTIME_DIR/voxtrel/virtual-camera-frame.shared, else "
                 "${TMPDIR:-/tmp}/voxtrel-<uid>/virtual-camera-frame.shared)");
  auto* info_command = app.add_subcommand(
      "info",
      "Print the current frame's header: sequence=N published_ms=T width=540 height=960 "
      "format=NV12");
  auto* snapshot_command =
      app.add_subcommand("snapshot", "Write the latest frame as a PNG picture");
  std::string png_path;
  snapshot_command->add_option("FILE", png_path, "PNG file to write")->required();
  auto* raw_command = app.add_subcommand(
      "raw",
      "Write the latest frame and then every new one to standard output as raw NV12 "
      "(777600 bytes each)");
  std::uint64_t count = 0;
  raw_command->add_option("--frames", count, "Stop after this many frames (0: never)")
      ->capture_default_str();

  try {
    app.parse(argc, argv);
  } catch (const CLI::Success& e) {  // --help, --version
    // CLI::Success derives from CLI::ParseError, so it has to be caught first; in the other order
    // --help and --version would end with the usage status.
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    (void)app.exit(e);
    // app.exit prints the message, but its own CLI11 error number is dropped in favour of the one
    // status promised in the footer.
    return kExitUsage;
  }
  std::signal(SIGPIPE, SIG_IGN);  // a closed pipe shows as a write error

  const std::filesystem::path path =
      file.empty() ? default_frame_file_location().file : std::filesystem::path(file);
  auto reader = FrameFileReader::open(path);
  if (!reader) {
    return fail(reader.error());
  }
  if (info_command->parsed()) {
    return info(*reader);
  }
  if (snapshot_command->parsed()) {
    return snapshot(*reader, png_path);
  }
  return raw(*reader, count);
}
