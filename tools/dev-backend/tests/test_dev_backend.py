"""Tests of the dev backend, run against the real command as a child process."""

from __future__ import annotations

import asyncio
import base64
import json
import os
import re
import ssl
import stat
import sys
import unittest
import uuid
from pathlib import Path

import aiohttp

sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.path.insert(0, str(Path(__file__).resolve().parent.parent))

from dev_backend.journal import Journal  # noqa: E402
from dev_backend.wire import (clipboard_policy_error, default_clipboard_policy,  # noqa: E402
                              parse_strict)
from support import (Client, DevBackendProcess, device_body, os_session,  # noqa: E402
                     session_body)

CREDENTIAL = re.compile(r"^[A-Za-z0-9_-]{42}[AEIMQUYcgkosw048]$")
TOKEN = "PELMDEVTOKENaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
TENANT = "11111111-2222-3333-4444-555555555555"


class Units(unittest.TestCase):
    """Pieces whose faults the end-to-end tests would not show clearly."""

    def test_strict_json_refuses_what_the_backend_refuses(self):
        for text in ('{"a":1,"a":2}', '{"x":{"b":1,"b":1}}', '[NaN]', '{} {}', '', '\ufeff{}'):
            with self.subTest(text):
                with self.assertRaises(ValueError):
                    parse_strict(text)
        self.assertEqual(parse_strict(' {"a":[1,2.5,null]}\n'), {"a": [1, 2.5, None]})
        with self.assertRaises(ValueError):
            parse_strict(b'{"a":"\xff"}')

    def test_clipboard_rule(self):
        self.assertIsNone(clipboard_policy_error(default_clipboard_policy(["video"]), ["video"]))
        granted = ["clipboard", "video"]
        self.assertIsNone(clipboard_policy_error(default_clipboard_policy(granted), granted))
        self.assertIsNotNone(clipboard_policy_error(default_clipboard_policy(granted), ["video"]))
        too_many = {**default_clipboard_policy(granted), "max_formats": 3}
        self.assertEqual(clipboard_policy_error(too_many, granted),
                         "more formats than max_formats")

    def test_journal_keeps_numbering_past_its_limit(self):
        journal = Journal(limit=3)
        for i in range(5):
            journal.add({"kind": "http", "i": i})
        self.assertEqual((journal.first_seq, journal.last_seq), (3, 5))
        self.assertEqual([e["seq"] for e in journal.select(0, None, None, None)], [3, 4, 5])
        self.assertEqual([e["seq"] for e in journal.select(4, None, None, None)], [5])


class Base(unittest.IsolatedAsyncioTestCase):
    """One dev backend per test class; one client per test."""

    args: tuple = (f"--registration-token={TOKEN}={TENANT}",)

    @classmethod
    def setUpClass(cls):
        cls.backend = DevBackendProcess(*cls.args)

    @classmethod
    def tearDownClass(cls):
        cls.backend.stop()
        if os.environ.get("DEV_BACKEND_TEST_LOG"):
            print(cls.backend.log, file=sys.stderr)

    async def asyncSetUp(self):
        self.client = Client(self.backend)

    async def asyncTearDown(self):
        await self.client.close()

    async def next_text(self, ws) -> dict:
        msg = await ws.receive(timeout=10)
        self.assertEqual(msg.type, aiohttp.WSMsgType.TEXT, msg)
        return json.loads(msg.data)

    async def paired_agent(self, attempt: dict, agent_instance_id: str):
        """The agent's end of the attempt's channel, attached with its ticket
        and paired as `agent_instance_id`; with the channel's URL and the
        attach message, for another try."""
        url = f"{self.backend.ready['channel_url']}?id={attempt['communication_channel_id']}"
        attach = {"type": "channel_attach", "protocol_version": 1,
                  "communication_attempt_id": attempt["communication_attempt_id"],
                  "ticket": attempt["agent_attach_ticket"]}
        agent = await self.client.ws(url)
        await agent.send_str(json.dumps(attach))
        self.assertEqual(await self.next_text(agent), {
            "type": "channel_attach_result", "status": "paired",
            "communication_attempt_id": attempt["communication_attempt_id"],
            "agent_instance_id": agent_instance_id})
        return agent, url, attach


