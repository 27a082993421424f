#!/usr/bin/python3
"""The operator of the shaped-link benchmark (bench/shaped_link_bench.cpp).

It runs inside the demonstration's namespaces (scripts/demo with
DEMO_OPERATOR), whose network namespace is the agent's side of the link.
At start it makes the link (shaped_link.py: a router namespace and the
operator's own, both directions shaped), moves itself to the operator's
side and plays the operator from there: the WebRTC peer is reached over
the link, while its calls of the backend's control API stay on the agent's
side (the API answers loopback peers only). It takes its orders from the
benchmark on standard input, one JSON object a line, and answers on standard
output with lines that start with "@live " and carry one JSON object.

    shaped_operator.py READY_FILE

In:   {"cmd": "session", "codec": "vdc" | "h264", "profile": PROFILE,
       "warmup": W, "seconds": S}
          a remote-control session over the link shaped as PROFILE: held W
          seconds once its first picture was shown, then measured for S
          seconds (and pictures of the last changes waited for TAIL
          seconds more); answered with {"event": "session", ...} (report)
      {"cmd": "vnc", "profile": PROFILE, "warmup": W, "seconds": S}
          the yardstick over the same link: x11vnc on the agent's side, an
          RFB client that asks for continuous updates on the operator's
          side; answered with {"event": "vnc", ...}
      {"cmd": "bye"}
      PROFILE: {"rate_kbit": R, "loss_pct": L, "queue_ms": Q,
                "steps": [[T, R2], ...]}: the link's rate becomes R2 (both
          directions) T seconds into the measurement
Out:  {"event": "ready"}, {"event": "streaming"} (the measurement starts),
      {"event": "held"}, {"event": "error", "error": ...}

Each picture the operator shows is read for the live scene's patch (the
number of the newest change in it); with the scene's change times
(LIVE_SCENE_MARKS) that gives change-to-decoded latency and the age of each
picture shown, both on this machine's clock. The custom video is received as
vdc_receiver.py does it (decoded with dav1d; key frames asked for on loss;
VideoReceiveStats every 250 ms); the H.264 track as aiortc does (its
NACK, picture loss requests and REMB estimate). The agent's bitrate target
comes from its log ("vdc bitrate adaptation: target changed").
"""

from __future__ import annotations

import asyncio
import datetime
import json
import os
import re
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools", "dev-backend"))
sys.path.insert(0, HERE)

import shaped_link  # noqa: E402

import aioice.ice  # noqa: E402
import aiohttp  # noqa: E402

import aiortc_video  # noqa: E402
from demo_operator import Control, Failure, pick_session  # noqa: E402
# The live benchmark's operator: its events out and its orders in.
from live_operator import emit, orders, wait_attempts_closed  # noqa: E402
# The peer that reads every picture's patch.
import picture_peer  # noqa: E402
import vnc_yardstick  # noqa: E402

# The track's frames are given up and asked for again as a browser does.
aiortc_video.receive_like_a_browser()
# Host candidates on the operator's side of the link only.
aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: [shaped_link.PEER_ADDR]

TAIL = 3.0


class AgentSideControl:
    """The backend's control API, called from a thread that stays on the
    agent's side: the control API answers loopback peers only, and its
    traffic is not the operator's media. The coroutines run on that
    thread's loop; the caller awaits them on its own."""

    def __init__(self, url: str, token: str):
        import threading
        self._loop = asyncio.new_event_loop()
        self._ready = threading.Event()
        self._thread = threading.Thread(target=self._run, args=(url, token), daemon=True)
        self._thread.start()
        self._ready.wait()

    def _run(self, url: str, token: str) -> None:
        asyncio.set_event_loop(self._loop)

        async def make():
            self._http = aiohttp.ClientSession()
            self._control = Control(self._http, url, token)

        self._loop.run_until_complete(make())
        self._ready.set()
        self._loop.run_forever()

    def _call(self, coro):
        return asyncio.wrap_future(asyncio.run_coroutine_threadsafe(coro, self._loop))

    async def get(self, path: str, **query) -> dict:
        return await self._call(self._control.get(path, **query))

    async def post(self, path: str, body: dict) -> dict:
        return await self._call(self._control.post(path, body))

    async def wait_state(self, predicate, deadline: float, what: str):
        return await self._call(self._control.wait_state(predicate, deadline, what))

    def close(self) -> None:
        async def end():
            await self._http.close()
        asyncio.run_coroutine_threadsafe(end(), self._loop).result(10)
        self._loop.call_soon_threadsafe(self._loop.stop)
        self._thread.join(10)


