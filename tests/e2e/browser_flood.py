#!/usr/bin/env python3
"""A stranger on the desk host against the browser mode's port, while the page keeps calling.

  browser_flood.py PORT TOKEN [--idle N] [--slow N] [--seconds S] [--call-every-ms MS]

Opens N idle connections (connect, then nothing) and keeps M slow-header connections (one byte
of a request every 0.5 s, reconnecting whenever the server cuts one off), and meanwhile calls
get_connection_info with the token as the page does. Prints one line of figures:
  figures calls=… answered=… failed=… median_ms=… p95_ms=… max_ms=… idle_opened=…
          idle_closed_by_server=… slow_cut=…
"""
import argparse
import http.client
import resource
import select
import socket
import threading
import time


def raise_file_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def connect(port):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.settimeout(5)
    s.connect(("127.0.0.1", port))
    s.setblocking(False)
    return s


def closed_by_server(s):
    # poll, not select: the sockets' numbers go past select's 1024.
    poller = select.poll()
    poller.register(s, select.POLLIN)
    if not poller.poll(0):
        return False
    try:
        return s.recv(1) == b""
    except (ConnectionResetError, BlockingIOError):
        return True


class Slow(threading.Thread):
    REQUEST = b"GET /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + b"x" * 200 + b"\r\n\r\n"

    def __init__(self, port, stop):
        super().__init__(daemon=True)
        self.port, self.stop, self.cut = port, stop, 0

    def run(self):
        while not self.stop.is_set():
            try:
                s = connect(self.port)
            except OSError:
                time.sleep(0.1)
                continue
            for byte in self.REQUEST:
                if self.stop.wait(0.5):
                    break
                try:
                    s.send(bytes([byte]))
                except OSError:
                    self.cut += 1
                    break
                if closed_by_server(s):
                    self.cut += 1
                    break
            s.close()


def call(port, token):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    started = time.monotonic()
    try:
        connection.request("POST", "/api/invoke/get_connection_info", body="{}",
                           headers={"Authorization": "Bearer " + token,
                                    "Content-Type": "application/json"})
        answer = connection.getresponse()
        answer.read()
        took = (time.monotonic() - started) * 1000
        return took if answer.status == 200 else None
    except OSError:
        return None
    finally:
        connection.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("port", type=int)
    parser.add_argument("token")
    parser.add_argument("--idle", type=int, default=1100)
    parser.add_argument("--slow", type=int, default=8)
    parser.add_argument("--seconds", type=float, default=10)
    parser.add_argument("--call-every-ms", type=float, default=100)
    args = parser.parse_args()
    raise_file_limit()

    stop = threading.Event()
    slow = [Slow(args.port, stop) for _ in range(args.slow)]
    for thread in slow:
        thread.start()
    idle = []
    for _ in range(args.idle):
        try:
            idle.append(connect(args.port))
        except OSError:
            pass
    times, failed = [], 0
    end = time.monotonic() + args.seconds
    while time.monotonic() < end:
        took = call(args.port, args.token)
        if took is None:
            failed += 1
        else:
            times.append(took)
        time.sleep(args.call_every_ms / 1000)
    idle_closed = sum(1 for s in idle if closed_by_server(s))
    stop.set()
    for thread in slow:
        thread.join()
    times.sort()
    pick = lambda q: times[min(len(times) - 1, int(q * len(times)))] if times else -1
    print("figures calls=%d answered=%d failed=%d median_ms=%.1f p95_ms=%.1f max_ms=%.1f "
          "idle_opened=%d idle_closed_by_server=%d slow_cut=%d"
          % (len(times) + failed, len(times), failed, pick(0.5), pick(0.95),
             times[-1] if times else -1, len(idle), idle_closed, sum(t.cut for t in slow)),
          flush=True)
    for s in idle:
        s.close()


if __name__ == "__main__":
    main()
