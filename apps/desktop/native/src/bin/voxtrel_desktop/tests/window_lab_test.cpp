// The product window (the real page in WebKitGTK) under Xvfb on the lab's desk host, with
// voxtrel-phone on a phone host streaming a tone to it: what the screen shows of the pairing
// stage and of the streaming stage, saved as screenshots. The page's look is read back from the
// pixels: the pairing QR code's white tile, then, once the phone streams, the tile gone and the
// input level's bar drawn; in both, drop-downs drawn dark by the page, not light by the toolkit.
// Screenshots go to the build tree, or to $VOXT_DOC_SHOTS when set (docs/screenshots, to refresh
// the pictures of README.md and docs/DEVELOPING.md).
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "lab_netns.hpp"
#include "test_env.hpp"
#include "voxt_test_support/subprocess.hpp"
#include "x11_window.hpp"

namespace voxt::desktop {
namespace {

using namespace std::chrono_literals;
using test_support::Subprocess;
using testing::Display_;
using testing::find_window;
using testing::grab;
using testing::save_png;
using testing::Shot;
using testing::start_xvfb;

std::filesystem::path shots_dir() {
  const char* doc = std::getenv("VOXT_DOC_SHOTS");
  return doc != nullptr && *doc != '\0' ? std::filesystem::path(doc)
                                        : std::filesystem::path(VOXT_SCREENSHOT_DIR);
}

// The QR code's tile is the page's only large white area; its top edge is a white line at least
// as wide as the code.
std::size_t qr_tile_pixels(const Shot& shot) {
  return shot.count(0xff, 0xff, 0xff, 0);
}
int qr_tile_top(const Shot& shot) {
  return shot.first_row_with_run(0xff, 0xff, 0xff, 150);
}
// The accent colour: the input level's bar and the route guide's texts, none of them on the
// pairing stage (a few pixels of the dot's edge at most).
std::size_t accent_pixels(const Shot& shot) {
  return shot.count(0x7f, 0xf0, 0xc6, 12);
}
// Near-white in the title bar and the toolbar (the top 170 rows), where the page draws only
// dark boxes and lighter text: a drop-down left to the toolkit's theme is a light grey box there
// (thousands of pixels) whose value, light on light, cannot be read.
std::size_t light_toolbar_pixels(const Shot& shot) {
  return shot.count(0xff, 0xff, 0xff, 12, 170);
}

// Grabs the window every 200 ms until `ready` holds (the last grab is returned either way).
Shot grab_when(Display* display, Window window, const std::function<bool(const Shot&)>& ready,
               std::chrono::seconds limit) {
  Shot shot;
  for (const auto deadline = std::chrono::steady_clock::now() + limit;
       std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(200ms)) {
    shot = grab(display, window);
    if (ready(shot))
      break;
  }
  return shot;
}

TEST(DesktopWindowLab, PairingAndStreamingStagesOfTheRealPage) {
  auto lab = lab::Lab::start();
  ASSERT_TRUE(lab) << lab.error();
  // Outlives the programs below, which are ended before it goes.
  const testing::PrivateHome home;
  // The phone pairs by discovery without a code; nobody is there to allow it on the page.
  const auto data = std::filesystem::path(std::getenv("XDG_DATA_HOME")) / "voxtrel-desktop";
  std::filesystem::create_directories(data);
  std::ofstream(data / "settings.json") << R"({"pairingApprovalRequired": false})" << '\n';
  ::setenv("LANGUAGE", "en", 1);  // the docs' pictures are in English
  const auto phone_data = std::filesystem::path(std::getenv("HOME")) / "phone";

  lab::run_in_netns(lab->desk().netns, [&] {
    std::string display_name;
    const auto xvfb = start_xvfb(display_name);
    ASSERT_NE(xvfb, nullptr) << "Xvfb did not start";
    ::setenv("DISPLAY", display_name.c_str(), 1);
    Subprocess program({"/bin/sh", "-c", std::string("exec '") + VOXTREL_DESKTOP_PATH + "' 2>&1"});

    Display_ x;
    x.display = testing::open_display(display_name);
    ASSERT_NE(x.display, nullptr);
    Window window = 0;
    for (const auto deadline = std::chrono::steady_clock::now() + 60s;
         window == 0 && std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(100ms)) {
      window = find_window(x.display, DefaultRootWindow(x.display), "Voxtrel");
    }
    ASSERT_NE(window, 0u) << program.output();

    // The pairing stage: code and QR code (a 160-pixel tile at least) once start-up is done. The
    // start-up list stands above the stage for the first status poll (about 2 s); the tile stops
    // moving up when it goes, so the tile's place kept for 3 s is the stage alone.
    int top = -1;
    auto since = std::chrono::steady_clock::now();
    const Shot pairing = grab_when(
        x.display, window,
        [&](const Shot& s) {
          const int now = qr_tile_top(s);
          if (now != top) {
            top = now;
            since = std::chrono::steady_clock::now();
          }
          return top >= 0 && std::chrono::steady_clock::now() - since >= 3s;
        },
        60s);
    EXPECT_GT(qr_tile_pixels(pairing), 20000u) << program.output();
    EXPECT_LT(light_toolbar_pixels(pairing), 500u);
    save_png(pairing, shots_dir() / "window-pairing.png");

    // A phone streams a tone; the page follows its snapshot poll to the streaming stage.
    lab::CommandResult phone;
    std::thread phone_thread([&] {
      phone = lab->exec("ph1", lab::shell_quote(VOXTREL_PHONE_PATH) + " --data-dir " +
                                   lab::shell_quote(phone_data.string()) +
                                   " stream --auto --source tone --tone-hz 440 --duration 40"
                                   " --no-stdin </dev/null");
    });
    const Shot streaming = grab_when(
        x.display, window,
        [](const Shot& s) { return qr_tile_pixels(s) < 100 && accent_pixels(s) > 500; }, 30s);
    save_png(streaming, shots_dir() / "window-streaming.png");

    // Ending the desktop ends the phone's session: its run stops without waiting out the tone.
    program.signal(SIGTERM);
    program.wait(10s);
    phone_thread.join();
    EXPECT_LT(qr_tile_pixels(streaming), 100u) << phone.output << program.output();
    EXPECT_GT(accent_pixels(streaming), 500u);
    EXPECT_LT(light_toolbar_pixels(streaming), 500u);
    EXPECT_NE(phone.output.find("-> connected"), std::string::npos) << phone.output;
    // The connection closes before its server stops: Xlib ends the process on a lost server.
    XCloseDisplay(x.display);
    x.display = nullptr;
    xvfb->signal(SIGTERM);
    xvfb->wait(10s);
  });
}

}  // namespace
}  // namespace voxt::desktop
