"""scripts/check-floors against small trees of its own: a table of includes
and what the check says of each."""

import contextlib
import importlib.machinery
import importlib.util
import io
import os
import shutil
import tempfile
import textwrap
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
_loader = importlib.machinery.SourceFileLoader(
    "check_floors", os.path.join(HERE, "..", "check-floors"))
_spec = importlib.util.spec_from_loader("check_floors", _loader)
check_floors = importlib.util.module_from_spec(_spec)
_loader.exec_module(check_floors)

DOC = """\
# Architecture

## Floors

| floor | folders |
| --- | --- |
| 0 | `base` |
| 1 | `link`, `core` |
| 2 | `svc` |
| 3 | `media` |
| 3a | `lib/q/core` |
| 3b | `lib/q/mac` (the backend) |
| 4 | `fuzz`, `bench` |

### Floors inside `svc/src`

| floor | subfolders |
| --- | --- |
| 0 | `config`, `mode`, `.` (its own files) |
| 1 | `state` |
| 2 | `cli` |
| 3 | `tests` (test code may stand in a table; its floor binds nothing) |

### Floors inside `svc/src/cli`

| floor | subfolders |
| --- | --- |
| 0 | `.` |
| 1 | `macos` |

### Floors inside `media/src`

| floor | subfolders |
| --- | --- |
| 0 | `detail` |
| 1 | `.` |

## Folders

| folder | owns |
| --- | --- |
| `base` | not a floor table: this one is never read |
"""

# Files every case's tree holds besides the including file.
TREE = [
    "base/src/a.hpp",
    "base/tests/support/fixture.hpp",
    "link/src/frame.hpp",
    "link/test_doubles/fake_peer.hpp",
    "core/src/wire.hpp",
    "svc/src/config/config.hpp",
    "svc/src/mode/mode.hpp",
    "svc/src/state/table.hpp",
    "svc/src/cli/cli.hpp",
    "svc/src/cli/macos/run.hpp",
    "svc/src/top.hpp",
    "svc/tests/support.hpp",
    "media/src/enc.hpp",
    "media/src/detail/impl.hpp",
    "lib/q/core/src/role.hpp",
    "lib/q/mac/src/provider.hpp",
    "tools/helper.py",
    "fuzz/fuzz_check.hpp",
]