class TlsAndLifecycle(Base):
    """TLS with the generated CA, and a clean stop (own process per test)."""

    @classmethod
    def setUpClass(cls):
        pass

    @classmethod
    def tearDownClass(cls):
        pass

    def setUp(self):
        self.backend = DevBackendProcess()

    def tearDown(self):
        self.backend.stop()

    async def stop_backend(self) -> int:
        return await asyncio.get_running_loop().run_in_executor(None, self.backend.stop)

    async def handshake(self, context: ssl.SSLContext, server_hostname: str) -> None:
        reader, writer = await asyncio.open_connection(
            "127.0.0.1", self.backend.ready["port"], ssl=context,
            server_hostname=server_hostname)
        writer.close()
        await writer.wait_closed()

    async def test_generated_ca_verifies_with_host_name_checks(self):
        ready = self.backend.ready
        self.assertTrue(ready["api_base"].startswith("https://127.0.0.1:"))
        context = ssl.create_default_context(cafile=ready["ca_file"])
        self.assertTrue(context.check_hostname)
        for name in ("127.0.0.1", "localhost"):
            await self.handshake(context, name)
        with self.assertRaises(ssl.SSLCertVerificationError):
            await self.handshake(context, "not-this-host.example")
        with self.assertRaises(ssl.SSLCertVerificationError):
            await self.handshake(ssl.create_default_context(), "localhost")
        state = Path(ready["state_dir"])
        self.assertEqual(stat.S_IMODE(os.stat(state / "ca.key").st_mode), 0o600)
        self.assertEqual(stat.S_IMODE(os.stat(state / "server.key").st_mode), 0o600)

    async def test_sigterm_closes_sockets_and_exits_cleanly(self):
        _, _, ws = await self.client.online()
        state_dir = Path(self.backend.ready["state_dir"])
        code = await self.stop_backend()
        self.assertEqual(code, 0, self.backend.log)
        msg = await ws.receive(timeout=5)
        self.assertEqual(msg.type, aiohttp.WSMsgType.CLOSE)
        self.assertEqual(msg.data, 1001)
        self.assertEqual(msg.extra, "backend_shutdown")
        self.assertFalse(state_dir.exists(), "the temporary state directory is removed")

    async def test_log_never_shows_credentials(self):
        grant, registration, ws = await self.client.online()
        await ws.close()
        await self.stop_backend()
        for secret in (grant["enrollment_credential"], registration["control_token"]):
            self.assertNotIn(secret, self.backend.log)
        self.assertIn("POST /v1/service-sessions -> 200", self.backend.log)


class Enrolment(Base):
    async def test_device_registration_gives_a_valid_grant(self):
        grant = await self.client.register_device()
        self.assertEqual(list(grant), ["machine_enrollment_id", "computer_id",
                                       "enrollment_credential"])
        self.assertEqual(len(grant["machine_enrollment_id"]), 36)
        self.assertRegex(grant["computer_id"], r"^[0-9]{9}$")
        self.assertRegex(grant["enrollment_credential"], CREDENTIAL)
        self.assertEqual(len(base64.urlsafe_b64decode(grant["enrollment_credential"] + "=")), 32)

    async def test_a_known_software_id_is_refused_as_already_registered(self):
        body = device_body()
        self.assertEqual((await self.client.call("POST", "/devices", body))[0], 200)
        status, error = await self.client.call("POST", "/devices", body)
        self.assertEqual(status, 409)
        self.assertEqual(error["status"], "machine_already_registered")

    async def test_token_registration(self):
        body = device_body()
        del body["mode"]
        token_body = {"protocol_version": 1, "registration_token": TOKEN, **body}
        del token_body["protocol_version"]
        token_body = {"protocol_version": 1, **token_body}
        status, answer = await self.client.call("POST", "/agent-registrations/token", token_body)
        self.assertEqual(status, 200, answer)
        self.assertEqual(answer["status"], "accepted")
        self.assertEqual(answer["tenant_id"], TENANT)
        self.assertRegex(answer["enrollment_credential"], CREDENTIAL)

        _, issued = await self.client.control("POST", "/_control/registration_tokens", {})
        self.assertRegex(issued["token"], CREDENTIAL)
        token_body.update(registration_token=issued["token"], swid=str(uuid.uuid4()))
        status, answer = await self.client.call("POST", "/agent-registrations/token", token_body)
        self.assertEqual((status, answer["tenant_id"]), (200, issued["tenant_id"]))

        token_body["registration_token"] = "not-a-token"
        status, error = await self.client.call("POST", "/agent-registrations/token", token_body)
        self.assertEqual((status, error["status"]), (403, "registration_token_invalid"))

    async def test_a_single_use_token_enrols_one_device(self):
        _, issued = await self.client.control("POST", "/_control/registration_tokens",
                                              {"tenant_id": "t-once", "single_use": True})
        self.assertTrue(issued["single_use"])
        body = device_body()
        del body["mode"]
        token_body = {"protocol_version": 1, "registration_token": issued["token"], **body}
        status, first = await self.client.call("POST", "/agent-registrations/token", token_body)
        self.assertEqual(status, 200, first)
        # The device that used it may present it again; it keeps its enrolment.
        status, again = await self.client.call("POST", "/agent-registrations/token", token_body)
        self.assertEqual((status, again["machine_enrollment_id"]),
                         (200, first["machine_enrollment_id"]))
        token_body["swid"] = str(uuid.uuid4())
        status, error = await self.client.call("POST", "/agent-registrations/token", token_body)
        self.assertEqual((status, error["status"]), (409, "registration_token_used"))

    async def test_malformed_gateway_bodies_are_refused_with_an_error_body(self):
        good = json.dumps(device_body())
        cases = [
            ("duplicate key", good[:-1] + ',"mode":"portable"}', 400, "invalid_request"),
            ("missing hwid", json.dumps({k: v for k, v in device_body().items() if k != "hwid"}),
             400, "invalid_request"),
            ("unknown key", json.dumps({**device_body(), "extra": 1}), 400, "invalid_request"),
            ("wrong version", json.dumps({**device_body(), "protocol_version": 2}), 400,
             "unsupported_protocol_version"),
            ("mode", json.dumps({**device_body(), "mode": "other"}), 400, "invalid_request"),
            ("hwid without source", json.dumps({**device_body(), "hwid": "abc"}), 400,
             "invalid_request"),
            ("trailing text", good + " x", 400, "invalid_request"),
            ("empty", "", 400, "invalid_request"),
        ]
        for name, raw, http, code in cases:
            with self.subTest(name):
                status, error = await self.client.call("POST", "/devices", raw=raw.encode(),
                                                       headers={"Content-Type":
                                                                "application/json"})
                self.assertEqual((status, error["status"]), (http, code))
                self.assertIsInstance(error["error"], str)
        status, error = await self.client.call("POST", "/devices", raw=good.encode(),
                                               headers={"Content-Type": "text/plain"})
        self.assertEqual((status, error["status"]), (415, "unsupported_media_type"))

    async def test_hand_over_moves_the_enrolment_and_ends_the_portable_session(self):
        client = self.client
        grant = await client.register_device()
        registration = await client.register_session(grant)
        portable_events = await client.attach(registration)
        eid, credential = grant["machine_enrollment_id"], grant["enrollment_credential"]

        status, error = await client.call("POST", "/devices/self/handover",
                                          {"protocol_version": 1, "machine_enrollment_id": eid},
                                          bearer="wrong")
        self.assertEqual((status, error["status"]), (401, "enrollment_credential_invalid"))
        status, issued = await client.call("POST", "/devices/self/handover",
                                           {"protocol_version": 1, "machine_enrollment_id": eid},
                                           bearer=credential)
        self.assertEqual(status, 200, issued)
        token = issued["handover_token"]
        self.assertTrue(1 <= len(token) <= 4096)

        redeem = {"protocol_version": 1, "handover_token": token, "hwid": "IOPlatformUUID:x"}
        status, redeemed = await client.call("POST", "/devices/handover", redeem)
        self.assertEqual(status, 200, redeemed)
        self.assertEqual(redeemed["machine_enrollment_id"], eid)
        self.assertEqual(redeemed["computer_id"], grant["computer_id"])
        self.assertEqual(len(redeemed["swid"]), 36)
        self.assertNotEqual(redeemed["enrollment_credential"], credential)

        msg = await portable_events.receive(timeout=10)
        self.assertEqual((msg.type, msg.extra), (aiohttp.WSMsgType.CLOSE, "device_handed_over"))
        status, error = await client.call(
            "POST", "/service-sessions", session_body(eid), bearer=credential,
            headers={"x-pelm-machine-enrollment-id": eid})
        self.assertEqual((status, error["status"]), (401, "enrollment_credential_invalid"))
        status, error = await client.call("POST", "/devices/handover", redeem)
        self.assertEqual((status, error["status"]), (410, "handover_token_used"))
        installed = {**grant, "enrollment_credential": redeemed["enrollment_credential"]}
        await client.register_session(installed)


