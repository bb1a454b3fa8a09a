#!/usr/bin/env python3
"""The pieces of the control-port flood case (control_flood_test.sh): a host that streams
garbage lines at the control port and reconnects whenever it is closed, a page that calls the
desktop program's command API over its HTTP bridge and times every answer, and a phone that
pairs on the control port. Run only inside the lab's namespaces."""

import argparse
import http.client
import json
import os
import socket
import statistics
import sys
import time


def flood(args):
    """Writes `x\\n` lines until --bytes are written (0: until --seconds pass), reconnecting
    after every close. Counts only the bytes the kernel took."""
    chunk = b"x\n" * 32768  # 64 KiB
    total = 0
    connections = 0
    refused = 0
    started = time.monotonic()
    give_up = started + args.seconds
    least = started + args.min_seconds

    def more():
        now = time.monotonic()
        return now < give_up and (total < args.bytes or now < least)

    while more():
        try:
            sock = socket.create_connection((args.host, args.port), timeout=2)
        except OSError:
            refused += 1
            time.sleep(0.01)
            continue
        connections += 1
        sock.settimeout(2)
        try:
            while more():
                total += sock.send(chunk)
        except OSError:
            pass  # closed by the desktop: connect again
        finally:
            sock.close()
    seconds = time.monotonic() - started
    print("flood bytes=%d connections=%d refused=%d seconds=%.2f" %
          (total, connections, refused, seconds))
    return 0 if total >= args.bytes else 1


def calls(args):
    """Calls get_connection_info every --interval-ms until --stop-file exists; one summary
    line. A call's time runs from the connection to the whole answer."""
    body = b"{}"
    headers = {"Authorization": "Bearer " + args.token, "Content-Type": "application/json"}
    times = []
    failed = 0
    while not os.path.exists(args.stop_file):
        started = time.monotonic()
        try:
            connection = http.client.HTTPConnection("127.0.0.1", args.port, timeout=5)
            connection.request("POST", "/api/invoke/get_connection_info", body, headers)
            answer = connection.getresponse()
            text = answer.read()
            connection.close()
            if answer.status != 200 or "controlPort" not in json.loads(text):
                failed += 1
        except (OSError, ValueError):
            failed += 1
        times.append((time.monotonic() - started) * 1000)
        time.sleep(args.interval_ms / 1000)
    worst = max(times) if times else 0
    median = statistics.median(times) if times else 0
    print("calls answered=%d failed=%d worst_ms=%.1f median_ms=%.1f" %
          (len(times) - failed, failed, worst, median))
    return 0


def pair(args):
    """Pairs (by code with --code, else by discovery) and reports how long the decision took."""
    device = {"deviceId": "flood-after-phone", "deviceName": "After the flood", "role": "mobile",
              "platform": "android", "appVersion": "0.1.0", "protocolVersion": "0.1.0",
              "locale": None, "capabilities": ["auto_discovery", "pairing_code", "qr_pairing"]}
    method = "pairing_code" if args.code else "auto_discovery"
    request = {"requestId": None, "sentAtMs": int(time.time() * 1000),
               "body": {"type": "pairing_request", "method": method, "device": device,
                        "code": args.code}}
    started = time.monotonic()
    sock = socket.create_connection((args.host, args.port), timeout=5)
    sock.sendall((json.dumps(request) + "\n").encode())
    pending = b""
    while b"\n" not in pending:
        chunk = sock.recv(4096)
        if not chunk:
            print("pair: closed without a decision")
            return 1
        pending += chunk
    body = json.loads(pending.split(b"\n", 1)[0])["body"]
    took = (time.monotonic() - started) * 1000
    accepted = body.get("type") == "pairing_decision" and body.get("accepted")
    print("pair accepted=%s ms=%.1f" % (bool(accepted), took))
    # An orderly end, so the next case finds the desktop idle.
    if accepted:
        end = {"requestId": None, "sentAtMs": int(time.time() * 1000),
               "body": {"type": "disconnect", "session_id": body["session_id"], "reason": "test"}}
        sock.sendall((json.dumps(end) + "\n").encode())
    sock.close()
    return 0 if accepted else 1


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    commands = parser.add_subparsers(dest="command", required=True)
    one = commands.add_parser("flood")
    one.add_argument("host")
    one.add_argument("--port", type=int, default=38218)
    one.add_argument("--bytes", type=int, default=20 * 1024 * 1024)
    one.add_argument("--min-seconds", type=float, default=0)
    one.add_argument("--seconds", type=float, default=60)
    one.set_defaults(run=flood)
    one = commands.add_parser("calls")
    one.add_argument("port", type=int)
    one.add_argument("token")
    one.add_argument("--stop-file", required=True)
    one.add_argument("--interval-ms", type=int, default=50)
    one.set_defaults(run=calls)
    one = commands.add_parser("pair")
    one.add_argument("host")
    one.add_argument("--port", type=int, default=38218)
    one.add_argument("--code")
    one.set_defaults(run=pair)
    args = parser.parse_args()
    sys.exit(args.run(args))


if __name__ == "__main__":
    main()
