#!/usr/bin/env python3
"""The POSIX layer is layered: no two of its files call each other, however
far round, both ways. Who calls whom is read from the sources themselves:
a file calls another where it names a function that the other defines and
that one of the layer's headers declares, and it stands on another where
it includes that one's own header (volume.h is volume.cpp's), for the
types and constants there. A file that defines a function of a header
without calling it (error.cpp, the last error of winapi.h) stands on
nothing by that.

    layer_rooms_test.py [FOLDER]

checks FOLDER, source/posix/ by default, and prints its files from the
bottom room up; without FOLDER it also checks small trees of its own, one
layered and some not, so that the check itself is seen to fail."""

import os
import re
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
LAYER = os.path.join(HERE, "..", "..", "source", "posix")

WORD = re.compile(r"\b[A-Za-z_]\w*\b")
# A statement at the top level that declares or defines a function: a type,
# then the name, qualified or not, then its parameters.
FUNCTION = re.compile(r"^(?![ \t#}])(?:[^;{}()=]*?[\s*&])?(?:\w+::)*([A-Za-z_]\w*)\s*\(",
                      re.MULTILINE)
NOT_FUNCTIONS = {"typedef", "using", "static_assert", "return", "sizeof", "defined",
                 "__attribute__", "alignas", "decltype", "if", "while", "for", "switch"}


def code_of(text):
    """The text without its comments, its string and character literals
    and its preprocessor lines but the includes, which are kept."""
    out = []
    i = 0
    while i < len(text):
        if text.startswith("//", i):
            i = text.find("\n", i)
            i = len(text) if i < 0 else i
        elif text.startswith("/*", i):
            end = text.find("*/", i + 2)
            i = len(text) if end < 0 else end + 2
            out.append(" ")
        elif text[i] in "\"'":
            quote = text[i]
            i += 1
            while i < len(text) and text[i] != quote:
                i += 2 if text[i] == "\\" else 1
            i += 1
            out.append(quote * 2)
        else:
            out.append(text[i])
            i += 1
    lines = []
    for line in "".join(out).split("\n"):
        stripped = line.strip()
        if stripped.startswith("#") and not stripped.startswith("#include"):
            line = ""
        lines.append(line)
    return "\n".join(lines)


def includes(text):
    """The layer's own headers that the file includes, as quoted."""
    return re.findall(r'^\s*#\s*include\s+"([^"]+)"', text, re.MULTILINE)


def functions(code):
    """Each function that the code declares or defines at its top level:
    its name, and whether this is its definition (a body follows)."""
    code = re.sub(r"__attribute__\s*\(\(.*?\)\)", " ", code)
    found = []
    for match in FUNCTION.finditer(code):
        name = match.group(1)
        if name in NOT_FUNCTIONS:
            continue
        rest = code[match.end():]
        body, end = rest.find("{"), rest.find(";")
        found.append((name, body >= 0 and (end < 0 or body < end)))
    return found


def read_layer(folder):
    """Each file of the layer in `folder`: its code and its includes."""
    files = {}
    for name in sorted(os.listdir(folder)):
        if name.endswith((".cpp", ".h")):
            with open(os.path.join(folder, name), encoding="utf-8") as f:
                text = f.read()
            files[name] = (code_of(text), includes(text))
    return files


def stands_on(files):
    """For each .cpp file, the .cpp files it calls or stands on, each with
    one reason."""
    declared = set()
    for name, (code, _) in files.items():
        if name.endswith(".h"):
            declared.update(n for n, _ in functions(code))
    definers = {}
    for name, (code, _) in files.items():
        if name.endswith(".cpp"):
            for function, defined in functions(code):
                if defined and function in declared:
                    definers.setdefault(function, set()).add(name)
    sources = [name for name in files if name.endswith(".cpp")]
    # A header's own file, and the headers it includes in turn, which its
    # own file then stands on.
    home = {h: h[:-2] + ".cpp" for h in files if h.endswith(".h") and h[:-2] + ".cpp" in files}
    edges = {name: {} for name in sources}
    for name in sources:
        code, included = files[name]
        own = {f for f, defined in functions(code) if defined}
        for word in set(WORD.findall(code)):
            if word in definers and word not in own:
                for other in definers[word] - {name}:
                    edges[name].setdefault(other, "names " + word)
        headers = list(included)
        if name[:-4] + ".h" in files:
            headers += files[name[:-4] + ".h"][1]
        for header in headers:
            other = home.get(header)
            if other and other != name:
                edges[name].setdefault(other, "includes " + header)
    return edges


