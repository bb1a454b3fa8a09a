// The real window of the test build under Xvfb, with the real back end, inside the test's
// private network namespace. The test page drives every part of the bridge and prints its
// results; X11 then reads back the window's title, size, decorations, visual and corner shape,
// and the run saves a screenshot.
#include <sstream>
#include <string>
#include <vector>

#include "test_env.hpp"
#include "voxt_test_support/subprocess.hpp"
#include "x11_window.hpp"

namespace voxt::desktop {
namespace {

using namespace std::chrono_literals;
using test_support::Subprocess;
using testing::bounding_shape;
using testing::covers;
using testing::Display_;
using testing::find_window;
using testing::kScreenHeight;
using testing::kScreenWidth;
using testing::save_screenshot;
using testing::start_xvfb;

TEST(DesktopWindow, BridgeShapeAndLookUnderXvfb) {
  // Outlives the programs below, which are ended before it goes.
  const testing::PrivateHome home;
  std::string display_name;
  // Lives until the end of the test: every check below reads from this server.
  const auto xvfb = start_xvfb(display_name);
  ASSERT_NE(xvfb, nullptr) << "Xvfb did not start";
  ::setenv("DISPLAY", display_name.c_str(), 1);

  Subprocess program(
      {"/bin/sh", "-c", std::string("exec '") + VOXTREL_DESKTOP_TEST_PAGE_PATH + "' 2>&1"});
  const bool done = program.wait_for_output("BRIDGE-TEST done", 120s);
  std::istringstream lines(program.output());
  std::vector<std::string> passed;
  for (std::string line; std::getline(lines, line);) {
    if (line.find("BRIDGE-TEST fail") != std::string::npos)
      ADD_FAILURE() << line;
    if (line.find("BRIDGE-TEST ok") != std::string::npos)
      passed.push_back(line);
  }
  ASSERT_TRUE(done) << program.output();
  EXPECT_TRUE(program.output_contains("BRIDGE-TEST done 0"));
  EXPECT_EQ(passed.size(), 10u) << program.output();

  Display_ x;
  x.display = XOpenDisplay(display_name.c_str());
  ASSERT_NE(x.display, nullptr);
  const Window window = find_window(x.display, DefaultRootWindow(x.display), "Voxtrel");
  ASSERT_NE(window, 0u);

  XWindowAttributes attributes{};
  XGetWindowAttributes(x.display, window, &attributes);
  EXPECT_EQ(attributes.width, 640);
  EXPECT_EQ(attributes.height, 740);
  EXPECT_EQ(attributes.depth, 32);  // the RGBA visual: transparent where the page paints nothing
  XSizeHints hints{};
  long supplied = 0;
  ASSERT_TRUE(XGetWMNormalHints(x.display, window, &hints, &supplied));
  EXPECT_TRUE(hints.flags & PMinSize);
  EXPECT_EQ(hints.min_width, 620);
  EXPECT_EQ(hints.min_height, 720);
  // Centred on the screen.
  int left = 0;
  int top = 0;
  Window child = 0;
  XTranslateCoordinates(x.display, window, DefaultRootWindow(x.display), 0, 0, &left, &top, &child);
  EXPECT_EQ(left, (kScreenWidth - 640) / 2);
  EXPECT_EQ(top, (kScreenHeight - 740) / 2);

  // Frameless: the Motif hints ask for no decorations.
  const Atom motif = XInternAtom(x.display, "_MOTIF_WM_HINTS", True);
  ASSERT_NE(motif, static_cast<Atom>(None));
  Atom type = 0;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  ASSERT_EQ(XGetWindowProperty(x.display, window, motif, 0, 5, False, AnyPropertyType, &type,
                               &format, &count, &after, &data),
            Success);
  ASSERT_EQ(count, 5u);
  const auto* motif_hints = reinterpret_cast<const long*>(data);
  EXPECT_TRUE(motif_hints[0] & 2);  // decorations given
  EXPECT_EQ(motif_hints[2], 0);     // none
  XFree(data);

  // Round corners of radius 12, set by the page last, even without a compositor.
  const auto shape = bounding_shape(x.display, window);
  EXPECT_FALSE(covers(shape, 0, 0));
  EXPECT_FALSE(covers(shape, 639, 739));
  EXPECT_TRUE(covers(shape, 12, 0));
  EXPECT_TRUE(covers(shape, 320, 370));
  save_screenshot(x.display, window, VOXT_SCREENSHOT_DIR "/window.png");

  // A new size: the shape follows and the page hears of it.
  XResizeWindow(x.display, window, 700, 760);
  XFlush(x.display);
  EXPECT_TRUE(program.wait_for_output("BRIDGE-TEST resized 700x760 maximized=false", 20s))
      << program.output();
  // The page hears of the size at the configure event; the shape follows the allocation after it.
  std::vector<XRectangle> resized;
  for (const auto deadline = std::chrono::steady_clock::now() + 10s;
       std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(50ms)) {
    resized = bounding_shape(x.display, window);
    if (covers(resized, 680, 740))
      break;
  }
  EXPECT_FALSE(covers(resized, 699, 759));
  EXPECT_TRUE(covers(resized, 680, 740));
  EXPECT_TRUE(covers(resized, 650, 0));

  program.signal(SIGTERM);
  program.wait(10s);
  // The connection closes before its server stops: Xlib ends the process on a lost server.
  XCloseDisplay(x.display);
  x.display = nullptr;
  xvfb->signal(SIGTERM);
  xvfb->wait(10s);
}

}  // namespace
}  // namespace voxt::desktop
