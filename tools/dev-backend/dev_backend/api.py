"""The backend API: service sessions, OS-session snapshots, telemetry, service
connections and their attempts, joins and RMM results."""

from __future__ import annotations

import logging
import time

from aiohttp import web

from .httputil import bearer, json_request, json_response
from .model import Attempt, Connection, ServiceSession, new_id, new_secret, same_secret
from .wire import (CODECS, ApiError, Fields, clipboard_policy_error, default_clipboard_policy,
                   read_clipboard_policy, read_facts, read_os_sessions, read_telemetry_event,
                   read_telemetry_sample)

log = logging.getLogger("dev_backend.api")


# Service sessions


async def register_service_session(request: web.Request) -> web.Response:
    backend = request.app["backend"]
    store = backend.store
    credential = bearer(request)
    header_id = request.headers.get("x-pelm-machine-enrollment-id")
    if not header_id:
        raise ApiError(400, "invalid_request", "missing x-pelm-machine-enrollment-id")
    enrollment = store.enrollments.get(header_id)
    if enrollment is None or not same_secret(enrollment.credential, credential):
        raise ApiError(401, "enrollment_credential_invalid",
                       "the enrolment credential is not valid for this enrolment")
    if enrollment.refused is not None:
        status = 403 if enrollment.refused == "enrollment_revoked" else 401
        raise ApiError(status, enrollment.refused, "the backend no longer accepts this enrolment")

    where = "service session"
    f = Fields(await json_request(request, where), where)
    f.protocol_version()
    if f.str("machine_enrollment_id") != header_id:
        raise ApiError(400, "invalid_request",
                       "machine_enrollment_id differs from the x-pelm-machine-enrollment-id header")
    registration = {
        "agent_version": f.str("agent_version", nonempty=True),
        "machine_name": f.str("machine_name"),
        "platform": f.str("platform", nonempty=True),
    }
    update = f.obj("update_result", required=False)
    if update is not None:
        registration["update_result"] = {
            "from": update.str("from"), "to": update.str("to"),
            "outcome": update.one_of("outcome", ("applied", "failed")),
        }
        update.done()
    revision = f.uint("session_revision")
    sessions = read_os_sessions(f.list("sessions"), f"{where}.sessions")
    registration["capabilities"] = f.str_list("capabilities")
    registration["facts"] = read_facts(f.obj("facts"))
    f.done()

    session = ServiceSession(new_id(), enrollment, new_secret(), registration, revision, sessions,
                             store.default_telemetry)
    store.sessions[session.service_id] = session
    store.changes.notify()
    log.info("service session %s registered for enrollment %s", session.service_id,
             enrollment.machine_enrollment_id)
    return json_response(200, {
        "service_id": session.service_id,
        "control_token": session.control_token,
        "computer_id": enrollment.computer_id,
        "tenant_id": enrollment.tenant_id,
        "telemetry": session.telemetry,
        "backend_epoch": store.backend_epoch,
    })


async def put_sessions(request: web.Request) -> web.Response:
    backend = request.app["backend"]
    session = backend.session_of(request)
    where = "session snapshot"
    f = Fields(await json_request(request, where), where)
    revision = f.uint("session_revision")
    sessions = read_os_sessions(f.list("sessions"), f"{where}.sessions")
    f.done()
    if revision < session.session_revision:
        raise ApiError(409, "stale_session_revision",
                       f"revision {revision} is older than {session.session_revision}")
    session.session_revision = revision
    session.sessions = sessions
    session.snapshots.append({"session_revision": revision, "sessions": sessions})
    backend.store.changes.notify()
    return json_response(200, {"status": "ok", "session_revision": revision})


async def put_telemetry(request: web.Request) -> web.Response:
    backend = request.app["backend"]
    session = backend.session_of(request)
    where = "telemetry upload"
    f = Fields(await json_request(request, where), where)
    samples = [read_telemetry_sample(v, f"{where}.samples[{i}]")
               for i, v in enumerate(f.list("samples"))]
    events = [read_telemetry_event(v, f"{where}.events[{i}]")
              for i, v in enumerate(f.list("events"))]
    f.done()
    if len(samples) > 128 or len(events) > 128:
        raise ApiError(413, "batch_too_large", "at most 128 samples and 128 events per upload")
    session.samples.extend(samples)
    session.telemetry_events.extend(events)
    backend.store.changes.notify()
    return web.Response(status=204)


# Service connections


def _connection(request: web.Request, session: ServiceSession) -> Connection:
    connection = request.app["backend"].store.connections.get(request.match_info["id"])
    if connection is None or connection.service_id != session.service_id:
        raise ApiError(404, "unknown_service_connection", "no such service connection")
    return connection