def marks() -> list[float]:
    return vnc_yardstick.read_marks(os.environ.get("LIVE_SCENE_MARKS", ""))


class Schedule:
    """The link's rate over the measurement, applied as it goes."""

    def __init__(self, link: shaped_link.ShapedLink, profile: dict):
        self.link = link
        self.rate = float(profile["rate_kbit"])
        self.loss = int(profile.get("loss_pct", 0))
        self.queue = float(profile.get("queue_ms", 200))
        self.steps = [(float(t), float(r)) for t, r in profile.get("steps", [])]
        self.start: float | None = None
        self.task: asyncio.Future | None = None

    def apply_initial(self) -> None:
        self.link.shape(self.rate, self.loss, self.queue)

    def begin(self, at: float | None = None) -> None:
        """The measurement starts now, or at `at` (time.monotonic())."""
        self.start = time.monotonic() if at is None else at
        self.task = asyncio.ensure_future(self._run())

    async def _run(self) -> None:
        for t, rate in self.steps:
            await asyncio.sleep(max(0.0, self.start + t - time.monotonic()))
            await asyncio.to_thread(self.link.shape, rate, self.loss, self.queue)

    def rate_at(self, t: float) -> float:
        """The rate t seconds into the measurement."""
        rate = self.rate
        for at, r in self.steps:
            if t >= at:
                rate = r
        return rate

    def stop(self) -> None:
        if self.task:
            self.task.cancel()


def per_second(events: list[tuple[float, float]], start: float, seconds: int,
               how: str = "sum") -> list[float | None]:
    """Events (time, value) in one-second bins from `start`: summed, or the
    last value in force at the bin's end ("last")."""
    if how == "sum":
        bins = [0.0] * seconds
        for t, v in events:
            i = int(t - start)
            if 0 <= i < seconds:
                bins[i] += v
        return bins
    out: list[float | None] = []
    ordered = sorted(events)
    j = 0
    value = None
    for i in range(seconds):
        end = start + i + 1
        while j < len(ordered) and ordered[j][0] <= end:
            value = ordered[j][1]
            j += 1
        out.append(value)
    return out


def within(series: list[tuple[float, float]], after: float, until: float, link: float,
           start_value: float | None) -> float | None:
    """Seconds after `after` until the value (a step function) first lies
    within 20 % of `link`; None when it does not by `until`."""
    def ok(v):
        return v is not None and abs(v - link) <= 0.2 * link
    value = start_value
    for t, v in sorted(series):
        if t <= after:
            value = v
    if ok(value):
        return 0.0
    for t, v in sorted(series):
        if after < t <= until and ok(v):
            return round(t - after, 2)
    return None


def agent_log_files() -> list[str]:
    """The log files of the remote-control session agent (role rc) that
    wrote last, oldest first. Agents log under their home (the
    demonstration's account's) in a folder named by their process id; the
    first line of an agent's first file names its role."""
    homes = {"/run/zedeviv-demo/home"}
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                args = f.read().split(b"\0")
            if len(args) > 1 and args[1] == b"agent":
                with open(f"/proc/{pid}/environ", "rb") as f:
                    for item in f.read().split(b"\0"):
                        k, _, v = item.decode("utf-8", "replace").partition("=")
                        if k == "HOME":
                            homes.add(v)
        except OSError:
            continue

    def order(name: str) -> int:  # main_N.log, oldest first, then main.log
        if name == "main.log":
            return 1 << 40
        digits = name[len("main_"):-len(".log")]
        return int(digits) if name.startswith("main_") and digits.isdigit() else -1

    newest, when = [], -1.0
    for home in homes:
        logs = os.path.join(home, "Library", "Logs", "ZedeVIV", "logs")
        try:
            folders = os.listdir(logs)
        except OSError:
            continue
        for name in folders:
            folder = os.path.join(logs, name)
            try:
                files = [os.path.join(folder, n) for n in sorted(os.listdir(folder), key=order)
                         if order(n) >= 0]
                # The agent's first line names its role; older files may be
                # gone, so any file may hold it.
                rc = False
                for path in files:
                    with open(path, encoding="utf-8", errors="replace") as f:
                        if any("session agent starting" in line and "role=rc" in line
                               for line in f):
                            rc = True
                            break
                if not rc:
                    continue
                mtime = max(os.stat(p).st_mtime for p in files)
            except (OSError, ValueError):
                continue
            if mtime > when:
                newest, when = files, mtime
    return newest


