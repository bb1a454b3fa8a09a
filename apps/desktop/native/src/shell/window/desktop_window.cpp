/*
 * Builds and runs an undecorated GTK window filled by one WebKit view, which loads its page
 * through the voxtrel scheme and sends its calls through a script message handler. create() builds
 * the widgets, and show() must follow to load the page and make the window visible. GTK signals
 * bring state back in: size and maximized changes are stored and passed to the page as a DOM
 * event, and the last button press is kept for a later drag. A new allocation or corner radius
 * leads to apply_shape(), which cuts the window's outline.
 */
#include "voxt_shell/desktop_window.hpp"

#include "voxt_logging/logging.hpp"
#include "voxt_shell/corner_shape.hpp"

namespace voxt::shell {

inline constexpr const char* kPageUrl = "voxtrel://app/index.html";

std::unique_ptr<DesktopWindow> DesktopWindow::create(const AssetTable& page,
                                                     CommandThread& commands) {
  // The object is complete and at its final address before build() runs, because build() hands
  // `this` to GTK and WebKit as a raw callback pointer.
  std::unique_ptr<DesktopWindow> window(new DesktopWindow(page, commands));
  window->build();
  return window;
}

DesktopWindow::DesktopWindow(const AssetTable& page, CommandThread& commands)
    : page_(page), commands_(commands), shell_(*this) {}

DesktopWindow::~DesktopWindow() {
  // The destroy handler set in build() clears window_, so a window that GTK has already destroyed
  // is not destroyed a second time here.
  if (window_ != nullptr)
    gtk_widget_destroy(window_);
}

void DesktopWindow::build() {
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(window_);
  gtk_window_set_title(window, "Voxtrel");
  gtk_window_set_default_size(window, kWindowWidth, kWindowHeight);
  GdkGeometry limits{};
  limits.min_width = kWindowMinWidth;
  limits.min_height = kWindowMinHeight;
  gtk_window_set_geometry_hints(window, nullptr, &limits, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  gtk_window_set_resizable(window, TRUE);
  gtk_window_set_decorated(window, FALSE);
  gtk_window_set_icon_name(window, "voxtrel");
  // Transparent where the page paints nothing: an RGBA visual when the screen has one.
  if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window_))) {
    gtk_widget_set_visual(window_, visual);
  }
  // Keeps GTK from painting the theme's background, which would fill the parts the page leaves
  // transparent.
  gtk_widget_set_app_paintable(window_, TRUE);

  WebKitWebContext* context = webkit_web_context_get_default();
  // webkit_web_view_new() below uses this same default context, so the scheme is in place before
  // the first load. The handler gets `this` without a destroy notify, so the window must live as
  // long as requests can arrive.
  webkit_web_context_register_uri_scheme(context, "voxtrel", &DesktopWindow::on_scheme_request,
                                         this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "voxtrel");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "voxtrel");

  view_ = WEBKIT_WEB_VIEW(webkit_web_view_new());
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view_);
  // Connected before the handler is registered, so no message can arrive without a receiver. The
  // signal's detail must equal the name registered on the next call.
  g_signal_connect(content, "script-message-with-reply-received::voxtrel",
                   G_CALLBACK(&DesktopWindow::on_script_message), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "voxtrel",
                                                                         nullptr);
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  // The test page reports to its test on standard output.
  webkit_settings_set_enable_write_console_messages_to_stdout(settings,
                                                              page_.kind == PageKind::test);
  // A web view paints solid white by default, which would hide the window's own transparency.
  const GdkRGBA transparent{0, 0, 0, 0};
  webkit_web_view_set_background_color(view_, &transparent);

  g_signal_connect(view_, "decide-policy", G_CALLBACK(&DesktopWindow::on_decide_policy), this);
  g_signal_connect(view_, "button-press-event", G_CALLBACK(&DesktopWindow::on_button_press), this);
  // TRUE marks the event as handled, so WebKit's own context menu does not open.
  g_signal_connect(view_, "context-menu",
                   G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                  WebKitHitTestResult*, gpointer) -> gboolean { return TRUE; }),
                   nullptr);
  g_signal_connect(window_, "configure-event", G_CALLBACK(&DesktopWindow::on_configure), this);
  // The shape follows the allocation, which lands after the configure event in the frame
  // clock's layout phase (an idle callback could run before it and shape the old size).
  g_signal_connect_after(window_, "size-allocate",
                         G_CALLBACK(+[](GtkWidget*, GdkRectangle*, gpointer self) {
                           static_cast<DesktopWindow*>(self)->apply_shape();
                         }),
                         this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(&DesktopWindow::on_window_state),
                   this);
  // Runs whichever way the window is destroyed. The destructor and the idle callback in close()
  // rely on window_ being null from here on.
  g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                     static_cast<DesktopWindow*>(self)->window_ = nullptr;
                     gtk_main_quit();
                   }),
                   this);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
}

void DesktopWindow::show() {
  webkit_web_view_load_uri(view_, kPageUrl);
  gtk_widget_show_all(window_);
  // Does nothing when the size-allocate handler has already shaped the window at this size and
  // radius.
  apply_shape();
  logging::logger("window")->info("window shown with the {} page",
                                  page_.kind == PageKind::built      ? "built"
                                  : page_.kind == PageKind::fallback ? "fallback"
                                                                     : "test");
}