def _read_attempt_request(f: Fields, connection: Connection, request_payload: dict) -> dict:
    """The fields an accept and a retarget share, checked against the request."""
    body = {
        "os_session_id": f.str("os_session_id", nonempty=True),
        "os_session_generation": f.str("os_session_generation", nonempty=True),
        "agent_instance_id": f.str("agent_instance_id", nonempty=True, max_bytes=128),
        "selected_codec": f.one_of("selected_codec", CODECS),
        "granted_capabilities": f.str_list("granted_capabilities"),
    }
    body["clipboard_policy"] = read_clipboard_policy(f.obj("clipboard_policy"))
    granted = body["granted_capabilities"]
    requested = request_payload.get("requested_capabilities") or []
    if "video" not in granted:
        raise ApiError(409, "capability_unavailable", "remote control needs the video grant")
    if "secure_attention" in granted:
        raise ApiError(409, "capability_not_grantable", "secure_attention is never granted")
    extra = [c for c in granted if requested and c not in requested]
    if extra:
        raise ApiError(409, "capability_not_requested", f"{extra[0]} was not requested")
    if granted != sorted(set(granted)):
        raise ApiError(400, "invalid_request", "granted_capabilities must be sorted and unique")
    why = clipboard_policy_error(body["clipboard_policy"], granted)
    if why is not None:
        raise ApiError(400, "invalid_clipboard_policy", why)
    wanted_id = request_payload.get("os_session_id") or request_payload.get("target_session_id")
    wanted_gen = (request_payload.get("os_session_generation")
                  or request_payload.get("target_session_generation"))
    if wanted_id and (wanted_id != body["os_session_id"]
                      or (wanted_gen and wanted_gen != body["os_session_generation"])):
        raise ApiError(409, "session_mismatch", "the request named another OS session")
    return body


def _bundle(backend, connection: Connection, attempt: Attempt, old: Attempt | None) -> dict:
    store = backend.store
    connection.lease_generation += 1
    valid = store.lease_valid_for_ms
    body = attempt.body
    return {
        "service_connection_id": connection.service_connection_id,
        "communication_attempt_id": attempt.communication_attempt_id,
        "communication_channel_id": attempt.channel.channel_id,
        "agent_instance_id": attempt.agent_instance_id,
        "os_session_id": attempt.os_session_id,
        "os_session_generation": attempt.os_session_generation,
        "agent_attach_ticket": attempt.channel.ticket,
        "agent_turn_service": {
            "urls": list(store.turn["urls"]),
            "username": f"{int(time.time()) + 3600}:{store.turn['username']}",
            "password": new_secret(),
            "credential": None,
            "expires_at": int(time.time()) + 3600,
        },
        "selected_codec": body["selected_codec"],
        "granted_capabilities": body["granted_capabilities"],
        # The backend binds its own policy for the grants rather than echoing
        # the proposal (which it has already checked).
        "clipboard_policy": default_clipboard_policy(body["granted_capabilities"]),
        "backend_epoch": store.backend_epoch,
        "lease_generation": connection.lease_generation,
        "lease_valid_for_ms": valid,
        "renew_after_ms": valid // 2,
        "old_communication_attempt_id": old.communication_attempt_id if old else None,
    }


def _new_attempt(backend, connection: Connection, body: dict) -> Attempt:
    attempt_id = new_id()
    channel = backend.store.new_channel("attempt", attempt_id)
    attempt = Attempt(attempt_id, channel, body["agent_instance_id"], body["os_session_id"],
                      body["os_session_generation"], body)
    connection.attempts.append(attempt)
    return attempt


async def accept_connection(request: web.Request) -> web.Response:
    backend = request.app["backend"]
    session = backend.session_of(request)
    connection = _connection(request, session)
    where = "connection accept"
    f = Fields(await json_request(request, where), where)
    body = _read_attempt_request(f, connection, connection.request)
    f.done()
    if connection.state != "requested":
        raise ApiError(409, "connection_not_pending",
                       f"the service connection is {connection.state}")
    attempt = _new_attempt(backend, connection, body)
    connection.state = "accepted"
    bundle = _bundle(backend, connection, attempt, None)
    backend.renew_leases(connection)
    backend.store.changes.notify()
    return json_response(200, bundle)


async def retarget_connection(request: web.Request) -> web.Response:
    backend = request.app["backend"]
    session = backend.session_of(request)
    connection = _connection(request, session)
    where = "attempt request"
    f = Fields(await json_request(request, where), where)
    expected = f.str("expected_communication_attempt_id", required=False)
    body = _read_attempt_request(f, connection, connection.retarget or {})
    body["reason"] = f.str("reason", nonempty=True)
    f.done()
    if connection.state != "accepted" or connection.retarget is None:
        raise ApiError(409, "no_retarget_requested", "no retarget of this connection is pending")
    old = connection.current
    if expected is not None and (old is None or old.communication_attempt_id != expected):
        raise ApiError(409, "attempt_mismatch", "expected_communication_attempt_id is not current")
    if old is not None:
        old.closed = "retargeted"
    connection.retarget = None
    attempt = _new_attempt(backend, connection, body)
    bundle = _bundle(backend, connection, attempt, old)
    backend.renew_leases(connection)
    backend.store.changes.notify()
    return json_response(200, bundle)


