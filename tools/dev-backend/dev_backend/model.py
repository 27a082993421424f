"""What the dev backend knows: enrolments, service sessions, connections,
attempts, channels, RMM queries and streams, join requests and hand-over tokens.

Everything lives in memory for the life of the process; one asyncio loop
touches it, so no locks are needed.
"""

from __future__ import annotations

import asyncio
import base64
import hmac
import secrets
import uuid
from dataclasses import dataclass, field
from typing import Any


def new_id() -> str:
    return str(uuid.uuid4())


def new_secret() -> str:
    """43 URL-safe Base64 characters of 32 random bytes, the form of every
    credential the backend hands out."""
    return base64.urlsafe_b64encode(secrets.token_bytes(32)).rstrip(b"=").decode("ascii")


def same_secret(a: str | None, b: str | None) -> bool:
    if a is None or b is None:
        return False
    return hmac.compare_digest(a.encode("utf-8"), b.encode("utf-8"))


class Changes:
    """Wakes waiters (long polls of the control API) whenever something changes."""

    def __init__(self):
        self._event = asyncio.Event()
        self.version = 0

    def notify(self) -> None:
        self.version += 1
        self._event.set()
        self._event = asyncio.Event()

    async def wait(self, timeout: float) -> None:
        try:
            await asyncio.wait_for(self._event.wait(), timeout)
        except asyncio.TimeoutError:
            pass


@dataclass
class Enrollment:
    machine_enrollment_id: str
    computer_id: str
    credential: str
    hwid: str
    swid: str
    mode: str
    tenant_id: str | None = None
    # When set, the backend refuses this enrolment with this code
    # ("enrollment_revoked" or "enrollment_credential_invalid").
    refused: str | None = None

    def public(self, with_secrets: bool) -> dict:
        view = {
            "machine_enrollment_id": self.machine_enrollment_id,
            "computer_id": self.computer_id,
            "hwid": self.hwid,
            "swid": self.swid,
            "mode": self.mode,
            "tenant_id": self.tenant_id,
            "refused": self.refused,
        }
        if with_secrets:
            view["enrollment_credential"] = self.credential
        return view


@dataclass(eq=False)
class Socket:
    """One accepted WebSocket (events or channel) and what crossed it."""

    ws: Any
    request: Any
    inbox: list = field(default_factory=list)  # messages from the service side
    pongs: list = field(default_factory=list)  # payloads of pongs received
    closed: dict | None = None  # {"code", "reason", "by"} once closed
    # Set once a close that the backend started has completed.
    close_done: asyncio.Event = field(default_factory=asyncio.Event)


@dataclass
class ServiceSession:
    service_id: str
    enrollment: Enrollment
    control_token: str
    registration: dict
    session_revision: int
    sessions: list
    telemetry: dict | None
    ended: str | None = None  # why the backend ended it
    events: Socket | None = None
    events_session_id: str | None = None
    snapshots: list = field(default_factory=list)
    samples: list = field(default_factory=list)
    telemetry_events: list = field(default_factory=list)

    def public(self, with_secrets: bool) -> dict:
        view = {
            "service_id": self.service_id,
            "machine_enrollment_id": self.enrollment.machine_enrollment_id,
            "ended": self.ended,
            "events_attached": self.events is not None and self.events.closed is None,
            "events_session_id": self.events_session_id,
            "session_revision": self.session_revision,
            "sessions": self.sessions,
            "telemetry": self.telemetry,
            "registration": self.registration,
            "snapshot_count": len(self.snapshots),
            "samples": self.samples,
            "telemetry_events": self.telemetry_events,
        }
        if self.events is not None:
            view["events_pongs"] = self.events.pongs
            view["events_closed"] = self.events.closed
        if with_secrets:
            view["control_token"] = self.control_token
        return view


@dataclass
class Channel:
    """The channel WebSocket of one attempt or one RMM stream."""

    channel_id: str
    kind: str  # "attempt" or "stream"
    owner_id: str  # communication_attempt_id or stream_id
    ticket: str
    ticket_used: bool = False
    paired: bool = False
    socket: Socket | None = None
    attaches: int = 0

    def public(self, with_secrets: bool) -> dict:
        view = {
            "communication_channel_id": self.channel_id,
            "kind": self.kind,
            "owner_id": self.owner_id,
            "paired": self.paired,
            "ticket_used": self.ticket_used,
            "attaches": self.attaches,
            "open": self.socket is not None and self.socket.closed is None,
            "inbox": self.socket.inbox if self.socket else [],
            "closed": self.socket.closed if self.socket else None,
        }
        if with_secrets:
            view["ticket"] = self.ticket
        return view


@dataclass
class Attempt:
    communication_attempt_id: str
    channel: Channel
    agent_instance_id: str
    os_session_id: str
    os_session_generation: str
    body: dict  # the accept or retarget request
    closed: str | None = None  # reason once closed
    statuses: list = field(default_factory=list)

    def public(self, with_secrets: bool) -> dict:
        return {
            "communication_attempt_id": self.communication_attempt_id,
            "communication_channel_id": self.channel.channel_id,
            "agent_instance_id": self.agent_instance_id,
            "os_session_id": self.os_session_id,
            "os_session_generation": self.os_session_generation,
            "request": self.body,
            "closed": self.closed,
            "statuses": self.statuses,
            "channel": self.channel.public(with_secrets),
        }


