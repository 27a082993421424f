"""Strict reading of the JSON bodies and messages that the service sends.

The dev backend is an interoperability peer: it refuses what a real backend
would refuse (duplicate keys, wrong types, unknown keys, missing fields) and
answers with the JSON error body {"status": code, "error": message}.
"""

from __future__ import annotations

import json
from typing import Any

U64_MAX = 2**64 - 1
U32_MAX = 2**32 - 1


class ApiError(Exception):
    """A refusal: the HTTP status and the error body's "status" and "error"."""

    def __init__(self, http_status: int, status: str, error: str):
        super().__init__(f"{status}: {error}")
        self.http_status = http_status
        self.status = status
        self.error = error

    def body(self) -> dict:
        return {"status": self.status, "error": self.error}


def invalid(error: str) -> ApiError:
    return ApiError(400, "invalid_request", error)


def _object_without_duplicates(pairs):
    obj = {}
    for key, value in pairs:
        if key in obj:
            raise ValueError(f"duplicate key {key!r}")
        obj[key] = value
    return obj


def _refuse_constant(name):
    raise ValueError(f"{name} is not JSON")


def parse_strict(data: bytes | str) -> Any:
    """Parses exactly one JSON value (white space around it only).

    Raises ValueError on invalid UTF-8, invalid JSON, a repeated key in any
    object, NaN/Infinity, or trailing text.
    """
    if isinstance(data, bytes):
        data = data.decode("utf-8")  # UnicodeDecodeError is a ValueError
    return json.loads(
        data, object_pairs_hook=_object_without_duplicates, parse_constant=_refuse_constant
    )


def dumps(value: Any) -> str:
    """Compact JSON, keys in insertion order, as the backend writes it."""
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


def _type_name(value: Any) -> str:
    if value is None:
        return "null"
    if isinstance(value, bool):
        return "boolean"
    if isinstance(value, (int, float)):
        return "number"
    if isinstance(value, str):
        return "string"
    if isinstance(value, list):
        return "array"
    return "object"


def is_uint(value: Any, limit: int = U64_MAX) -> bool:
    return isinstance(value, int) and not isinstance(value, bool) and 0 <= value <= limit


