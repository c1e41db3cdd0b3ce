#!/usr/bin/env python3
"""Resumed TLS 1.2 connections, one request each (profile.sh --resumed; run by hand).

One full handshake takes a session; every counted connection then offers it again, sends one
GET with "Connection: close", reads the answer to the end, sends close_notify and closes, as wrk
does with "Connection: close". OpenSSL's SSL_session_reused says per connection whether the
proxy resumed it, so a proxy that falls back on full handshakes shows in the counts.

  resumed_client.py HOST PORT SERVER_NAME CONNECTIONS [--threads 4]
prints "N succeeded, R resumed, F failed".
"""
import argparse
import socket
import ssl
import sys
import threading


def connect(ctx, args, session):
    raw = socket.create_connection((args.host, args.port), timeout=30)
    raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    tls = ctx.wrap_socket(raw, server_hostname=args.server_name, session=session)
    try:
        tls.sendall(f"GET / HTTP/1.1\r\nHost: {args.server_name}\r\nConnection: close\r\n\r\n".encode())
        answer = bytearray()
        while True:
            try:
                chunk = tls.recv(65536)
            except ssl.SSLZeroReturnError:
                break
            if not chunk:
                break
            answer += chunk
        ok = answer.startswith(b"HTTP/1.1 200")
        reused = tls.session_reused
        got = tls.session
        try:
            tls.unwrap()
        except (ssl.SSLError, OSError):
            pass
        return ok, reused, got
    finally:
        tls.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("host")
    parser.add_argument("port", type=int)
    parser.add_argument("server_name")
    parser.add_argument("connections", type=int)
    parser.add_argument("--threads", type=int, default=4)
    args = parser.parse_args()

    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.maximum_version = ssl.TLSVersion.TLSv1_2
    ok, _, session = connect(ctx, args, None)
    if not ok or session is None:
        print("0 succeeded, 0 resumed, 1 failed (no session from the first handshake)")
        sys.exit(1)

    counts = {"ok": 0, "reused": 0, "failed": 0}
    lock = threading.Lock()
    turns = iter(range(args.connections))

    def worker():
        while True:
            with lock:
                if next(turns, None) is None:
                    return
            try:
                ok, reused, _ = connect(ctx, args, session)
            except OSError:
                ok, reused = False, False
            with lock:
                counts["ok" if ok else "failed"] += 1
                counts["reused"] += int(ok and reused)

    threads = [threading.Thread(target=worker) for _ in range(args.threads)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print(f"{counts['ok']} succeeded, {counts['reused']} resumed, {counts['failed']} failed")


if __name__ == "__main__":
    main()
