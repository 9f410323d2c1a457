#!/usr/bin/python3
"""Quindare.exe as an independent PE parser reads it: the header, the imports,
the version resource and the manifest. Needs Debian's python3-pefile."""

import os
import sys
import unittest
import xml.etree.ElementTree as ET

import pefile

EXE = sys.argv.pop(1) if len(sys.argv) > 1 else "Quindare.exe"
IMPORTS_LIST = os.path.join(os.path.dirname(os.path.abspath(__file__)), "windows-imports.txt")

RT_VERSION = 16
RT_MANIFEST = 24

STRINGS = [
    ("CompanyName", "quindarel@example.com"),
    ("FileDescription", "display FileSize at GetFileSize() and GetCompressedFileSize() "),
    ("FileVersion", "1.0.0.0"),
    ("InternalName", "Quindare.exe"),
    ("LegalCopyright", "Copyright (C) 2026 The Quindarel developers"),
    ("OriginalFilename", "Quindare.exe"),
    ("ProductName", "Quindarel"),
    ("ProductVersion", "1.0.0.0"),
]


def load():
    return pefile.PE(EXE)


def resources(pe):
    """(type, name, language) -> data, for every resource in the file."""
    found = {}
    for kind in pe.DIRECTORY_ENTRY_RESOURCE.entries:
        for name in kind.directory.entries:
            for language in name.directory.entries:
                entry = language.data.struct
                data = pe.get_data(entry.OffsetToData, entry.Size)
                found[(kind.id, name.id, language.id)] = data
    return found


class Header(unittest.TestCase):
    def test_x64_console_program_for_windows_5_2(self):
        pe = load()
        self.assertEqual(pe.FILE_HEADER.Machine, 0x8664)
        self.assertEqual(pe.OPTIONAL_HEADER.Magic, 0x20B)  # PE32+
        self.assertEqual(pe.OPTIONAL_HEADER.Subsystem, 3)  # console
        oh = pe.OPTIONAL_HEADER
        self.assertEqual((oh.MajorOperatingSystemVersion, oh.MinorOperatingSystemVersion), (5, 2))
        self.assertEqual((oh.MajorSubsystemVersion, oh.MinorSubsystemVersion), (5, 2))

    def test_imports_only_what_windows_5_2_exports(self):
        allowed = {}
        with open(IMPORTS_LIST) as f:
            for line in f:
                if line.strip() and not line.startswith("#"):
                    dll, name = line.split()
                    allowed.setdefault(dll.lower(), set()).add(name)
        imported = {}
        unlisted = []
        for entry in load().DIRECTORY_ENTRY_IMPORT:
            dll = entry.dll.decode()
            for i in entry.imports:
                if i.import_by_ordinal:
                    unlisted.append(f"{dll} ordinal {i.ordinal}")
                    continue
                name = i.name.decode()
                imported.setdefault(dll.lower(), set()).add(name)
                if name not in allowed.get(dll.lower(), set()):
                    unlisted.append(f"{dll} {name}")
        self.assertEqual(unlisted, [], "imports not on " + IMPORTS_LIST)
        self.assertEqual(sorted(imported), ["kernel32.dll", "msvcrt.dll"])
        self.assertLessEqual({"CreateFileW", "GetFileSize", "GetCompressedFileSizeW"},
                             imported["kernel32.dll"])
        # The run-time's own wide print and its wide start-up.
        self.assertLessEqual({"wprintf", "__wgetmainargs", "fflush", "ferror"},
                             imported["msvcrt.dll"])

    def test_no_link_timestamp_or_debug_paths(self):
        pe = load()
        self.assertEqual(pe.FILE_HEADER.TimeDateStamp, 0)
        self.assertFalse(hasattr(pe, "DIRECTORY_ENTRY_DEBUG"))
        self.assertEqual(pe.FILE_HEADER.PointerToSymbolTable, 0)  # stripped


class Resources(unittest.TestCase):
    def test_one_version_resource_and_one_manifest(self):
        self.assertEqual(sorted(resources(load())),
                         [(RT_VERSION, 1, 0x0411), (RT_MANIFEST, 1, 0x0409)])

    def test_fixed_version_fields(self):
        pe = load()
        fixed = pe.VS_FIXEDFILEINFO[0]
        self.assertEqual((fixed.FileVersionMS, fixed.FileVersionLS), (0x00010000, 0))
        self.assertEqual((fixed.ProductVersionMS, fixed.ProductVersionLS), (0x00010000, 0))
        self.assertEqual(fixed.FileFlagsMask, 0x3F)
        self.assertEqual(fixed.FileFlags, 0)
        self.assertEqual(fixed.FileOS, 0x40004)
        self.assertEqual(fixed.FileType, 1)
        self.assertEqual(fixed.FileSubtype, 0)
        self.assertEqual((fixed.FileDateMS, fixed.FileDateLS), (0, 0))

    def test_string_table_in_order(self):
        pe = load()
        tables = [t for info in pe.FileInfo[0] if info.Key == b"StringFileInfo"
                  for t in info.StringTable]
        self.assertEqual([t.LangID for t in tables], [b"041104b0"])
        entries = [(k.decode(), v.decode()) for k, v in tables[0].entries.items()]
        self.assertEqual(entries, STRINGS)

    def test_translation(self):
        pe = load()
        variables = [var.entry for info in pe.FileInfo[0] if info.Key == b"VarFileInfo"
                     for var in info.Var]
        self.assertEqual(variables, [{b"Translation": "0x0411 0x04b0"}])

    def test_manifest_asks_for_the_callers_rights_and_nothing_else(self):
        data = resources(load())[(RT_MANIFEST, 1, 0x0409)]
        root = ET.fromstring(data)
        v1 = "{urn:schemas-microsoft-com:asm.v1}"
        v3 = "{urn:schemas-microsoft-com:asm.v3}"
        self.assertEqual(root.tag, v1 + "assembly")
        self.assertEqual(root.attrib, {"manifestVersion": "1.0"})

        def shape(element):
            return (element.tag, dict(element.attrib), [shape(child) for child in element])

        self.assertEqual([shape(child) for child in root], [
            (v3 + "trustInfo", {}, [
                (v3 + "security", {}, [
                    (v3 + "requestedPrivileges", {}, [
                        (v3 + "requestedExecutionLevel",
                         {"level": "asInvoker", "uiAccess": "false"}, []),
                    ]),
                ]),
            ]),
        ])


if __name__ == "__main__":
    unittest.main(verbosity=2)