class Fields:
    """Reads one JSON object field by field; `done()` refuses keys not read.

    Every failure raises ApiError 400 "invalid_request" naming the field.
    """

    def __init__(self, value: Any, where: str, allow_unknown: bool = False):
        if not isinstance(value, dict):
            raise invalid(f"{where}: expected an object, found {_type_name(value)}")
        self._value = value
        self._where = where
        self._seen: set[str] = set()
        self._allow_unknown = allow_unknown

    def _get(self, key: str, required: bool) -> tuple[bool, Any]:
        self._seen.add(key)
        if key not in self._value:
            if required:
                raise invalid(f"{self._where}: missing field `{key}`")
            return False, None
        return True, self._value[key]

    def _wrong(self, key: str, expected: str, value: Any) -> ApiError:
        return invalid(f"{self._where}.{key}: expected {expected}, found {_type_name(value)}")

    def has(self, key: str) -> bool:
        return key in self._value

    def str(self, key: str, required: bool = True, nullable: bool = False,
            nonempty: bool = False, max_bytes: int | None = None, default: Any = None) -> Any:
        present, value = self._get(key, required)
        if not present:
            return default
        if value is None and nullable:
            return None
        if not isinstance(value, str):
            raise self._wrong(key, "a string", value)
        if nonempty and not value:
            raise invalid(f"{self._where}.{key}: must not be empty")
        if max_bytes is not None and len(value.encode("utf-8")) > max_bytes:
            raise invalid(f"{self._where}.{key}: longer than {max_bytes} bytes")
        return value

    def one_of(self, key: str, allowed: tuple[str, ...], required: bool = True) -> Any:
        value = self.str(key, required=required)
        if value is not None and value not in allowed:
            raise invalid(f"{self._where}.{key}: {value!r} is not one of {', '.join(allowed)}")
        return value

    def uint(self, key: str, required: bool = True, limit: int = U64_MAX,
             default: Any = None) -> Any:
        present, value = self._get(key, required)
        if not present:
            return default
        if not is_uint(value, limit):
            raise invalid(f"{self._where}.{key}: expected an unsigned integer up to {limit}")
        return value

    def number(self, key: str, required: bool = True) -> Any:
        present, value = self._get(key, required)
        if not present:
            return None
        if isinstance(value, bool) or not isinstance(value, (int, float)):
            raise self._wrong(key, "a number", value)
        return value

    def bool(self, key: str, required: bool = True, default: Any = None) -> Any:
        present, value = self._get(key, required)
        if not present:
            return default
        if not isinstance(value, bool):
            raise self._wrong(key, "a boolean", value)
        return value

    def str_list(self, key: str, required: bool = True) -> Any:
        present, value = self._get(key, required)
        if not present:
            return None
        if not isinstance(value, list) or not all(isinstance(v, str) for v in value):
            raise self._wrong(key, "an array of strings", value)
        return value

    def list(self, key: str, required: bool = True) -> Any:
        present, value = self._get(key, required)
        if not present:
            return None
        if not isinstance(value, list):
            raise self._wrong(key, "an array", value)
        return value

    def obj(self, key: str, required: bool = True, nullable: bool = False,
            allow_unknown: bool = False) -> Any:
        present, value = self._get(key, required)
        if not present or (value is None and nullable):
            return None
        return Fields(value, f"{self._where}.{key}", allow_unknown)

    def any(self, key: str, required: bool = True) -> Any:
        return self._get(key, required)[1]

    def protocol_version(self, expected: int = 1) -> None:
        version = self.uint("protocol_version", limit=U32_MAX)
        if version != expected:
            raise ApiError(400, "unsupported_protocol_version",
                           f"protocol_version {version} is not supported; expected {expected}")

    def done(self) -> None:
        if self._allow_unknown:
            return
        unknown = [k for k in self._value if k not in self._seen]
        if unknown:
            raise invalid(f"{self._where}: unknown field `{unknown[0]}`")


def json_body(data: bytes, where: str) -> Any:
    if not data:
        raise invalid(f"{where}: empty body")
    try:
        return parse_strict(data)
    except ValueError as err:
        raise invalid(f"{where}: invalid JSON: {err}") from None


# Records of the service's requests, checked as the backend checks them.

SESSION_STATES = (
    "discovered", "available", "locked", "login_screen", "secure_desktop", "disconnected",
    "not_console", "logging_out", "gone", "permission_required", "degraded", "unsupported",
)
AGENT_STATES = ("stopped", "starting", "authenticated", "failed")
CODECS = ("av1_custom", "av1", "h264")
CLIPBOARD_DIRECTIONS = ("disabled", "bidirectional", "client_to_agent", "agent_to_client")
CLIPBOARD_FORMATS = ("text/plain;charset=utf-8", "text/html;charset=utf-8", "text/rtf",
                     "image/png")


def read_os_session(value: Any, where: str) -> dict:
    f = Fields(value, where)
    session = {
        "os_session_id": f.str("os_session_id", nonempty=True),
        "os_session_generation": f.str("os_session_generation", nonempty=True),
        "username": f.str("username"),
        "domain": f.str("domain"),
        "display_name": f.str("display_name"),
        "protocol": f.str("protocol"),
        "state": f.one_of("state", SESSION_STATES),
        "agent_state": f.one_of("agent_state", AGENT_STATES),
        "on_console": f.bool("on_console"),
        "login": f.bool("login"),
        "wayland": f.bool("wayland"),
        "capabilities": f.str_list("capabilities"),
        "available_roles": f.str_list("available_roles"),
    }
    f.done()
    return session


def read_os_sessions(values: list, where: str) -> list[dict]:
    sessions = [read_os_session(v, f"{where}[{i}]") for i, v in enumerate(values)]
    ids = [s["os_session_id"] for s in sessions]
    if len(set(ids)) != len(ids):
        raise invalid(f"{where}: an os_session_id occurs twice")
    return sessions


FACT_STRINGS = ("platform", "os_version", "os_build", "arch", "hostname", "hardware_vendor",
                "hardware_model", "model_identifier", "serial_number", "virtualization",
                "cpu_model")