class Sessions(Base):
    async def test_registration_answer_and_refusals(self):
        client = self.client
        grant = await client.register_device()
        answer = await client.register_session(grant)
        self.assertEqual(list(answer), ["service_id", "control_token", "computer_id",
                                        "tenant_id", "telemetry", "backend_epoch"])
        self.assertEqual(answer["computer_id"], grant["computer_id"])
        self.assertIsNone(answer["tenant_id"])
        eid = grant["machine_enrollment_id"]
        headers = {"x-pelm-machine-enrollment-id": eid}
        body = session_body(eid)
        cases = [
            ("wrong credential", "x" * 43, headers, body, 401, "enrollment_credential_invalid"),
            ("no header", grant["enrollment_credential"], {}, body, 400, "invalid_request"),
            ("bad session state", grant["enrollment_credential"], headers,
             session_body(eid, [{**os_session(), "state": "Available"}]), 400,
             "invalid_request"),
            ("facts missing a key", grant["enrollment_credential"], headers,
             {**body, "facts": {k: v for k, v in body["facts"].items() if k != "cpu_cores"}},
             400, "invalid_request"),
            ("update result outcome", grant["enrollment_credential"], headers,
             {**body, "update_result": {"from": "1", "to": "2", "outcome": "ok"}}, 400,
             "invalid_request"),
        ]
        for name, credential, hdrs, payload, http, code in cases:
            with self.subTest(name):
                status, error = await client.call("POST", "/service-sessions", payload,
                                                  bearer=credential, headers=hdrs)
                self.assertEqual((status, error["status"]), (http, code))

        status, _ = await client.control("POST", "/_control/refuse_enrollment",
                                         {"machine_enrollment_id": eid,
                                          "code": "enrollment_revoked"})
        self.assertEqual(status, 200)
        status, error = await client.call("POST", "/service-sessions", body,
                                          bearer=grant["enrollment_credential"], headers=headers)
        self.assertEqual((status, error["status"]), (403, "enrollment_revoked"))
        status, error = await client.call("PUT", "/service-sessions/self/sessions",
                                          {"session_revision": 2, "sessions": []},
                                          bearer=answer["control_token"])
        self.assertEqual((status, error["status"]), (401, "unauthorized"))

    async def test_session_snapshots_and_telemetry(self):
        client = self.client
        _, registration, _ = await client.online()
        token = registration["control_token"]
        status, answer = await client.call("PUT", "/service-sessions/self/sessions",
                                           {"session_revision": 3, "sessions": []}, bearer=token)
        self.assertEqual((status, answer["session_revision"]), (200, 3))
        status, error = await client.call("PUT", "/service-sessions/self/sessions",
                                          {"session_revision": 2, "sessions": []}, bearer=token)
        self.assertEqual((status, error["status"]), (409, "stale_session_revision"))
        status, error = await client.call("PUT", "/service-sessions/self/sessions",
                                          {"session_revision": 4, "sessions": []}, bearer="bad")
        self.assertEqual((status, error["status"]), (401, "unauthorized"))

        sample = {"taken_at": "2024-01-01T00:00:00.000Z", "cpu_percent": 12.5,
                  "memory_used_bytes": 1, "volumes": [{"mount": "/", "fs": "apfs",
                                                       "used_bytes": 1, "total_bytes": 2}],
                  "uptime_seconds": 5, "boot_time": "2024-01-01T00:00:00.000Z",
                  "process_count": 9}
        event = {"type": "process_cpu", "taken_at": "2024-01-01T00:00:00.000Z",
                 "evidence": {"pid": 1}}
        status, body = await client.call("PUT", "/service-sessions/self/telemetry",
                                         {"samples": [sample], "events": [event]}, bearer=token)
        self.assertEqual((status, body), (204, None))
        status, error = await client.call("PUT", "/service-sessions/self/telemetry",
                                          {"samples": [{**sample, "process_count": -1}],
                                           "events": []}, bearer=token)
        self.assertEqual((status, error["status"]), (400, "invalid_request"))
        status, error = await client.call("PUT", "/service-sessions/self/telemetry",
                                          {"samples": []}, bearer=token)
        self.assertEqual((status, error["status"]), (400, "invalid_request"))
        _, state = await client.control("GET", "/_control/state")
        mine = next(s for s in state["service_sessions"]
                    if s["service_id"] == registration["service_id"])
        self.assertEqual((mine["samples"], mine["telemetry_events"]), ([sample], [event]))

    async def test_events_socket_attach_push_ping_and_close(self):
        client = self.client
        _, registration, ws = await client.online()
        sid = registration["service_id"]
        status, pushed = await client.control("POST", "/_control/push_event", {
            "service_id": sid, "type": "service_update_available",
            "payload": {"version": "0.2.0", "url": "https://x/y.dmg", "sha256": "0" * 64}})
        self.assertEqual(status, 200, pushed)
        envelope = await self.next_text(ws)
        self.assertEqual(list(envelope), ["type", "event_id", "payload"])
        self.assertEqual(envelope, pushed["envelope"])

        await client.control("POST", "/_control/push_event", {"service_id": sid, "raw": "[1,"})
        self.assertEqual((await ws.receive(timeout=10)).data, "[1,")

        await client.control("POST", "/_control/ping", {"service_id": sid, "payload": "p-1"})
        msg = await ws.receive(timeout=10)
        self.assertEqual((msg.type, msg.data), (aiohttp.WSMsgType.PING, b"p-1"))
        await ws.pong(msg.data)

        status, closed = await client.control("POST", "/_control/close_events", {
            "service_id": sid, "code": 1000, "reason": "device_handed_over"})
        self.assertEqual(status, 200)
        msg = await ws.receive(timeout=10)
        self.assertEqual((msg.type, msg.data, msg.extra),
                         (aiohttp.WSMsgType.CLOSE, 1000, "device_handed_over"))
        await ws.close()
        _, state = await client.control("GET", "/_control/state")
        mine = next(s for s in state["service_sessions"] if s["service_id"] == sid)
        self.assertEqual(mine["events_pongs"], ["p-1"])

    async def test_attach_refusals(self):
        client = self.client
        _, registration, first = await client.online()
        cases = [
            ("bad token", {"type": "events_attach", "protocol_version": 1, "token": "nope"},
             "unauthorized"),
            ("already attached", {"type": "events_attach", "protocol_version": 1,
                                  "token": registration["control_token"]}, "already_attached"),
            ("wrong version", {"type": "events_attach", "protocol_version": 2,
                               "token": registration["control_token"]},
             "unsupported_protocol_version"),
            ("wrong type", {"type": "attach", "protocol_version": 1, "token": "x"},
             "invalid_request"),
        ]
        for name, message, code in cases:
            with self.subTest(name):
                ws = await client.ws(self.backend.ready["events_url"])
                await ws.send_str(json.dumps(message))
                result = await self.next_text(ws)
                self.assertEqual((result["type"], result["status"]),
                                 ("events_attach_result", code))
                msg = await ws.receive(timeout=10)
                self.assertEqual((msg.type, msg.data), (aiohttp.WSMsgType.CLOSE, 1008))
                await ws.close()
        # A data message after the attach breaks the protocol: the backend closes.
        await first.send_str("{}")
        msg = await first.receive(timeout=10)
        self.assertEqual((msg.type, msg.extra), (aiohttp.WSMsgType.CLOSE, "unexpected_message"))

    async def test_scripted_answers_and_request_log(self):
        client = self.client
        grant = await client.register_device()
        await client.control("POST", "/_control/script", {
            "method": "POST", "path": "/v1/service-sessions", "status": 503,
            "json": {"status": "maintenance", "error": "try later"}})
        _, before = await client.control("GET", "/_control/requests", since=0)
        eid = grant["machine_enrollment_id"]
        status, error = await client.call(
            "POST", "/service-sessions", session_body(eid), bearer=grant["enrollment_credential"],
            headers={"x-pelm-machine-enrollment-id": eid})
        self.assertEqual((status, error), (503, {"status": "maintenance", "error": "try later"}))
        await client.register_session(grant)  # the script was for one call only
        _, log = await client.control("GET", "/_control/requests", since=before["next"],
                                      path="/v1/service-sessions")
        self.assertEqual([e["response_status"] for e in log["entries"]], [503, 200])
        headers = dict((k.lower(), v) for k, v in log["entries"][0]["headers"])
        self.assertEqual(headers["authorization"], f"Bearer {grant['enrollment_credential']}")
        self.assertEqual(log["entries"][0]["json"]["machine_enrollment_id"], eid)


