"""A narrow, lossy link between this process's network namespace and a new one.

Three network namespaces on a line: the caller's own (the agent's side, A),
a router (R) and the operator's side (B), joined by two veth pairs:

    A: pelm-a 10.77.1.1  <->  R: pelm-ra 10.77.1.2 | pelm-rb 10.77.2.1  <->  B: pelm-b 10.77.2.2

The router forwards between them, and each of its two interfaces has a
token-bucket filter (tc tbf: the link's rate, a burst of a few packets and a
queue of `queue_ms` at that rate) on the way out, so both directions are
shaped; random loss is an nftables rule in its forward chain (numgen random
mod 100 < N drop). Shaping in a router of its own keeps the endpoints'
stacks free of a local queue, which would push back on their sockets
(TCP Small Queues) instead of queueing and dropping like a real link.

R and B are new namespaces held by a `sleep` each (started with unshare),
so they exist only while those run: started inside the demonstration's PID
namespace they end with it, and with them every veth, queue and nftables
table of this link, even when the caller is killed. `close()` ends them
sooner.

Needs root (CAP_NET_ADMIN and CAP_SYS_ADMIN) in the caller's namespaces.
"""

from __future__ import annotations

import ctypes
import os
import subprocess
import time

CLONE_NEWNET = 0x40000000

AGENT_ADDR = "10.77.1.1"
ROUTER_A = "10.77.1.2"
ROUTER_B = "10.77.2.1"
PEER_ADDR = "10.77.2.2"


class LinkError(Exception):
    pass


def _run(argv: list[str], pass_fds: tuple[int, ...] = ()) -> None:
    done = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, pass_fds=pass_fds, timeout=30)
    if done.returncode != 0:
        raise LinkError(f"{' '.join(argv)}: {done.stdout.decode('utf-8', 'replace').strip()}")


def tbf_args(rate_kbit: float, queue_ms: float) -> list[str]:
    """tc tbf parameters: the rate, a burst of two full packets (or 4 ms at
    the rate, when that is more) and a queue of `queue_ms` at the rate."""
    rate_bytes = rate_kbit * 1000 / 8
    burst = max(2 * 1514, int(rate_bytes * 0.004))
    limit = burst + int(rate_bytes * queue_ms / 1000)
    return ["rate", f"{int(rate_kbit)}kbit", "burst", str(burst), "limit", str(limit)]