def read_facts(f: Fields) -> dict:
    facts = {key: f.str(key) for key in FACT_STRINGS}
    facts["cpu_cores"] = f.uint("cpu_cores", limit=U32_MAX)
    facts["cpu_threads"] = f.uint("cpu_threads", limit=U32_MAX)
    facts["memory_total_bytes"] = f.uint("memory_total_bytes")
    for key in ("firmware_uuid", "board_serial", "disk_serial"):
        facts[key] = f.str(key)
    facts["mac_addresses"] = f.str_list("mac_addresses")
    f.done()
    return facts


def read_clipboard_policy(f: Fields) -> dict:
    """The policy the service proposes; refused unless it passes the attempt rule."""
    policy = {
        "version": f.uint("version", limit=U32_MAX),
        "enabled": f.bool("enabled"),
        "direction": f.one_of("direction", CLIPBOARD_DIRECTIONS),
        "formats": f.str_list("formats"),
        "files": f.bool("files"),
        "max_text_bytes": f.uint("max_text_bytes"),
        "max_image_bytes": f.uint("max_image_bytes"),
        "max_formats": f.uint("max_formats", limit=U32_MAX),
        "auto_sync": f.bool("auto_sync"),
        "initial_sync": f.str("initial_sync"),
    }
    f.done()
    return policy


def clipboard_policy_error(policy: dict, granted: list[str]) -> str | None:
    """Why a clipboard policy does not fit the granted capabilities, or None."""
    grant = "clipboard" in granted
    if policy["version"] != 1:
        return "version must be 1"
    if policy["enabled"] != grant:
        return "enabled must match the clipboard grant"
    if not 1 <= policy["max_text_bytes"] <= 16 * 1024 * 1024:
        return "max_text_bytes out of range"
    if not 1 <= policy["max_image_bytes"] <= 64 * 1024 * 1024:
        return "max_image_bytes out of range"
    if not 1 <= policy["max_formats"] <= 16:
        return "max_formats out of range"
    formats = policy["formats"]
    if len(formats) > policy["max_formats"]:
        return "more formats than max_formats"
    if policy["auto_sync"] or policy["initial_sync"] != "none":
        return "auto_sync must be false and initial_sync none"
    if any(x not in CLIPBOARD_FORMATS for x in formats) or len(set(formats)) != len(formats):
        return "unknown or repeated format"
    if not policy["enabled"]:
        if policy["direction"] != "disabled" or formats or policy["files"]:
            return "a disabled policy allows nothing"
    elif policy["direction"] == "disabled" or not (formats or policy["files"]):
        return "an enabled policy needs a direction and a format or files"
    return None


def default_clipboard_policy(granted: list[str]) -> dict:
    """The policy the backend binds: clipboard and files both ways when granted."""
    enabled = "clipboard" in granted
    return {
        "version": 1,
        "enabled": enabled,
        "direction": "bidirectional" if enabled else "disabled",
        "formats": list(CLIPBOARD_FORMATS) if enabled else [],
        "files": enabled,
        "max_text_bytes": 1048576,
        "max_image_bytes": 8388608,
        "max_formats": 16,
        "auto_sync": False,
        "initial_sync": "none",
    }


def read_telemetry_sample(value: Any, where: str) -> dict:
    f = Fields(value, where)
    f.str("taken_at", nonempty=True)
    f.number("cpu_percent")
    f.uint("memory_used_bytes")
    for i, volume in enumerate(f.list("volumes")):
        v = Fields(volume, f"{where}.volumes[{i}]")
        v.str("mount")
        v.str("fs")
        v.uint("used_bytes")
        v.uint("total_bytes")
        v.done()
    f.uint("uptime_seconds")
    f.str("boot_time", nonempty=True)
    f.uint("process_count", limit=U32_MAX)
    f.done()
    return value


def read_telemetry_event(value: Any, where: str) -> dict:
    f = Fields(value, where)
    f.str("type", nonempty=True)
    f.str("taken_at", nonempty=True)
    f.any("evidence")
    f.done()
    return value