def agent_log_tail(lines: int = 40) -> list[str]:
    """The session agent's last log lines, for a report of a failure."""
    out: list[str] = []
    for path in agent_log_files():
        with open(path, encoding="utf-8", errors="replace") as f:
            out.extend(line.rstrip("\n") for line in f)
    return out[-lines:]


def agent_targets() -> list[tuple[float, float]]:
    """(time.monotonic(), bit/s) of each target the custom video's bitrate
    adaptation set, from the session agent's log; the first entry is the
    stream's start target at the stream's start."""
    offset = time.time() - time.monotonic()
    stamp = re.compile(r"^\[(\d\d)\.(\d\d)\.(\d\d) (\d\d)-(\d\d)-(\d\d)\.(\d{3}) ")
    out = []
    for path in agent_log_files():
        with open(path, encoding="utf-8", errors="replace") as f:
            for line in f:
                if "vdc bitrate adaptation: target changed" in line:
                    m = re.search(r"target_kbps=(\d+)", line)
                elif "vdc video packet send mode: paced" in line:
                    m = re.search(r"target_kbps=(\d+)", line)
                else:
                    continue
                s = stamp.match(line)
                if not (m and s):
                    continue
                d, mo, y, h, mi, se, ms = (int(g) for g in s.groups())
                wall = datetime.datetime(2000 + y, mo, d, h, mi, se, ms * 1000).timestamp()
                out.append((wall - offset, int(m.group(1)) * 1000.0))
    out.sort()
    return out


def recovery_figures(losses: list[float], keys: list[float], turnaround: list[float],
                     start: float, end: float) -> dict:
    """Losses in the measurement: each from when the lost frame began to
    hold the later ones up until the next key frame shown; how many were
    recovered by the end (of all), the longest and the 95th percentile."""
    measured = [t for t in losses if start <= t < end]
    times = sorted(next(k for k in keys if k > t) - t for t in measured
                   if any(k > t for k in keys))

    def ms(v):
        return round(v * 1000, 1)

    return {
        "loss_events": len(measured), "recovered": len(times),
        "recovery_max_ms": ms(times[-1]) if times else None,
        "recovery_p95_ms": ms(times[min(len(times) - 1, int(0.95 * len(times)))])
        if times else None,
        "key_turnaround_max_ms": ms(max(turnaround)) if turnaround else None,
    }


def summary_of_latency(latency: dict) -> dict:
    return {k: latency.get(k) for k in ("changes", "never_shown", "p50_ms", "p95_ms", "max_ms")}


def analyse(kind: str, sched: Schedule, start: float, end: float, shown, pictures,
            bytes_events, targets, extra: dict) -> dict:
    """The figures of one measured run."""
    seconds = int(round(end - start))
    changes = marks()
    latency = vnc_yardstick.change_to_shown(changes, shown, start, end, until=end + TAIL)
    ages = vnc_yardstick.ages(changes, shown)
    in_window = [a for t, a in ages if start <= t < end]
    report = {
        "latency": summary_of_latency(latency),
        "pictures_per_s": round(sum(1 for t in pictures if start <= t < end) / (end - start), 2),
        "shown_per_s": round(sum(1 for t, _ in shown if start <= t < end) / (end - start), 2),
        "max_age_ms": round(max(in_window) * 1000, 1) if in_window else None,
        "kbit_per_s": round(sum(b for t, b in bytes_events if start <= t < end) * 8 / 1000 /
                            (end - start), 1),
        "link_kbit": sched.rate, "loss_pct": sched.loss,
    }
    start_target = None
    for t, v in targets:
        if t <= start:
            start_target = v
    timeline = {
        "link_kbit": [sched.rate_at(i + 0.5) for i in range(seconds)],
        "kbit": [round(v * 8 / 1000, 1) for v in
                 per_second([(t, b) for t, b in bytes_events], start, seconds)],
        "pictures": [int(v) for v in per_second([(t, 1) for t in pictures], start, seconds)],
        "target_kbit": [None if v is None else round(v / 1000, 1) for v in
                        per_second(targets, start, seconds, "last")],
        "max_age_ms": [],
    }
    for i in range(seconds):
        a = [age for t, age in ages if start + i <= t < start + i + 1]
        timeline["max_age_ms"].append(round(max(a) * 1000) if a else None)
    if timeline["target_kbit"] and timeline["target_kbit"][0] is None and start_target:
        timeline["target_kbit"] = [round(start_target / 1000, 1) if v is None else v
                                   for v in timeline["target_kbit"]]
    report["timeline"] = timeline
    steps = []
    for i, (at, rate) in enumerate(sched.steps):
        t0 = start + at
        t1 = start + sched.steps[i + 1][0] if i + 1 < len(sched.steps) else end
        a = [age for t, age in ages if t0 <= t < t1]
        step = {"at_s": at, "link_kbit": rate,
                "max_age_ms": round(max(a) * 1000, 1) if a else None,
                "target_within_20pct_s": within(targets, t0, t1, rate * 1000, start_target)
                if targets else None}
        steps.append(step)
    report["steps"] = steps
    report.update(extra)
    return report


