#!/usr/bin/python3
"""A phone's browser made of WebKitGTK: one 390 × 844 web view in a window (under Xvfb), with
media capture on and WebKit's mock camera and microphone, every permission request granted, and
the desktop's own certificate trusted for the desktop's address only. A driver steers it with
one JSON object a line on standard input and reads one answer a line on standard output:

    {"id": 1, "op": "load", "url": "https://…"}    answers when the page has loaded
    {"id": 2, "op": "eval", "js": "EXPRESSION"}    the expression's value (a promise is awaited)
    {"id": 3, "op": "shot", "path": "FILE.png"}    the visible page as PNG
    {"id": 4, "op": "close"}                       closes the page as a user closes a tab (its
                                                   unload runs); the process stays, as a browser
                                                   does when one of its tabs goes
    {"id": 5, "op": "quit"}

Answers: {"id": N, "ok": true, "value": …} or {"id": N, "ok": false, "error": "…"}.

    webkit_phone.py DESK_ADDRESS DESK_CERT_PEM   (inside the phone host, with DISPLAY set)
"""
import json
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("WebKit2", "4.1")
from gi.repository import Gio, GLib, Gtk, WebKit2  # noqa: E402

PHONE_WIDTH, PHONE_HEIGHT = 390, 844
USER_AGENT = ("Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X) AppleWebKit/605.1.15 "
              "(KHTML, like Gecko) Version/17.0 Mobile/15E148 Safari/604.1")
DESK_ADDRESS, DESK_CERT = sys.argv[1], sys.argv[2]


def answer(request_id, ok, value=None, error=None):
    line = {"id": request_id, "ok": ok}
    if ok:
        line["value"] = value
    else:
        line["error"] = error
    sys.stdout.write(json.dumps(line) + "\n")
    sys.stdout.flush()


class Phone:
    def __init__(self):
        # An ephemeral store: nothing of an earlier run (consent, language, device id) survives.
        context = WebKit2.WebContext.new_with_website_data_manager(
            WebKit2.WebsiteDataManager.new_ephemeral())
        context.allow_tls_certificate_for_host(Gio.TlsCertificate.new_from_file(DESK_CERT),
                                               DESK_ADDRESS)
        policies = WebKit2.WebsitePolicies(autoplay=WebKit2.AutoplayPolicy.ALLOW)
        self.view = WebKit2.WebView(web_context=context, website_policies=policies)
        settings = self.view.get_settings()
        settings.set_enable_media_stream(True)
        settings.set_enable_mock_capture_devices(True)
        settings.set_media_playback_requires_user_gesture(False)
        settings.set_user_agent(USER_AGENT)
        settings.set_hardware_acceleration_policy(WebKit2.HardwareAccelerationPolicy.NEVER)
        self.view.connect("permission-request", lambda _view, request: request.allow() or True)
        self.view.connect("load-changed", self.on_load_changed)
        self.view.connect("load-failed", self.on_load_failed)
        self.view.connect("close", self.on_close)
        self.window = Gtk.Window(title="phone")
        self.window.set_default_size(PHONE_WIDTH, PHONE_HEIGHT)
        self.window.add(self.view)
        self.window.show_all()
        self.pending_load = None
        self.pending_close = None

    def on_load_changed(self, _view, event):
        if event == WebKit2.LoadEvent.FINISHED and self.pending_load is not None:
            request_id, self.pending_load = self.pending_load, None
            answer(request_id, True, self.view.get_uri())

    def on_load_failed(self, _view, _event, uri, error):
        if self.pending_load is not None:
            request_id, self.pending_load = self.pending_load, None
            answer(request_id, False, error=f"{uri}: {error.message}")
        return True

    def on_close(self, _view):
        self.window.destroy()
        self.window = self.view = None
        if self.pending_close is not None:
            request_id, self.pending_close = self.pending_close, None
            answer(request_id, True)

    def handle(self, request):
        request_id, op = request.get("id"), request.get("op")
        if op == "quit":
            answer(request_id, True)
            Gtk.main_quit()
            return
        if self.view is None:
            answer(request_id, False, error="the page is closed")
            return
        if op == "load":
            self.pending_load = request_id
            self.view.load_uri(request["url"])
        elif op == "eval":
            self.view.call_async_javascript_function(
                f"return ({request['js']});", -1, None, None, None, None,
                lambda view, result: self.evaluated(request_id, view, result))
        elif op == "shot":
            self.view.get_snapshot(WebKit2.SnapshotRegion.VISIBLE, WebKit2.SnapshotOptions.NONE,
                                   None, lambda view, result: self.shot(request_id, request["path"],
                                                                        view, result))
        elif op == "close":
            self.pending_close = request_id
            self.view.try_close()
        else:
            answer(request_id, False, error=f"unknown op {op!r}")

    @staticmethod
    def evaluated(request_id, view, result):
        try:
            value = view.call_async_javascript_function_finish(result)
        except GLib.Error as error:
            answer(request_id, False, error=error.message)
            return
        text = None if value.is_undefined() else value.to_json(0)
        answer(request_id, True, None if text is None else json.loads(text))

    @staticmethod
    def shot(request_id, path, view, result):
        try:
            view.get_snapshot_finish(result).write_to_png(path)
        except GLib.Error as error:
            answer(request_id, False, error=error.message)
            return
        answer(request_id, True, path)


def main():
    Gtk.init(None)
    phone = Phone()
    stdin = GLib.IOChannel.unix_new(sys.stdin.fileno())

    def on_input(channel, condition):
        if condition & GLib.IO_IN:
            line = channel.readline()
            if line:
                try:
                    request = json.loads(line)
                except ValueError:
                    answer(None, False, error="not JSON")
                    return True
                phone.handle(request)
                return True
        Gtk.main_quit()  # the driver went away
        return False

    GLib.io_add_watch(stdin, GLib.PRIORITY_DEFAULT, GLib.IO_IN | GLib.IO_HUP, on_input)
    Gtk.main()


if __name__ == "__main__":
    main()