@dataclass
class Connection:
    service_connection_id: str
    service_id: str
    request: dict  # the payload of service_connection_requested as sent
    state: str = "requested"  # requested, accepted, rejected, closed
    attempts: list = field(default_factory=list)
    lease_generation: int = 0
    retarget: dict | None = None  # payload of a pending retarget request
    rejection: dict | None = None
    close_reason: str | None = None
    lease_task: Any = None  # the backend's renewal of the control lease

    @property
    def current(self) -> Attempt | None:
        if self.attempts and self.attempts[-1].closed is None:
            return self.attempts[-1]
        return None

    def attempt(self, attempt_id: str) -> Attempt | None:
        for attempt in self.attempts:
            if attempt.communication_attempt_id == attempt_id:
                return attempt
        return None

    def public(self, with_secrets: bool) -> dict:
        return {
            "service_connection_id": self.service_connection_id,
            "service_id": self.service_id,
            "state": self.state,
            "request": self.request,
            "lease_generation": self.lease_generation,
            "retarget": self.retarget,
            "rejection": self.rejection,
            "close_reason": self.close_reason,
            "attempts": [a.public(with_secrets) for a in self.attempts],
        }


@dataclass
class RmmQuery:
    query_id: str
    service_id: str
    event: dict
    result: dict | None = None


@dataclass
class RmmStream:
    stream_id: str
    service_id: str
    event: dict
    channel: Channel


@dataclass
class JoinRequest:
    request_id: str
    service_id: str
    machine_enrollment_id: str
    tenant_id: str
    event: dict
    answer: bool | None = None


@dataclass
class Handover:
    token: str
    machine_enrollment_id: str
    redeemed: bool = False


class Store:
    def __init__(self):
        self.backend_epoch = new_id()
        self.tokens: dict[str, str] = {}  # registration token -> tenant id
        # Tokens that enrol one device only, and the enrolment each one made.
        self.single_use_tokens: set[str] = set()
        self.token_enrollment: dict[str, str] = {}
        self.enrollments: dict[str, Enrollment] = {}
        self.sessions: dict[str, ServiceSession] = {}
        self.connections: dict[str, Connection] = {}
        self.channels: dict[str, Channel] = {}
        self.queries: dict[str, RmmQuery] = {}
        self.streams: dict[str, RmmStream] = {}
        self.joins: dict[str, JoinRequest] = {}
        self.handovers: dict[str, Handover] = {}
        self.default_telemetry: dict | None = None
        # The service holds a lease for at most its max_control_lease_ms
        # (60 s unless configured otherwise), whatever the backend grants: a
        # longer lease renewed at its half would run out on the device first.
        self.lease_valid_for_ms = 60000
        # Renew the control lease of accepted connections at renew_after_ms,
        # as the backend does while an operator holds a connection.
        self.auto_lease = True
        # A token registration of a device already known gets a new credential;
        # off: an empty one, as backends that issue a credential only once do.
        self.reissue_credentials = True
        self.turn = {
            "urls": ["turn:127.0.0.1:3478?transport=udp"],
            "username": "dev-backend",
        }
        self.changes = Changes()

    @property
    def version(self) -> int:
        return self.changes.version

    # Enrolments

    def new_computer_id(self) -> str:
        taken = {e.computer_id for e in self.enrollments.values()}
        while True:
            candidate = str(secrets.randbelow(900_000_000) + 100_000_000)
            if candidate not in taken:
                return candidate

    def enroll(self, hwid: str, swid: str, mode: str, tenant_id: str | None) -> Enrollment:
        enrollment = Enrollment(new_id(), self.new_computer_id(), new_secret(), hwid, swid, mode,
                                tenant_id)
        self.enrollments[enrollment.machine_enrollment_id] = enrollment
        self.changes.notify()
        return enrollment

    def enrollment_by_swid(self, swid: str) -> Enrollment | None:
        for enrollment in self.enrollments.values():
            if enrollment.swid == swid and enrollment.refused is None:
                return enrollment
        return None

    # Service sessions

    def session_by_token(self, token: str) -> ServiceSession | None:
        for session in self.sessions.values():
            if session.ended is None and same_secret(session.control_token, token):
                return session
        return None

    def live_sessions(self, enrollment: Enrollment) -> list[ServiceSession]:
        return [s for s in self.sessions.values()
                if s.enrollment is enrollment and s.ended is None]

    def latest_attached(self) -> ServiceSession | None:
        attached = [s for s in self.sessions.values()
                    if s.ended is None and s.events is not None and s.events.closed is None]
        return attached[-1] if attached else None

    # Channels

    def new_channel(self, kind: str, owner_id: str) -> Channel:
        channel = Channel(new_id(), kind, owner_id, new_secret())
        self.channels[channel.channel_id] = channel
        return channel

    def attempt_of_channel(self, channel: Channel) -> tuple[Connection, Attempt] | None:
        for connection in self.connections.values():
            for attempt in connection.attempts:
                if attempt.channel is channel:
                    return connection, attempt
        return None
