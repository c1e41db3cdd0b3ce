#!/usr/bin/python3
"""An HTTP/2 client that opens many streams and resets each of them at once or after a short
wait, while the proxy forwards them. Usage: h2_reset_client.py PORT AUTHORITY STREAMS

Every stream sends HEADERS, some a part of a body, then RST_STREAM(CANCEL). Prints "done"
once the server acknowledged a final PING, i.e. it took in every frame."""
import random
import socket
import sys
import time

import h2.config
import h2.connection
import h2.events
import h2.exceptions

port, authority, streams = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
rng = random.Random(streams)
sock = socket.create_connection(("127.0.0.1", port), timeout=10)
conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
conn.initiate_connection()
sock.sendall(conn.data_to_send())


def drain():
    """Reads what the server has sent so far, without waiting."""
    sock.setblocking(False)
    try:
        while True:
            data = sock.recv(65536)
            if not data:
                raise SystemExit("server closed the connection")
            conn.receive_data(data)
    except BlockingIOError:
        pass
    finally:
        sock.setblocking(True)
    sock.sendall(conn.data_to_send())


def wait_for_window(sid, size):
    """Reads from the server until `size` bytes may be sent on stream `sid`: a batch can spend
    the connection's window before the server's WINDOW_UPDATEs for the last one arrive."""
    sock.sendall(conn.data_to_send())
    while conn.local_flow_control_window(sid) < size:
        data = sock.recv(65536)
        if not data:
            raise SystemExit("server closed the connection")
        conn.receive_data(data)
        sock.sendall(conn.data_to_send())


sent = 0
while sent < streams:
    batch = []
    for _ in range(min(50, streams - sent)):
        sid = conn.get_next_available_stream_id()
        with_body = rng.random() < 0.6
        headers = [(":method", "POST" if with_body else "GET"), (":scheme", "http"),
                   (":authority", authority), (":path", "/stream/%d" % sid)]
        conn.send_headers(sid, headers, end_stream=not with_body)
        if with_body:
            size = rng.randint(1, 4000)
            try:
                wait_for_window(sid, size)
                conn.send_data(sid, b"x" * size)
            except h2.exceptions.StreamClosedError:
                pass  # the server reset it while we waited for room
        batch.append(sid)
        sent += 1
    sock.sendall(conn.data_to_send())
    for sid in batch:
        if rng.random() < 0.5:
            time.sleep(rng.random() * 0.004)
        try:
            conn.reset_stream(sid)
        except h2.exceptions.StreamClosedError:
            pass
        sock.sendall(conn.data_to_send())
    drain()

conn.ping(b"lastping")
sock.sendall(conn.data_to_send())
deadline = time.time() + 10
while time.time() < deadline:
    data = sock.recv(65536)
    if not data:
        raise SystemExit("server closed the connection")
    for event in conn.receive_data(data):
        if isinstance(event, h2.events.PingAckReceived):
            print("done")
            sys.exit(0)
    sock.sendall(conn.data_to_send())
raise SystemExit("no answer to the last PING")
