#!/usr/bin/env python3
"""Peers that a well-behaved phone never is, for the lab's robustness cases: a phone that pairs
and then dies without a word, a connection that never pairs, a host that hammers the audio
port, a flood of forged discovery announcements, and a phone that replaces its audio stream
at once. Speaks the wire formats directly (JSON lines on the control port, VXAF frames on the
audio port, JSON datagrams on the discovery port). Run only inside the lab's namespaces."""

import argparse
import json
import socket
import struct
import sys
import threading
import time

CONTROL_PORT = 38218
AUDIO_PORT = 38219
DISCOVERY_PORT = 38217


def now_ms():
    return int(time.time() * 1000)


def device(device_id, name, role="mobile"):
    return {
        "deviceId": device_id,
        "deviceName": name,
        "role": role,
        "platform": "android" if role == "mobile" else "linux",
        "appVersion": "0.1.0",
        "protocolVersion": "0.1.0",
        "locale": None,
        "capabilities": ["auto_discovery", "pairing_code", "qr_pairing"],
    }


def line(body):
    return (json.dumps({"requestId": None, "sentAtMs": now_ms(), "body": body}) + "\n").encode()


def pair(host, device_id, name):
    """Connects, pairs by discovery, returns (socket, session id)."""
    sock = socket.create_connection((host, CONTROL_PORT), timeout=5)
    sock.sendall(line({"type": "pairing_request", "method": "auto_discovery",
                       "device": device(device_id, name), "code": None}))
    pending = b""
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline:
        while b"\n" in pending:
            raw, pending = pending.split(b"\n", 1)
            body = json.loads(raw)["body"]
            if body["type"] == "pairing_decision":
                if not body["accepted"]:
                    sys.exit("pairing refused: %s" % body.get("error"))
                return sock, body["session_id"]
        chunk = sock.recv(4096)
        if not chunk:
            sys.exit("the desktop closed the connection before deciding")
        pending += chunk
    sys.exit("no pairing decision within 5 s")


def frame(sequence, samples=480, rate=48000):
    payload = struct.pack("<%dh" % samples, *([1000] * samples))
    header = b"VXAF" + struct.pack("<BBBBIQQfI", 1, 1, 1, 0, rate, sequence, sequence * 10,
                                   0.03, len(payload))
    return header + payload


def send_frames(sock, first, count, pace_s=0.01):
    for sequence in range(first, first + count):
        sock.sendall(frame(sequence))
        time.sleep(pace_s)


def drain(sock):
    """Reads and drops what arrives on `sock` until it ends."""
    sock.settimeout(None)
    try:
        while sock.recv(4096):
            pass
    except OSError:
        pass  # the desktop gave up on us first


def cmd_pair_and_die(args):
    """Pairs, streams a little audio, then ends without a disconnect (as a crash would)."""
    control, _ = pair(args.host, args.id, args.name)
    # Whatever the desktop sends from now on is read at once: a socket with unread data is
    # reset when its process dies instead of closed, and the desktop would see another error
    # than the plain close a crash gives.
    threading.Thread(target=drain, args=(control,), daemon=True).start()
    audio = socket.create_connection((args.host, AUDIO_PORT), timeout=5)
    send_frames(audio, 1, args.frames)
    print("paired and streamed; now closing without a disconnect", flush=True)
    if args.hold:
        time.sleep(3600)  # the test cuts this host off the network, then kills us
    audio.close()
    control.close()


def cmd_squat(args):
    """Opens the control port and says nothing; reports when the desktop gives up on us."""
    sock = socket.create_connection((args.host, CONTROL_PORT), timeout=5)
    sock.settimeout(args.limit)
    started = time.monotonic()
    try:
        data = sock.recv(1)
    except socket.timeout:
        sys.exit("still connected after %.1f s" % args.limit)
    except ConnectionResetError:
        data = b""
    print("closed by the desktop after %.1f s (read %r)" % (time.monotonic() - started, data),
          flush=True)