class Connections(Base):
    async def connect(self):
        client = self.client
        _, registration, events = await client.online()
        self.token = registration["control_token"]
        _, pushed = await client.control("POST", "/_control/push_event", {
            "type": "service_connection_requested",
            "service_id": registration["service_id"],
            "payload": {"operator_id": "op", "os_session_id": "501",
                        "os_session_generation": "g1",
                        "requested_capabilities": ["clipboard", "input", "video"]}})
        envelope = await self.next_text(events)
        self.assertEqual(envelope["payload"], pushed["envelope"]["payload"])
        self.cid = envelope["payload"]["service_connection_id"]
        return registration, events

    def accept_body(self, **changes) -> dict:
        body = {"os_session_id": "501", "os_session_generation": "g1",
                "agent_instance_id": str(uuid.uuid4()), "selected_codec": "av1_custom",
                "granted_capabilities": ["clipboard", "input", "video"],
                "clipboard_policy": {"version": 1, "enabled": True, "direction": "bidirectional",
                                     "formats": ["text/plain;charset=utf-8"], "files": True,
                                     "max_text_bytes": 1048576, "max_image_bytes": 8388608,
                                     "max_formats": 16, "auto_sync": False,
                                     "initial_sync": "none"}}
        body.update(changes)
        return body

    async def test_accept_gives_a_bundle_and_the_channel_pairs_once(self):
        client = self.client
        await self.connect()
        accept = self.accept_body()
        status, bundle = await client.call("POST", f"/connections/{self.cid}/accept", accept,
                                           bearer=self.token)
        self.assertEqual(status, 200, bundle)
        self.assertEqual(bundle["service_connection_id"], self.cid)
        self.assertEqual(bundle["agent_instance_id"], accept["agent_instance_id"])
        self.assertEqual(bundle["granted_capabilities"], ["clipboard", "input", "video"])
        self.assertTrue(bundle["clipboard_policy"]["enabled"])
        turn = bundle["agent_turn_service"]
        self.assertEqual(list(turn), ["urls", "username", "password", "credential",
                                      "expires_at"])
        self.assertTrue(turn["urls"] and turn["password"])
        self.assertEqual(bundle["lease_generation"], 1)
        status, error = await client.call("POST", f"/connections/{self.cid}/accept", accept,
                                          bearer=self.token)
        self.assertEqual((status, error["status"]), (409, "connection_not_pending"))

        agent, url, attach = await self.paired_agent(bundle, bundle["agent_instance_id"])

        # The operator's side, driven by the test.
        channel_id = bundle["communication_channel_id"]
        await client.control("POST", "/_control/channel_send",
                             {"channel_id": channel_id, "json": {"type": "start_rc",
                                                                 "payload": {}}})
        self.assertEqual((await self.next_text(agent))["type"], "start_rc")
        await agent.send_str('{"type":"signal"}')
        _, channel = await client.control("GET", "/_control/channel", channel_id=channel_id,
                                          since=1, wait_ms=5000)
        self.assertEqual(channel["inbox"][-1], {"type": "text", "text": '{"type":"signal"}'})

        again = await client.ws(url)
        await again.send_str(json.dumps(attach))
        result = await self.next_text(again)
        self.assertEqual((result["status"], result["error"]), ("rejected", "ticket_invalid"))
        await again.close()
        await agent.close()

        status, error = await client.call("GET", "/ws/channel?id=unknown")
        self.assertEqual((status, error["status"]), (404, "unknown_channel"))

    async def test_attempt_channel_made_through_the_control_api(self):
        client = self.client
        status, made = await client.control("POST", "/_control/attempt_channel",
                                            {"agent_instance_id": "agent-7"})
        self.assertEqual(status, 200, made)
        self.assertEqual(sorted(made), ["agent_attach_ticket", "backend_epoch",
                                        "communication_attempt_id", "communication_channel_id",
                                        "service_connection_id"])
        agent, _, _ = await self.paired_agent(made, "agent-7")
        await agent.close()
        status, error = await client.control("POST", "/_control/attempt_channel", {})
        self.assertEqual((status, error["status"]), (400, "invalid_request"))

    async def test_accept_refusals(self):
        client = self.client
        await self.connect()
        policy = self.accept_body()["clipboard_policy"]
        cases = [
            ("no video", self.accept_body(granted_capabilities=["input"]), 409,
             "capability_unavailable"),
            ("not requested", self.accept_body(granted_capabilities=["audio", "video"]), 409,
             "capability_not_requested"),
            ("other session", self.accept_body(os_session_id="502"), 409, "session_mismatch"),
            ("codec", self.accept_body(selected_codec="vp8"), 400, "invalid_request"),
            ("policy without grant", self.accept_body(granted_capabilities=["video"]), 400,
             "invalid_clipboard_policy"),
            ("policy format", self.accept_body(clipboard_policy={**policy,
                                                                 "formats": ["text/plain"]}),
             400, "invalid_clipboard_policy"),
            ("policy key missing", self.accept_body(clipboard_policy={
                k: v for k, v in policy.items() if k != "files"}), 400, "invalid_request"),
        ]
        for name, body, http, code in cases:
            with self.subTest(name):
                status, error = await client.call("POST", f"/connections/{self.cid}/accept",
                                                  body, bearer=self.token)
                self.assertEqual((status, error["status"]), (http, code))
        status, error = await client.call("POST", "/connections/unknown/accept",
                                          self.accept_body(), bearer=self.token)
        self.assertEqual((status, error["status"]), (404, "unknown_service_connection"))

    async def test_agent_status_close_retarget_and_reject(self):
        client = self.client
        registration, events = await self.connect()
        accept = self.accept_body()
        _, bundle = await client.call("POST", f"/connections/{self.cid}/accept", accept,
                                      bearer=self.token)
        attempt = bundle["communication_attempt_id"]
        path = f"/connections/{self.cid}/attempt/agent-status"
        status, _ = await client.call("POST", path, {
            "communication_attempt_id": attempt, "agent_instance_id": accept["agent_instance_id"],
            "status": "admitted", "reason": "consent"}, bearer=self.token)
        self.assertEqual(status, 200)
        status, error = await client.call("POST", path, {
            "communication_attempt_id": attempt, "agent_instance_id": "other",
            "status": "accepted"}, bearer=self.token)
        self.assertEqual((status, error["status"]), (409, "agent_mismatch"))

        await client.control("POST", "/_control/push_event", {
            "type": "service_connection_retarget_requested",
            "payload": {"service_connection_id": self.cid, "os_session_id": "502",
                        "os_session_generation": "g7"}})
        self.assertEqual((await self.next_text(events))["type"],
                         "service_connection_retarget_requested")
        retarget = {"expected_communication_attempt_id": attempt,
                    **self.accept_body(os_session_id="502", os_session_generation="g7"),
                    "reason": "session_retarget"}
        status, moved = await client.call("POST", f"/connections/{self.cid}/attempt", retarget,
                                          bearer=self.token)
        self.assertEqual(status, 200, moved)
        self.assertEqual(moved["old_communication_attempt_id"], attempt)
        self.assertEqual(moved["lease_generation"], 2)

        close = f"/connections/{self.cid}/attempt"
        status, error = await client.call("DELETE", f"{close}?expected_attempt_id={attempt}"
                                          "&reason=agent_closed", bearer=self.token)
        self.assertEqual((status, error["status"]), (409, "attempt_mismatch"))
        status, error = await client.call("DELETE", close, bearer=self.token)
        self.assertEqual((status, error["status"]), (400, "invalid_request"))
        new = moved["communication_attempt_id"]
        status, _ = await client.call(
            "DELETE", f"{close}?expected_attempt_id={new}&reason=agent_closed", bearer=self.token)
        self.assertEqual(status, 200)

        status, _ = await client.call("POST", f"/connections/{self.cid}/reject",
                                      {"code": "agent_closed", "reason": "done"},
                                      bearer=self.token)
        self.assertEqual(status, 200)
        _, state = await client.control("GET", "/_control/state")
        connection = next(c for c in state["connections"]
                          if c["service_connection_id"] == self.cid)
        self.assertEqual(connection["state"], "rejected")
        self.assertEqual([a["closed"] for a in connection["attempts"]],
                         ["retargeted", "agent_closed"])
        self.assertEqual(connection["attempts"][0]["statuses"],
                         [{"status": "admitted", "reason": "consent"}])

    async def test_the_backend_renews_the_control_lease(self):
        client = self.client
        _, before = await client.control("POST", "/_control/settings", {})
        await client.control("POST", "/_control/settings", {"lease_valid_for_ms": 200})
        try:
            _, events = await self.connect()
            _, bundle = await client.call("POST", f"/connections/{self.cid}/accept",
                                          self.accept_body(), bearer=self.token)
            self.assertEqual((bundle["lease_valid_for_ms"], bundle["renew_after_ms"]), (200, 100))
            lease = await self.next_text(events)
            self.assertEqual(lease["type"], "service_connection_lease")
            self.assertEqual(lease["payload"], {
                "service_connection_id": self.cid, "backend_epoch": bundle["backend_epoch"],
                "lease_generation": 2, "lease_valid_for_ms": 200, "renew_after_ms": 100})
            status, _ = await client.call("POST", f"/connections/{self.cid}/reject",
                                          {"code": "done", "reason": ""}, bearer=self.token)
            self.assertEqual(status, 200)
        finally:
            await client.control("POST", "/_control/settings",
                                 {"lease_valid_for_ms": before["lease_valid_for_ms"]})

    async def test_join_and_rmm_result(self):
        client = self.client
        _, registration, events = await client.online()
        token = registration["control_token"]
        await client.control("POST", "/_control/push_event", {
            "type": "device_join_requested", "join_tenant_id": TENANT, "payload": {}})
        join = (await self.next_text(events))["payload"]
        self.assertEqual(list(join), ["request_id", "tenant_name", "operator_name",
                                      "expires_at"])
        status, answer = await client.call("POST", "/devices/self/join",
                                           {"request_id": join["request_id"], "accept": True},
                                           bearer=token)
        self.assertEqual((status, answer["status"], answer["tenant_id"]),
                         (200, "accepted", TENANT))
        status, error = await client.call("POST", "/devices/self/join",
                                          {"request_id": join["request_id"], "accept": False},
                                          bearer=token)
        self.assertEqual((status, error["status"]), (409, "join_already_answered"))

        await client.control("POST", "/_control/push_event", {
            "type": "rmm_query", "payload": {"kind": "report.system", "params": {}}})
        query = (await self.next_text(events))["payload"]
        path = f"/rmm/queries/{query['query_id']}/result"
        status, error = await client.call("POST", path, {"status": "error", "payload": None,
                                                         "error": None, "message": None},
                                          bearer=token)
        self.assertEqual((status, error["status"]), (400, "invalid_request"))
        status, _ = await client.call("POST", path, {"status": "ok", "payload": {"a": 1}},
                                      bearer=token)
        self.assertEqual(status, 204)
        status, error = await client.call("POST", path, {"status": "ok", "payload": None,
                                                         "error": None, "message": None},
                                          bearer=token)
        self.assertEqual((status, error["status"]), (409, "duplicate_result"))

    async def test_stream_channel_pairs_with_its_stream_id(self):
        client = self.client
        _, registration, events = await client.online()
        await client.control("POST", "/_control/push_event", {
            "type": "rmm_stream_requested", "payload": {"kind": "term", "params": {}}})
        stream = (await self.next_text(events))["payload"]
        url = f"{self.backend.ready['channel_url']}?id={stream['communication_channel_id']}"
        worker = await client.ws(url)
        await worker.send_str(json.dumps({"type": "channel_attach", "protocol_version": 1,
                                          "rmm_stream_id": stream["stream_id"],
                                          "ticket": stream["ticket"]}))
        self.assertEqual(await self.next_text(worker), {
            "type": "channel_attach_result", "status": "paired",
            "rmm_stream_id": stream["stream_id"]})
        await worker.close()