# The demonstration's service gives a session a control lease of 60 s: the
# whole of a session (its set-up, the first picture, the warm-up, the
# measurement and the tail) stays within it.
LEASE = 60.0
SET_UP = 5.0


async def hold(sched: Schedule, warmup: float, seconds: float, ready) -> tuple[float, float]:
    """Warm-up once `ready` is done, then the measurement; its start and end.
    A first picture that does not come in time does not stop the
    measurement: it then shows that nothing came."""
    try:
        await asyncio.wait_for(asyncio.shield(ready),
                               max(1.0, LEASE - SET_UP - warmup - seconds - TAIL))
    except asyncio.TimeoutError:
        pass
    await asyncio.sleep(warmup)
    sched.begin()
    start = time.monotonic()
    emit({"event": "streaming"})
    await asyncio.sleep(seconds)
    end = time.monotonic()
    return start, end


async def session(control: "AgentSideControl", link: shaped_link.ShapedLink, order: dict) -> dict:
    sched = Schedule(link, order["profile"])
    await asyncio.to_thread(sched.apply_initial)
    deadline = time.monotonic() + float(order.get("timeout", 120))
    codec = order.get("codec", "vdc")
    peer = await picture_peer.open_session(control, order, "shaped-operator", deadline)
    relay, connection_id, requested = peer.relay_task, peer.connection_id, peer.requested

    try:
        timing = asyncio.ensure_future(hold(sched, float(order.get("warmup", 5)),
                                            float(order.get("seconds", 20)), peer.first_shown))
        done, _ = await asyncio.wait({relay, timing}, timeout=LEASE + 10,
                                     return_when=asyncio.FIRST_COMPLETED)
        if relay in done:
            timing.cancel()
            relay.result()
        if timing not in done:
            timing.cancel()
            raise Failure("the measurement did not end")
        start, end = timing.result()
        emit({"event": "held"})
        await asyncio.sleep(TAIL)
    finally:
        sched.stop()
        await picture_peer.close_session(control, peer)
    queues = await asyncio.to_thread(link.queue_stats)

    await wait_attempts_closed(control, connection_id)
    first_ms = round((peer.first_at - requested) * 1000, 1) if peer.first_at else None
    if codec == "vdc":
        f = peer.frames
        targets = await asyncio.to_thread(agent_targets)
        span = ((f.last_counter - f.first_counter) & 0xFFFFFFFF) + 1 if f.first_counter is not \
            None else 0
        # From each request to the key frame that answered it.
        turnaround = [next(k for k in peer.keys_decoded if k > t) - t
                      for t in peer.key_requests if any(k > t for k in peer.keys_decoded)]
        extra = {
            "key_requests": len(peer.key_requests),
            **recovery_figures([t for t, _, _, _ in f.losses], peer.keys_decoded, turnaround,
                               start, end),
            "frames_seen": span, "frames_decoded": f.frames_delivered,
            "never_decoded": max(0, span - f.frames_delivered),
            "decode_errors": peer.decode_errors, "broken": f.broken,
            "frames_with_packets": len(f.counters_seen),
            "losses": [[round(t - requested, 3), n, got, of] for t, n, got, of in f.losses[:20]],
            "key_requests_at": [round(t - requested, 3) for t in peer.key_requests[:20]],
            "key_frames_seen": len(f.key_counters_seen), "key_frames_whole": f.keys_completed,
            "packets_received": peer.stats.total_packets, "packets_lost": peer.stats.total_lost,
            "debug_targets_kbit": [round(v / 1000) for _, v in peer.debug_targets][-12:],
        }
        bytes_events = peer.video_bytes
    else:
        w = peer.track
        targets = w.remb
        frames_seen = max((len(t) for t in w.timestamps.values()), default=0)
        # Each picture loss request until the key frame that answered it.
        turnaround = [next(k for k in peer.keys_decoded if k > t) - t
                      for t in w.plis if any(k > t for k in peer.keys_decoded)]
        extra = {
            "key_requests": len(w.plis),
            **recovery_figures(w.losses, peer.keys_decoded, turnaround, start, end),
            # The media stream is the SSRC with the most frames; its
            # retransmissions carry the same time stamps.
            "frames_seen": frames_seen, "frames_decoded": len(peer.pictures),
            "never_decoded": max(0, frames_seen - len(peer.pictures)),
            "target_is": "aiortc's REMB estimate",
        }
        bytes_events = w.bytes
    extra["first_picture_ms"] = first_ms
    extra["picture_sizes"] = peer.sizes
    extra["unreadable_pictures"] = peer.unreadable
    extra["router_queues"] = queues
    return {"event": "session", "codec": codec,
            **analyse(codec, sched, start, end, peer.shown, peer.pictures, bytes_events,
                      targets, extra)}