async def reject_connection(request: web.Request) -> web.Response:
    backend = request.app["backend"]
    session = backend.session_of(request)
    connection = _connection(request, session)
    where = "connection reject"
    f = Fields(await json_request(request, where), where)
    code = f.str("code", nonempty=True, max_bytes=128)
    reason = f.str("reason")
    f.done()
    connection.rejection = {"code": code, "reason": reason}
    if connection.state in ("requested", "accepted"):
        connection.state = "rejected"
    if connection.current is not None:
        connection.current.closed = f"rejected:{code}"
    backend.store.changes.notify()
    return json_response(200, {"status": "rejected"})


async def close_attempt(request: web.Request) -> web.Response:
    backend = request.app["backend"]
    session = backend.session_of(request)
    connection = _connection(request, session)
    if await request.read():
        raise ApiError(400, "invalid_request", "the attempt close takes no body")
    expected = request.query.getall("expected_attempt_id", [])
    reasons = request.query.getall("reason", [])
    if len(expected) != 1 or len(reasons) != 1 or set(request.query) - {"expected_attempt_id",
                                                                         "reason"}:
        raise ApiError(400, "invalid_request",
                       "the query must hold expected_attempt_id and reason once each")
    attempt = connection.current
    if attempt is None or attempt.communication_attempt_id != expected[0]:
        raise ApiError(409, "attempt_mismatch", "that attempt is not the connection's current one")
    attempt.closed = reasons[0] or "closed"
    backend.store.changes.notify()
    return json_response(200, {"status": "closed"})


async def agent_status(request: web.Request) -> web.Response:
    backend = request.app["backend"]
    session = backend.session_of(request)
    connection = _connection(request, session)
    where = "agent status"
    f = Fields(await json_request(request, where), where)
    attempt_id = f.str("communication_attempt_id", nonempty=True)
    agent_id = f.str("agent_instance_id", nonempty=True)
    status = f.str("status", nonempty=True)
    reason = f.str("reason", required=False)
    f.done()
    attempt = connection.attempt(attempt_id)
    if attempt is None:
        raise ApiError(409, "attempt_mismatch", "unknown attempt of this connection")
    if attempt.agent_instance_id != agent_id:
        raise ApiError(409, "agent_mismatch", "another agent serves that attempt")
    entry = {"status": status}
    if reason is not None:
        entry["reason"] = reason
    attempt.statuses.append(entry)
    backend.store.changes.notify()
    return json_response(200, {"status": "recorded"})


# Joins and RMM results


async def answer_join(request: web.Request) -> web.Response:
    backend = request.app["backend"]
    session = backend.session_of(request)
    where = "join answer"
    f = Fields(await json_request(request, where), where)
    request_id = f.str("request_id", nonempty=True)
    accept = f.bool("accept")
    f.done()
    join = backend.store.joins.get(request_id)
    if join is None or join.machine_enrollment_id != session.enrollment.machine_enrollment_id:
        raise ApiError(404, "unknown_join_request", "no such join request for this device")
    if join.answer is not None:
        raise ApiError(409, "join_already_answered", "the join request was already answered")
    join.answer = accept
    enrollment = session.enrollment
    if accept:
        enrollment.tenant_id = join.tenant_id
    backend.store.changes.notify()
    return json_response(200, {
        "status": "accepted" if accept else "declined",
        "tenant_id": enrollment.tenant_id if accept else None,
        "machine_enrollment_id": enrollment.machine_enrollment_id,
    })


async def rmm_result(request: web.Request) -> web.Response:
    backend = request.app["backend"]
    session = backend.session_of(request)
    query = backend.store.queries.get(request.match_info["id"])
    if query is None or query.service_id != session.service_id:
        raise ApiError(404, "unknown_rmm_query", "no such RMM query")
    where = "rmm result"
    f = Fields(await json_request(request, where), where)
    status = f.one_of("status", ("ok", "error"))
    payload = f.any("payload", required=False)
    error = f.str("error", required=False, nullable=True)
    message = f.str("message", required=False, nullable=True)
    f.done()
    if status == "error" and not error:
        raise ApiError(400, "invalid_request", "a failed result needs an error code")
    if status == "ok" and error is not None:
        raise ApiError(400, "invalid_request", "a successful result carries no error code")
    if query.result is not None:
        raise ApiError(409, "duplicate_result", "the query already has its result")
    query.result = {"status": status, "payload": payload, "error": error, "message": message}
    backend.store.changes.notify()
    return web.Response(status=204)


def add_routes(app: web.Application, prefix: str) -> None:
    r = app.router
    r.add_post(f"{prefix}/service-sessions", register_service_session)
    r.add_put(f"{prefix}/service-sessions/self/sessions", put_sessions)
    r.add_put(f"{prefix}/service-sessions/self/telemetry", put_telemetry)
    r.add_post(f"{prefix}/connections/{{id}}/accept", accept_connection)
    r.add_post(f"{prefix}/connections/{{id}}/attempt", retarget_connection)
    r.add_delete(f"{prefix}/connections/{{id}}/attempt", close_attempt)
    r.add_post(f"{prefix}/connections/{{id}}/reject", reject_connection)
    r.add_post(f"{prefix}/connections/{{id}}/attempt/agent-status", agent_status)
    r.add_post(f"{prefix}/devices/self/join", answer_join)
    r.add_post(f"{prefix}/rmm/queries/{{id}}/result", rmm_result)
