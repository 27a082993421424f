"""The channel WebSocket of an attempt or an RMM stream.

The backend checks the one-time attach ticket and answers
"channel_attach_result" / "paired". After pairing it plays the operator's
side only as far as a test drives it through the control API: messages the
agent or worker sends are recorded, and the test sends the operator's
messages (start_rc, signalling, quick-gate answers, stream input).
"""

from __future__ import annotations

import asyncio
import logging

from aiohttp import WSMsgType, web

from . import sockets
from .model import Channel, Socket, same_secret
from .wire import ApiError, Fields, dumps, parse_strict

log = logging.getLogger("dev_backend.channel")


def _check_attach(backend, channel: Channel, msg) -> dict:
    """Validates "channel_attach"; returns the answer's identity fields."""
    if msg.type != WSMsgType.TEXT:
        raise ApiError(400, "invalid_request", "the attach must be a text message")
    try:
        value = parse_strict(msg.data)
    except ValueError as err:
        raise ApiError(400, "invalid_request", f"the attach is not JSON: {err}") from None
    f = Fields(value, "channel attach")
    if f.str("type") != "channel_attach":
        raise ApiError(400, "invalid_request", "the first message must be channel_attach")
    f.protocol_version()
    if channel.kind == "attempt":
        owner = f.str("communication_attempt_id", nonempty=True)
    else:
        owner = f.str("rmm_stream_id", nonempty=True)
    ticket = f.str("ticket", nonempty=True)
    f.done()
    if owner != channel.owner_id:
        raise ApiError(403, "channel_mismatch", "the channel belongs to another attempt or stream")
    if channel.ticket_used or not same_secret(channel.ticket, ticket):
        raise ApiError(403, "ticket_invalid", "the attach ticket is not valid")
    if channel.kind == "stream":
        return {"rmm_stream_id": owner}
    found = backend.store.attempt_of_channel(channel)
    if found is None or found[1].closed is not None:
        raise ApiError(410, "attempt_closed", "the attempt is closed")
    return {"communication_attempt_id": owner, "agent_instance_id": found[1].agent_instance_id}


async def channel_socket(request: web.Request) -> web.StreamResponse:
    backend = request.app["backend"]
    ids = request.query.getall("id", [])
    channel = backend.store.channels.get(ids[0]) if len(ids) == 1 else None
    if channel is None:
        raise ApiError(404, "unknown_channel", "no such communication channel")
    ws = sockets.new_response()
    await ws.prepare(request)
    sock = Socket(ws, request)
    backend.track(sock)
    try:
        await _attach_and_pump(backend, channel, sock)
    finally:
        backend.untrack(sock)
    return ws


async def _attach_and_pump(backend, channel: Channel, sock: Socket) -> None:
    journal = backend.journal
    ident = channel.channel_id
    channel.attaches += 1
    rule = backend.script.take("GET", "/v1/ws/channel", ws="channel")
    try:
        msg = await sockets.receive(sock, backend.config.channel_attach_timeout_s)
    except asyncio.TimeoutError:
        await sockets.close(sock, 1008, "attach_timeout")
        return
    if msg is None:
        return
    record = sockets.message_record(msg)
    sock.inbox.append(record)
    journal.add_ws("channel", ident, "in", record)

    if rule is not None and rule.ws_action:
        # A scripted answer in place of the check (for attach-failure tests).
        action = rule.ws_action
        if "text" in action:
            await sockets.send_text(sock, journal, "channel", ident, action["text"])
        if "close" in action:
            await sockets.close(sock, int(action["close"].get("code", 1000)),
                                action["close"].get("reason", ""))
        return

    result = {"type": "channel_attach_result"}
    try:
        identity = _check_attach(backend, channel, msg)
    except ApiError as err:
        result.update(status="rejected", error=err.status)
        await sockets.send_text(sock, journal, "channel", ident, dumps(result))
        await sockets.close(sock, 1008, err.status)
        log.info("channel attach refused: %s", err.status)
        return
    if channel.socket is not None and channel.socket.closed is None:
        await sockets.close(channel.socket, 1000, "replaced")
    channel.ticket_used = True
    channel.paired = True
    channel.socket = sock
    result.update(status="paired", **identity)
    await sockets.send_text(sock, journal, "channel", ident, dumps(result))
    backend.store.changes.notify()
    log.info("channel %s paired (%s)", ident, channel.kind)

    async def on_message(_msg) -> bool:
        backend.store.changes.notify()
        return True

    await sockets.pump(sock, journal, "channel", ident, on_message)
    backend.store.changes.notify()


def add_routes(app: web.Application, prefix: str) -> None:
    app.router.add_get(f"{prefix}/ws/channel", channel_socket)
