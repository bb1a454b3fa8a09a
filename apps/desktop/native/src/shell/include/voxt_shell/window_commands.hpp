// The commands the shell answers itself, beside the back end's command set: the window
// operations and the application version. They run on the caller's thread (the window's main
// thread, or an HTTP handler thread against a windowless shell), never behind a waiting command.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "voxt_shell/command_thread.hpp"

namespace voxt::shell {

// What a window can do for the page. Called only on the thread that owns the window.
class ShellFacilities {
 public:
  virtual ~ShellFacilities() = default;
  virtual void minimize() = 0;
  virtual void maximize() = 0;
  virtual void unmaximize() = 0;
  virtual void toggle_maximize() = 0;
  virtual void close() = 0;
  virtual void start_drag() = 0;
  virtual bool is_maximized() = 0;
  // Already clamped: 0 or more, never NaN.
  virtual void set_corner_radius(double radius) = 0;
};

// Browser mode: there is no window, so every operation is harmless and nothing is maximized.
class WindowlessFacilities final : public ShellFacilities {
 public:
  void minimize() override {}
  void maximize() override {}
  void unmaximize() override {}
  void toggle_maximize() override {}
  void close() override {}
  void start_drag() override {}
  bool is_maximized() override { return false; }
  void set_corner_radius(double) override {}
};

// Negative radii and NaN act as 0.
double clamp_corner_radius(double radius);

class WindowCommands {
 public:
  explicit WindowCommands(ShellFacilities& facilities) : facilities_(&facilities) {}

  static bool handles(std::string_view name);
  CommandOutcome call(std::string_view name, const nlohmann::json& arguments);

 private:
  ShellFacilities* facilities_;
};

}  // namespace voxt::shell
