#!/usr/bin/python3
"""An agent on the service's local socket, written apart from the service's
code: it frames by hand with struct and socket and checks the bytes the
service sends.

  ipc_py_peer.py --socket=PATH --agent-instance-id=ID --generation=GEN

It waits for one byte on descriptor 3 (the test's go), connects, sends
agent_hello (keys out of order, white space, an unknown key), checks that
the answer is exactly the compact bootstrap_accepted for GEN, and prints
"BOOTSTRAP OK". Then for each frame it gets: a frame {"type":"echo","id":X}
is answered by an attempt_status for attempt X; {"type":"bye"} ends it with
a frame of length 0 (which the service treats as a framing error). It prints
"DONE" when the service has closed the link.
"""
import json
import os
import socket
import struct
import sys


def option(name):
    for arg in sys.argv[1:]:
        if arg.startswith(name + "="):
            return arg[len(name) + 1:]
    return ""


def read_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def read_frame(sock):
    prefix = read_exact(sock, 4)
    if prefix is None:
        return None
    (length,) = struct.unpack(">I", prefix)
    return read_exact(sock, length)


def send_frame(sock, body):
    sock.sendall(struct.pack(">I", len(body)) + body)


def main():
    os.read(3, 1)
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.connect(option("--socket"))
    hello = b' { "protocol_version" : 3, "note": {"nested": [1, 2]}, "type": "agent_hello" } \n'
    send_frame(sock, hello)
    answer = read_frame(sock)
    want = ('{"type":"bootstrap_accepted","protocol_version":3,"os_session_generation":%s}'
            % json.dumps(option("--generation"))).encode()
    if answer != want:
        print("BOOTSTRAP BAD %r" % (answer,), flush=True)
        return 1
    print("BOOTSTRAP OK", flush=True)
    while True:
        body = read_frame(sock)
        if body is None:
            break
        message = json.loads(body.decode("utf-8"))
        if message.get("type") == "echo":
            status = {"type": "attempt_status", "protocol_version": 3,
                      "communication_attempt_id": message["id"], "status": "accepted",
                      "reason": ""}
            send_frame(sock, json.dumps(status, separators=(",", ":")).encode())
        elif message.get("type") == "bye":
            sock.sendall(struct.pack(">I", 0))
    print("DONE", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
