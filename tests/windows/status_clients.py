"""Status clients for the Windows service test: 100 connections to the status listener from 13
loopback addresses, every other one with half a request head, opened again every half second for
at most a minute. Touches ARGV[2] once the first hundred are open.

    status_clients.py PORT READY_FILE
"""
import socket
import sys
import time

port, ready = int(sys.argv[1]), sys.argv[2]
held, end = [], time.monotonic() + 60
while time.monotonic() < end:
    for s in held:
        s.close()
    held = []
    for i in range(100):
        s = socket.socket()
        s.settimeout(2)
        try:
            s.bind((f"127.0.1.{i // 8}", 0))
            s.connect(("127.0.0.1", port))
            if i % 2 == 0:
                s.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\n")
        except OSError:
            pass
        held.append(s)
    open(ready, "w").close()
    time.sleep(0.5)