async def vnc(link: shaped_link.ShapedLink, order: dict) -> dict:
    sched = Schedule(link, order["profile"])
    await asyncio.to_thread(sched.apply_initial)
    server = await vnc_yardstick.X11vnc.start(
        os.environ.get("DISPLAY", ":0"), listen=shaped_link.AGENT_ADDR,
        wrapper=link.agent_side([]))
    try:
        client = vnc_yardstick.RfbClient(shaped_link.AGENT_ADDR, server.port, continuous=True,
                                         patch=True)
        connected = time.monotonic()
        await client.connect(timeout=120)
        first_ms = round((time.monotonic() - connected) * 1000, 1)
        # The client takes updates through the warm-up as a viewer would.
        warmup = float(order.get("warmup", 5))
        seconds = float(order.get("seconds", 20))
        start = time.monotonic() + warmup
        sched.begin(at=start)
        emit({"event": "streaming", "pid": server.pid})
        watch = await client.watch(warmup + seconds + TAIL)
        emit({"event": "held"})
        await client.close()
    finally:
        sched.stop()
        await server.stop()
    queues = await asyncio.to_thread(link.queue_stats)
    end = start + seconds
    report = analyse("vnc", sched, start, end, watch.shown, watch.arrivals, watch.sizes, [],
                     {"first_picture_ms": first_ms, "router_queues": queues,
                      "continuous": watch.continuous})
    report["updates_per_s"] = report.pop("pictures_per_s")
    return {"event": "vnc", **report}


async def main() -> int:
    with open(sys.argv[1], encoding="utf-8") as f:
        ready = json.load(f)
    link = shaped_link.ShapedLink()
    # Made before this thread moves to the operator's side.
    control = AgentSideControl(ready["control_url"], ready["control_token"])
    try:
        try:
            link.open()
            link.enter_peer()
        except (shaped_link.LinkError, OSError) as err:
            emit({"event": "error", "error": f"the shaped link: {err}"})
            return 1
        try:
            await control.wait_state(pick_session, time.monotonic() + 60, "a login session")
        except (Failure, aiohttp.ClientError) as err:
            emit({"event": "error", "error": str(err)})
            return 1
        emit({"event": "ready"})
        # Orders are read on their own, so that the end of standard input
        # (the benchmark went away) ends a session at once.
        queue: asyncio.Queue = asyncio.Queue()

        async def read() -> None:
            async for order in orders():
                await queue.put(order)
            await queue.put(None)

        reader = asyncio.ensure_future(read())
        while True:
            order = await queue.get()
            if order is None or order.get("cmd") == "bye":
                break
            work = asyncio.ensure_future(vnc(link, order) if order.get("cmd") == "vnc"
                                         else session(control, link, order))
            await asyncio.wait({work, reader}, return_when=asyncio.FIRST_COMPLETED)
            if not work.done():
                work.cancel()  # standard input ended
                await asyncio.gather(work, return_exceptions=True)
                break
            try:
                emit(work.result())
            except (Failure, aiohttp.ClientError, vnc_yardstick.RfbError, OSError,
                    shaped_link.LinkError, asyncio.TimeoutError) as err:
                emit({"event": "error", "error": f"{type(err).__name__}: {err}",
                      "agent_log": await asyncio.to_thread(agent_log_tail)})
        reader.cancel()
    finally:
        link.close()
        control.close()
        keep = os.environ.get("SHAPED_AGENT_LOGS", "")
        if keep:
            # The agents' logs vanish with the demonstration's namespaces.
            import shutil
            for home in ("/run/zedeviv-demo/home",):
                logs = os.path.join(home, "Library", "Logs", "ZedeVIV", "logs")
                if os.path.isdir(logs):
                    shutil.copytree(logs, keep, dirs_exist_ok=True)
    return 0


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
