"""The newcomer's set-up path of scripts/demo and scripts/install-deps, run
with stand-in commands in front of PATH (cmake, dpkg-query, apt-get, sudo,
nproc) so that nothing is built or installed: what the scripts run and what
they say."""

from __future__ import annotations

import os
import re
import shutil
import subprocess
import tempfile
import unittest
from pathlib import Path

ROOT = Path(__file__).resolve().parents[3]
DEMO = ROOT / "scripts" / "demo"
INSTALL_DEPS = ROOT / "scripts" / "install-deps"


class Stubs:
    """A directory of stand-in commands; each records its arguments, one
    call a line, in calls.log."""

    def __init__(self):
        self.dir = Path(tempfile.mkdtemp(prefix="pelm-setup-test-"))
        self.bin = self.dir / "bin"
        self.bin.mkdir()
        self.log = self.dir / "calls.log"
        self.log.touch()
        os.chmod(self.dir, 0o755)
        os.chmod(self.log, 0o666)

    def add(self, name: str, body: str) -> None:
        path = self.bin / name
        path.write_text(f"#!/bin/bash\necho \"{name} $*\" >> {self.log}\n{body}\n")
        path.chmod(0o755)

    def link(self, *names: str) -> None:
        for name in names:
            (self.bin / name).symlink_to(shutil.which(name))

    def calls(self, name: str) -> list[str]:
        return [line for line in self.log.read_text().splitlines() if line.split(" ")[0] == name]

    def remove(self) -> None:
        shutil.rmtree(self.dir, ignore_errors=True)


