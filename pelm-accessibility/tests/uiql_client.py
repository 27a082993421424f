"""An independent client of the UIQL worker's pipe protocol.

Usage: uiql_client.py WORKER [ARGS...]
Runs WORKER ARGS... ID [--uiql-actions] [--no-provider] for each scenario,
writes length-prefixed query frames and checks the answer frames. Exits 0
when every scenario holds, else prints the failure and exits 1.
"""
import json
import struct
import subprocess
import sys

WORKER = sys.argv[1:]


def frame(body):
    if isinstance(body, str):
        body = body.encode()
    return struct.pack(">I", len(body)) + body


def read_frames(data):
    frames, at = [], 0
    while at < len(data):
        (n,) = struct.unpack(">I", data[at:at + 4])
        frames.append(data[at + 4:at + 4 + n])
        assert len(frames[-1]) == n, "truncated answer frame"
        at += 4 + n
    return frames


class Worker:
    def __init__(self, *flags):
        self.p = subprocess.Popen(WORKER + ["wid"] + list(flags), stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def ask(self, body):
        self.p.stdin.write(frame(body))
        self.p.stdin.flush()
        (n,) = struct.unpack(">I", self.read(4))
        assert n <= 65536
        return json.loads(self.read(n))

    def ask_image(self, body):
        """A screenshot: the result, then its image bytes from the chunk frames."""
        answer = self.ask(body)
        image = answer["result"]["image"]
        raw_id = bytes.fromhex(image["id"].replace("-", ""))
        data = b""
        for index in range((image["byte_length"] + 61439) // 61440):
            (n,) = struct.unpack(">I", self.read(4))
            record = self.read(n)
            check(record[:8] == b"PIMG\x01\x20\x00\x00", f"chunk header {record[:8]!r}")
            check(record[8:24] == raw_id, "chunk id")
            got_index, length = struct.unpack("<II", record[24:32])
            check((got_index, length) == (index, n - 32), f"chunk {index}: {got_index} {length}")
            data += record[32:]
        check(len(data) == image["byte_length"], "image length")
        return answer, data

    def read(self, n):
        data = b""
        while len(data) < n:
            chunk = self.p.stdout.read(n - len(data))
            assert chunk, "worker closed its output"
            data += chunk
        return data

    def finish(self, extra=b""):
        out, err = self.p.communicate(extra, timeout=30)
        return self.p.returncode, out, err


def error_code(answer):
    return answer.get("error", {}).get("code")


def check(cond, what):
    if not cond:
        raise AssertionError(what)


def end_of_input_between_frames():
    rc, out, err = Worker().finish()
    check((rc, out, err) == (0, b"", b""), f"closing at once: {rc} {out!r} {err!r}")


def bad_frames_are_answered_and_serving_goes_on():
    w = Worker()
    for body in ["", "   ", "{", '{"op":"context"} {"op":"context"}', '{"op":"context","x":1}',
                 '["context",null,null,null,null,null,null,null,null,null,null,null,null,null,null]']:
        a = w.ask(body)
        check(a == {"error": {"code": "invalid_query", "message": "Invalid UIQL command"}},
              f"{body!r}: {a}")
    a = w.ask('{"op":"context"}')
    check("result" in a and a["result"]["observation"] == "wid:o1", f"after bad frames: {a}")
    rc, out, _ = w.finish()
    check((rc, out) == (0, b""), f"end: {rc}")


def request_length_bounds():
    w = Worker()
    body = '{"op":"context"}'
    body += " " * (16384 - len(body))
    a = w.ask(body)
    check("result" in a, f"16384-byte frame: {a}")
    rc, out, _ = w.finish(frame(body + " "))
    check((rc, out) == (1, b""), f"16385-byte frame: {rc} {out!r}")
    # A frame cut short ends the worker with a failure and no answer.
    rc, out, _ = Worker().finish(struct.pack(">I", 10) + b'{"op"')
    check((rc, out) == (1, b""), f"truncated frame: {rc} {out!r}")
    rc, out, _ = Worker().finish(b"\x00\x00")
    check((rc, out) == (1, b""), f"truncated length: {rc} {out!r}")


def object_and_array_forms_agree_and_references_live_on():
    w = Worker()
    a = w.ask('{"op":"find","scope":{"pid":100},"selector":"button","fields":["name"]}')
    b = w.ask('["find",{"pid":100},"button",null,["name"]]')
    check(a["result"]["items"] == b["result"]["items"], f"{a} vs {b}")
    check([i["name"] for i in a["result"]["items"]] == ["Open", "Save"], f"{a}")
    ref = a["result"]["items"][1]["ref"]
    check(ref.startswith("wid:e"), ref)
    g = w.ask(json.dumps({"op": "get", "ref": ref, "fields": ["name", "role"]}))
    check(g["result"]["items"][0]["name"] == "Save" and g["result"]["items"][0]["role"] == "button",
          f"get: {g}")
    check(list(g["result"].keys()) == ["epoch", "observation", "started_at_ms", "finished_at_ms",
                                      "coordinate_space", "scope", "items", "complete",
                                      "limit_reason", "visited"], f"order: {g}")
    check(list(g["result"]["items"][0].keys()) == sorted(g["result"]["items"][0].keys()), "keys")
    # Actions need the grant; the worker keeps serving.
    c = w.ask(json.dumps({"op": "click", "ref": ref}))
    check(c == {"error": {"code": "permission_denied",
                          "message": "UIQL action requires the input grant"}}, f"click: {c}")
    check("result" in w.ask('{"op":"context"}'), "serving after a refusal")
    rc, _, _ = w.finish()
    check(rc == 0, f"end: {rc}")


def actions_with_the_grant():
    w = Worker("--uiql-actions")
    a = w.ask('{"op":"find","scope":{"pid":100},"selector":"button[name=\'Open\']"}')
    ref = a["result"]["items"][0]["ref"]
    c = w.ask(json.dumps({"op": "click", "ref": ref}))
    check(c["result"]["kind"] == "action" and c["result"]["completed"] is True
          and c["result"]["op"] == "click" and c["result"]["ref"] == ref, f"click: {c}")
    check(list(c["result"].keys()) == ["kind", "epoch", "observation", "ref", "op", "completed",
                                      "started_at_ms", "finished_at_ms"], f"order: {c}")
    rc, _, _ = w.finish()
    check(rc == 0, f"end: {rc}")


def screenshot_chunks_follow_the_result():
    w = Worker()
    a = w.ask('{"op":"context","fields":["name","role"]}')
    window = next(i["ref"] for i in a["result"]["items"] if i["role"] == "window")
    answer, png = w.ask_image(json.dumps({"op": "screenshot", "ref": window}))
    check(png[:8] == b"\x89PNG\r\n\x1a\n", f"png signature {png[:8]!r}")
    check(answer["result"]["kind"] == "screenshot" and answer["result"]["source"] == "window",
          f"{answer}")
    check(list(answer["result"]["image"].keys()) == ["id", "mime_type", "width", "height",
                                                     "byte_length", "quality"], "image keys")
    # The worker reads the next request only after the chunks.
    check("result" in w.ask('{"op":"context"}'), "serving after a screenshot")
    rc, out, _ = w.finish()
    check((rc, out) == (0, b""), f"end: {rc} {out!r}")


def no_provider_answers_once():
    w = Worker("--no-provider")
    w.p.stdin.write(frame("not even json") + frame('{"op":"context"}'))
    rc, out, err = w.finish()
    frames = read_frames(out)
    check(len(frames) == 1, f"frames: {frames}")
    check(json.loads(frames[0]) == {"error": {
        "code": "provider_unavailable",
        "message": "macOS Accessibility or Screen Recording permission is unavailable"}},
        f"{frames[0]!r}")
    check((rc, err) == (0, b""), f"rc {rc} err {err!r}")
    rc, out, _ = Worker("--no-provider").finish(struct.pack(">I", 16385))
    check((rc, out) == (1, b""), f"oversized first request: {rc}")


SCENARIOS = [end_of_input_between_frames, bad_frames_are_answered_and_serving_goes_on,
             request_length_bounds, object_and_array_forms_agree_and_references_live_on,
             actions_with_the_grant, screenshot_chunks_follow_the_result,
             no_provider_answers_once]

if __name__ == "__main__":
    failed = 0
    for scenario in SCENARIOS:
        try:
            scenario()
            print("ok", scenario.__name__)
        except Exception as e:  # report every scenario
            failed += 1
            print("FAILED", scenario.__name__, repr(e))
    sys.exit(1 if failed else 0)