class Scripted(Base):
    """Misbehaviour that tests of the service's client script."""

    async def script(self, **rule):
        status, answer = await self.client.control("POST", "/_control/script", rule)
        self.assertEqual(status, 200, answer)

    async def test_attach_misbehaviours(self):
        client = self.client
        grant = await client.register_device()
        registration = await client.register_session(grant)
        url = self.backend.ready["events_url"]
        attach = json.dumps({"type": "events_attach", "protocol_version": 1,
                             "token": registration["control_token"]})

        await self.script(ws="events", action={"binary_base64": "AAE="})
        ws = await client.ws(url)
        await ws.send_str(attach)
        msg = await ws.receive(timeout=10)
        self.assertEqual((msg.type, msg.data), (aiohttp.WSMsgType.BINARY, b"\x00\x01"))
        await ws.close()

        await self.script(ws="events", action={"close": {"code": 4001, "reason": "nope"}})
        ws = await client.ws(url)
        await ws.send_str(attach)
        msg = await ws.receive(timeout=10)
        self.assertEqual((msg.type, msg.data, msg.extra), (aiohttp.WSMsgType.CLOSE, 4001, "nope"))
        await ws.close()

        await self.script(ws="events", action={
            "ping_first": "hello", "text": '{"type":"events_attach_result"}'})
        ws = await client.ws(url)
        await ws.send_str(attach)
        msg = await ws.receive(timeout=10)
        self.assertEqual((msg.type, msg.data), (aiohttp.WSMsgType.PING, b"hello"))
        self.assertEqual(await self.next_text(ws), {"type": "events_attach_result"})
        await ws.close()

        # The script is used up: the next attach is answered normally.
        ws = await client.attach(registration)
        await client.control("POST", "/_control/drop_socket",
                             {"service_id": registration["service_id"]})
        msg = await ws.receive(timeout=10)
        self.assertIn(msg.type, (aiohttp.WSMsgType.CLOSED, aiohttp.WSMsgType.ERROR))

    async def test_http_misbehaviours(self):
        client = self.client
        await self.script(method="POST", path="/v1/devices", status=200,
                          headers={"Content-Length": "65537"}, stall_after_headers=True)
        url = self.backend.ready["api_base"] + "/devices"
        body = json.dumps(device_body())
        headers = {"Content-Type": "application/json"}
        async with client.http.post(url, data=body, headers=headers, ssl=client.ssl) as r:
            self.assertEqual((r.status, r.content_length), (200, 65537))

        await self.script(method="POST", path="/v1/devices", status=502, body="<html>bad",
                          dribble_ms=2)
        status, text = await client.call("POST", "/devices", device_body())
        self.assertEqual((status, text), (502, "<html>bad"))

        await self.script(method="POST", path="/v1/devices", drop=True)
        with self.assertRaises(aiohttp.ClientError):
            await client.call("POST", "/devices", device_body())
        await client.register_device()

    async def test_channel_close_and_scripted_attach(self):
        client = self.client
        _, registration, events = await client.online()
        await client.control("POST", "/_control/push_event", {
            "type": "rmm_stream_requested", "payload": {"kind": "term"}})
        stream = (await self.next_text(events))["payload"]
        url = f"{self.backend.ready['channel_url']}?id={stream['communication_channel_id']}"
        attach = json.dumps({"type": "channel_attach", "protocol_version": 1,
                             "rmm_stream_id": stream["stream_id"], "ticket": stream["ticket"]})

        await self.script(ws="channel", action={
            "text": '{"type":"channel_attach_result","status":"paired"}'})
        worker = await client.ws(url)
        await worker.send_str(attach)
        self.assertEqual(await self.next_text(worker),
                         {"type": "channel_attach_result", "status": "paired"})
        await worker.close()

        worker = await client.ws(url)
        await worker.send_str(attach)
        self.assertEqual((await self.next_text(worker))["status"], "paired")
        await client.control("POST", "/_control/close", {
            "channel_id": stream["communication_channel_id"], "code": 1000, "reason": "done"})
        msg = await worker.receive(timeout=10)
        self.assertEqual((msg.type, msg.extra), (aiohttp.WSMsgType.CLOSE, "done"))