def two_way(edges):
    """A round of files each standing on the next, the last on the first,
    with the reasons, or None where there is none; else the files in an
    order from the bottom room up."""
    order, state = [], {}

    def visit(node, path):
        state[node] = "on the way"
        for other in sorted(edges[node]):
            step = path + [(node, other, edges[node][other])]
            if state.get(other) == "on the way":
                first = next(i for i, (n, _, _) in enumerate(step) if n == other)
                return step[first:]
            if other not in state:
                found = visit(other, step)
                if found:
                    return found
        state[node] = "done"
        order.append(node)
        return None

    for node in sorted(edges):
        if node not in state:
            found = visit(node, [])
            if found:
                return found, None
    return None, order


def check(folder):
    """0 when the layer in `folder` is layered, with its order printed; 1
    with the round that is not."""
    found, order = two_way(stands_on(read_layer(folder)))
    if found:
        print("two files of %s call each other both ways:" % folder)
        for node, other, why in found:
            print("  %s stands on %s: it %s" % (node, other, why))
        return 1
    print("the layer from the bottom room up: " + ", ".join(order))
    return 0


class TheCheckItself(unittest.TestCase):
    """The check on small trees of its own: it passes a layered one and
    fails each way a call can go back."""

    LAYERED = {
        "low.h": "struct Low { int a; };\nint LowValue(const Low& low);\n",
        "low.cpp": '#include "low.h"\n\nint LowValue(const Low& low)\n{\n    return low.a;\n}\n',
        "high.h": '#include "low.h"\n\nint HighValue(Low* low);\n',
        "high.cpp": ('#include "high.h"\n\n#include "low.h"\n\n'
                     "// LowValue is named in a comment too.\n"
                     "int HighValue(Low* low)\n{\n    return LowValue(*low) + 1;\n}\n"),
        # Defines a function of a header it calls nothing of.
        "error.cpp": ('#include "high.h"\n\n'
                      'namespace {\nconst char* kText = "HighValue(";\n}\n'),
    }

    def judged(self, changes):
        files = dict(self.LAYERED, **changes)
        with tempfile.TemporaryDirectory() as folder:
            for name, text in files.items():
                with open(os.path.join(folder, name), "w") as f:
                    f.write(text)
            return two_way(stands_on(read_layer(folder)))

    def test_a_layered_tree_passes(self):
        found, order = self.judged({})
        self.assertIsNone(found)
        self.assertLess(order.index("low.cpp"), order.index("high.cpp"))

    def test_a_call_in_the_wrong_direction_fails(self):
        low = ('#include "low.h"\n\n#include "high.h"\n\n'
               "int LowValue(const Low& low)\n{\n    return low.a + HighValue(nullptr);\n}\n")
        found, _ = self.judged({"low.cpp": low})
        self.assertIsNotNone(found)
        self.assertEqual({(n, o) for n, o, _ in found},
                         {("high.cpp", "low.cpp"), ("low.cpp", "high.cpp")})

    def test_a_header_in_the_wrong_direction_fails(self):
        found, _ = self.judged({"low.h": '#include "high.h"\n\nstruct Low { int a; };\n'
                                         "int LowValue(const Low& low);\n"})
        self.assertIsNotNone(found)

    def test_a_call_round_three_files_fails(self):
        changes = {
            "middle.h": "int MiddleValue();\n",
            "middle.cpp": ('#include "middle.h"\n\n#include "high.h"\n\n'
                           "int MiddleValue()\n{\n    return HighValue(nullptr);\n}\n"),
            "low.cpp": ('#include "low.h"\n\n#include "middle.h"\n\n'
                        "int LowValue(const Low& low)\n{\n    return MiddleValue() + low.a;\n}\n"),
        }
        found, _ = self.judged(changes)
        self.assertIsNotNone(found)
        self.assertEqual(len(found), 3)


class TheLayer(unittest.TestCase):
    def test_source_posix_is_layered(self):
        self.assertEqual(check(LAYER), 0)


if __name__ == "__main__":
    if len(sys.argv) > 1 and not sys.argv[1].startswith("-"):
        sys.exit(check(sys.argv[1]))
    unittest.main()