# (including file, include text, what the check says: None or a piece of its line)
CASES = [
    # Down the floors, and inside one folder.
    ("core/src/wire.cpp", "base/src/a.hpp", None),
    ("svc/src/state/table.cpp", "link/src/frame.hpp", None),
    ("media/src/enc.cpp", "media/src/enc.hpp", None),
    ("core/src/wire.cpp", "wire.hpp", None),  # beside the file
    ("core/src/wire.cpp", "../../base/src/a.hpp", None),
    # Another library's header is none of the check's business.
    ("core/src/wire.cpp", "api/peer_connection.h", None),
    ("core/src/wire.cpp", "libyuv/convert.h", None),
    ("core/src/wire.cpp", "<vector>", None),
    ("core/src/wire.cpp", "<api/peer_connection.h>", None),
    # A project header in angle brackets is still the project's.
    ("core/src/wire.cpp", "<svc/src/top.hpp>",
     'core/src/wire.cpp:1: #include <svc/src/top.hpp> runs up: core (floor 1)'),
    ("svc/src/state/table.cpp", "<base/src/a.hpp>", None),
    # Up and sideways.
    ("base/src/a.cpp", "core/src/wire.hpp",
     'base/src/a.cpp:1: #include "core/src/wire.hpp" runs up: base (floor 0) includes only '
     "folders on lower floors, and core is on floor 1"),
    ("link/src/frame.cpp", "core/src/wire.hpp", "runs sideways: link (floor 1)"),
    ("core/src/wire.cpp", "../../svc/src/top.hpp", "runs up: core (floor 1)"),
    # The steps of floor 3 stand on each other and beside its plain folders.
    ("lib/q/mac/src/provider.cpp", "lib/q/core/src/role.hpp", None),
    ("lib/q/mac/src/provider.cpp", "svc/src/top.hpp", None),
    ("lib/q/core/src/role.cpp", "lib/q/mac/src/provider.hpp",
     "runs up: lib/q/core (floor 3a) includes only folders on lower floors, and lib/q/mac is on "
     "floor 3b"),
    ("lib/q/core/src/role.cpp", "media/src/enc.hpp", "runs sideways: lib/q/core (floor 3a)"),
    ("media/src/enc.cpp", "lib/q/core/src/role.hpp", "runs sideways: media (floor 3)"),
    # Tests stand on their folder's floor; fuzz and bench at the top.
    ("core/tests/wire_test.cpp", "base/tests/support/fixture.hpp", None),
    ("core/tests/wire_test.cpp", "svc/src/top.hpp", "runs up: core (floor 1)"),
    ("core/bench/wire_bench.cpp", "media/src/enc.hpp", "runs up: core (floor 1)"),
    ("fuzz/wire.cpp", "lib/q/mac/src/provider.hpp", None),
    ("bench/all.cpp", "svc/tests/support.hpp", None),
    # Product code never includes test code, not even its own folder's.
    ("svc/src/cli/cli.cpp", "svc/tests/support.hpp",
     "product code includes test code (svc/tests/support.hpp)"),
    ("core/src/wire.cpp", "base/tests/support/fixture.hpp", "product code includes test code"),
    ("link/src/frames_fuzz.cpp", "fuzz/fuzz_check.hpp", "product code includes test code"),
    # Test doubles are test code: on their folder's floor, included by tests only.
    ("link/src/frame.cpp", "link/test_doubles/fake_peer.hpp",
     "product code includes test code (link/test_doubles/fake_peer.hpp)"),
    ("link/tests/frame_test.cpp", "link/test_doubles/fake_peer.hpp", None),
    ("link/test_doubles/fake_peer.cpp", "link/src/frame.hpp", None),
    ("link/test_doubles/fake_peer.cpp", "svc/src/top.hpp", "runs up: link (floor 1)"),
    # Inside svc/src the subfolders have floors of their own.
    ("svc/src/cli/cli.cpp", "svc/src/state/table.hpp", None),
    ("svc/src/state/table.cpp", "svc/src/config/config.hpp", None),
    ("svc/src/state/table.cpp", "svc/src/cli/cli.hpp",
     'svc/src/state/table.cpp:1: #include "svc/src/cli/cli.hpp": runs up inside svc/src: state '
     "(floor 1) includes only parts on lower floors, and cli is on floor 2"),
    ("svc/src/config/config.cpp", "svc/src/mode/mode.hpp", "runs sideways inside svc/src: config"),
    ("svc/tests/cli_test.cpp", "svc/src/cli/cli.hpp", None),
    ("svc/tests/cli_test.cpp", "svc/src/config/config.hpp", None),
    # Test code named in a table is still test code.
    ("svc/src/tests/state_test.cpp", "svc/src/cli/cli.hpp", None),
    ("svc/src/cli/cli.cpp", "svc/src/tests/state_fixture.hpp", "product code includes test code"),
    # The folder's own files are a part of it, `.`.
    ("svc/src/state/table.cpp", "svc/src/top.hpp", None),
    ("svc/src/top.cpp", "svc/src/state/table.hpp",
     "runs up inside svc/src: . (floor 0) includes only parts on lower floors, and state is on "
     "floor 1"),
    ("svc/src/top.cpp", "svc/src/mode/mode.hpp", "runs sideways inside svc/src: . (floor 0)"),
    # A folder inside a part has floors of its own, under the part's.
    ("svc/src/cli/macos/run.cpp", "svc/src/cli/cli.hpp", None),
    ("svc/src/cli/cli.cpp", "svc/src/cli/macos/run.hpp",
     "runs up inside svc/src/cli: . (floor 0) includes only parts on lower floors, and macos"),
    ("svc/src/cli/macos/run.cpp", "svc/src/state/table.hpp", None),
    ("svc/src/state/table.cpp", "svc/src/cli/macos/run.hpp", "runs up inside svc/src: state"),
    # The own files above their detail/ (the interface's implementation).
    ("media/src/enc.cpp", "media/src/detail/impl.hpp", None),
    ("media/src/detail/impl.cpp", "media/src/enc.hpp",
     "runs up inside media/src: detail (floor 0)"),
    # Test code inside a folder with floors is no part of it.
    ("svc/src/state/tests/table_test.cpp", "svc/src/cli/cli.hpp", None),
    ("media/src/detail/tests/impl_test.cpp", "media/src/enc.hpp", None),
    # Folders without a floor.
    ("core/src/wire.cpp", "tools/helper.hpp", "tools/helper.hpp lies in no folder with a floor"),
    ("tools/helper.cpp", "base/src/a.hpp", "tools/helper.cpp: tools has no floor"),
]


