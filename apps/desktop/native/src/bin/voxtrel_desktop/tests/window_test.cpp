// The real window of the test build under Xvfb, with the real back end, inside the test's
// private network namespace. The test page drives every part of the bridge and prints its
// results; X11 then reads back the window's title, size, decorations, visual and corner shape,
// and the run saves a screenshot.
// gtest before Xlib: Xlib's macros (None, Bool, Status) would break gtest's own names.
#include <gtest/gtest.h>
// clang-format off
#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>
// clang-format on
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <vector>

#include "test_env.hpp"
#include "voxt_test_support/subprocess.hpp"

namespace voxt::desktop {
namespace {

using namespace std::chrono_literals;
using test_support::Subprocess;

struct Display_ {
  Display* display = nullptr;
  ~Display_() {
    if (display != nullptr)
      XCloseDisplay(display);
  }
};

Window find_window(Display* display, Window parent, const std::string& title) {
  Window root = 0;
  Window parent_of = 0;
  Window* children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(display, parent, &root, &parent_of, &children, &count))
    return 0;
  Window found = 0;
  for (unsigned i = 0; i < count && found == 0; ++i) {
    char* name = nullptr;
    if (XFetchName(display, children[i], &name) && name != nullptr) {
      if (title == name)
        found = children[i];
      XFree(name);
    }
    if (found == 0)
      found = find_window(display, children[i], title);
  }
  if (children != nullptr)
    XFree(children);
  return found;
}

std::vector<XRectangle> bounding_shape(Display* display, Window window) {
  int count = 0;
  int ordering = 0;
  XRectangle* rects = XShapeGetRectangles(display, window, ShapeBounding, &count, &ordering);
  std::vector<XRectangle> out(rects, rects + count);
  if (rects != nullptr)
    XFree(rects);
  return out;
}

bool covers(const std::vector<XRectangle>& rects, int x, int y) {
  for (const XRectangle& r : rects) {
    if (x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height)
      return true;
  }
  return false;
}

void save_screenshot(Display* display, Window window, const std::filesystem::path& path) {
  XWindowAttributes attributes{};
  XGetWindowAttributes(display, window, &attributes);
  int x = 0;
  int y = 0;
  Window child = 0;
  XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &x, &y, &child);
  // The screen as it shows: the window with its clipped corners over the root.
  XImage* image =
      XGetImage(display, DefaultRootWindow(display), x, y, static_cast<unsigned>(attributes.width),
                static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
  ASSERT_NE(image, nullptr);
  std::vector<guchar> rgb(static_cast<std::size_t>(attributes.width) * attributes.height * 3);
  for (int row = 0; row < attributes.height; ++row) {
    for (int column = 0; column < attributes.width; ++column) {
      const unsigned long pixel = XGetPixel(image, column, row);
      guchar* out = &rgb[(static_cast<std::size_t>(row) * attributes.width + column) * 3];
      out[0] = static_cast<guchar>((pixel >> 16) & 0xFF);
      out[1] = static_cast<guchar>((pixel >> 8) & 0xFF);
      out[2] = static_cast<guchar>(pixel & 0xFF);
    }
  }
  XDestroyImage(image);
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new_from_data(rgb.data(), GDK_COLORSPACE_RGB, FALSE, 8, attributes.width,
                               attributes.height, attributes.width * 3, nullptr, nullptr);
  std::filesystem::create_directories(path.parent_path());
  GError* error = nullptr;
  EXPECT_TRUE(gdk_pixbuf_save(pixbuf, path.c_str(), "png", &error, nullptr))
      << (error != nullptr ? error->message : "");
  if (error != nullptr)
    g_error_free(error);
  g_object_unref(pixbuf);
}

constexpr int kScreenWidth = 1280;
constexpr int kScreenHeight = 1024;

bool display_taken(int number) {
  const std::string n = std::to_string(number);
  return std::filesystem::exists("/tmp/.X11-unix/X" + n) ||
         std::filesystem::exists("/tmp/.X" + n + "-lock");
}

// Starts Xvfb on the first free display from :90 up and waits for its socket. The socket
// directory and lock files are shared with the whole machine (only the abstract socket is
// private to this namespace), so a display another server holds is skipped, and a server that
// exits because it lost the race for its lock is replaced by one on the next number.
std::unique_ptr<Subprocess> start_xvfb(std::string& display_name) {
  for (int number = 90; number < 190; ++number) {
    if (display_taken(number))
      continue;
    const std::string n = std::to_string(number);
    auto xvfb = std::make_unique<Subprocess>(std::vector<std::string>{
        "/usr/bin/Xvfb", ":" + n, "-screen", "0",
        std::to_string(kScreenWidth) + "x" + std::to_string(kScreenHeight) + "x24", "-nolisten",
        "tcp"});
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (xvfb->exited())
        break;  // the number was taken meanwhile: try the next
      if (std::filesystem::exists("/tmp/.X11-unix/X" + n)) {
        display_name = ":" + n;
        return xvfb;
      }
      std::this_thread::sleep_for(20ms);
    }
  }
  return nullptr;
}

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
