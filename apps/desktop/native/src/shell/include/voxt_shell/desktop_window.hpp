// The window: GTK 3 with a WebKitGTK web view showing the embedded page from the program's own
// scheme (voxtrel://app/). Frameless, with an RGBA visual so it is transparent where the page
// paints nothing, and its corners clipped with the window system's shape so they are round even
// without a compositor.
//
// Thread: everything here runs on the GTK main thread. Commands go to the command thread; their
// answers come back to the main thread through the main loop.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "voxt_shell/assets.hpp"
#include "voxt_shell/command_thread.hpp"
#include "voxt_shell/window_commands.hpp"

namespace voxt::shell {

inline constexpr int kWindowWidth = 640;
inline constexpr int kWindowHeight = 740;
inline constexpr int kWindowMinWidth = 620;
inline constexpr int kWindowMinHeight = 720;
inline constexpr double kDefaultCornerRadius = 12.0;

class DesktopWindow final : public ShellFacilities {
 public:
  // gtk_init must have run. The page and the command thread must outlive the window.
  static std::unique_ptr<DesktopWindow> create(const AssetTable& page, CommandThread& commands);
  ~DesktopWindow() override;
  DesktopWindow(const DesktopWindow&) = delete;
  DesktopWindow& operator=(const DesktopWindow&) = delete;

  // Loads the page and shows the window; closing it ends gtk_main.
  void show();

  void minimize() override;
  void maximize() override;
  void unmaximize() override;
  void toggle_maximize() override;
  void close() override;
  void start_drag() override;
  bool is_maximized() override;
  void set_corner_radius(double radius) override;

 private:
  DesktopWindow(const AssetTable& page, CommandThread& commands);
  void build();
  void apply_shape();
  void notify_resized();

  // window/script_bridge.cpp: commands from window.webkit.messageHandlers.voxtrel.
  static gboolean on_script_message(WebKitUserContentManager* manager, JSCValue* message,
                                    WebKitScriptMessageReply* reply, gpointer self);
  // window/page_scheme.cpp: the page's files and the camera preview's bytes.
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);

  static gboolean on_configure(GtkWidget* widget, GdkEventConfigure* event, gpointer self);
  static gboolean on_window_state(GtkWidget* widget, GdkEventWindowState* event, gpointer self);
  static gboolean on_button_press(GtkWidget* widget, GdkEventButton* event, gpointer self);
  static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);

  const AssetTable& page_;
  CommandThread& commands_;
  WindowCommands shell_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  double corner_radius_ = kDefaultCornerRadius;
  int width_ = 0;
  int height_ = 0;
  // What the window's shape was last cut for: size-allocate comes often, reshaping seldom.
  int shaped_width_ = -1;
  int shaped_height_ = -1;
  double shaped_radius_ = -1;
  bool maximized_ = false;
  struct Press {
    guint button = 1;
    int x_root = 0;
    int y_root = 0;
    guint32 time = GDK_CURRENT_TIME;
  } last_press_;
};

}  // namespace voxt::shell
