#!/usr/bin/python3
# A stand-in UIQL worker for the agent's tests. It speaks the worker's pipe
# frames (4-byte big-endian length, then the bytes) and answers each query
# by a command named in the query: the selector of a find, else its ref.
# It records its arguments and every request body under $PELM_UIQL_STANDIN_DIR.
import json
import os
import struct
import sys
import time

LOG = os.environ.get("PELM_UIQL_STANDIN_DIR", "/tmp")
IMAGE_ID = bytes(range(16))
IMAGE_ID_TEXT = "00010203-0405-0607-0809-0a0b0c0d0e0f"
out = sys.stdout.buffer
inp = sys.stdin.buffer

with open(os.path.join(LOG, "argv-%d" % os.getpid()), "w") as f:
    json.dump(sys.argv[1:], f)
with open(os.path.join(LOG, "pids"), "a") as f:
    f.write("%d\n" % os.getpid())


def frame(data):
    out.write(struct.pack(">I", len(data)) + data)
    out.flush()


def send(obj, trailing=b""):
    frame(json.dumps(obj, separators=(",", ":")).encode() + trailing)


def query_result(n):
    return {"result": {"epoch": sys.argv[3], "observation": "o%d" % n, "started_at_ms": 1,
                       "finished_at_ms": 2, "coordinate_space": "logical_desktop",
                       "items": [{"name": "x", "n": n}], "complete": True, "visited": n}}


def image_result(length, mime="image/png", quality=None):
    return {"result": {"kind": "image", "epoch": "e", "observation": "o", "ref": "r1",
                       "source": "window", "started_at_ms": 1, "finished_at_ms": 2,
                       "window_bounds": {"x": -1280, "y": 0, "width": 800, "height": 600},
                       "capture_bounds": {"x": 0, "y": 0, "width": 800, "height": 600.5},
                       "coordinate_space": "logical_desktop", "mapping": {"scale": 2},
                       "content_freshness": "fresh", "redaction": "none",
                       "image": {"id": IMAGE_ID_TEXT, "mime_type": mime, "width": 800,
                                 "height": 600, "byte_length": length, "quality": quality}}}


def chunk(index, payload, id_bytes=IMAGE_ID, length=None, head=b"PIMG\x01\x20\x00\x00"):
    n = len(payload) if length is None else length
    return head + id_bytes + struct.pack("<II", index, n) + payload


def image_bytes(length):
    return bytes(i % 251 for i in range(length))


def send_image(length, delay=0.0):
    send(image_result(length))
    data = image_bytes(length)
    index = 0
    for at in range(0, length, 61440):
        frame(chunk(index, data[at:at + 61440]))
        index += 1
        if delay:
            time.sleep(delay)


count = 0
while True:
    head = inp.read(4)
    if len(head) < 4:
        sys.exit(0)
    (n,) = struct.unpack(">I", head)
    body = inp.read(n)
    count += 1
    with open(os.path.join(LOG, "requests"), "a") as f:
        f.write(body.decode() + "\n")
    q = json.loads(body)
    cmd = q.get("selector") or q.get("ref") or "ok"
    if cmd == "ok":
        send(query_result(count))
    elif cmd == "ok-also-image":
        r = query_result(count)
        r["result"].update(image_result(5)["result"])
        send(r)
    elif cmd == "action":
        send({"result": {"kind": "action", "epoch": "e", "observation": "o", "ref": "r1",
                         "op": q["op"], "completed": True, "started_at_ms": 1,
                         "finished_at_ms": 2}})
    elif cmd.startswith("error:"):
        send({"error": {"code": cmd[6:], "message": "worker says no"}})
    elif cmd.startswith("image:"):
        send_image(int(cmd[6:]))
    elif cmd == "image-slow":
        send_image(200000, delay=0.5)
    elif cmd.startswith("badchunk:"):
        kind = cmd[9:]
        send(image_result(100))
        data = image_bytes(100)
        if kind == "empty":
            frame(chunk(0, b""))
        elif kind == "index":
            frame(chunk(1, data))
        elif kind == "lenfield":
            frame(chunk(0, data, length=99))
        elif kind == "over":
            frame(chunk(0, data + b"x"))
        elif kind == "magic":
            frame(chunk(0, data, head=b"PIMG\x02\x20\x00\x00"))
        elif kind == "id":
            frame(chunk(0, data, id_bytes=bytes(16)))
        elif kind == "huge":
            out.write(struct.pack(">I", 65537))
            out.flush()
        elif kind == "split":
            frame(chunk(0, data[:40]))
            frame(chunk(1, data[40:]))
    elif cmd == "baddesc":
        send(image_result(100, quality=80))
    elif cmd == "trail-ws":
        send(query_result(count), b"\n \t\r\n")
    elif cmd == "trail-x":
        send(query_result(count), b" x")
    elif cmd == "frame-max":
        text = json.dumps(query_result(count), separators=(",", ":")).encode()
        frame(text + b" " * (65536 - len(text)))
    elif cmd == "frame-over":
        out.write(struct.pack(">I", 65537))
        out.flush()
    elif cmd == "undecodable":
        send({"result": {"epoch": "e"}})
    elif cmd == "hang":
        time.sleep(60)
    elif cmd == "exit":
        sys.exit(0)
    else:
        send({"error": {"code": "unknown_command", "message": cmd}})
