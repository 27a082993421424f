#!/usr/bin/python3
"""The operator's side of one terminal stream, for the worker's terminal tests.

    term_peer.py SCENARIO

Listens on 127.0.0.1 (a free port, printed as the first line {"port": N}),
accepts one channel, answers its attach request with "paired", then plays
SCENARIO while it keeps reading everything the worker sends:

  paste-eof-exit  switches the terminal's echo off and types "cat", pastes
                  about 2 MB of lines, sends EOF (^D) once cat gave the last
                  one back, then a command and "exit 5"; waits for the exit
                  frame.
  paste-close     types "cat", pastes about 2 MB, then closes the channel
                  while cat still runs.

Prints one JSON line with what it saw: the output's length, the marker lines
and the whole pasted lines found in it, the text frames, whether the worker
closed, and "sent" once the whole paste was written.

The terminal's echo is lossy by design: when output backs up, the kernel's
line discipline drops echo it has no room for, so only cat's answer, which
waits for room instead, shows that the paste arrived whole.
"""
from __future__ import annotations

import asyncio
import json
import sys

from aiohttp import WSMsgType, web

PASTE_LINES = 21000  # 100 bytes each
MARKER = b"last-pasted-line"


def paste() -> list[bytes]:
    line = b"x" * 99 + b"\n"
    data = line * PASTE_LINES + MARKER + b"\n"
    # Small messages, as a paste arrives from a browser: far more of them
    # than the terminal's input queue holds.
    return [data[i:i + 1024] for i in range(0, len(data), 1024)]


async def main(scenario: str) -> None:
    done = asyncio.get_running_loop().create_future()
    seen = {"output": bytearray(), "texts": [], "worker_closed": False, "sent": False}

    async def handler(request: web.Request) -> web.WebSocketResponse:
        ws = web.WebSocketResponse(max_msg_size=0)
        await ws.prepare(request)
        attach = json.loads((await ws.receive()).data)
        await ws.send_str(json.dumps({"type": "channel_attach_result", "status": "paired",
                                      "rmm_stream_id": attach["rmm_stream_id"]}))

        async def read() -> None:
            async for msg in ws:
                if msg.type == WSMsgType.BINARY:
                    seen["output"] += msg.data
                elif msg.type == WSMsgType.TEXT:
                    seen["texts"].append(msg.data)
            seen["worker_closed"] = True

        reader = asyncio.create_task(read())
        if scenario == "paste-eof-exit":
            # The paste goes only to a terminal whose echo is off already.
            await ws.send_bytes(b"stty -echo; echo ready; cat\n")
            while b"ready\r\n" not in seen["output"] and not reader.done():
                await asyncio.sleep(0.05)
        else:
            await ws.send_bytes(b"cat\n")
        for chunk in paste():
            await ws.send_bytes(chunk)
        seen["sent"] = True
        if scenario == "paste-eof-exit":
            # EOF must reach cat only after the whole paste: wait for cat
            # to give its last line back, then end cat and the shell.
            while MARKER not in seen["output"] and not reader.done():
                await asyncio.sleep(0.05)
            await ws.send_bytes(b"\x04")
            await ws.send_bytes(b"echo after-$((6*7)); exit 5\n")
            await reader
        else:
            await ws.close()
            reader.cancel()
        done.set_result(None)
        return ws

    app = web.Application()
    app.router.add_get("/channel", handler)
    runner = web.AppRunner(app)
    await runner.setup()
    site = web.TCPSite(runner, "127.0.0.1", 0)
    await site.start()
    port = site._server.sockets[0].getsockname()[1]
    print(json.dumps({"port": port}), flush=True)
    try:
        await asyncio.wait_for(done, 120)
    except asyncio.TimeoutError:
        pass
    out = bytes(seen["output"])
    print(json.dumps({
        "output_bytes": len(out),
        "last_line_seen": out.count(MARKER),
        "lines_back": out.count(b"x" * 99 + b"\r\n"),
        "after": b"after-42" in out,
        "texts": seen["texts"],
        "worker_closed": seen["worker_closed"],
        "sent": seen["sent"],
    }), flush=True)
    await runner.cleanup()


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1]))
