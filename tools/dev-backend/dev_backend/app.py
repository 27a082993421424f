"""The dev backend: one TLS (or plain) listener for the gateway, the API and
the WebSockets, and one loopback listener for the control API."""

from __future__ import annotations

import asyncio
import logging
import secrets
import socket
from dataclasses import dataclass, field
from pathlib import Path

from aiohttp import web

from . import api, control, events, gateway, channel, sockets, tls
from .journal import Journal, Rule, Script
from .model import ServiceSession, Store, new_id
from .httputil import bearer, error_response, json_response
from .wire import ApiError, dumps

log = logging.getLogger("dev_backend")

API_PREFIX = "/v1"


@dataclass
class Config:
    host: str = "127.0.0.1"
    port: int = 0
    control_port: int = 0
    insecure: bool = False
    state_dir: Path = Path(".")
    # Names the server certificate is issued for; the first is the URLs' host.
    cert_names: list = field(default_factory=lambda: ["127.0.0.1", "localhost", "::1"])
    registration_tokens: dict = field(default_factory=dict)
    attach_timeout_s: float = 15.0
    channel_attach_timeout_s: float = 35.0
    # The control lease granted and renewed at its half (None: the store's).
    lease_valid_for_ms: int | None = None


class Backend:
    def __init__(self, config: Config):
        self.config = config
        self.store = Store()
        self.store.tokens.update(config.registration_tokens)
        if config.lease_valid_for_ms is not None:
            self.store.lease_valid_for_ms = config.lease_valid_for_ms
        self.journal = Journal()
        self.script = Script()
        self.files: dict[str, bytes] = {}  # static files put by the control API
        self.control_token = secrets.token_urlsafe(24)
        self.urls: dict = {}
        self.ca_file: Path | None = None
        self._runners: list[web.AppRunner] = []
        self._sockets: set = set()  # every open model.Socket, for shutdown

    # Helpers shared by the route modules

    def session_of(self, request: web.Request) -> ServiceSession:
        session = self.store.session_by_token(bearer(request))
        if session is None:
            raise ApiError(401, "unauthorized", "unknown or expired control token")
        return session

    def track(self, sock) -> None:
        self._sockets.add(sock)

    def untrack(self, sock) -> None:
        self._sockets.discard(sock)

    async def send_event(self, session: ServiceSession, envelope: dict | None,
                         raw: str | None = None) -> str:
        if session.events is None or session.events.closed is not None:
            raise ApiError(409, "not_attached", "that service session has no events socket")
        text = raw if raw is not None else dumps(envelope)
        await sockets.send_text(session.events, self.journal, "events", session.service_id, text)
        return text

    async def end_session(self, session: ServiceSession, why: str, close_code: int = 1000,
                          close_reason: str | None = None) -> None:
        """Invalidates a service session's token and closes its events socket."""
        session.ended = why
        if session.events is not None:
            await sockets.close(session.events, close_code, close_reason or why)
        self.store.changes.notify()

    def renew_leases(self, connection) -> None:
        """Starts (or restarts) the lease renewal of a connection's current attempt."""
        if connection.lease_task is not None:
            connection.lease_task.cancel()
            connection.lease_task = None
        if self.store.auto_lease:
            connection.lease_task = asyncio.get_running_loop().create_task(
                self._renew(connection, connection.current))

    async def _renew(self, connection, attempt) -> None:
        store = self.store
        while True:
            await asyncio.sleep(store.lease_valid_for_ms / 2 / 1000)
            session = store.sessions.get(connection.service_id)
            if (connection.state != "accepted" or connection.current is not attempt
                    or session is None or session.ended is not None):
                return
            connection.lease_generation += 1
            payload = {
                "service_connection_id": connection.service_connection_id,
                "backend_epoch": store.backend_epoch,
                "lease_generation": connection.lease_generation,
                "lease_valid_for_ms": store.lease_valid_for_ms,
                "renew_after_ms": store.lease_valid_for_ms // 2,
            }
            envelope = {"type": "service_connection_lease", "event_id": new_id(),
                        "payload": payload}
            try:
                await self.send_event(session, envelope)
            except (ApiError, ConnectionError):
                return

    async def _serve_file(self, request: web.Request) -> web.StreamResponse:
        body = self.files.get(request.match_info["name"])
        if body is None:
            raise ApiError(404, "not_found", "no such file")
        response = web.StreamResponse(status=200, headers={
            "Content-Type": "application/octet-stream", "Content-Length": str(len(body))})
        await response.prepare(request)
        await response.write(body)
        await response.write_eof()
        return response

    # HTTP plumbing

    @web.middleware
    async def _middleware(self, request: web.Request, handler):
        body = await request.read()
        entry = self.journal.add_http(request, body)
        is_ws = request.headers.get("Upgrade", "").lower() == "websocket"
        rule = None if is_ws else self.script.take(request.method, request.path)
        try:
            if rule is not None:
                response = await self._scripted(request, rule)
            else:
                response = await handler(request)
        except ApiError as err:
            response = error_response(err)
        except web.HTTPException as err:
            code = {404: "not_found", 405: "method_not_allowed"}.get(err.status, "http_error")
            response = json_response(err.status, {"status": code, "error": err.reason})
        dropped = rule is not None and rule.drop
        entry["response_status"] = None if dropped else response.status
        if not dropped and isinstance(response, web.Response) and response.body is not None:
            entry["response_body"] = response.text
        # Paths and statuses only: bodies and headers carry credentials.
        log.info("%s %s -> %s", request.method, request.path,
                 "dropped" if dropped else response.status)
        return response

    async def _scripted(self, request: web.Request, rule: Rule) -> web.StreamResponse:
        if rule.delay_ms:
            await asyncio.sleep(rule.delay_ms / 1000)
        body = (rule.body or "").encode("utf-8")
        if rule.drop:
            request.transport.abort()
            return web.Response(status=599)
        if not (rule.stall_after_headers or rule.dribble_ms):
            return web.Response(status=rule.status, body=body, headers=rule.headers)
        response = web.StreamResponse(status=rule.status, headers=rule.headers)
        await response.prepare(request)
        if rule.stall_after_headers:
            # Hold the connection until the client gives up (or a minute passes).
            for _ in range(1200):
                if request.transport is None or request.transport.is_closing():
                    break
                await asyncio.sleep(0.05)
            return response
        try:
            for i in range(len(body)):
                await response.write(body[i:i + 1])
                await asyncio.sleep(rule.dribble_ms / 1000)
            await response.write_eof()
        except ConnectionError:
            pass
        return response

    # Start and stop

    def _listen(self, port: int) -> socket.socket:
        family = socket.AF_INET6 if ":" in self.config.host else socket.AF_INET
        sock = socket.socket(family, socket.SOCK_STREAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind((self.config.host, port))
        sock.listen(128)
        sock.setblocking(False)
        return sock

    async def start(self) -> dict:
        main = web.Application(middlewares=[self._middleware], client_max_size=4 << 20)
        main["backend"] = self
        gateway.add_routes(main, API_PREFIX)
        api.add_routes(main, API_PREFIX)
        events.add_routes(main, API_PREFIX)
        channel.add_routes(main, API_PREFIX)
        main.router.add_get("/files/{name}", self._serve_file)

        # Room for frames above the service's 1 MiB limit, which tests push.
        ctl = web.Application(middlewares=[control.guard], client_max_size=16 << 20)
        ctl["backend"] = self
        control.add_routes(ctl)

        ssl_context = None
        if not self.config.insecure:
            self.config.state_dir.mkdir(parents=True, exist_ok=True)
            cert, key = tls.issue_server_cert(self.config.state_dir, self.config.cert_names)
            self.ca_file = self.config.state_dir / "ca.pem"
            ssl_context = tls.server_context(cert, key)

        main_sock = self._listen(self.config.port)
        ctl_sock = self._listen(self.config.control_port)
        for app, sock, context in ((main, main_sock, ssl_context), (ctl, ctl_sock, None)):
            runner = web.AppRunner(app, access_log=None, handle_signals=False)
            await runner.setup()
            await web.SockSite(runner, sock, ssl_context=context, shutdown_timeout=2.0).start()
            self._runners.append(runner)

        port = main_sock.getsockname()[1]
        host = self.config.cert_names[0]
        if ":" in host:
            host = f"[{host}]"
        http, ws = ("http", "ws") if self.config.insecure else ("https", "wss")
        authority = f"{host}:{port}"
        self.urls = {
            "gateway_url": f"{ws}://{authority}",
            "backend_control_url": f"{ws}://{authority}{API_PREFIX}/ws",
            "api_base": f"{http}://{authority}{API_PREFIX}",
            "events_url": f"{ws}://{authority}{API_PREFIX}/ws/events",
            "channel_url": f"{ws}://{authority}{API_PREFIX}/ws/channel",
        }
        ctl_host = self.config.host if ":" not in self.config.host else f"[{self.config.host}]"
        control_url = f"http://{ctl_host}:{ctl_sock.getsockname()[1]}"
        return {
            "event": "ready",
            **self.urls,
            "port": port,
            "insecure": self.config.insecure,
            "ca_file": str(self.ca_file) if self.ca_file else None,
            "tls_names": [] if self.config.insecure else self.config.cert_names,
            "control_url": control_url,
            "control_token": self.control_token,
            "console_url": f"{control_url}{control.CONSOLE_PATH}?token={self.control_token}",
            "registration_tokens": self.store.tokens,
            "state_dir": str(self.config.state_dir),
        }

    async def stop(self) -> None:
        for connection in self.store.connections.values():
            if connection.lease_task is not None:
                connection.lease_task.cancel()
        await asyncio.gather(*(sockets.close(sock, 1001, "backend_shutdown")
                               for sock in list(self._sockets)))
        for runner in self._runners:
            await runner.cleanup()
        self._runners.clear()
