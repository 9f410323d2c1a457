#!/usr/bin/env python3
"""Every link in the README and the documents under doc/ that names a file
of the tree names one that is there, and every anchor a heading of it: a
document moved or renamed, or a section retitled, leaves no reader at a
dead end. So does every document of the tree that the man page names, and
the section it names in it ("under" and the heading's words, quoted).

    doc_links_test.py [--tree FOLDER]"""

import argparse
import os
import re
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))

# [text](target): the target up to a space or the closing parenthesis.
LINK = re.compile(r"\[[^\]]*\]\(([^)\s]+)\)")


def documents(tree):
    found = [os.path.join(tree, "README.md")]
    doc = os.path.join(tree, "doc")
    found += sorted(os.path.join(doc, name) for name in os.listdir(doc) if name.endswith(".md"))
    return found


def anchors(path):
    """The anchors that a Markdown document's headings make, as code hosts
    make them: lower case, punctuation but - and _ dropped, spaces as -."""
    made = set()
    with open(path, encoding="utf-8") as text:
        for line in text:
            heading = re.match(r"#+\s+(.*)", line)
            if heading:
                words = re.sub(r"[^\w\- ]", "", heading.group(1).strip().lower())
                made.add(words.replace(" ", "-"))
    return made


def dead_links(tree):
    """Each link that leads nowhere, as (document, target)."""
    dead = []
    for document in documents(tree):
        with open(document, encoding="utf-8") as text:
            targets = LINK.findall(text.read())
        for target in targets:
            if re.match(r"[a-z]+:", target):
                continue  # another site's: not the tree's to keep
            name, _, anchor = target.partition("#")
            path = (os.path.normpath(os.path.join(os.path.dirname(document), name)) if name
                    else document)
            if not os.path.exists(path):
                dead.append((os.path.relpath(document, tree), target))
            elif anchor and path.endswith(".md") and anchor not in anchors(path):
                dead.append((os.path.relpath(document, tree), target))
    return dead


# The man page names a document by its path in the tree (.Pa doc/NAME.md),
# and a section of it on the lines after: "under", then .Dq and the
# heading's words, then any punctuation.
MAN_DOCUMENT = re.compile(r"\.Pa (doc/[\w.-]+)")
MAN_SECTION = re.compile(r"\.Dq (.*?)(?: [.,;:])*$")


def dead_man_references(tree):
    """Each document or section that doc/Quindare.1 names and the tree does
    not have, as (path, section or None)."""
    with open(os.path.join(tree, "doc", "Quindare.1"), encoding="utf-8") as text:
        lines = text.read().splitlines()
    dead = []
    for at, line in enumerate(lines):
        named = MAN_DOCUMENT.match(line)
        if not named:
            continue
        path = os.path.join(tree, named.group(1))
        following = lines[at + 1:at + 3]
        section = (MAN_SECTION.match(following[1]).group(1)
                   if len(following) == 2 and following[0] == "under" and
                   MAN_SECTION.match(following[1]) else None)
        if not os.path.exists(path):
            dead.append((named.group(1), section))
        elif section is not None:
            anchor = re.sub(r"[^\w\- ]", "", section.lower()).replace(" ", "-")
            if anchor not in anchors(path):
                dead.append((named.group(1), section))
    return dead


class DocLinks(unittest.TestCase):

    def test_every_link_leads_somewhere(self):
        self.assertEqual(dead_links(TREE), [])

    def test_every_document_the_man_page_names_is_there(self):
        self.assertEqual(dead_man_references(TREE), [])

    def test_a_dead_man_page_reference_is_seen(self):
        """The man page's check, on a tree of one document: a document that
        is missing and a section that no heading makes are dead, a
        document named alone and a section that a heading makes alive."""
        import tempfile
        with tempfile.TemporaryDirectory() as tree:
            os.mkdir(os.path.join(tree, "doc"))
            with open(os.path.join(tree, "doc", "a.md"), "w") as f:
                f.write("# A\n\n### By its part\n")
            with open(os.path.join(tree, "doc", "Quindare.1"), "w") as f:
                f.write(".Pp\nsee\n.Pa doc/a.md ,\nunder\n.Dq By its part .\n"
                        ".Pa doc/a.md\nsays so.\n"
                        ".Pa doc/a.md ,\nunder\n.Dq No such part ,\n"
                        ".Pa doc/gone.md .\n")
            self.assertEqual(dead_man_references(tree), [("doc/a.md", "No such part"),
                                                         ("doc/gone.md", None)])

    def test_a_dead_link_is_seen(self):
        """The check itself, on a tree of two documents, the README and one
        under doc/: in each, a link to a file that is missing and an anchor
        that no heading makes, of another document or of its own, are dead,
        the rest alive."""
        import tempfile
        with tempfile.TemporaryDirectory() as tree:
            os.mkdir(os.path.join(tree, "doc"))
            with open(os.path.join(tree, "README.md"), "w") as f:
                f.write("# Top\n\n[a](doc/a.md) [b](doc/gone.md) [c](doc/a.md#its-part) "
                        "[d](doc/a.md#no-such-part) [e](https://example.com/x)\n")
            with open(os.path.join(tree, "doc", "a.md"), "w") as f:
                f.write("# A\n\n## Its part\n\n[back](../README.md) [f](gone.md) "
                        "[g](#its-part) [h](#no-such-part) [i](../README.md#top)\n")
            self.assertEqual(dead_links(tree), [("README.md", "doc/gone.md"),
                                                ("README.md", "doc/a.md#no-such-part"),
                                                ("doc/a.md", "gone.md"),
                                                ("doc/a.md", "#no-such-part")])


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--tree", default=os.path.join(HERE, "..", ".."))
    options, rest = parser.parse_known_args()
    TREE = os.path.abspath(options.tree)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
