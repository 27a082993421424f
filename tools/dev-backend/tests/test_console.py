"""The operator console's page in Debian's Chromium (headless) against the dev
backend, with this test playing the device's service: what the page shows
for a wrong token, an offline device, a refused connection, RMM answers and
their failures. (tests/console_browser_check.py checks the page against a
real agent.)"""

from __future__ import annotations

import asyncio
import json
import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.path.insert(0, str(Path(__file__).resolve().parent.parent))

from cdp import Browser, CdpError  # noqa: E402
from dev_backend.wire import default_clipboard_policy  # noqa: E402
from support import Client, DevBackendProcess, os_session  # noqa: E402


def js(value) -> str:
    return json.dumps(value)


class ConsolePage(unittest.IsolatedAsyncioTestCase):
    """One dev backend and one browser for the class; each test opens the page."""

    @classmethod
    def setUpClass(cls):
        cls.backend = DevBackendProcess("--insecure")

    @classmethod
    def tearDownClass(cls):
        cls.backend.stop()

    async def asyncSetUp(self):
        self.client = Client(self.backend)
        self.browser = Browser()
        await self.browser.start()

    async def asyncTearDown(self):
        await self.browser.close()
        await self.client.close()

    async def open(self, url: str | None = None) -> None:
        await self.browser.navigate(url or self.backend.ready["console_url"])

    async def text(self, selector: str) -> str:
        return await self.browser.evaluate(
            f"(document.querySelector({js(selector)}) || {{textContent: ''}}).textContent")

    async def wait_text(self, selector: str, needle: str, what: str, timeout: float = 20) -> str:
        return await self.browser.wait_for(
            f"(() => {{ const e = document.querySelector({js(selector)});"
            f" return e && !e.hidden && e.textContent.includes({js(needle)}) && e.textContent; }})()",
            timeout, what)

    async def device(self, service_id: str) -> str:
        return f".device[data-service-id={js(service_id)}]"

    async def query(self, kind: str) -> dict:
        """Waits for the page's RMM query of that kind; returns its record."""
        for _ in range(100):
            _, state = await self.client.control("GET", "/_control/state")
            found = [q for q in state["rmm_queries"]
                     if q["event"]["kind"] == kind and q["result"] is None]
            if found:
                return found[-1]
            await asyncio.sleep(0.1)
        self.fail(f"the page sent no {kind} query")

    async def answer(self, registration: dict, query: dict, result: dict) -> None:
        status, body = await self.client.call(
            "POST", f"/rmm/queries/{query['query_id']}/result", result,
            bearer=registration["control_token"])
        self.assertEqual(status, 204, body)

    async def run_query(self, registration: dict, kind: str, result: dict,
                        command: str = "") -> None:
        await self.browser.evaluate(f"""(() => {{
            document.getElementById('rmm-kind').value = {js(kind)};
            document.getElementById('rmm-command').value = {js(command)};
            document.getElementById('rmm-run').click(); return true; }})()""")
        await self.answer(registration, await self.query(kind), result)

    async def test_a_wrong_or_missing_token_is_said_in_words(self):
        url = self.backend.ready["console_url"]
        base = url.split("?token=")[0]
        cases = [
            (base + "?token=not-the-token", "The token in this page's address is wrong"),
            (base + "?token=%E2%9C%93", "The token in this page's address is wrong"),
            (base, "This page's address has no token"),
        ]
        for address, words in cases:
            with self.subTest(address=address):
                await self.open(address)
                shown = await self.wait_text("#problem", words, "the token problem")
                self.assertIn("operator console: http://127.0.0.1:PORT/console/?token=", shown)
                for raw in ("403", "{", "forbidden", "control_token"):
                    self.assertNotIn(raw, shown)
                # Whether a device has enrolled is not known with a wrong token.
                self.assertTrue(await self.browser.evaluate(
                    "document.getElementById('devices-empty').hidden"),
                    "the page says that no device has enrolled under the token problem")

    async def test_a_device_whose_service_is_gone_is_offline_and_cannot_be_connected_to(self):
        grant, registration, ws = await self.client.online()
        _, enrolled = await self.client.control("POST", "/_control/enroll", {})
        await self.open()
        device = await self.device(registration["service_id"])
        await self.browser.wait_for(
            f"!!document.querySelector({js(device + '[data-state=online] [data-testid=connect]')})",
            20, "the online device with its login session")
        self.assertIn("online", await self.text(device + " .badge"))
        # Enrolled but never connected: listed, offline.
        waiting = f".device[data-enrollment-id={js(enrolled['machine_enrollment_id'])}]"
        await self.wait_text(waiting + "[data-state=offline]", "has not connected yet",
                             "the enrolment without a service")

        # The service goes (its events socket closes, the session is not ended).
        status, _ = await self.client.control("POST", "/_control/close_events",
                                              {"service_id": registration["service_id"],
                                               "code": 1001, "reason": "going away"})
        self.assertEqual(status, 200)
        shown = await self.wait_text(device + "[data-state=offline]", "offline",
                                     "the device shown offline")
        self.assertIn("not connected", shown)
        self.assertEqual(await self.browser.evaluate(
            f"document.querySelectorAll({js(device + ' button')}).length"), 0,
            "an offline device offers neither Connect nor RMM")

        # A new service session of the same enrolment brings it back.
        again = await self.client.register_session(grant)
        await self.client.attach(again)
        await self.browser.wait_for(
            f"!!document.querySelector({js(await self.device(again['service_id']) + '[data-state=online]')})"
            f" && document.querySelectorAll('.device').length === 2",
            20, "one online entry for the enrolment again")

    async def test_rmm_answers_read_as_text_fields_and_tables(self):
        _, registration, _ = await self.client.online()
        await self.open()
        device = await self.device(registration["service_id"])
        await self.browser.wait_for(f"!!document.querySelector({js(device + ' button')})", 20,
                                    "the device's RMM button")
        await self.browser.evaluate(f"document.querySelector({js(device + ' button')}).click(), true")

        # A command that failed with exit status 2 is no "ok".
        run = {"duration_ms": 12, "exit_code": 2, "stderr": "no such file\n",
               "stderr_truncated": False, "stdout": "line 1\nline 2\n", "stdout_truncated": False,
               "timed_out": False}
        await self.run_query(registration, "shell.exec", {"status": "ok", "payload": run},
                             command="ls /missing")
        status = await self.wait_text("#rmm-status", "exited with code 2", "the exit code")
        self.assertNotIn("ok", status.split(":", 1)[1])
        streams = await self.browser.evaluate("""(() => {
            const out = {};
            for (const p of document.querySelectorAll('#rmm-result pre')) out[p.dataset.stream] = p.textContent;
            return out; })()""")
        self.assertEqual(streams, {"stdout": "line 1\nline 2\n", "stderr": "no such file\n"})

        for payload, words in [
            ({**run, "exit_code": None, "signal": 9, "timed_out": True}, "timed out and was killed (signal 9)"),
            ({**run, "exit_code": None, "signal": 15}, "ended by signal 15"),
            ({**run, "exit_code": 0}, "exited with code 0"),
        ]:
            with self.subTest(words):
                await self.run_query(registration, "shell.exec", {"status": "ok", "payload": payload},
                                     command="true")
                await self.wait_text("#rmm-status", words, words)

        # Failures in words, with the device's message; no JSON.
        for result, words in [
            ({"status": "error", "error": "timeout", "payload": None, "message": None},
             "the device did not answer in time"),
            ({"status": "error", "error": "invalid_params", "message": "command is empty"},
             "the device did not accept the parameters: command is empty"),
        ]:
            with self.subTest(words):
                await self.run_query(registration, "shell.exec", result, command=" ")
                shown = await self.wait_text("#rmm-status", words, words)
                self.assertNotIn("{", shown + await self.text("#rmm-result"))

        # A list answer is a table: sorted by a column, both ways, and filtered.
        processes = [{"pid": pid, "name": name, "user": user, "cpu_percent": cpu,
                      "memory": {"resident_bytes": 4096 * pid, "shared": pid == 12}}
                     for pid, name, user, cpu in [(900, "zedeviv", "root", 1.5),
                                                  (12, "systemd", "root", 0.0),
                                                  (4021, "bash", "ada", 0.25),
                                                  (77, "zedeviv", "ada", 3.0)]]
        listing = {"taken_at": "2026-01-01T00:00:00Z", "sample_window_ms": 200,
                   "logical_cpu_count": 8, "total": 4, "users": ["ada", "root"],
                   "processes": processes}
        await self.run_query(registration, "pmon.list", {"status": "ok", "payload": listing})
        table = "#rmm-result [data-records=processes]"
        await self.browser.wait_for(f"document.querySelectorAll({js(table + ' tbody tr')}).length === 4",
                                    20, "the process table")
        fields = await self.text("#rmm-result dl.fields")
        self.assertIn("Sample window ms200", fields)
        self.assertIn("Usersada, root", fields)

        def column(key: str) -> str:
            return f"""(() => {{
                const t = document.querySelector({js(table)});
                const i = [...t.querySelectorAll('th')].findIndex((h) => h.dataset.key === {js(key)});
                return [...t.querySelectorAll('tbody tr')].map((r) => r.children[i].textContent); }})()"""

        def click(key: str) -> str:
            return f"document.querySelector({js(table + ' th[data-key=' + key + ']')}).click(), true"

        await self.browser.evaluate(click("pid"))
        self.assertEqual(await self.browser.evaluate(column("pid")), ["12", "77", "900", "4021"])
        # A record in a cell reads as its labelled fields, not as one line.
        nested = await self.browser.evaluate(f"""(() => {{
            const t = document.querySelector({js(table)});
            const i = [...t.querySelectorAll('th')].findIndex((h) => h.dataset.key === 'memory');
            const td = t.querySelector('tbody tr').children[i];
            return [...td.querySelectorAll('dl.fields > dt')].map((d) =>
                [d.textContent, d.nextElementSibling.textContent]); }})()""")
        self.assertEqual(nested, [["Resident bytes", "48.0 KiB (49,152 bytes)"], ["Shared", "yes"]])
        await self.browser.evaluate(click("pid"))
        self.assertEqual(await self.browser.evaluate(column("pid")), ["4021", "900", "77", "12"])
        await self.browser.evaluate(click("name"))
        self.assertEqual(await self.browser.evaluate(column("name")),
                         ["bash", "systemd", "zedeviv", "zedeviv"])
        await self.browser.evaluate(f"""(() => {{
            const f = document.querySelector({js(table + ' input')});
            f.value = 'ZEDE'; f.dispatchEvent(new Event('input')); return true; }})()""")
        self.assertEqual(await self.browser.evaluate(column("pid")), ["900", "77"])
        self.assertEqual(await self.text(table + " .count"), "2 of 4 processes")

        # A report reads as labelled fields, sizes in bytes with their unit.
        report = {"memory": {"total_bytes": 8589934592, "swap": {"used_bytes": 0}},
                  "hostname": "ada-laptop", "virtual": False}
        await self.run_query(registration, "report.memory", {"status": "ok", "payload": report})
        shown = await self.wait_text("#rmm-result", "ada-laptop", "the report's fields")
        self.assertIn("Total bytes8.00 GiB (8,589,934,592 bytes)", shown)
        self.assertIn("Virtualno", shown)
        self.assertNotIn("{", shown)

    async def test_a_refused_connection_and_an_ended_session_are_said_in_words(self):
        locked = {**os_session("502", "g2"), "state": "locked"}
        grant = await self.client.register_device()
        registration = await self.client.register_session(grant, [os_session(), locked])
        await self.client.attach(registration)
        await self.open()
        device = await self.device(registration["service_id"])
        await self.browser.wait_for(
            f"document.querySelectorAll({js(device + ' [data-testid=connect]')}).length === 2", 20,
            "both login sessions")

        async def connect(index: int) -> dict:
            await self.browser.evaluate(
                f"document.querySelectorAll({js(device + ' [data-testid=connect]')})[{index}].click(), true")
            for _ in range(100):
                _, state = await self.client.control("GET", "/_control/state")
                pending = [c for c in state["connections"] if c["state"] == "requested"]
                if pending:
                    return pending[-1]
                await asyncio.sleep(0.1)
            self.fail("the page asked for no connection")

        connection = await connect(1)
        status, _ = await self.client.call(
            "POST", f"/connections/{connection['service_connection_id']}/reject",
            {"code": "session_unavailable", "reason": "session state Locked is not controllable"},
            bearer=registration["control_token"])
        self.assertEqual(status, 200)
        shown = await self.wait_text("#session-status", "refused",
                                     "the refusal in the session's status")
        self.assertIn("The device refused the connection: Session state Locked is not controllable.",
                      shown)
        self.assertIn("Session state Locked is not controllable", await self.text("#screen-note"))

        # Accepted, the agent on the channel and asked to start; then the
        # session ends on the far side: the page says that it ended, and why.
        async def accepted() -> tuple[str, dict]:
            connection = await connect(0)
            cid = connection["service_connection_id"]
            granted = ["clipboard", "input", "video"]
            status, bundle = await self.client.call(
                "POST", f"/connections/{cid}/accept",
                {"os_session_id": "501", "os_session_generation": "g1",
                 "agent_instance_id": "agent-1", "selected_codec": "av1_custom",
                 "granted_capabilities": granted,
                 "clipboard_policy": default_clipboard_policy(granted)},
                bearer=registration["control_token"])
            self.assertEqual(status, 200, bundle)
            agent = await self.client.ws(
                f"{self.backend.ready['channel_url']}?id={bundle['communication_channel_id']}")
            await agent.send_str(json.dumps({
                "type": "channel_attach", "protocol_version": 1,
                "communication_attempt_id": bundle["communication_attempt_id"],
                "ticket": bundle["agent_attach_ticket"]}))
            paired = json.loads((await agent.receive(timeout=10)).data)
            self.assertEqual(paired["status"], "paired", paired)
            start = json.loads((await agent.receive(timeout=20)).data)
            self.assertEqual(start["type"], "start_rc")
            return cid, bundle

        async def agent_refuses(cid: str, bundle: dict) -> None:
            # As the service passes on the agent's end of a quick gate: a
            # status only, the attempt not closed.
            status, _ = await self.client.call(
                "POST", f"/connections/{cid}/attempt/agent-status",
                {"communication_attempt_id": bundle["communication_attempt_id"],
                 "agent_instance_id": "agent-1", "status": "rejected",
                 "reason": "consent_denied"}, bearer=registration["control_token"])
            self.assertEqual(status, 200)

        async def service_closes(cid: str, bundle: dict) -> None:
            status, _ = await self.client.call(
                "DELETE", f"/connections/{cid}/attempt?expected_attempt_id="
                f"{bundle['communication_attempt_id']}&reason=lease_expired",
                bearer=registration["control_token"])
            self.assertEqual(status, 200)

        for how, words in [(agent_refuses, "the person at the computer declined"),
                           (service_closes, "the control lease ran out")]:
            with self.subTest(how.__name__):
                await how(*await accepted())
                note = await self.wait_text("#screen-note", words, "the ended session's words")
                self.assertTrue(note.startswith("The session ended"), note)
                self.assertIn("Session ended", await self.text("#session-status"))
                # Nothing of the ended session is left to press.
                live = await self.browser.evaluate("""[...document.querySelectorAll(
                    '#session .toolbar button, #session .toolbar select, .clipboard button')]
                    .filter((b) => !b.disabled && !b.closest('.group')).map((b) => b.id)""")
                self.assertEqual(live, [], "controls of the ended session")

        # The picture's sizes: fitted to the window, 1:1, full screen.
        size = """(() => { const c = document.getElementById('canvas');
            const r = c.getBoundingClientRect();
            return {w: r.width, h: r.height, pw: c.width, ph: c.height,
                    vw: innerWidth, vh: innerHeight, box: c.parentElement.clientWidth,
                    full: document.fullscreenElement && document.fullscreenElement.id}; })()"""
        await self.browser.evaluate("document.getElementById('view-actual').click(), true")
        s = await self.browser.evaluate(size)
        self.assertEqual((s["w"], s["h"]), (s["pw"], s["ph"]), s)
        await self.browser.evaluate("document.getElementById('view-fit').click(), true")
        s = await self.browser.evaluate(size)
        scale = min(s["box"] / s["pw"], (s["vh"] - 24) / s["ph"])
        self.assertAlmostEqual(s["w"], s["pw"] * scale, delta=0.5, msg=s)
        self.assertAlmostEqual(s["h"], s["ph"] * scale, delta=0.5, msg=s)
        self.assertGreater(scale, 1, "the window is larger than the 640x360 picture")
        button = await self.browser.evaluate("""(() => {
            const r = document.getElementById('view-full').getBoundingClientRect();
            return {x: r.left + r.width / 2, y: r.top + r.height / 2}; })()""")
        await self.browser.click(button["x"], button["y"])
        await self.browser.wait_for("document.fullscreenElement !== null", 10, "full screen")
        # The window takes the screen's size in steps, and the page lays the
        # picture out again on the resize event that follows each: wait for
        # the layout of the last size, not for the first sight of it.
        fitted = (f"(() => {{ const s = {size};"
                  " const k = Math.min(s.vw / s.pw, s.vh / s.ph);"
                  " return s.full === 'screen' && s.vw === screen.width"
                  " && Math.abs(s.w - s.pw * k) <= 0.5 && s; })()")
        try:
            s = await self.browser.wait_for(fitted, 10, "the picture fitted to the screen")
        except CdpError as err:
            self.fail(f"{err}: {await self.browser.evaluate(size)}")
        self.assertAlmostEqual(s["h"], s["ph"] * min(s["vw"] / s["pw"], s["vh"] / s["ph"]),
                               delta=0.5, msg=s)
        await self.browser.evaluate("document.exitFullscreen().then(() => true)")


if __name__ == "__main__":
    unittest.main()
