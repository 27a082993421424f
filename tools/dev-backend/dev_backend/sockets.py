"""Shared handling of the accepted WebSockets (events and channel).

Pings and pongs are handled here rather than by aiohttp, so that tests can
see the payloads that come back; a close that the backend starts waits for
the service's answer.
"""

from __future__ import annotations

import asyncio
import base64
import logging
from typing import Awaitable, Callable

from aiohttp import WSMsgType, web

from .journal import Journal
from .model import Socket

log = logging.getLogger("dev_backend.ws")

MAX_MESSAGE = 1 << 20  # what the service itself accepts


def new_response() -> web.WebSocketResponse:
    return web.WebSocketResponse(autoping=False, max_msg_size=MAX_MESSAGE, timeout=5.0)


def message_record(msg) -> dict:
    if msg.type == WSMsgType.TEXT:
        return {"type": "text", "text": msg.data}
    return {"type": "binary", "base64": base64.b64encode(msg.data).decode("ascii")}


async def send_text(sock: Socket, journal: Journal, kind: str, ident: str, text: str) -> None:
    journal.add_ws(kind, ident, "out", {"type": "text", "text": text})
    await sock.ws.send_str(text)


async def send_binary(sock: Socket, journal: Journal, kind: str, ident: str, data: bytes) -> None:
    journal.add_ws(kind, ident, "out",
                   {"type": "binary", "base64": base64.b64encode(data).decode("ascii")})
    await sock.ws.send_bytes(data)


async def close(sock: Socket, code: int, reason: str) -> None:
    """Closes with a close frame and waits for the peer's answer (bounded)."""
    if sock.closed is None:
        sock.closed = {"code": code, "reason": reason, "by": "backend"}
        try:
            await sock.ws.close(code=code, message=reason.encode("utf-8"))
            await _read_close_answer(sock.ws)
        except (ConnectionError, RuntimeError, asyncio.TimeoutError):
            pass
    sock.close_done.set()


async def _read_close_answer(ws: web.WebSocketResponse) -> None:
    """aiohttp's close() returns without reading the peer's answer when it
    interrupted a receive() in another task (the pump). Ending the connection
    with that answer unread resets it, and a peer that has not read the close
    frame yet loses it to the reset; so the answer is read here (bounded)."""
    reader = getattr(ws, "_reader", None)
    if reader is None or not getattr(ws, "_closing", False):
        return
    try:
        while True:
            msg = await asyncio.wait_for(reader.read(), 5.0)
            if msg.type in (WSMsgType.CLOSE, WSMsgType.CLOSED, WSMsgType.ERROR):
                return
    except Exception:  # the end of the stream, a timeout or a protocol error
        return


def drop(sock: Socket) -> None:
    """Ends the TCP connection without a close frame."""
    if sock.closed is None:
        sock.closed = {"code": None, "reason": "", "by": "backend_drop"}
    transport = sock.request.transport
    if transport is not None:
        transport.abort()
    sock.close_done.set()


async def ping(sock: Socket, payload: bytes) -> None:
    await sock.ws.ping(payload)


async def receive(sock: Socket, timeout: float | None = None):
    """The next data message (text or binary), answering pings meanwhile;
    None once the socket has closed. Raises asyncio.TimeoutError."""
    ws = sock.ws
    while True:
        if timeout is None:
            msg = await ws.receive()
        else:
            msg = await asyncio.wait_for(ws.receive(), timeout)
        if msg.type == WSMsgType.PING:
            await ws.pong(msg.data)
        elif msg.type == WSMsgType.PONG:
            sock.pongs.append(msg.data.decode("latin-1"))
        elif msg.type in (WSMsgType.TEXT, WSMsgType.BINARY):
            return msg
        elif msg.type == WSMsgType.CLOSE:
            # aiohttp has already answered the close.
            if sock.closed is None:
                sock.closed = {"code": msg.data, "reason": msg.extra or "", "by": "peer"}
            return None
        elif msg.type == WSMsgType.CLOSING:
            await sock.close_done.wait()
            return None
        else:  # CLOSED or ERROR
            if sock.closed is None:
                sock.closed = {"code": ws.close_code, "reason": "", "by": "transport"}
            return None


async def pump(sock: Socket, journal: Journal, kind: str, ident: str,
               on_message: Callable[[object], Awaitable[bool]]) -> None:
    """Reads until the socket closes; `on_message` returns False to stop."""
    while True:
        msg = await receive(sock)
        if msg is None:
            break
        record = message_record(msg)
        sock.inbox.append(record)
        journal.add_ws(kind, ident, "in", record)
        if not await on_message(msg):
            break
    journal.add_ws(kind, ident, "closed", {"close": sock.closed})
