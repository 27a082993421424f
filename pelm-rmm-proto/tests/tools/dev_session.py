"""A service session at the development backend, held open for a test.

The RMM tests need what only a registered service with an attached events
socket gets from the backend: RMM queries and streams that the backend knows
of (so that it accepts their results and pairs their channels). This stands in
for that service: it creates an enrolment through the control API, registers a
service session, attaches the events socket and prints one JSON line
{"service_id", "control_token", "api_base"}; then it keeps the socket open and
prints every event envelope it receives as a line, until standard input
closes.

    dev_session.py <control_url> <control_token> <api_base> <events_url> <ca_file|->
"""

import asyncio
import json
import os
import ssl
import sys

import aiohttp

FACTS = {
    "platform": "macos", "os_version": "15.0", "os_build": "24A335", "arch": "arm64",
    "hostname": "test-host", "hardware_vendor": "Apple", "hardware_model": "Mac",
    "model_identifier": "Mac15,3", "serial_number": "", "virtualization": "",
    "cpu_model": "test", "cpu_cores": 8, "cpu_threads": 8, "memory_total_bytes": 1 << 34,
    "firmware_uuid": "", "board_serial": "", "disk_serial": "", "mac_addresses": [],
}


async def main() -> int:
    control_url, control_token, api_base, events_url, ca_file = sys.argv[1:6]
    tls = ssl.create_default_context(cafile=None if ca_file == "-" else ca_file)
    connector = aiohttp.TCPConnector(ssl=tls if api_base.startswith("https") else False)
    async with aiohttp.ClientSession(connector=connector) as http:
        async with http.post(control_url + "/_control/enroll", json={},
                             headers={"X-Control-Token": control_token}) as r:
            enrollment = await r.json()
        body = {
            "protocol_version": 1,
            "machine_enrollment_id": enrollment["machine_enrollment_id"],
            "agent_version": "0.1.351", "machine_name": "test-host", "platform": "macos",
            "session_revision": 1, "sessions": [], "capabilities": ["rmm.v1"], "facts": FACTS,
        }
        headers = {"Authorization": "Bearer " + enrollment["enrollment_credential"],
                   "x-pelm-machine-enrollment-id": enrollment["machine_enrollment_id"]}
        async with http.post(api_base + "/service-sessions", json=body, headers=headers) as r:
            session = await r.json()
            if r.status != 200:
                print(json.dumps({"error": session}), flush=True)
                return 1
        ws = await http.ws_connect(events_url)
        await ws.send_str(json.dumps({"type": "events_attach", "protocol_version": 1,
                                      "token": session["control_token"]}))
        answer = json.loads((await ws.receive()).data)
        if answer.get("status") != "ok":
            print(json.dumps({"error": answer}), flush=True)
            return 1
        print(json.dumps({"service_id": session["service_id"],
                          "control_token": session["control_token"],
                          "api_base": api_base}), flush=True)

        loop = asyncio.get_running_loop()
        stdin_closed = loop.run_in_executor(None, sys.stdin.read)

        async def pump() -> None:
            async for msg in ws:
                if msg.type == aiohttp.WSMsgType.TEXT:
                    print(msg.data, flush=True)

        reader = asyncio.ensure_future(pump())
        await asyncio.wait([stdin_closed, reader], return_when=asyncio.FIRST_COMPLETED)
        reader.cancel()
        await ws.close()
    return 0


if __name__ == "__main__":
    # Exit at once: the thread that waits on standard input may still be
    # blocked in its read.
    loop = asyncio.new_event_loop()
    code = loop.run_until_complete(main())
    sys.stdout.flush()
    os._exit(code)
