"""The control API for tests: loopback only, and every call carries the
control token of the ready line in the header "X-Control-Token".

It pushes events, scripts answers and misbehaviour, drives the operator's side
of channels and reads back everything the service sent, secrets included.
"""

from __future__ import annotations

import base64
import copy
import ipaddress
import secrets
import time
from datetime import datetime, timedelta, timezone

from aiohttp import web

from . import console, sockets
from .httputil import error_response, json_response
from .journal import rule_from_json
from .model import (Attempt, Connection, JoinRequest, RmmQuery, RmmStream, ServiceSession,
                    new_id, new_secret)
from .wire import ApiError, dumps, parse_strict

TOKEN_HEADER = "X-Control-Token"
CONSOLE_PATH = console.PREFIX + "/"


@web.middleware
async def guard(request: web.Request, handler):
    backend = request.app["backend"]
    peer = request.transport.get_extra_info("peername") if request.transport else None
    try:
        loopback = peer is not None and ipaddress.ip_address(peer[0]).is_loopback
    except ValueError:
        loopback = False
    token = request.headers.get(TOKEN_HEADER, "")
    # The operator console's page and scripts hold no secret: a browser opens
    # them without the header, and the page then calls the API with the
    # token it finds in its own address.
    if loopback and request.method == "GET" and request.path.startswith(console.PREFIX):
        return await handler(request)
    if not loopback:
        return json_response(403, {"status": "forbidden", "error": "loopback peers only"})
    # Bytes: a header may hold characters that a text comparison refuses.
    if not secrets.compare_digest(token.encode("utf-8", "surrogateescape"),
                                  backend.control_token.encode("ascii")):
        code, why = (("control_token_invalid", "the control token is wrong") if token
                     else ("control_token_required", "the control token is missing"))
        return json_response(403, {"status": code, "error": why})
    try:
        return await handler(request)
    except ApiError as err:
        return error_response(err)
    except (KeyError, TypeError, ValueError) as err:
        return json_response(400, {"status": "invalid_request",
                                   "error": f"bad control request: {err!r}"})


async def _spec(request: web.Request) -> dict:
    data = await request.read()
    if not data:
        return {}
    try:
        value = parse_strict(data)
    except ValueError as err:
        raise ApiError(400, "invalid_request", f"invalid JSON: {err}") from None
    if not isinstance(value, dict):
        raise ApiError(400, "invalid_request", "expected a JSON object")
    return value


def _wait_ms(request: web.Request) -> float:
    return min(int(request.query.get("wait_ms", "0")), 60000) / 1000


def _rfc3339(moment: datetime) -> str:
    return moment.strftime("%Y-%m-%dT%H:%M:%S.") + f"{moment.microsecond // 1000:03d}Z"


# Reading back


async def get_requests(request: web.Request) -> web.Response:
    journal = request.app["backend"].journal
    since = int(request.query.get("since", "0"))
    method, path, kind = (request.query.get(k) for k in ("method", "path", "kind"))
    deadline = time.monotonic() + _wait_ms(request)
    while True:
        found = journal.select(since, method, path, kind)
        left = deadline - time.monotonic()
        if found or left <= 0:
            return json_response(200, {"entries": found, "next": journal.last_seq})
        await journal.changes.wait(left)


def _state(backend) -> dict:
    store = backend.store
    return {
        "version": store.version,
        "backend_epoch": store.backend_epoch,
        "registration_tokens": store.tokens,
        "enrollments": [e.public(True) for e in store.enrollments.values()],
        "service_sessions": [s.public(True) for s in store.sessions.values()],
        "connections": [c.public(True) for c in store.connections.values()],
        "rmm_queries": [{"query_id": q.query_id, "service_id": q.service_id, "event": q.event,
                         "result": q.result} for q in store.queries.values()],
        "rmm_streams": [{"stream_id": s.stream_id, "service_id": s.service_id,
                         "event": s.event, "channel": s.channel.public(True)}
                        for s in store.streams.values()],
        "joins": [{"request_id": j.request_id, "machine_enrollment_id": j.machine_enrollment_id,
                   "tenant_id": j.tenant_id, "answer": j.answer} for j in store.joins.values()],
        "handovers": [{"token": h.token, "machine_enrollment_id": h.machine_enrollment_id,
                       "redeemed": h.redeemed} for h in store.handovers.values()],
        "scripts": backend.script.public(),
    }


async def get_state(request: web.Request) -> web.Response:
    """The whole state; with after_version=N, waits (wait_ms) for a change past N."""
    backend = request.app["backend"]
    after = int(request.query.get("after_version", "-1"))
    deadline = time.monotonic() + _wait_ms(request)
    while backend.store.version <= after and time.monotonic() < deadline:
        await backend.store.changes.wait(deadline - time.monotonic())
    return json_response(200, _state(backend))