def make_tree(root, files, doc=DOC):
    os.makedirs(os.path.join(root, "docs"))
    with open(os.path.join(root, "docs", "ARCHITECTURE.md"), "w") as f:
        f.write(doc)
    for path, text in files.items():
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w") as f:
            f.write(text)


class Includes(unittest.TestCase):
    def test_each_include_of_the_table(self):
        for source, include, expected in CASES:
            with self.subTest(source=source, include=include):
                with tempfile.TemporaryDirectory() as root:
                    files = {p: "#pragma once\n" for p in TREE}
                    line = include if include.startswith("<") else f'"{include}"'
                    files[source] = f"#include {line}\n"
                    make_tree(root, files)
                    problems = check_floors.check(root)
                    if expected is None:
                        self.assertEqual(problems, [])
                    else:
                        self.assertEqual(len(problems), 1, problems)
                        self.assertIn(expected, problems[0])

    def test_every_refused_include_is_named_by_its_line(self):
        with tempfile.TemporaryDirectory() as root:
            files = {p: "#pragma once\n" for p in TREE}
            files["core/src/wire.cpp"] = textwrap.dedent("""\
                // "svc/src/top.hpp" in a comment is no include
                #include "wire.hpp"
                #  include "svc/src/top.hpp"
                #include <vector>
                #include "media/src/enc.hpp"  // up as well
                """)
            make_tree(root, files)
            out, err = io.StringIO(), io.StringIO()
            with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
                status = check_floors.main(["check-floors", root])
            self.assertEqual(status, 1)
            lines = out.getvalue().splitlines()
            self.assertEqual([line.split(" #include")[0] for line in lines],
                             ["core/src/wire.cpp:3:", "core/src/wire.cpp:5:"])
            self.assertIn("2 refusal(s) against the floors", err.getvalue())

    def test_a_tree_that_keeps_the_floors_passes_silently(self):
        with tempfile.TemporaryDirectory() as root:
            make_tree(root, {p: "#pragma once\n" for p in TREE})
            out = io.StringIO()
            with contextlib.redirect_stdout(out):
                self.assertEqual(check_floors.main(["check-floors", root]), 0)
            self.assertEqual(out.getvalue(), "")


class Document(unittest.TestCase):
    def refusal(self, doc):
        with tempfile.TemporaryDirectory() as root:
            make_tree(root, {"base/src/a.hpp": ""}, doc)
            with self.assertRaises(check_floors.FloorsError) as caught:
                check_floors.check(root)
            return str(caught.exception)

    def test_floor_tables_that_cannot_be_read_stop_the_check(self):
        table = "## Floors\n\n| floor | folders |\n| --- | --- |\n"
        exceptions = "\n### Exceptions to the floors\n\n| exception | why |\n| --- | --- |\n"
        cases = [
            ("# Architecture\n", 'no heading "## Floors"'),
            ("## Floors\n\nNo table.\n\n## Next\n\n| a | b |\n| - | - |\n| 0 | `x` |\n",
             'no floor table under "## Floors"'),
            (table + "| ground | `base` |\n", "floor 'ground' is not a number"),
            (table + "| 0 | base |\n", "floor 0 under \"## Floors\" names no folder"),
            (table + "| 0 | `base` |\n| 1 | `base` |\n", "base has two floors"),
            (table + "| 0 | `base` |\n\n### Floors inside `svc/src`\n\n| floor | subfolders |\n"
             "| --- | --- |\n| 0 | `a` |\n", "floors inside svc/src, which is in no folder"),
            (table + "| 0 | `base` |\n" + exceptions + "| `base/a.cpp` uses `b.hpp` | why |\n",
             "`base/a.cpp` uses `b.hpp`' is neither"),
            (table + "| 0 | `base` |\n" + exceptions + "| `base` has no floors inside it yet | |\n",
             "the exception `base` has no floors inside it yet gives no reason"),
            (table + "| 0 | `base` |\n" + exceptions + "| `a.c` includes `b.h` | why |\n"
             "| `a.c` includes `b.h` | why not |\n", "is listed twice"),
        ]
        for doc, expected in cases:
            with self.subTest(expected=expected):
                self.assertIn(expected, self.refusal(doc))


