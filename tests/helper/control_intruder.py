"""Connects to a helper's control port as whoever runs it, sends LINE and a status
command, and prints what came back once the helper closed the connection: "closed:"
followed by the bytes, or "open:" and the bytes when it stayed open for 10 seconds.

usage: control_intruder.py PORT LINE
"""
import socket
import sys

port, line = int(sys.argv[1]), sys.argv[2]
connection = socket.create_connection(("127.0.0.1", port), timeout=10)
connection.sendall(line.encode() + b'\n{"cmd":"status"}\n')
got = b""
state = "closed"
try:
    while True:
        chunk = connection.recv(65536)
        if not chunk:
            break
        got += chunk
except ConnectionResetError:
    pass
except socket.timeout:
    state = "open"
print(state + ":" + got.decode(errors="replace"))