class ShapedLink:
    def __init__(self):
        self._holders: list[subprocess.Popen] = []
        self._own = os.open("/proc/self/ns/net", os.O_RDONLY | os.O_CLOEXEC)
        self._peer_fd: int | None = None
        self.rate_kbit: float | None = None
        self.loss_pct = 0
        self.queue_ms = 200.0

    def _holder(self) -> subprocess.Popen:
        p = subprocess.Popen(["unshare", "--net", "--", "sleep", "infinity"],
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
        self._holders.append(p)
        # unshare execs sleep once the namespace is made: wait for that.
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and p.poll() is None:
            try:
                if os.path.basename(os.readlink(f"/proc/{p.pid}/exe")) == "sleep":
                    return p
            except OSError:
                pass
            time.sleep(0.005)
        raise LinkError("could not make a network namespace (unshare --net)")

    def _in(self, holder: subprocess.Popen, *argv: str) -> None:
        _run(["nsenter", f"--net=/proc/{holder.pid}/ns/net", "--", *argv])

    def _in_own(self, *argv: str) -> None:
        # The caller's thread may have entered the peer's namespace since:
        # the agent's side is reached through the descriptor kept at start.
        _run(["nsenter", f"--net=/proc/self/fd/{self._own}", "--", *argv], pass_fds=(self._own,))

    def open(self) -> None:
        try:
            self._router = self._holder()
            self._peer = self._holder()
            r, b = self._router.pid, self._peer.pid
            self._in_own("ip", "link", "add", "pelm-a", "type", "veth", "peer", "name", "pelm-ra",
                         "netns", str(r))
            self._in(self._router, "ip", "link", "add", "pelm-rb", "type", "veth", "peer", "name",
                     "pelm-b", "netns", str(b))
            self._in_own("ip", "addr", "add", f"{AGENT_ADDR}/24", "dev", "pelm-a")
            self._in_own("ip", "link", "set", "pelm-a", "up")
            self._in_own("ip", "link", "set", "lo", "up")
            self._in_own("ip", "route", "add", "10.77.2.0/24", "via", ROUTER_A)
            for dev, addr in (("pelm-ra", ROUTER_A), ("pelm-rb", ROUTER_B)):
                self._in(self._router, "ip", "addr", "add", f"{addr}/24", "dev", dev)
                self._in(self._router, "ip", "link", "set", dev, "up")
            self._in(self._router, "sysctl", "-q", "-w", "net.ipv4.ip_forward=1")
            self._in(self._router, "nft", "add table inet pelm_link; add chain inet pelm_link loss "
                     "{ type filter hook forward priority 0; policy accept; }")
            self._in(self._peer, "ip", "addr", "add", f"{PEER_ADDR}/24", "dev", "pelm-b")
            self._in(self._peer, "ip", "link", "set", "pelm-b", "up")
            self._in(self._peer, "ip", "link", "set", "lo", "up")
            self._in(self._peer, "ip", "route", "add", "default", "via", ROUTER_B)
        except BaseException:
            self.close()
            raise

    def shape(self, rate_kbit: float | None, loss_pct: int = 0, queue_ms: float = 200.0) -> None:
        """Both directions at `rate_kbit` (None: unshaped) with a queue of
        `queue_ms`, and `loss_pct` % of the packets dropped at random."""
        for dev in ("pelm-ra", "pelm-rb"):
            if rate_kbit is None:
                if self.rate_kbit is not None:
                    self._in(self._router, "tc", "qdisc", "del", "dev", dev, "root")
            else:
                verb = "change" if self.rate_kbit is not None else "add"
                self._in(self._router, "tc", "qdisc", verb, "dev", dev, "root", "tbf",
                         *tbf_args(rate_kbit, queue_ms))
        if loss_pct != self.loss_pct:
            rule = "flush chain inet pelm_link loss"
            if loss_pct > 0:
                rule += f"; add rule inet pelm_link loss numgen random mod 100 < {int(loss_pct)} drop"
            self._in(self._router, "nft", rule)
        self.rate_kbit, self.loss_pct, self.queue_ms = rate_kbit, loss_pct, queue_ms

    def enter_peer(self) -> None:
        """Moves the calling thread into the operator's namespace: sockets it
        makes from now on (and threads and processes it starts) are there."""
        fd = os.open(f"/proc/{self._peer.pid}/ns/net", os.O_RDONLY | os.O_CLOEXEC)
        libc = ctypes.CDLL(None, use_errno=True)
        if libc.setns(fd, CLONE_NEWNET) != 0:
            os.close(fd)
            raise LinkError(f"setns: {os.strerror(ctypes.get_errno())}")
        self._peer_fd = fd

    def agent_side(self, argv: list[str]) -> tuple[list[str], tuple[int, ...]]:
        """A command line that runs `argv` on the agent's side, and the
        descriptors to pass on for it."""
        return (["nsenter", f"--net=/proc/self/fd/{self._own}", "--", *argv], (self._own,))

    def queue_stats(self) -> str:
        """What the router's queues did (tc -s), for a report."""
        out = []
        for dev in ("pelm-ra", "pelm-rb"):
            done = subprocess.run(["nsenter", f"--net=/proc/{self._router.pid}/ns/net", "--",
                                   "tc", "-s", "qdisc", "show", "dev", dev],
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=30)
            out.append(done.stdout.decode("utf-8", "replace").strip())
        return "\n".join(out)

    def close(self) -> None:
        for p in self._holders:
            if p.poll() is None:
                p.kill()
            p.wait()
        self._holders.clear()
