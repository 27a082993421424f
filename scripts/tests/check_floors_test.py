"""scripts/check-floors against small trees of its own: a table of includes
and what the check says of each."""

import contextlib
import importlib.machinery
import importlib.util
import io
import os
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
| 0 | `config`, `mode` |
| 1 | `state` |
| 2 | `cli` |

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
    "core/src/wire.hpp",
    "svc/src/config/config.hpp",
    "svc/src/mode/mode.hpp",
    "svc/src/state/table.hpp",
    "svc/src/cli/cli.hpp",
    "svc/src/top.hpp",
    "svc/tests/support.hpp",
    "media/src/enc.hpp",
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
    ("link/fuzz/frames.cpp", "fuzz/fuzz_check.hpp", "product code includes test code"),
    # Inside svc/src the subfolders have floors of their own.
    ("svc/src/cli/cli.cpp", "svc/src/state/table.hpp", None),
    ("svc/src/state/table.cpp", "svc/src/config/config.hpp", None),
    ("svc/src/state/table.cpp", "svc/src/cli/cli.hpp",
     'svc/src/state/table.cpp:1: #include "svc/src/cli/cli.hpp": runs up inside svc/src: state '
     "(floor 1) includes only subfolders on lower floors, and cli is on floor 2"),
    ("svc/src/config/config.cpp", "svc/src/mode/mode.hpp", "runs sideways inside svc/src: config"),
    ("svc/tests/cli_test.cpp", "svc/src/cli/cli.hpp", None),
    ("svc/tests/cli_test.cpp", "svc/src/config/config.hpp", None),
    ("svc/src/extra/x.cpp", "svc/src/state/table.hpp",
     'svc/src/extra has no floor under "Floors inside `svc/src`"'),
    ("svc/src/state/table.cpp", "svc/src/top.hpp",
     "svc/src/top.hpp (directly in svc/src) has no floor"),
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
            self.assertIn("2 include(s) against the floors", err.getvalue())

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
        cases = [
            ("# Architecture\n", 'no heading "## Floors"'),
            ("## Floors\n\nNo table.\n\n## Next\n\n| a | b |\n| - | - |\n| 0 | `x` |\n",
             'no floor table under "## Floors"'),
            (table + "| ground | `base` |\n", "floor 'ground' is not a number"),
            (table + "| 0 | base |\n", "floor 0 under \"## Floors\" names no folder"),
            (table + "| 0 | `base` |\n| 1 | `base` |\n", "base has two floors"),
            (table + "| 0 | `base` |\n\n### Floors inside `svc/src`\n\n| floor | subfolders |\n"
             "| --- | --- |\n| 0 | `a` |\n", "floors inside svc/src, which is in no folder"),
        ]
        for doc, expected in cases:
            with self.subTest(expected=expected):
                self.assertIn(expected, self.refusal(doc))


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