void DesktopWindow::minimize() {
  gtk_window_iconify(GTK_WINDOW(window_));
}
void DesktopWindow::maximize() {
  gtk_window_maximize(GTK_WINDOW(window_));
}
void DesktopWindow::unmaximize() {
  gtk_window_unmaximize(GTK_WINDOW(window_));
}
void DesktopWindow::toggle_maximize() {
  is_maximized() ? unmaximize() : maximize();
}
bool DesktopWindow::is_maximized() {
  return gtk_window_is_maximized(GTK_WINDOW(window_));
}

void DesktopWindow::close() {
  // After the page has had its answer.
  g_idle_add(
      [](gpointer self) -> gboolean {
        auto* window = static_cast<DesktopWindow*>(self);
        // The window may have been destroyed between the request and this callback, which runs
        // once. The DesktopWindow itself must still exist, since `self` is a raw pointer.
        if (window->window_ != nullptr)
          gtk_window_close(GTK_WINDOW(window->window_));
        return G_SOURCE_REMOVE;
      },
      this);
}

// The window manager carries out the move and needs the button, root position and time of the
// press that began it. The page's request is a script message without a GDK event, so these come
// from what on_button_press() stored.
void DesktopWindow::start_drag() {
  // The page asks on its primary button's press; the press itself went to the web view.
  gtk_window_begin_move_drag(GTK_WINDOW(window_), static_cast<gint>(last_press_.button),
                             last_press_.x_root, last_press_.y_root, last_press_.time);
}

void DesktopWindow::set_corner_radius(double radius) {
  // A NaN never equals itself and would defeat the early return in apply_shape(). The page's
  // command turns NaN and negative values into 0 before calling this.
  corner_radius_ = radius;
  apply_shape();
}

void DesktopWindow::apply_shape() {
  const int width = gtk_widget_get_allocated_width(window_);
  const int height = gtk_widget_get_allocated_height(window_);
  // Allocations often repeat the same size, and the region is rebuilt only when something differs.
  // After shaping 800x600 at radius 12, another 800x600 allocation returns here, while 801x600
  // goes on.
  if (width == shaped_width_ && height == shaped_height_ && corner_radius_ == shaped_radius_)
    return;
  shaped_width_ = width;
  shaped_height_ = height;
  shaped_radius_ = corner_radius_;
  const auto rects = corner_shape(width, height, corner_radius_);
  if (!rects) {
    // A null region removes an earlier shape, so the window is a plain rectangle again.
    gtk_widget_shape_combine_region(window_, nullptr);
    return;
  }
  cairo_region_t* region = cairo_region_create();
  for (const ShapeRect& rect : *rects) {
    const cairo_rectangle_int_t area{rect.x, rect.y, rect.width, rect.height};
    cairo_region_union_rectangle(region, &area);
  }
  gtk_widget_shape_combine_region(window_, region);
  // The caller still owns the region after the call above, so it is released here.
  cairo_region_destroy(region);
}

void DesktopWindow::notify_resized() {
  // The page's title bar follows the maximized state; it learns of changes from this event.
  const std::string detail =
      nlohmann::json{{"maximized", maximized_}, {"width", width_}, {"height", height_}}.dump();
  // JSON is a valid JavaScript literal, so the dumped object can stand directly in the script, as
  // in {detail: {"height":600,"maximized":false,"width":800}}.
  const std::string script =
      "window.dispatchEvent(new CustomEvent('voxtrel:window-resized', "
      "{detail: " +
      detail + "}));";
  webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                      nullptr);
}

gboolean DesktopWindow::on_configure(GtkWidget*, GdkEventConfigure* event, gpointer self) {
  auto* window = static_cast<DesktopWindow*>(self);
  // A configure event also comes when the window only moves, so the stored size decides whether
  // the page is told.
  if (event->width != window->width_ || event->height != window->height_) {
    window->width_ = event->width;
    window->height_ = event->height;
    window->notify_resized();
  }
  return FALSE;
}

gboolean DesktopWindow::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self) {
  auto* window = static_cast<DesktopWindow*>(self);
  const bool maximized = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  // This event also reports changes such as focus or minimizing, and only a flip of the maximized
  // bit is passed on. The width and height sent with it are those of the last configure event; if
  // a new size arrives later, on_configure() sends a second event.
  if (maximized != window->maximized_) {
    window->maximized_ = maximized;
    window->notify_resized();
  }
  return FALSE;
}

gboolean DesktopWindow::on_button_press(GtkWidget*, GdkEventButton* event, gpointer self) {
  auto* window = static_cast<DesktopWindow*>(self);
  // A double click adds an event of another type, which is skipped so that last_press_ stays a
  // plain press. Root coordinates lose their fraction: 812.7 is stored as 812.
  if (event->type == GDK_BUTTON_PRESS) {
    window->last_press_ = {event->button, static_cast<int>(event->x_root),
                           static_cast<int>(event->y_root), event->time};
  }
  return FALSE;  // the page gets the press as usual
}

gboolean DesktopWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                         WebKitPolicyDecisionType type, gpointer) {
  // Requests for a new window, such as window.open(), are dropped whatever their address.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION)
    return FALSE;
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // The window shows only its own page; outside links go through open_external_url.
  if (uri == nullptr || !g_str_has_prefix(uri, "voxtrel://app/")) {
    logging::logger("window")->warn("navigation away from the page refused");
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

}  // namespace voxt::shell