def cmd_connect_flood(args):
    """Opens and drops connections to a port at a steady rate."""
    attempts = 0
    end = time.monotonic() + args.seconds
    interval = 1.0 / args.rate
    next_at = time.monotonic()
    while time.monotonic() < end:
        try:
            sock = socket.create_connection((args.host, args.port), timeout=1)
            sock.close()
        except OSError:
            pass
        attempts += 1
        next_at += interval
        delay = next_at - time.monotonic()
        if delay > 0:
            time.sleep(delay)
    print("%d connection attempts in %.0f s" % (attempts, args.seconds), flush=True)


def cmd_announce_flood(args):
    """Sends announcements with distinct device ids to one host's discovery port."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    end = time.monotonic() + args.seconds
    per_ms = args.count / (args.seconds * 1000.0)
    sent = 0
    started = time.monotonic()
    while sent < args.count:
        due = min(args.count, int((time.monotonic() - started) * 1000 * per_ms) + 1)
        while sent < due:
            body = {"type": "discovery_announcement",
                    "device": device("forged-%d" % sent, "Forged %d" % sent, role="desktop"),
                    "session_state": "idle",
                    "network": {"kind": "lan_wifi", "name": "x", "ipv4": args.source},
                    "services": {"controlPort": 9, "audioPort": 9, "videoPort": None}}
            try:
                sock.sendto(line(body)[:-1], (args.host, DISCOVERY_PORT))
            except OSError:
                pass
            sent += 1
        if time.monotonic() > end + 5:
            break
        time.sleep(0.001)
    print("%d announcements in %.1f s" % (sent, time.monotonic() - started), flush=True)


def cmd_replace_stream(args):
    """Pairs, streams, and replaces the audio stream at once (close, then connect again)."""
    control, session = pair(args.host, args.id, args.name)
    first = socket.create_connection((args.host, AUDIO_PORT), timeout=5)
    send_frames(first, 1, args.first)
    first.close()
    second = socket.create_connection((args.host, AUDIO_PORT), timeout=5)
    send_frames(second, 1, args.second)
    time.sleep(0.5)
    second.close()
    control.sendall(line({"type": "disconnect", "session_id": session, "reason": "done"}))
    control.close()
    print("streamed %d then %d frames" % (args.first, args.second), flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    sub = parser.add_subparsers(dest="command", required=True)

    p = sub.add_parser("pair-and-die")
    p.add_argument("host")
    p.add_argument("--id", default="raw-phone")
    p.add_argument("--name", default="Raw Phone")
    p.add_argument("--frames", type=int, default=50)
    p.add_argument("--hold", action="store_true", help="stay connected until killed")
    p.set_defaults(run=cmd_pair_and_die)

    p = sub.add_parser("squat")
    p.add_argument("host")
    p.add_argument("--limit", type=float, default=15)
    p.set_defaults(run=cmd_squat)

    p = sub.add_parser("connect-flood")
    p.add_argument("host")
    p.add_argument("--port", type=int, default=AUDIO_PORT)
    p.add_argument("--rate", type=float, default=300)
    p.add_argument("--seconds", type=float, default=5)
    p.set_defaults(run=cmd_connect_flood)

    p = sub.add_parser("announce-flood")
    p.add_argument("host")
    p.add_argument("--source", required=True, help="address the announcements claim")
    p.add_argument("--count", type=int, default=50000)
    p.add_argument("--seconds", type=float, default=3)
    p.set_defaults(run=cmd_announce_flood)

    p = sub.add_parser("replace-stream")
    p.add_argument("host")
    p.add_argument("--id", default="raw-phone")
    p.add_argument("--name", default="Raw Phone")
    p.add_argument("--first", type=int, default=50)
    p.add_argument("--second", type=int, default=120)
    p.set_defaults(run=cmd_replace_stream)

    args = parser.parse_args()
    args.run(args)


if __name__ == "__main__":
    main()
