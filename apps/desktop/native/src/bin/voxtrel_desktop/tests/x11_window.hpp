// Test support for the window tests: a private Xvfb server, finding the program's window by its
// title, its shape, and what the screen shows of it (as pixels to look at and as a PNG).
#pragma once

// gtest before Xlib: Xlib's macros (None, Bool, Status) would break gtest's own names.
#include <gtest/gtest.h>
// clang-format off
#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>
// clang-format on
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "voxt_test_support/subprocess.hpp"

namespace voxt::desktop::testing {

struct Display_ {
  Display* display = nullptr;
  ~Display_() {
    if (display != nullptr)
      XCloseDisplay(display);
  }
};

// Windows come and go while a test walks the tree (the program maps its window, a toolkit's
// helper windows vanish): a request about one that has gone fails with BadWindow, which Xlib's
// default handler answers by ending the process. Such a request only finds nothing here.
inline int ignore_x_error(Display*, XErrorEvent*) {
  return 0;
}

inline Display* open_display(const std::string& name) {
  XSetErrorHandler(ignore_x_error);
  return XOpenDisplay(name.c_str());
}

inline Window find_window(Display* display, Window parent, const std::string& title) {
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

inline std::vector<XRectangle> bounding_shape(Display* display, Window window) {
  int count = 0;
  int ordering = 0;
  XRectangle* rects = XShapeGetRectangles(display, window, ShapeBounding, &count, &ordering);
  std::vector<XRectangle> out(rects, rects + count);
  if (rects != nullptr)
    XFree(rects);
  return out;
}

inline bool covers(const std::vector<XRectangle>& rects, int x, int y) {
  for (const XRectangle& r : rects) {
    if (x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height)
      return true;
  }
  return false;
}

// What the screen shows of a window, 8-bit RGB by rows.
struct Shot {
  int width = 0;
  int height = 0;
  std::vector<guchar> rgb;

  bool is(std::size_t pixel, std::uint8_t r, std::uint8_t g, std::uint8_t b, int tolerance) const {
    const std::size_t i = pixel * 3;
    return std::abs(rgb[i] - r) <= tolerance && std::abs(rgb[i + 1] - g) <= tolerance &&
           std::abs(rgb[i + 2] - b) <= tolerance;
  }
  // Pixels of rows [0, rows) within `tolerance` of the colour in each channel.
  std::size_t count(std::uint8_t r, std::uint8_t g, std::uint8_t b, int tolerance,
                    int rows = -1) const {
    const int last = rows < 0 || rows > height ? height : rows;
    std::size_t n = 0;
    for (std::size_t pixel = 0; pixel < static_cast<std::size_t>(last) * width; ++pixel) {
      if (is(pixel, r, g, b, tolerance))
        ++n;
    }
    return n;
  }
  // The first row holding `length` pixels of the colour side by side, or -1.
  int first_row_with_run(std::uint8_t r, std::uint8_t g, std::uint8_t b, int length) const {
    for (int row = 0; row < height; ++row) {
      int run = 0;
      for (int column = 0; column < width; ++column) {
        run = is(static_cast<std::size_t>(row) * width + column, r, g, b, 0) ? run + 1 : 0;
        if (run >= length)
          return row;
      }
    }
    return -1;
  }
};

// The screen as it shows the window: with its clipped corners over the root.
inline Shot grab(Display* display, Window window) {
  XWindowAttributes attributes{};
  XGetWindowAttributes(display, window, &attributes);
  int x = 0;
  int y = 0;
  Window child = 0;
  XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &x, &y, &child);
  XImage* image =
      XGetImage(display, DefaultRootWindow(display), x, y, static_cast<unsigned>(attributes.width),
                static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
  Shot shot;
  if (image == nullptr)
    return shot;
  shot.width = attributes.width;
  shot.height = attributes.height;
  shot.rgb.resize(static_cast<std::size_t>(shot.width) * shot.height * 3);
  for (int row = 0; row < shot.height; ++row) {
    for (int column = 0; column < shot.width; ++column) {
      const unsigned long pixel = XGetPixel(image, column, row);
      guchar* out = &shot.rgb[(static_cast<std::size_t>(row) * shot.width + column) * 3];
      out[0] = static_cast<guchar>((pixel >> 16) & 0xFF);
      out[1] = static_cast<guchar>((pixel >> 8) & 0xFF);
      out[2] = static_cast<guchar>(pixel & 0xFF);
    }
  }
  XDestroyImage(image);
  return shot;
}

inline void save_png(const Shot& shot, const std::filesystem::path& path) {
  ASSERT_FALSE(shot.rgb.empty()) << "no picture for " << path;
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new_from_data(shot.rgb.data(), GDK_COLORSPACE_RGB, FALSE, 8, shot.width,
                               shot.height, shot.width * 3, nullptr, nullptr);
  std::filesystem::create_directories(path.parent_path());
  GError* error = nullptr;
  EXPECT_TRUE(gdk_pixbuf_save(pixbuf, path.c_str(), "png", &error, nullptr))
      << (error != nullptr ? error->message : "");
  if (error != nullptr)
    g_error_free(error);
  g_object_unref(pixbuf);
}

inline void save_screenshot(Display* display, Window window, const std::filesystem::path& path) {
  save_png(grab(display, window), path);
}

constexpr int kScreenWidth = 1280;
constexpr int kScreenHeight = 1024;

inline bool display_taken(int number) {
  const std::string n = std::to_string(number);
  return std::filesystem::exists("/tmp/.X11-unix/X" + n) ||
         std::filesystem::exists("/tmp/.X" + n + "-lock");
}

// Starts Xvfb on the first free display from :90 up and waits for its socket. The socket
// directory and lock files are shared with the whole machine (only the abstract socket is
// private to this namespace), so a display another server holds is skipped, and a server that
// exits because it lost the race for its lock is replaced by one on the next number.
inline std::unique_ptr<test_support::Subprocess> start_xvfb(std::string& display_name) {
  using namespace std::chrono_literals;
  for (int number = 90; number < 190; ++number) {
    if (display_taken(number))
      continue;
    const std::string n = std::to_string(number);
    auto xvfb = std::make_unique<test_support::Subprocess>(std::vector<std::string>{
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

}  // namespace voxt::desktop::testing
