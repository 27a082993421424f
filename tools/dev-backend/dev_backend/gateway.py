"""The registration gateway: device and token registration, and the
hand-over of an enrolment from a portable instance to the installed service."""

from __future__ import annotations

import logging

from aiohttp import web

from .httputil import bearer, json_request, json_response
from .model import Handover, new_secret, same_secret
from .wire import ApiError, Fields

log = logging.getLogger("dev_backend.gateway")

MODES = ("installed", "portable")


def _device_fields(f: Fields) -> tuple[str, str]:
    hwid = f.str("hwid", nonempty=True, max_bytes=512)
    if ":" not in hwid:
        raise ApiError(400, "invalid_request", "hwid must carry its source before a colon")
    swid = f.str("swid")
    if len(swid) != 36:
        raise ApiError(400, "invalid_request", "swid must be a 36-character UUID")
    return hwid, swid


async def register_device(request: web.Request) -> web.Response:
    backend = request.app["backend"]
    f = Fields(await json_request(request, "device registration"), "device registration")
    f.protocol_version()
    hwid, swid = _device_fields(f)
    mode = f.one_of("mode", MODES)
    f.done()
    store = backend.store
    if store.enrollment_by_swid(swid) is not None:
        raise ApiError(409, "machine_already_registered",
                       "a device with this software id is already registered")
    enrollment = store.enroll(hwid, swid, mode, None)
    log.info("device registered: enrollment %s, computer %s", enrollment.machine_enrollment_id,
             enrollment.computer_id)
    return json_response(200, {
        "machine_enrollment_id": enrollment.machine_enrollment_id,
        "computer_id": enrollment.computer_id,
        "enrollment_credential": enrollment.credential,
    })


async def register_with_token(request: web.Request) -> web.Response:
    backend = request.app["backend"]
    where = "token registration"
    f = Fields(await json_request(request, where), where)
    f.protocol_version()
    token = f.str("registration_token", nonempty=True, max_bytes=4096)
    hwid, swid = _device_fields(f)
    f.done()
    store = backend.store
    key, tenant_id = next(((k, t) for k, t in store.tokens.items() if same_secret(k, token)),
                          (None, None))
    if tenant_id is None:
        raise ApiError(403, "registration_token_invalid", "the registration token is not valid")
    enrollment = store.enrollment_by_swid(swid)
    used_by = store.token_enrollment.get(key)
    if key in store.single_use_tokens and used_by is not None and (
            enrollment is None or enrollment.machine_enrollment_id != used_by):
        raise ApiError(409, "registration_token_used",
                       "the registration token was already used by another device")
    credential = None
    if enrollment is not None and enrollment.hwid == hwid:
        # The same device joins a tenant: it keeps its enrolment and Computer ID
        # and receives a fresh credential (it forgot the old one to register),
        # unless the backend plays one that issues a credential only once.
        if store.reissue_credentials:
            enrollment.credential = new_secret()
        else:
            credential = ""
        enrollment.tenant_id = tenant_id
        store.changes.notify()
    elif enrollment is not None:
        raise ApiError(409, "machine_already_registered",
                       "a device with this software id is already registered")
    else:
        enrollment = store.enroll(hwid, swid, "installed", tenant_id)
    store.token_enrollment.setdefault(key, enrollment.machine_enrollment_id)
    log.info("device registered with a token: enrollment %s, tenant %s",
             enrollment.machine_enrollment_id, tenant_id)
    return json_response(200, {
        "status": "accepted",
        "tenant_id": tenant_id,
        "machine_enrollment_id": enrollment.machine_enrollment_id,
        "enrollment_credential": enrollment.credential if credential is None else credential,
    })


async def issue_handover(request: web.Request) -> web.Response:
    backend = request.app["backend"]
    credential = bearer(request)
    where = "hand-over request"
    f = Fields(await json_request(request, where), where)
    f.protocol_version()
    enrollment_id = f.str("machine_enrollment_id", nonempty=True)
    f.done()
    enrollment = backend.store.enrollments.get(enrollment_id)
    if enrollment is None or not same_secret(enrollment.credential, credential):
        raise ApiError(401, "enrollment_credential_invalid",
                       "the machine credential does not match the enrolment")
    if enrollment.refused is not None:
        raise ApiError(403, enrollment.refused, "the enrolment is not accepted")
    token = new_secret()
    backend.store.handovers[token] = Handover(token, enrollment_id)
    backend.store.changes.notify()
    return json_response(200, {"handover_token": token})


async def redeem_handover(request: web.Request) -> web.Response:
    backend = request.app["backend"]
    store = backend.store
    where = "hand-over redemption"
    f = Fields(await json_request(request, where), where)
    f.protocol_version()
    token = f.str("handover_token", nonempty=True, max_bytes=4096)
    hwid = f.str("hwid", nonempty=True, max_bytes=512)
    f.done()
    handover = next((h for k, h in store.handovers.items() if same_secret(k, token)), None)
    if handover is None:
        raise ApiError(404, "handover_token_invalid", "unknown hand-over token")
    if handover.redeemed:
        raise ApiError(410, "handover_token_used", "the hand-over token was already redeemed")
    enrollment = store.enrollments.get(handover.machine_enrollment_id)
    if enrollment is None or enrollment.refused is not None:
        raise ApiError(410, "enrollment_revoked", "the enrolment of this token is gone")
    handover.redeemed = True
    # The enrolment moves to the installed service: a new credential, the
    # installed side's hardware id; the portable instance loses its sessions.
    enrollment.credential = new_secret()
    enrollment.hwid = hwid
    enrollment.mode = "installed"
    for session in store.live_sessions(enrollment):
        await backend.end_session(session, "handed_over", 1000, "device_handed_over")
    store.changes.notify()
    log.info("hand-over redeemed: enrollment %s", enrollment.machine_enrollment_id)
    answer = {
        "machine_enrollment_id": enrollment.machine_enrollment_id,
        "computer_id": enrollment.computer_id,
        "swid": enrollment.swid,
        "enrollment_credential": enrollment.credential,
    }
    if enrollment.tenant_id is not None:
        answer["tenant_id"] = enrollment.tenant_id
    return json_response(200, answer)


def add_routes(app: web.Application, prefix: str) -> None:
    app.router.add_post(f"{prefix}/devices", register_device)
    app.router.add_post(f"{prefix}/agent-registrations/token", register_with_token)
    app.router.add_post(f"{prefix}/devices/self/handover", issue_handover)
    app.router.add_post(f"{prefix}/devices/handover", redeem_handover)
