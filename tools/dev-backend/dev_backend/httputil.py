"""Small HTTP helpers shared by the route modules."""

from __future__ import annotations

from aiohttp import web

from .wire import ApiError, dumps, json_body


def json_response(status: int, value) -> web.Response:
    return web.Response(status=status, text=dumps(value), content_type="application/json")


def error_response(err: ApiError) -> web.Response:
    return json_response(err.http_status, err.body())


def bearer(request: web.Request) -> str:
    value = request.headers.get("Authorization")
    if value is None:
        raise ApiError(401, "unauthorized", "missing bearer credential")
    scheme, _, token = value.partition(" ")
    if scheme.lower() != "bearer" or not token:
        raise ApiError(401, "unauthorized", "the Authorization header is not a bearer credential")
    return token


async def json_request(request: web.Request, where: str):
    if request.content_type != "application/json":
        raise ApiError(415, "unsupported_media_type", "the body must be application/json")
    return json_body(await request.read(), where)