class Tables(unittest.TestCase):
    """The inner tables held against the tree: every folder of several parts
    has one, and it gives each part, and only parts, a floor."""

    def test_each_tree_and_what_the_check_says_of_its_tables(self):
        cases = [
            # A folder of one subfolder has nothing to order.
            (["lib/q/core/src/one/a.hpp", "-lib/q/core/src/role.hpp"], []),
            # Two subfolders, or a subfolder and files of its own, need a table.
            (["lib/q/core/src/a/a.hpp", "lib/q/core/src/b/b.hpp", "-lib/q/core/src/role.hpp"],
             ['lib/q/core/src: holds 2 parts (a, b) but docs/ARCHITECTURE.md gives them no '
              'floors: write them under "### Floors inside `lib/q/core/src`"']),
            (["lib/q/core/src/a/a.hpp"], ["lib/q/core/src: holds 2 parts (., a)"]),
            (["lib/q/core/a/a.hpp"], ["lib/q/core: holds 2 parts (a, src)"]),
            # Test code makes no part.
            (["lib/q/core/tests/a_test.cpp", "lib/q/core/src/test_doubles/fake.hpp",
              "lib/q/core/bench/a_bench.cpp"], []),
            # Inside svc/src every part needs its floor.
            (["svc/src/extra/x.hpp"],
             ['svc/src/extra: no floor under "Floors inside `svc/src`" in docs/ARCHITECTURE.md']),
            (["svc/src/cli/more/x.hpp"], ["svc/src/cli/more: no floor"]),
            # A name of a table that is no part of the tree.
            (["-svc/src/mode/mode.hpp"],
             ['docs/ARCHITECTURE.md: "Floors inside `svc/src`" names mode, but svc/src has no '
              "subfolder of product C or C++ there"]),
            (["-svc/src/top.hpp"], ['"Floors inside `svc/src`" names ., but svc/src has no own '
                                    "files of product C or C++ there"]),
        ]
        for changes, expected in cases:
            with self.subTest(changes=changes):
                with tempfile.TemporaryDirectory() as root:
                    files = {p: "#pragma once\n" for p in TREE}
                    for change in changes:
                        if change.startswith("-"):
                            del files[change[1:]]
                        else:
                            files[change] = "#pragma once\n"
                    make_tree(root, files)
                    problems = check_floors.check(root)
                    self.assertEqual(len(problems), len(expected), problems)
                    for problem, text in zip(problems, expected):
                        self.assertIn(text, problem)


EXCEPTIONS = """
### Exceptions to the floors

| exception | why it stays for now |
| --- | --- |
| `link/src/frame.cpp` includes `link/test_doubles/fake_peer.hpp` | the seam comes next |
| `core` has no floors inside it yet | its table comes next |
"""


