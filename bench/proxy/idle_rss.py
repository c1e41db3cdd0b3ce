#!/usr/bin/env python3
"""Resident memory per idle keep-alive client connection of a proxy (run by bench/proxy/run.sh).

Opens COUNT connections to 127.0.0.1:PORT, sends one request on each and reads its answer, so
every connection is an idle keep-alive connection the proxy has served once, then reads the
resident memory of PID and its child processes. Prints "before_kib after_kib per_conn_bytes".
With --tls the connections speak TLS (HOST as the server name, the certificate not checked).

  idle_rss.py [--tls] PID PORT COUNT [HOST]
"""
import os
import socket
import ssl
import sys
import time


def tree(pid):
    """The process and its descendants (nginx's workers are children of its master)."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
        children.setdefault(ppid, []).append(int(entry))
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(children.get(p, []))
    return out


def rss_kib(pid):
    total = 0
    for p in tree(pid):
        try:
            with open(f"/proc/{p}/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def read_answer(sock):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(4096)
        if not chunk:
            raise ConnectionError("closed before the answer's head")
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    while len(body) < length:
        chunk = sock.recv(4096)
        if not chunk:
            raise ConnectionError("closed before the answer's body")
        body += chunk


def main():
    args = sys.argv[1:]
    tls = None
    if args and args[0] == "--tls":
        args = args[1:]
        tls = ssl.create_default_context()
        tls.check_hostname = False
        tls.verify_mode = ssl.CERT_NONE
    pid, port, count = int(args[0]), int(args[1]), int(args[2])
    host = args[3] if len(args) > 3 else "bench.test"
    request = f"GET / HTTP/1.1\r\nHost: {host}\r\n\r\n".encode()

    def connect(**kwargs):
        s = socket.create_connection(("127.0.0.1", port), **kwargs)
        return tls.wrap_socket(s, server_hostname=host) if tls else s

    # Warm the proxy (its loops, pools and upstream connections) before the first reading.
    warm = connect()
    for _ in range(20):
        warm.sendall(request)
        read_answer(warm)
    warm.close()
    time.sleep(0.5)
    before = rss_kib(pid)
    socks = []
    deadline = time.monotonic() + 60
    try:
        for _ in range(count):
            if time.monotonic() > deadline:
                raise TimeoutError("opening the connections took longer than 60 s")
            s = connect(timeout=10)
            s.sendall(request)
            read_answer(s)
            socks.append(s)
        time.sleep(1.0)
        after = rss_kib(pid)
    finally:
        for s in socks:
            s.close()
    print(before, after, int((after - before) * 1024 / max(count, 1)))


if __name__ == "__main__":
    main()
