#!/usr/bin/python3
"""Starts the development backend.

    /usr/bin/python3 tools/dev-backend/devbackend.py [--insecure] [--state DIR] [--port 0] [--lease-ms MS]

When it is ready it prints one JSON line on standard output (the "ready"
line: URLs, the CA file, the control API's address and token); its log goes
to standard error. SIGTERM or SIGINT stops it cleanly (exit status 0).
"""

from __future__ import annotations

import argparse
import asyncio
import json
import logging
import shutil
import signal
import sys
import tempfile
import uuid
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from dev_backend.app import Backend, Config  # noqa: E402


def parse_args(argv: list[str]) -> argparse.Namespace:
    p = argparse.ArgumentParser(prog="devbackend.py", description=__doc__.splitlines()[0])
    p.add_argument("--insecure", action="store_true",
                   help="serve plain HTTP and ws:// (for allow_insecure_ws)")
    p.add_argument("--state", type=Path,
                   help="directory for the test CA and certificates (default: a temporary "
                        "directory removed at exit)")
    p.add_argument("--host", default="127.0.0.1", help="address to listen on (loopback)")
    p.add_argument("--port", type=int, default=0, help="port of the backend (0: any free)")
    p.add_argument("--control-port", type=int, default=0,
                   help="port of the control API (0: any free)")
    p.add_argument("--url-host",
                   help="host name that the printed URLs use (default: the --host address); "
                        "the certificate names it besides 127.0.0.1, localhost and ::1")
    p.add_argument("--registration-token", action="append", default=[], metavar="TOKEN[=TENANT]",
                   help="accept this registration token (repeatable); the tenant id defaults "
                        "to a fresh UUID")
    p.add_argument("--lease-ms", type=int, metavar="MS",
                   help="the control lease granted to a connection, renewed at its half "
                        "(default 60000: the service's own ceiling, max_control_lease_ms)")
    p.add_argument("--log-level", default="info", choices=("debug", "info", "warning"))
    return p.parse_args(argv)


def tokens(specs: list[str]) -> dict[str, str]:
    out = {}
    for spec in specs:
        token, _, tenant = spec.partition("=")
        out[token] = tenant or str(uuid.uuid4())
    return out


async def serve(backend: Backend) -> None:
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)
    ready = await backend.start()
    print(json.dumps(ready), flush=True)
    await stop.wait()
    logging.getLogger("dev_backend").info("stopping")
    await backend.stop()


def main(argv: list[str]) -> int:
    args = parse_args(argv)
    if args.lease_ms is not None and args.lease_ms <= 0:
        print("devbackend: --lease-ms must be a positive number of milliseconds", file=sys.stderr)
        return 2
    logging.basicConfig(level=args.log_level.upper(), stream=sys.stderr,
                        format="%(asctime)s %(levelname)s %(name)s: %(message)s")
    temporary = args.state is None
    state = Path(tempfile.mkdtemp(prefix="dev-backend-")) if temporary else args.state
    state.mkdir(parents=True, exist_ok=True)
    config = Config(host=args.host, port=args.port, control_port=args.control_port,
                    insecure=args.insecure, state_dir=state.resolve(),
                    registration_tokens=tokens(args.registration_token),
                    lease_valid_for_ms=args.lease_ms)
    url_host = args.url_host or args.host
    config.cert_names = [url_host] + [n for n in config.cert_names if n != url_host]
    try:
        asyncio.run(serve(Backend(config)))
    except (OSError, RuntimeError) as err:
        print(f"devbackend: {err}", file=sys.stderr)
        return 1
    finally:
        if temporary:
            shutil.rmtree(state, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