class Exceptions(unittest.TestCase):
    """What the document lists as exceptions is let through and named on every
    run; an exception nothing needs any more is refused."""

    def run_check(self, files, doc=DOC + EXCEPTIONS):
        with tempfile.TemporaryDirectory() as root:
            tree = {p: "#pragma once\n" for p in TREE}
            tree.update(files)
            make_tree(root, tree, doc)
            out, err = io.StringIO(), io.StringIO()
            with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
                status = check_floors.main(["check-floors", root])
            return status, out.getvalue().splitlines(), err.getvalue().splitlines()

    def test_listed_exceptions_pass_and_are_named(self):
        status, out, err = self.run_check({
            "link/src/frame.cpp": '#include "link/src/frame.hpp"\n'
                                  '#include "link/test_doubles/fake_peer.hpp"\n',
            "core/src/a/a.hpp": '#include "core/src/b/b.hpp"\n',
            "core/src/b/b.hpp": '#include "core/src/a/a.hpp"\n',
        })
        self.assertEqual((status, out), (0, []))
        self.assertEqual(err, [
            'check-floors: allowed for now: link/src/frame.cpp:2: #include '
            '"link/test_doubles/fake_peer.hpp": product code includes test code '
            "(link/test_doubles/fake_peer.hpp); only tests and benchmarks may (the seam comes "
            "next)",
            "check-floors: allowed for now: core has no floors inside it yet (its table comes "
            "next)",
        ])

    def test_an_exception_covers_only_what_it_names(self):
        status, out, _ = self.run_check({
            "link/src/frame.cpp": '#include "link/test_doubles/fake_peer.hpp"\n',
            "link/src/peer.cpp": '#include "link/test_doubles/fake_peer.hpp"\n',
            "core/src/a/a.hpp": "",
            "core/src/b/b.hpp": "",
        })
        self.assertEqual(status, 1)
        self.assertEqual([line.split(" #include")[0] for line in out], ["link/src/peer.cpp:1:"])

    def test_an_exception_nothing_needs_is_refused(self):
        status, out, _ = self.run_check({})
        self.assertEqual(status, 1)
        self.assertEqual(out, [
            "docs/ARCHITECTURE.md: lists the exception `link/src/frame.cpp` includes "
            "`link/test_doubles/fake_peer.hpp`, which no refused include needs any more: "
            "remove it",
            "docs/ARCHITECTURE.md: lists the exception `core` has no floors inside it yet, but no "
            "folder there is without them any more: remove it",
        ])
        # The folder's table has come: its exception goes.
        table = "\n### Floors inside `core/src`\n\n| floor | parts |\n| - | - |\n| 0 | `a`, `.` |\n"
        status, out, _ = self.run_check({
            "link/src/frame.cpp": '#include "link/test_doubles/fake_peer.hpp"\n',
            "core/src/a/a.hpp": "",
        }, DOC + table + EXCEPTIONS)
        self.assertEqual(status, 1)
        self.assertEqual(len(out), 1, out)
        self.assertIn("the exception `core` has no floors inside it yet", out[0])


REPO = os.path.abspath(os.path.join(HERE, "..", ".."))


def _upward_include(doc, files, scope):
    """(file, included file) of an include from a product part of `scope` on
    the lowest floor that has one to a header of a product part on the highest,
    formed from the document's table and the tree (test code named in the
    table binds nothing, so it is passed over); None when there is no such
    pair."""
    floors = doc.inner[scope]

    def product(part, suffixes):
        for path in files:
            folder = check_floors._folder_of(path, doc.folders)
            if (path.startswith(scope + "/") and path.endswith(suffixes)
                    and check_floors._part(path, scope) == part
                    and not check_floors._is_test_code(path, folder)):
                return path
        return None

    order = sorted((part for part in floors if part not in check_floors.TEST_DIRS),
                   key=lambda part: (floors[part].number, floors[part].step))
    sources = [(p, f) for p in order if (f := product(p, (".cpp", ".hpp", ".h", ".c")))]
    targets = [(p, f) for p in reversed(order) if (f := product(p, (".hpp", ".h")))]
    if not sources or not targets:
        return None
    (low, source), (high, target) = sources[0], targets[0]
    return (source, target) if floors[low].below(floors[high]) else None


def _up_inside(scope):
    def form(test, doc, files):
        listed = doc.exceptions.folder_of(scope)
        if scope not in doc.inner and listed is not None:
            test.skipTest(f"{scope}'s floors are not written yet (the exception "
                          f"`{listed}` has no floors inside it yet, in docs/ARCHITECTURE.md)")
        test.assertIn(scope, doc.inner, f'docs/ARCHITECTURE.md has no "Floors inside `{scope}`"')
        pair = _upward_include(doc, files, scope)
        test.assertIsNotNone(pair, f"{scope}: no part below another to include upward")
        return pair + (f"runs up inside {scope}",)
    return form


