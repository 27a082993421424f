"""Test fixtures: the dev backend as a child process, and a small client that
speaks to it the way the service does."""

from __future__ import annotations

import json
import os
import select
import signal
import ssl
import subprocess
import sys
import uuid
from pathlib import Path

import aiohttp

HERE = Path(__file__).resolve().parent
COMMAND = HERE.parent / "devbackend.py"
PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable


class DevBackendProcess:
    """Starts devbackend.py and reads its ready line."""

    def __init__(self, *args: str, timeout: float = 30.0):
        self.proc = subprocess.Popen([PYTHON, str(COMMAND), *args], stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
        ready, _, _ = select.select([self.proc.stdout], [], [], timeout)
        line = self.proc.stdout.readline() if ready else ""
        if not line:
            self.stop()
            raise RuntimeError(f"dev backend did not start: {self.proc.stderr.read()}")
        self.ready = json.loads(line)

    def stop(self, timeout: float = 20.0) -> int:
        if self.proc.stdout.closed:
            return self.proc.returncode
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            code = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            code = self.proc.wait()
        self.log = self.proc.stderr.read()
        self.proc.stdout.close()
        self.proc.stderr.close()
        return code

    def ssl_context(self) -> ssl.SSLContext | bool:
        if self.ready["ca_file"] is None:
            return False
        context = ssl.create_default_context(cafile=self.ready["ca_file"])
        assert context.check_hostname
        return context


def new_hwid() -> str:
    return f"test:{uuid.uuid4()}"


def device_body(hwid: str | None = None, swid: str | None = None, mode: str = "installed"):
    return {"protocol_version": 1, "hwid": hwid or new_hwid(), "swid": swid or str(uuid.uuid4()),
            "mode": mode}


def os_session(sid: str = "501", generation: str = "g1") -> dict:
    return {"os_session_id": sid, "os_session_generation": generation, "username": "ada",
            "domain": "", "display_name": "Ada", "protocol": "console", "state": "available",
            "agent_state": "authenticated", "on_console": True, "login": False,
            "wayland": False, "capabilities": ["video", "input", "clipboard"],
            "available_roles": ["rc", "clipboard"]}


def facts() -> dict:
    strings = ("platform", "os_version", "os_build", "arch", "hostname", "hardware_vendor",
               "hardware_model", "model_identifier", "serial_number", "virtualization",
               "cpu_model")
    out = {key: "x" for key in strings}
    out.update(cpu_cores=4, cpu_threads=8, memory_total_bytes=8 << 30)
    out.update(firmware_uuid="u", board_serial="b", disk_serial="d", mac_addresses=["aa"])
    return out


def session_body(enrollment_id: str, sessions: list | None = None) -> dict:
    return {"protocol_version": 1, "machine_enrollment_id": enrollment_id,
            "agent_version": "0.1.351", "machine_name": "test-mac", "platform": "macos-arm64",
            "session_revision": 1, "sessions": sessions if sessions is not None else [os_session()],
            "capabilities": ["remote_control.vdc.v1", "service.sessions.v1"], "facts": facts()}


class Client:
    """HTTP and WebSocket calls against one dev backend, for one test."""

    def __init__(self, backend: DevBackendProcess):
        self.backend = backend
        self.ready = backend.ready
        self.http = aiohttp.ClientSession()
        self.ssl = backend.ssl_context()
        self.sockets = []

    async def close(self) -> None:
        for ws in self.sockets:
            await ws.close()
        await self.http.close()

    async def call(self, method: str, path: str, body=None, bearer: str | None = None,
                   headers: dict | None = None, raw: bytes | None = None):
        hdrs = {"User-Agent": "pelm-service/0.1.351", **(headers or {})}
        if bearer is not None:
            hdrs["Authorization"] = f"Bearer {bearer}"
        data = raw
        if body is not None:
            data = json.dumps(body, separators=(",", ":")).encode()
        if data is not None:
            hdrs.setdefault("Content-Type", "application/json")
        url = self.ready["api_base"] + path
        async with self.http.request(method, url, data=data, headers=hdrs, ssl=self.ssl) as r:
            text = await r.text()
            try:
                value = json.loads(text) if text else None
            except ValueError:
                value = text
            return r.status, value

    async def control(self, method: str, route: str, body=None, **query):
        url = self.ready["control_url"] + route
        headers = {"X-Control-Token": self.ready["control_token"]}
        async with self.http.request(method, url, json=body, params=query or None,
                                     headers=headers) as r:
            return r.status, await r.json()

    async def ws(self, url: str, **kwargs):
        ws = await self.http.ws_connect(url, ssl=self.ssl, autoping=False, **kwargs)
        self.sockets.append(ws)
        return ws

    # The service's steps

    async def register_device(self) -> dict:
        status, grant = await self.call("POST", "/devices", device_body())
        assert status == 200, grant
        return grant

    async def register_session(self, grant: dict, sessions: list | None = None) -> dict:
        status, answer = await self.call(
            "POST", "/service-sessions", session_body(grant["machine_enrollment_id"], sessions),
            bearer=grant["enrollment_credential"],
            headers={"x-pelm-machine-enrollment-id": grant["machine_enrollment_id"]})
        assert status == 200, answer
        return answer

    async def attach(self, registration: dict):
        ws = await self.ws(self.ready["events_url"])
        await ws.send_str(json.dumps({"type": "events_attach", "protocol_version": 1,
                                      "token": registration["control_token"]}))
        result = json.loads((await ws.receive(timeout=10)).data)
        assert result["status"] == "ok", result
        return ws

    async def online(self):
        """Device registered, service session registered, events attached."""
        grant = await self.register_device()
        registration = await self.register_session(grant)
        return grant, registration, await self.attach(registration)
