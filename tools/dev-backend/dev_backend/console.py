"""The operator console: a page and its scripts served on the control port.

The files live in tools/dev-backend/console; the page talks to the control
API with the token it was opened with (see control.guard)."""

from __future__ import annotations

from pathlib import Path

from aiohttp import web

PREFIX = "/console"
ROOT = Path(__file__).resolve().parent.parent / "console"
TYPES = {".html": "text/html", ".js": "text/javascript", ".css": "text/css"}


async def get_file(request: web.Request) -> web.Response:
    name = request.match_info.get("name") or "index.html"
    path = ROOT / name
    # Only the console's own files, by their plain names.
    if "/" in name or name.startswith(".") or path.suffix not in TYPES or not path.is_file():
        return web.json_response({"status": 404, "error": "not_found"}, status=404)
    return web.Response(body=path.read_bytes(), content_type=TYPES[path.suffix],
                        charset="utf-8", headers={"Cache-Control": "no-store"})


def add_routes(app: web.Application) -> None:
    app.router.add_get(PREFIX + "/", get_file)
    app.router.add_get(PREFIX + "/{name}", get_file)