def _facility_to_test_doubles(test, doc, files):
    listed = {source for source, _ in doc.exceptions.includes}
    facilities = [f for f in files if f.startswith("linux-host/facilities/")
                  and f.endswith(".cpp") and "/tests/" not in f and f not in listed]
    doubles = [f for f in files if f.startswith("linux-host/test_doubles/") and f.endswith(".hpp")]
    test.assertTrue(facilities and doubles, "linux-host has no facility or no test double")
    return facilities[0], doubles[0], "product code includes test code"


# The scratch changes the real tree's check must refuse: (what, the including
# file, the included file, a piece of the refusal), or (what, a function of the
# test, the document and the files that forms them).
SCRATCH = [
    ("the agent's attempt pieces include the session kinds again",
     "pelm-agent/src/attempt/attempt_config.hpp", "pelm-agent/src/session/session_kinds.hpp",
     "runs up inside pelm-agent/src: attempt"),
    ("the UIQL query includes the action it names again",
     "pelm-accessibility/src/uiql_query/query.hpp", "pelm-accessibility/src/uiql_action/execute.hpp",
     "runs up inside pelm-accessibility/src: uiql_query"),
    ("the worker link's records include its typed frames again",
     "pelm-rmm-proto/src/lib/worker_frame.cpp", "pelm-rmm-proto/src/framing/frames.hpp",
     "runs up inside pelm-rmm-proto/src: lib"),
    ("up inside linux-host, formed from its table", _up_inside("linux-host")),
    ("a facility includes a test double", _facility_to_test_doubles),
]


class RealTree(unittest.TestCase):
    """A scratch copy of this repository's document and C and C++ files: it
    keeps the floors, and a scratch include against them is refused."""

    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory()
        cls.root = cls.scratch.name
        cls.files = check_floors.source_files(REPO)
        for path in cls.files + [check_floors.DOC]:
            os.makedirs(os.path.join(cls.root, os.path.dirname(path)), exist_ok=True)
            shutil.copyfile(os.path.join(REPO, path), os.path.join(cls.root, path))
        cls.doc = check_floors.read_document(cls.root)

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()

    def refusals_with(self, source, target):
        """The check's refusals with `#include "target"` added to `source`."""
        path = os.path.join(self.root, source)
        with open(path, encoding="utf-8") as f:
            text = f.read()
        try:
            with open(path, "w", encoding="utf-8") as f:
                f.write(text + ("" if text.endswith("\n") else "\n") + f'#include "{target}"\n')
            return check_floors.check(self.root), text.count("\n") + 1
        finally:
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)

    def test_the_copy_keeps_the_floors(self):
        self.assertEqual(check_floors.check(self.root), [])

    def test_each_scratch_change_is_refused(self):
        for what, *case in SCRATCH:
            with self.subTest(what):
                if callable(case[0]):
                    source, target, expected = case[0](self, self.doc, self.files)
                else:
                    source, target, expected = case
                problems, line = self.refusals_with(source, target)
                self.assertEqual(len(problems), 1, problems)
                self.assertTrue(problems[0].startswith(f'{source}:{line}: #include "{target}"'),
                                problems[0])
                self.assertIn(expected, problems[0])

    def test_an_include_up_inside_every_folder_with_floors_is_refused(self):
        for scope in sorted(self.doc.inner):
            with self.subTest(scope):
                pair = _upward_include(self.doc, self.files, scope)
                if pair is None:
                    continue
                problems, _ = self.refusals_with(*pair)
                self.assertEqual(len(problems), 1, problems)
                self.assertIn(f"runs up inside {scope}", problems[0])


class Repository(unittest.TestCase):
    def test_the_floors_of_this_repository_can_be_read(self):
        root = os.path.abspath(os.path.join(HERE, "..", ".."))
        folders, inner = check_floors.read_floors(root)
        self.assertEqual(str(folders["pelm-base"]), "0")
        self.assertIn("pelm-service/src", inner)
        # Every top folder that holds C or C++ has a floor.
        for path in check_floors.source_files(root):
            self.assertIsNotNone(check_floors._folder_of(path, folders), path)


if __name__ == "__main__":
    unittest.main()