# Configuration of the backend


async def post_registration_token(request: web.Request) -> web.Response:
    spec = await _spec(request)
    # By default a token of the installer form (43 URL-safe Base64 characters).
    token = spec.get("token") or new_secret()
    if not isinstance(token, str):
        raise ApiError(400, "invalid_request", "token must be a string")
    tenant_id = spec.get("tenant_id") or new_id()
    store = request.app["backend"].store
    store.tokens[token] = tenant_id
    # A single-use token enrols one device; any other device that presents it
    # afterwards is refused.
    if spec.get("single_use"):
        store.single_use_tokens.add(token)
    else:
        store.single_use_tokens.discard(token)
    return json_response(200, {"token": token, "tenant_id": tenant_id,
                               "single_use": token in store.single_use_tokens})


async def post_enroll(request: web.Request) -> web.Response:
    """Creates an enrolment directly, for tests that write their own device file."""
    spec = await _spec(request)
    store = request.app["backend"].store
    enrollment = store.enroll(spec.get("hwid", "test:" + new_id()), spec.get("swid", new_id()),
                              spec.get("mode", "installed"), spec.get("tenant_id"))
    return json_response(200, enrollment.public(True))


async def post_refuse_enrollment(request: web.Request) -> web.Response:
    """From now on the backend refuses the enrolment with `code`; its live
    service sessions end (events closed with `code` as the reason)."""
    backend = request.app["backend"]
    spec = await _spec(request)
    enrollment = backend.store.enrollments.get(spec.get("machine_enrollment_id", ""))
    if enrollment is None:
        raise ApiError(404, "not_found", "no such enrolment")
    code = spec.get("code", "enrollment_revoked")
    if code not in ("enrollment_revoked", "enrollment_credential_invalid"):
        raise ApiError(400, "invalid_request", "unknown refusal code")
    enrollment.refused = code
    for session in backend.store.live_sessions(enrollment):
        await backend.end_session(session, code, 1008, code)
    backend.store.changes.notify()
    return json_response(200, enrollment.public(True))


async def post_settings(request: web.Request) -> web.Response:
    backend = request.app["backend"]
    store = backend.store
    spec = await _spec(request)
    if "default_telemetry" in spec:
        store.default_telemetry = spec["default_telemetry"]
    if "lease_valid_for_ms" in spec:
        store.lease_valid_for_ms = int(spec["lease_valid_for_ms"])
    if "turn_urls" in spec:
        store.turn["urls"] = list(spec["turn_urls"])
    if "auto_lease" in spec:
        store.auto_lease = bool(spec["auto_lease"])
    if "attach_timeout_ms" in spec:
        backend.config.attach_timeout_s = int(spec["attach_timeout_ms"]) / 1000
    if "reissue_credentials" in spec:
        store.reissue_credentials = bool(spec["reissue_credentials"])
    return json_response(200, {"default_telemetry": store.default_telemetry,
                               "lease_valid_for_ms": store.lease_valid_for_ms,
                               "auto_lease": store.auto_lease,
                               "reissue_credentials": store.reissue_credentials,
                               "turn_urls": store.turn["urls"]})


async def put_file(request: web.Request) -> web.Response:
    """Serves the body as a static file at /files/<name> on the main port."""
    name = request.match_info["name"]
    if not name or name.startswith(".") or "/" in name:
        raise ApiError(400, "invalid_request", "a plain file name is required")
    body = await request.read()
    request.app["backend"].files[name] = body
    return json_response(200, {"name": name, "bytes": len(body), "path": f"/files/{name}"})


async def post_script(request: web.Request) -> web.Response:
    spec = await _spec(request)
    rules = spec.get("rules", [spec])
    for rule in rules:
        request.app["backend"].script.add(rule_from_json(dict(rule)))
    return json_response(200, {"scripts": request.app["backend"].script.public()})


async def delete_script(request: web.Request) -> web.Response:
    request.app["backend"].script.rules.clear()
    return json_response(200, {"scripts": []})


# Service sessions and the events socket


def _session(backend, spec: dict) -> ServiceSession:
    store = backend.store
    if "service_id" in spec:
        session = store.sessions.get(spec["service_id"])
    else:
        payload = spec.get("payload")
        connection = None
        if isinstance(payload, dict):
            connection = store.connections.get(payload.get("service_connection_id", ""))
        session = store.sessions.get(connection.service_id) if connection else None
        session = session or store.latest_attached()
    if session is None:
        raise ApiError(409, "not_attached", "no service session with an events socket")
    return session


async def post_end_session(request: web.Request) -> web.Response:
    backend = request.app["backend"]
    spec = await _spec(request)
    session = _session(backend, spec)
    await backend.end_session(session, "ended_by_test", int(spec.get("code", 1000)),
                              spec.get("reason", "session_ended"))
    return json_response(200, session.public(True))


