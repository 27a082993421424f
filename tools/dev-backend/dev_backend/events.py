"""The events WebSocket: one "events_attach" from the service, the attach
result, then event envelopes from the backend only."""

from __future__ import annotations

import asyncio
import base64
import logging

from aiohttp import WSMsgType, web

from . import sockets
from .model import Socket, new_id
from .wire import ApiError, Fields, dumps, parse_strict

log = logging.getLogger("dev_backend.events")


def _read_attach(msg) -> str:
    """The token of a well-formed attach message; raises ApiError otherwise."""
    if msg.type != WSMsgType.TEXT:
        raise ApiError(400, "invalid_request", "the attach must be a text message")
    try:
        value = parse_strict(msg.data)
    except ValueError as err:
        raise ApiError(400, "invalid_request", f"the attach is not JSON: {err}") from None
    f = Fields(value, "events attach")
    if f.str("type") != "events_attach":
        raise ApiError(400, "invalid_request", "the first message must be events_attach")
    f.protocol_version()
    token = f.str("token", nonempty=True)
    f.done()
    return token


async def _scripted_attach(backend, sock: Socket, action: dict) -> None:
    """Misbehaviours a test can ask for in place of the attach answer."""
    ident = "attach"
    if "ping_first" in action:
        await sockets.ping(sock, action["ping_first"].encode("utf-8"))
    if "delay_ms" in action:
        await asyncio.sleep(action["delay_ms"] / 1000)
    if "text" in action:
        await sockets.send_text(sock, backend.journal, "events", ident, action["text"])
    if "binary_base64" in action:
        await sockets.send_binary(sock, backend.journal, "events", ident,
                                  base64.b64decode(action["binary_base64"]))
    if "close" in action:
        await sockets.close(sock, int(action["close"].get("code", 1000)),
                            action["close"].get("reason", ""))
        return
    if action.get("drop"):
        sockets.drop(sock)
        return
    # Otherwise hold the socket open, answering nothing more, until it ends.
    while await sockets.receive(sock) is not None:
        pass


async def events_socket(request: web.Request) -> web.StreamResponse:
    backend = request.app["backend"]
    ws = sockets.new_response()
    await ws.prepare(request)
    sock = Socket(ws, request)
    backend.track(sock)
    try:
        rule = backend.script.take("GET", request.path, ws="events")
        if rule is not None:
            await _scripted_attach(backend, sock, rule.ws_action or {})
            return ws
        await _attach_and_pump(backend, sock)
    finally:
        backend.untrack(sock)
    return ws


async def _attach_and_pump(backend, sock: Socket) -> None:
    journal = backend.journal
    try:
        msg = await sockets.receive(sock, backend.config.attach_timeout_s)
    except asyncio.TimeoutError:
        await sockets.close(sock, 1008, "attach_timeout")
        return
    if msg is None:
        return
    record = sockets.message_record(msg)
    sock.inbox.append(record)
    journal.add_ws("events", "attach", "in", record)

    result = {"type": "events_attach_result"}
    session = None
    try:
        token = _read_attach(msg)
        session = backend.store.session_by_token(token)
        if session is None:
            raise ApiError(401, "unauthorized", "unknown or expired control token")
        if session.events is not None and session.events.closed is None:
            raise ApiError(409, "already_attached", "the service session is already attached")
    except ApiError as err:
        result.update(status=err.status, error=err.error)
        await sockets.send_text(sock, journal, "events", "attach", dumps(result))
        await sockets.close(sock, 1008, err.status)
        log.info("events attach refused: %s", err.status)
        return

    session.events = sock
    session.events_session_id = new_id()
    result.update(status="ok", session_id=session.events_session_id)
    await sockets.send_text(sock, journal, "events", session.service_id, dumps(result))
    backend.store.changes.notify()
    log.info("events socket attached for service session %s", session.service_id)

    async def on_message(_msg) -> bool:
        # The service sends nothing after its attach but pongs and a close.
        await sockets.close(sock, 1008, "unexpected_message")
        return False

    await sockets.pump(sock, journal, "events", session.service_id, on_message)
    backend.store.changes.notify()
    log.info("events socket of service session %s closed: %s", session.service_id, sock.closed)


def add_routes(app: web.Application, prefix: str) -> None:
    app.router.add_get(f"{prefix}/ws/events", events_socket)
