"""The record of everything the service sent, and scripted answers.

The journal keeps requests whole, bearer tokens included: it is read only
through the control API, never written to the dev backend's log.
"""

from __future__ import annotations

import time
from dataclasses import dataclass, field
from typing import Any

from .model import Changes
from .wire import dumps, parse_strict


class Journal:
    """Entries numbered from 1; the oldest are forgotten past `limit`."""

    def __init__(self, limit: int = 50000):
        self.entries: list[dict] = []
        self.first_seq = 1  # seq of entries[0]
        self.limit = limit
        self.changes = Changes()

    @property
    def last_seq(self) -> int:
        return self.first_seq + len(self.entries) - 1

    def add(self, entry: dict) -> dict:
        entry["seq"] = self.last_seq + 1
        entry["time"] = time.time()
        self.entries.append(entry)
        if len(self.entries) > self.limit:
            cut = len(self.entries) - self.limit
            del self.entries[:cut]
            self.first_seq += cut
        self.changes.notify()
        return entry

    def add_http(self, request, body: bytes) -> dict:
        text = body.decode("utf-8", errors="replace")
        try:
            parsed = parse_strict(body) if body else None
        except ValueError:
            parsed = None
        return self.add({
            "kind": "http",
            "method": request.method,
            "path": request.path,
            "query": request.query_string,
            "headers": [[k, v] for k, v in request.headers.items()],
            "body": text,
            "json": parsed,
            "response_status": None,
            "response_body": None,
        })

    def add_ws(self, socket: str, channel: str, direction: str, message: dict) -> dict:
        return self.add({"kind": "ws", "socket": socket, "id": channel, "direction": direction,
                         **message})

    def select(self, since: int, method: str | None, path: str | None,
               kind: str | None) -> list[dict]:
        out = []
        for entry in self.entries[max(0, since + 1 - self.first_seq):]:
            if kind and entry["kind"] != kind:
                continue
            if method and entry.get("method") != method:
                continue
            if path and entry.get("path") != path:
                continue
            out.append(entry)
        return out


@dataclass
class Rule:
    """One scripted answer for the next matching request(s)."""

    method: str | None
    path: str | None
    path_prefix: str | None
    times: int
    status: int = 200
    body: str | None = None
    headers: dict = field(default_factory=dict)
    delay_ms: int = 0
    # Send the head, then nothing until the client gives up.
    stall_after_headers: bool = False
    # Send the body one byte per this many milliseconds.
    dribble_ms: int = 0
    # Drop the TCP connection without an answer.
    drop: bool = False
    # For WebSocket attaches ("events" or "channel"): what to do in place of
    # the normal attach answer.
    ws: str | None = None
    ws_action: dict | None = None

    def matches(self, method: str, path: str, ws: str | None) -> bool:
        if self.ws != ws:
            return False
        if self.method and self.method != method:
            return False
        if self.path and self.path != path:
            return False
        if self.path_prefix and not path.startswith(self.path_prefix):
            return False
        return True


def rule_from_json(spec: dict) -> Rule:
    body = spec.get("body")
    if "json" in spec:
        body = dumps(spec["json"])
        spec.setdefault("headers", {}).setdefault("Content-Type", "application/json")
    return Rule(
        method=spec.get("method"),
        path=spec.get("path"),
        path_prefix=spec.get("path_prefix"),
        times=int(spec.get("times", 1)),
        status=int(spec.get("status", 200)),
        body=body,
        headers=dict(spec.get("headers", {})),
        delay_ms=int(spec.get("delay_ms", 0)),
        stall_after_headers=bool(spec.get("stall_after_headers", False)),
        dribble_ms=int(spec.get("dribble_ms", 0)),
        drop=bool(spec.get("drop", False)),
        ws=spec.get("ws"),
        ws_action=spec.get("action"),
    )


class Script:
    def __init__(self):
        self.rules: list[Rule] = []

    def add(self, rule: Rule) -> None:
        self.rules.append(rule)

    def take(self, method: str, path: str, ws: str | None = None) -> Rule | None:
        for rule in self.rules:
            if rule.matches(method, path, ws):
                rule.times -= 1
                if rule.times <= 0:
                    self.rules.remove(rule)
                return rule
        return None

    def public(self) -> list[dict[str, Any]]:
        return [{"method": r.method, "path": r.path, "path_prefix": r.path_prefix,
                 "times": r.times, "status": r.status, "ws": r.ws} for r in self.rules]