async def post_restart(request: web.Request) -> web.Response:
    """A backend restart: a new epoch, every service session ended."""
    backend = request.app["backend"]
    spec = await _spec(request)
    backend.store.backend_epoch = spec.get("backend_epoch") or new_id()
    for session in list(backend.store.sessions.values()):
        if session.ended is None:
            await backend.end_session(session, "backend_restart", 1012, "backend_restart")
    return json_response(200, {"backend_epoch": backend.store.backend_epoch})


def _prepare_payload(backend, session: ServiceSession, kind: str, payload: dict,
                     spec: dict) -> None:
    """Fills in the ids a test left out and records what the event announces,
    so that the service's later calls are checked against it."""
    store = backend.store
    connection = None
    if "service_connection_id" in payload or kind == "service_connection_requested":
        cid = payload.setdefault("service_connection_id", new_id())
        connection = store.connections.get(cid)
    if kind == "service_connection_requested":
        if connection is None:
            store.connections[cid] = Connection(cid, session.service_id, copy.deepcopy(payload))
    elif kind == "service_connection_retarget_requested" and connection is not None:
        connection.retarget = copy.deepcopy(payload)
    elif kind == "service_connection_lease" and connection is not None:
        payload.setdefault("backend_epoch", store.backend_epoch)
        if "lease_generation" not in payload:
            connection.lease_generation += 1
            payload["lease_generation"] = connection.lease_generation
        payload.setdefault("lease_valid_for_ms", store.lease_valid_for_ms)
        payload.setdefault("renew_after_ms", payload["lease_valid_for_ms"] // 2)
    elif kind in ("communication_attempt_closed", "service_connection_closed") and connection:
        current = connection.current
        if "communication_attempt_id" not in payload and current is not None:
            payload["communication_attempt_id"] = current.communication_attempt_id
        attempt = connection.attempt(payload.get("communication_attempt_id") or "")
        if attempt is not None and attempt.closed is None:
            attempt.closed = payload.get("reason") or "backend_closed"
        if kind == "service_connection_closed":
            connection.state = "closed"
            connection.close_reason = payload.get("reason", "")
    elif kind == "rmm_query":
        qid = payload.setdefault("query_id", new_id())
        store.queries[qid] = RmmQuery(qid, session.service_id, payload)
    elif kind == "rmm_stream_requested":
        sid = payload.setdefault("stream_id", new_id())
        channel = store.new_channel("stream", sid)
        if "communication_channel_id" in payload:
            store.channels.pop(channel.channel_id)
            channel.channel_id = payload["communication_channel_id"]
            store.channels[channel.channel_id] = channel
        channel.ticket = payload.setdefault("ticket", channel.ticket)
        payload["communication_channel_id"] = channel.channel_id
        store.streams[sid] = RmmStream(sid, session.service_id, payload, channel)
    elif kind == "service_policy_changed":
        session.telemetry = payload.get("telemetry")
    elif kind == "device_join_requested":
        rid = payload.setdefault("request_id", new_id())
        payload.setdefault("tenant_name", "Dev Tenant")
        payload.setdefault("operator_name", "Dev Operator")
        payload.setdefault("expires_at",
                           _rfc3339(datetime.now(timezone.utc) + timedelta(minutes=10)))
        store.joins[rid] = JoinRequest(rid, session.service_id,
                                       session.enrollment.machine_enrollment_id,
                                       spec.get("join_tenant_id") or new_id(), payload)
    store.changes.notify()


async def post_push_event(request: web.Request) -> web.Response:
    """{type, payload, event_id?, service_id?} sends one envelope; {raw} sends
    the text as it is (malformed frames for tests)."""
    backend = request.app["backend"]
    spec = await _spec(request)
    session = _session(backend, spec)
    if "raw" in spec:
        text = await backend.send_event(session, None, raw=spec["raw"])
        return json_response(200, {"service_id": session.service_id, "text": text})
    kind = spec.get("type")
    if not isinstance(kind, str):
        raise ApiError(400, "invalid_request", "type is required")
    payload = spec.get("payload", {})
    if isinstance(payload, dict):
        _prepare_payload(backend, session, kind, payload, spec)
    envelope = {"type": kind, "event_id": spec.get("event_id", new_id()), "payload": payload}
    text = await backend.send_event(session, envelope)
    return json_response(200, {"service_id": session.service_id, "envelope": envelope,
                               "text": text})


def _socket(backend, spec: dict):
    if "channel_id" in spec:
        channel = backend.store.channels.get(spec["channel_id"])
        if channel is None or channel.socket is None:
            raise ApiError(409, "not_attached", "that channel has no socket")
        return channel.socket
    session = _session(backend, spec)
    if session.events is None:
        raise ApiError(409, "not_attached", "that service session has no events socket")
    return session.events


async def post_close(request: web.Request) -> web.Response:
    """Closes the events socket (or a channel's) with {code, reason}."""
    backend = request.app["backend"]
    spec = await _spec(request)
    sock = _socket(backend, spec)
    await sockets.close(sock, int(spec.get("code", 1000)), spec.get("reason", ""))
    return json_response(200, {"closed": sock.closed})


async def post_drop_socket(request: web.Request) -> web.Response:
    backend = request.app["backend"]
    sock = _socket(backend, await _spec(request))
    sockets.drop(sock)
    return json_response(200, {"closed": sock.closed})


async def post_ping(request: web.Request) -> web.Response:
    backend = request.app["backend"]
    spec = await _spec(request)
    sock = _socket(backend, spec)
    await sockets.ping(sock, spec.get("payload", "").encode("utf-8"))
    return json_response(200, {"sent": True})


# The operator's side of a channel


async def post_attempt_channel(request: web.Request) -> web.Response:
    """{agent_instance_id, os_session_id?, os_session_generation?}: an accepted
    connection with one attempt and its channel, made directly, for tests of
    a session agent that play the service themselves. Answers the ids and the
    one-time attach ticket that the service would pass on in start_attempt."""
    backend = request.app["backend"]
    store = backend.store
    spec = await _spec(request)
    agent = spec.get("agent_instance_id")
    if not isinstance(agent, str) or not agent:
        raise ApiError(400, "invalid_request", "agent_instance_id is required")
    connection = Connection(new_id(), spec.get("service_id", ""), {}, state="accepted")
    store.connections[connection.service_connection_id] = connection
    attempt_id = new_id()
    channel = store.new_channel("attempt", attempt_id)
    attempt = Attempt(attempt_id, channel, agent, spec.get("os_session_id", ""),
                      spec.get("os_session_generation", ""), {})
    connection.attempts.append(attempt)
    store.changes.notify()
    return json_response(200, {
        "service_connection_id": connection.service_connection_id,
        "communication_attempt_id": attempt_id,
        "communication_channel_id": channel.channel_id,
        "agent_attach_ticket": channel.ticket,
        "backend_epoch": store.backend_epoch,
    })


async def post_channel_send(request: web.Request) -> web.Response:
    backend = request.app["backend"]
    spec = await _spec(request)
    sock = _socket(backend, {"channel_id": spec.get("channel_id", "")})
    ident = spec["channel_id"]
    if "binary_base64" in spec:
        await sockets.send_binary(sock, backend.journal, "channel", ident,
                                  base64.b64decode(spec["binary_base64"]))
    else:
        text = spec["text"] if "text" in spec else dumps(spec.get("json"))
        await sockets.send_text(sock, backend.journal, "channel", ident, text)
    return json_response(200, {"sent": True})


async def get_channel(request: web.Request) -> web.Response:
    """A channel and its inbox; with since=N, waits (wait_ms) for more than N
    messages or its close."""
    backend = request.app["backend"]
    channel = backend.store.channels.get(request.query.get("channel_id", ""))
    if channel is None:
        raise ApiError(404, "not_found", "no such channel")
    since = int(request.query.get("since", "-1"))
    deadline = time.monotonic() + _wait_ms(request)

    def ready() -> bool:
        sock = channel.socket
        return sock is not None and (len(sock.inbox) > since or sock.closed is not None)

    while not ready() and time.monotonic() < deadline:
        await backend.store.changes.wait(deadline - time.monotonic())
    return json_response(200, channel.public(True))


def add_routes(app: web.Application) -> None:
    r = app.router
    r.add_get("/_control/requests", get_requests)
    r.add_get("/_control/state", get_state)
    r.add_post("/_control/registration_tokens", post_registration_token)
    r.add_post("/_control/enroll", post_enroll)
    r.add_post("/_control/refuse_enrollment", post_refuse_enrollment)
    r.add_post("/_control/settings", post_settings)
    r.add_put("/_control/files/{name}", put_file)
    r.add_post("/_control/script", post_script)
    r.add_delete("/_control/script", delete_script)
    r.add_post("/_control/end_session", post_end_session)
    r.add_post("/_control/restart", post_restart)
    r.add_post("/_control/push_event", post_push_event)
    r.add_post("/_control/close_events", post_close)
    r.add_post("/_control/close", post_close)
    r.add_post("/_control/drop_socket", post_drop_socket)
    r.add_post("/_control/ping", post_ping)
    r.add_post("/_control/attempt_channel", post_attempt_channel)
    r.add_post("/_control/channel_send", post_channel_send)
    r.add_get("/_control/channel", get_channel)
    console.add_routes(app)