class Demo(unittest.TestCase):
    """scripts/demo's build step: the jobs it builds with and what it says
    before a first build."""

    def setUp(self):
        self.stubs = Stubs()
        self.addCleanup(self.stubs.remove)
        self.build = self.stubs.dir / "build-product"
        # cmake: configuring does nothing; building prints ninja's progress and
        # leaves an executable that prints its arguments. ninja -t commands:
        # the build's steps.
        self.stubs.add("cmake", f"""
if [[ "$1" == --build ]]; then
  echo "[0/2] Re-checking globbed directories..."; echo "[1/2] Re-running CMake..."
  echo "[1/2] Building CXX object a.o"; echo "[2/2] Linking CXX executable app/zedeviv"
  mkdir -p {self.build}/app
  printf '#!/bin/sh\\necho "zedeviv $*"\\n' > {self.build}/app/zedeviv
  chmod +x {self.build}/app/zedeviv
fi""")
        self.stubs.add("ninja", """
echo "c++ -c a.cpp -o a.o"; echo "c++ a.o -o app/zedeviv"
""")
        self.stubs.add("dpkg-query",
                       "for p in \"${@:3}\"; do printf '%s\\tinstall ok installed\\n' \"$p\"; done")
        self.stubs.add("nproc", "echo 4")

    def run_demo(self, jobs: str | None) -> str:
        env = {**os.environ, "PATH": f"{self.stubs.bin}:/usr/bin:/bin",
               "BUILD_DIR": str(self.build)}
        env.pop("JOBS", None)
        if jobs is not None:
            env["JOBS"] = jobs
        r = subprocess.run([str(DEMO), "--version"], env=env, capture_output=True, text=True,
                           timeout=60)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        return r.stdout

    def test_jobs_and_the_first_build_estimate(self):
        cpu = None
        for line in DEMO.read_text().splitlines():
            if line.startswith("first_build_cpu_seconds="):
                cpu = int(line.split("=", 1)[1])
        self.assertIsNotNone(cpu, "scripts/demo names the CPU time of a first build")
        cases = [
            # JOBS, the -j that cmake gets, the most compilers that run at once
            (None, "4", 4),
            ("2", "2", 2),
            ("16", "16", 4),
        ]
        phase = re.compile(r"^==> zedeviv \(product build\) in .*: a first build of 2 steps with"
                           r" (\d+) jobs; it takes (about (\d+) minutes?|under a minute) here"
                           r" \((\d+) compilers at once, on 4 cores; about (\d+) CPU"
                           r" minutes in all, less what ccache has\)$", re.M)
        for jobs, flag, most in cases:
            with self.subTest(jobs=jobs):
                shutil.rmtree(self.build, ignore_errors=True)
                self.stubs.log.write_text("")
                out = self.run_demo(jobs)
                builds = [c for c in self.stubs.calls("cmake") if c.startswith("cmake --build")]
                self.assertEqual(builds, [f"cmake --build {self.build} -j {flag}"])
                found = phase.search(out)
                self.assertIsNotNone(found, out)
                self.assertEqual(found.group(1), flag)
                # No more compilers than the jobs and the cores, fewer when
                # the machine is busy; the wait is the CPU time over them.
                parallel = int(found.group(4))
                self.assertTrue(1 <= parallel <= most, out)
                wait = cpu // parallel
                self.assertEqual(found.group(2), "under a minute" if wait < 60 else
                                 f"about {(wait + 30) // 60} minute" +
                                 ("" if (wait + 30) // 60 == 1 else "s"))
                self.assertEqual(int(found.group(5)), cpu // 60)
                self.assertLess(found.start(), out.index("100% (2/2)"),
                                "the estimate comes before the build")
                self.assertNotIn("(0/2)", out, "cmake's glob check is no step of the build")
                self.assertTrue(out.rstrip().endswith("zedeviv --version"), out)
        # Built already: no first-build estimate.
        out = self.run_demo("2")
        self.assertNotIn("a first build", out)
        self.assertIn("with 2 jobs: later builds redo only what changed", out)


class InstallDeps(unittest.TestCase):
    """scripts/install-deps when packages are missing: as root it installs
    them, saying how many, how much and how long, with apt's output in a
    log; an account that cannot become root is told what to run. The
    product's packages alone by default, the tests' too with --tests."""

    def setUp(self):
        self.stubs = Stubs()
        self.addCleanup(self.stubs.remove)
        self.stubs.add("dpkg-query",
                       "for p in \"${@:3}\"; do printf '%s\\tunknown ok not-installed\\n' \"$p\"; done")
        # apt-get: two packages to install, 2 MB to download; the install
        # talks as apt does.
        self.stubs.add("apt-get", """
case " $* " in
  *" -s "*) echo "Inst liba (1 Debian)"; echo "Inst libb (2 Debian)" ;;
  *" --print-uris "*) echo "'http://d/a.deb' a.deb 1500000 MD5Sum:0"; echo "'http://d/b.deb' b.deb 500000 MD5Sum:0" ;;
  *" install "*) for p in liba libb; do echo "Get:1 http://d $p"; echo "Unpacking $p ..."; echo "Setting up $p ..."; done ;;
  *) echo "Hit:1 http://d bookworm InRelease" ;;
esac""")
        self.stubs.link("find", "id", "dirname", "sort", "mktemp", "tee", "grep", "awk", "env",
                        "tail", "sed", "cut", "nproc", "stat", "cat")

    def run_deps(self, as_root: bool, *args: str) -> subprocess.CompletedProcess:
        env = {"PATH": str(self.stubs.bin), "HOME": "/", "TMPDIR": str(self.stubs.dir)}
        command = ["/bin/bash", str(INSTALL_DEPS), *args]
        if not as_root:
            # A user namespace without a mapping: this process is uid 65534
            # there, with no way to root.
            command = ["/usr/bin/unshare", "--user", *command]
        return subprocess.run(command, env=env, stdin=subprocess.DEVNULL, capture_output=True,
                              text=True, timeout=60)

    def test_missing_packages(self):
        cases = [
            # description, sudo stand-in (None: no sudo), as root, installs
            ("no sudo", None, False, False),
            ("sudo that needs a password, no terminal", "exit 1", False, False),
            ("sudo that needs no password", '[[ "$1" == -n ]] && exit 0; exec "$@"', False, True),
            ("root", None, True, True),
        ]
        for what, sudo, as_root, installs in cases:
            with self.subTest(what):
                (self.stubs.bin / "sudo").unlink(missing_ok=True)
                if sudo is not None:
                    self.stubs.add("sudo", sudo)
                self.stubs.log.write_text("")
                r = self.run_deps(as_root)
                installed = [c for c in self.stubs.calls("apt-get") if " install -y " in c]
                if installs:
                    self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                    self.assertEqual(len(installed), 1, self.stubs.log.read_text())
                    self.assertIn(" cmake ", installed[0])
                    self.check_what_it_says(r.stdout)
                    continue
                self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                self.assertEqual(installed, [])
                self.assertIn("installing them needs root", r.stderr)
                self.assertIn("Run as root, then run this command again:", r.stderr)
                command = [line.strip() for line in r.stderr.splitlines()
                           if line.strip().startswith("apt-get update && apt-get install")]
                self.assertEqual(len(command), 1, r.stderr)
                self.assertIn(" build-essential ", command[0])
                self.assertIn(" cmake ", command[0])

    def check_what_it_says(self, out: str) -> None:
        # One line a phase; apt's own output only in the log it names.
        installing = re.search(r"^==> packages: installing 2 from Debian \(2 MB to download\),"
                               r" under a minute; apt's output: (\S+)$", out, re.M)
        self.assertIsNotNone(installing, out)
        log = Path(installing.group(1))
        self.assertIn("Setting up libb", log.read_text())
        self.assertIn("Hit:1", log.read_text(), "apt-get update's output goes to the log too")
        for apt_says in ("Setting up", "Unpacking", "Get:1", "Hit:1"):
            self.assertNotIn(apt_says, out)
        self.assertIn("100% (6/6)", out)
        self.assertIn("==> packages: installed", out)
        self.assertIn("==> libaom ", out)

    def test_the_demo_gets_the_products_packages_and_the_tests_get_theirs_too(self):
        tests_only = {"chromium", "openbox", "sway", "mutter", "lintian", "xterm", "googletest",
                      "clang-format", "x11vnc", "pulseaudio"}
        product = {"cmake", "xvfb", "python3-tk", "python3-aiortc", "qt6-declarative-dev",
                   "libtgowt-dev", "help2man", "dpkg-dev"}
        for args, wanted, unwanted in [((), product, tests_only),
                                       (("--tests",), product | tests_only, set())]:
            with self.subTest(args=args):
                self.stubs.log.write_text("")
                r = self.run_deps(True, *args)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                installed = [c for c in self.stubs.calls("apt-get") if " install -y " in c]
                self.assertEqual(len(installed), 1, self.stubs.log.read_text())
                names = set(installed[0].split())
                self.assertEqual(wanted - names, set())
                self.assertEqual(unwanted & names, set())
        r = self.run_deps(True, "--everything")
        self.assertEqual(r.returncode, 2)
        self.assertIn("usage: scripts/install-deps [--tests]", r.stderr)


if __name__ == "__main__":
    unittest.main()