class Insecure(Base):
    args = ("--insecure",)

    async def test_plain_http_and_ws(self):
        ready = self.backend.ready
        self.assertIsNone(ready["ca_file"])
        self.assertTrue(ready["backend_control_url"].startswith("ws://127.0.0.1:"))
        self.assertTrue(ready["gateway_url"].startswith("ws://"))
        grant, registration, ws = await self.client.online()
        await self.client.control("POST", "/_control/push_event", {
            "type": "service_policy_changed", "payload": {"telemetry": {"enabled": True}}})
        self.assertEqual((await self.next_text(ws))["type"], "service_policy_changed")
        await ws.close()

    async def test_control_api_needs_its_token(self):
        """A missing and a wrong token are told apart (the console says which);
        a token that is not ASCII is refused like any wrong one, not failed on."""
        control = self.backend.ready["control_url"]
        host, port = control.removeprefix("http://").rsplit(":", 1)
        token = self.backend.ready["control_token"].encode()
        cases = [
            (None, 403, "control_token_required"),
            (b"wrong", 403, "control_token_invalid"),
            (token[:-1] + "\u00e9".encode("latin-1"), 403, "control_token_invalid"),
            (b"\xe2\x9c\x93" + token, 403, "control_token_invalid"),
            (token, 200, None),
        ]
        for header, status, code in cases:
            with self.subTest(header=header):
                reader, writer = await asyncio.open_connection(host, int(port))
                request = b"GET /_control/state HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                if header is not None:
                    request += b"X-Control-Token: " + header + b"\r\n"
                writer.write(request + b"\r\n")
                answer = await asyncio.wait_for(reader.read(), 10)
                writer.close()
                head, _, body = answer.partition(b"\r\n\r\n")
                self.assertEqual(int(head.split()[1]), status, answer[:300])
                if code is not None:
                    self.assertEqual(json.loads(body)["status"], code)


