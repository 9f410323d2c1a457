#!/usr/bin/env python3
"""Windows alone: share modes, command lines and names under Wine."""


from harness import *


@windows_only("Windows share modes and command lines")
class WindowsProcesses(Case):
    """The helper holds a file open as another program would, or starts the
    tool with a command line of its own choosing."""

    def test_share_modes(self):
        name = make_file(b"held.txt", b"held")
        cases = [
            # A reader conflicts with the tool's share mode, sharing or not.
            (b"read", b"3", refused(name, b"Quindare.exe"), 2),
            (b"read", b"0", refused(name, b"Quindare.exe"), 2),
            # A writer that shares reads is no obstacle; one that does not is.
            (b"write", b"1", report(name, 4, 4), 0),
            (b"write", b"0", refused(name, b"Quindare.exe"), 2),
        ]
        for access, share, stdout, status in cases:
            with self.subTest(access=access, share=share):
                self.expect(lambda debug: hold(access, share, name, b"Quindare.exe " + name, debug),
                            (stdout, b"", status))

    def test_usage_names_the_program_as_invoked(self):
        cases = [
            (b"Quindare", b"Quindare"),
            (b"..\\tools\\Quindare.exe", b"..\\tools\\Quindare.exe"),
            (b"C:\\Program Files\\Q\\Quindare.exe", b"C:\\Program Files\\Q\\Quindare.exe"),
            # A folder named beyond U+00FF: each unit above it prints as '?'.
            ("C:\\\u65e5\u672c\\Quindare.exe".encode(), b"C:\\??\\Quindare.exe"),
        ]
        for argv0, printed in cases:
            quoted = b'"' + argv0 + b'"'
            with self.subTest(argv0=argv0):
                self.expect(lambda debug: hold(b"none", b"0", b"-", quoted, debug),
                            (usage(printed), b"", 2))
                self.expect(lambda debug: hold(b"none", b"0", b"-", quoted + b" missing", debug),
                            (refused(b"missing", printed), b"", 2))


@windows_only("the Windows run-time's print in the C locale")
class WindowsNames(Case):
    """The C locale writes U+0001..U+00FF as one byte each and nothing above:
    each UTF-16 unit above U+00FF is printed as '?', and every line is there."""

    def test_names_beyond_latin_1(self):
        cases = [
            ("caf\u00e9.txt", b"caf\xe9.txt"),
            # The last unit that prints as itself.
            ("\u00ff.txt", b"\xff.txt"),
            ("\u65e5\u672c.txt", b"??.txt"),
            ("\u00c6r\u00f8-\u041c\u043e\u0441\u043a\u0432\u0430.txt", b"\xc6r\xf8-??????.txt"),
            # A surrogate pair: two units, two marks.
            ("\U0001f600.txt", b"??.txt"),
        ]
        for size, (name, printed) in enumerate(cases, 1):
            with self.subTest(name=name):
                make_file(name.encode(), b"x" * size)
                self.check([name.encode()], report(printed, size, size), 0)
        missing = "\u65e5\u672c-missing.txt".encode()
        self.check([missing], refused(b"??-missing.txt", default_argv0()), 2)


if __name__ == "__main__":
    main()
