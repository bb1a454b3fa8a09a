#!/usr/bin/env python3
"""What a stranger meets at the desktop's phone page port: plain HTTP, a WebSocket upgrade from
another origin, an oversized control message and a binary message that is no media frame.

    ws_refusals.py HOST PORT CERT_SHA256

The server's certificate is pinned by CERT_SHA256 (its DER's SHA-256, as the desktop reports it).
Prints "ok: ..." / "FAILED: ..." per case; exits 1 when a case failed.
"""
import base64
import hashlib
import os
import socket
import ssl
import struct
import sys

HOST, PORT, PIN = sys.argv[1], int(sys.argv[2]), sys.argv[3].lower()
failures = 0


def report(ok, what, detail=""):
    global failures
    print(("ok: " if ok else "FAILED: ") + what + (f": {detail}" if detail and not ok else ""))
    failures += 0 if ok else 1


def tls_socket():
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE  # pinned below instead
    raw = socket.create_connection((HOST, PORT), timeout=10)
    sock = context.wrap_socket(raw)
    seen = hashlib.sha256(sock.getpeercert(binary_form=True)).hexdigest()
    if seen != PIN:
        raise RuntimeError(f"certificate {seen} is not the desktop's {PIN}")
    return sock


def read_until_headers_end(sock):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(4096)
        if not chunk:
            break
        data += chunk
    return data


def upgrade(origin):
    sock = tls_socket()
    key = base64.b64encode(os.urandom(16)).decode()
    sock.sendall(
        (f"GET /ws HTTP/1.1\r\nHost: {HOST}:{PORT}\r\nUpgrade: websocket\r\n"
         f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n"
         f"Origin: {origin}\r\n\r\n").encode())
    head = read_until_headers_end(sock)
    return sock, head.split(b"\r\n", 1)[0].decode(errors="replace")


def send_frame(sock, opcode, payload):
    mask = os.urandom(4)
    header = bytes([0x80 | opcode])
    n = len(payload)
    if n < 126:
        header += bytes([0x80 | n])
    elif n < 65536:
        header += bytes([0x80 | 126]) + struct.pack(">H", n)
    else:
        header += bytes([0x80 | 127]) + struct.pack(">Q", n)
    masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
    sock.sendall(header + mask + masked)


def read_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise EOFError("connection closed")
        data += chunk
    return data


def close_code(sock):
    """The code of the server's close frame, skipping any other frames; None when none came."""
    try:
        while True:
            b0, b1 = read_exact(sock, 2)
            n = b1 & 0x7F
            if n == 126:
                n = struct.unpack(">H", read_exact(sock, 2))[0]
            elif n == 127:
                n = struct.unpack(">Q", read_exact(sock, 8))[0]
            payload = read_exact(sock, n)
            if b0 & 0x0F == 0x8:
                return struct.unpack(">H", payload[:2])[0] if len(payload) >= 2 else None
    except (EOFError, OSError, ssl.SSLError):
        return None


def plain_http():
    with socket.create_connection((HOST, PORT), timeout=10) as sock:
        sock.sendall(f"GET / HTTP/1.1\r\nHost: {HOST}:{PORT}\r\n\r\n".encode())
        answer = b""
        try:
            while True:
                chunk = sock.recv(4096)
                if not chunk:
                    break
                answer += chunk
        except OSError:
            pass
    served = b"<html" in answer.lower() or answer.startswith(b"HTTP/1.1 200")
    report(not served, "plain HTTP is not served the page", answer[:80].decode(errors="replace"))


def foreign_origin():
    sock, status = upgrade("https://stranger.example")
    sock.close()
    report(" 101 " not in status + " " and "403" in status, "a foreign Origin is refused (403)",
           status)


def refused_message(what, opcode, payload, expected):
    sock, status = upgrade(f"https://{HOST}:{PORT}")
    if "101" not in status:
        report(False, what, f"upgrade answered {status}")
        return
    send_frame(sock, opcode, payload)
    code = close_code(sock)
    sock.close()
    report(code == expected, f"{what} closes with {expected}", f"closed with {code}")


plain_http()
foreign_origin()
refused_message("a text message over 64 KiB", 0x1, b"{" + b" " * 65536 + b"}", 1009)
refused_message("a binary message that is no media frame", 0x2, b"HELLO, this is no frame", 1003)
sys.exit(1 if failures else 0)