if __name__ == "__main__":
    unittest.main()


class Files(Base):
    """Static files for update downloads."""

    async def test_put_file_is_served_whole_and_journaled_without_its_bytes(self):
        client = self.client
        payload = bytes(range(256)) * 64
        url = self.backend.ready["api_base"].removesuffix("/v1") + "/files/ZedeVIV-0.1.352.dmg"
        headers = {"X-Control-Token": self.backend.ready["control_token"]}
        async with client.http.put(self.backend.ready["control_url"] + "/_control/files/ZedeVIV-0.1.352.dmg",
                                   data=payload, headers=headers) as r:
            self.assertEqual(r.status, 200)
            self.assertEqual((await r.json())["bytes"], len(payload))
        async with client.http.get(url, ssl=client.ssl) as r:
            self.assertEqual(r.status, 200)
            self.assertEqual(r.headers["Content-Length"], str(len(payload)))
            self.assertEqual(await r.read(), payload)
        async with client.http.get(url + ".missing", ssl=client.ssl) as r:
            self.assertEqual(r.status, 404)
            self.assertEqual((await r.json())["status"], "not_found")
        async with client.http.put(self.backend.ready["control_url"] + "/_control/files/.hidden",
                                   data=b"x", headers=headers) as r:
            self.assertEqual(r.status, 400)
        status, journal = await client.control("GET", "/_control/requests", since=0,
                                               path="/files/ZedeVIV-0.1.352.dmg")
        self.assertEqual(status, 200)
        self.assertEqual([e["response_status"] for e in journal["entries"]], [200])
