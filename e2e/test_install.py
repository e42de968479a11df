"""The installed tree and the Debian package: `cmake --install` puts the three
tools and their manual pages where they belong, the pages render without a
warning and document what the tools accept, and the package that cpack makes
holds the same files under /usr with the project's name and version."""

import gzip
import os
import re
import shutil
import subprocess
import tempfile
import unittest

from board import BUILD, project_version

BUILD_DIR = os.path.abspath(BUILD)

# The options each tool accepts; a page must name all of them.
OPTIONS = {
    "tierrun": ["--dry-run", "--help", "--version"],
    "tiertab": ["--help", "--version"],
    "cugtab": ["--help", "--version"],
}
SECTIONS = ["NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "FILES", "EXIT STATUS", "ENVIRONMENT", "EXAMPLES",
            "SEE ALSO"]
EDITOR_SECTIONS = ["KEYS"]
UTF8 = dict(os.environ, LC_ALL="C.UTF-8", MANWIDTH="80")
VERSION = project_version()


def run(args, **kw):
    return subprocess.run(args, capture_output=True, timeout=300, **kw)


def page_source(path):
    """The roff text of an installed page, compressed or not."""
    with (gzip.open(path) if path.endswith(".gz") else open(path, "rb")) as f:
        return f.read().decode("utf-8")


def sections(rendered):
    """The rendered page split at its headings (lines in capitals at column 0)."""
    parts, name = {}, None
    for line in rendered.splitlines():
        if re.fullmatch(r"[A-Z][A-Z ]*", line):
            name = line
            parts[name] = ""
        elif name is not None:
            parts[name] += line + "\n"
    return parts


def plain_dashes(text):
    # A roff minus may come out as U+2212 or a hyphen as U+2010, depending on the groff set-up.
    return text.replace("\u2212", "-").replace("\u2010", "-")


_prefix = None


def setUpModule():
    global _prefix
    if shutil.which("cmake") is None:
        raise unittest.SkipTest("cmake is not installed")
    _prefix = tempfile.mkdtemp(prefix="tier-install-")
    r = run(["cmake", "--install", BUILD_DIR, "--prefix", _prefix])
    if r.returncode != 0:
        shutil.rmtree(_prefix, ignore_errors=True)
        raise AssertionError("cmake --install failed:\n" + r.stdout.decode() + r.stderr.decode())


def tearDownModule():
    if _prefix:
        shutil.rmtree(_prefix, ignore_errors=True)


def installed_page(tool):
    man1 = os.path.join(_prefix, "share", "man", "man1")
    for name in (tool + ".1.gz", tool + ".1"):
        if os.path.exists(os.path.join(man1, name)):
            return os.path.join(man1, name)
    raise AssertionError("no manual page for %s in %s: %s" % (tool, man1, os.listdir(man1)))


class InstalledTree(unittest.TestCase):
    def test_bin_holds_the_three_tools_and_nothing_else(self):
        self.assertEqual(sorted(os.listdir(os.path.join(_prefix, "bin"))), sorted(OPTIONS))

    def test_tools_answer_version_and_help(self):
        for tool in OPTIONS:
            with self.subTest(tool=tool):
                exe = os.path.join(_prefix, "bin", tool)
                r = run([exe, "--version"])
                self.assertEqual((r.returncode, r.stdout.decode()), (0, "%s %s\n" % (tool, VERSION)))
                r = run([exe, "--help"])
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertIn(tool, r.stdout.decode())

    def test_man1_holds_the_three_pages_where_man_finds_them(self):
        man1 = os.path.join(_prefix, "share", "man", "man1")
        self.assertEqual(sorted(re.sub(r"\.1(\.gz)?$", "", n) for n in os.listdir(man1)), sorted(OPTIONS))
        if shutil.which("man") is None:
            self.skipTest("man is not installed")
        for tool in OPTIONS:
            r = run(["man", "-M", os.path.join(_prefix, "share", "man"), "-w", tool], env=UTF8)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(os.path.realpath(r.stdout.decode().strip()), os.path.realpath(installed_page(tool)))


class ManPages(unittest.TestCase):
    def render(self, tool):
        if shutil.which("man") is None:
            self.skipTest("man is not installed")
        r = run(["man", "--warnings", "-l", installed_page(tool)], env=UTF8)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stderr.decode(), "", "man warns about %s" % tool)
        return plain_dashes(r.stdout.decode())

    def test_pages_lint_clean(self):
        if shutil.which("groff") is None:
            self.skipTest("groff is not installed")
        for tool in OPTIONS:
            with self.subTest(tool=tool):
                src = page_source(installed_page(tool))
                self.assertIsNone(re.search(r"@[A-Z_]+@", src), "a placeholder was left unfilled")
                r = run(["groff", "-man", "-k", "-ww", "-z", "-Tutf8"], input=src.encode(), env=UTF8)
                self.assertEqual((r.returncode, r.stdout + r.stderr), (0, b""))
                if shutil.which("mandoc"):
                    r = run(["mandoc", "-Tlint", "-Wwarning"], input=src.encode(), env=UTF8)
                    self.assertEqual(r.stdout.decode() + r.stderr.decode(), "")

    def test_pages_have_the_sections_and_the_options(self):
        for tool, options in OPTIONS.items():
            with self.subTest(tool=tool):
                text = self.render(tool)
                parts = sections(text)
                wanted = SECTIONS + (EDITOR_SECTIONS if tool != "tierrun" else [])
                self.assertEqual([s for s in wanted if s not in parts], [])
                self.assertTrue(parts["NAME"].strip().startswith(tool + " - "), parts["NAME"])
                for option in options:
                    self.assertIn(option, parts["SYNOPSIS"])
                    self.assertRegex(parts["OPTIONS"], r"(?m)^\s+" + re.escape(option) + r"\b")
                # The version comes from the project: in the footer and in what --version prints.
                self.assertIn("tierboard " + VERSION, text.strip().splitlines()[-1])
                self.assertIn("%s %s" % (tool, VERSION), parts["OPTIONS"])
                for other in OPTIONS:
                    if other != tool:
                        self.assertIn(other + "(1)", parts["SEE ALSO"])


class DebianPackage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        missing = [t for t in ("cpack", "dpkg-deb") if shutil.which(t) is None]
        if missing:
            raise unittest.SkipTest("not installed: " + " ".join(missing))
        config = os.path.join(BUILD_DIR, "CPackConfig.cmake")
        assert os.path.exists(config), "the build tree has no CPackConfig.cmake"
        cls.work = tempfile.mkdtemp(prefix="tier-deb-")
        r = run(["cpack", "-G", "DEB", "--config", config, "-B", cls.work])
        debs = [n for n in os.listdir(cls.work) if n.endswith(".deb")]
        if r.returncode != 0 or len(debs) != 1:
            shutil.rmtree(cls.work, ignore_errors=True)
            raise AssertionError("cpack made %s:\n%s%s" % (debs, r.stdout.decode(), r.stderr.decode()))
        cls.deb = os.path.join(cls.work, debs[0])

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def dpkg_deb(self, *args):
        r = run(["dpkg-deb", *args])
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout.decode()

    def test_contents_are_the_tools_and_pages_under_usr(self):
        files = set()
        for line in self.dpkg_deb("-c", self.deb).splitlines():
            path = line.split()[-1]
            if not path.endswith("/"):
                files.add(path.lstrip("."))
        self.assertEqual({p for p in files if p.startswith("/usr/bin/")}, {"/usr/bin/" + t for t in OPTIONS})
        self.assertEqual({p for p in files if "/man/" in p}, {"/usr/share/man/man1/%s.1.gz" % t for t in OPTIONS})
        self.assertEqual([p for p in files if not p.startswith("/usr/")], [])

    def test_control_fields(self):
        fields = {}
        for line in self.dpkg_deb("-f", self.deb).splitlines():
            m = re.match(r"([A-Za-z-]+): ?(.*)", line)
            if m:
                fields[m.group(1)] = m.group(2)
        self.assertEqual(fields.get("Package"), "tierboard")
        self.assertEqual(fields.get("Version"), VERSION)
        self.assertTrue(fields.get("Maintainer"), fields)
        self.assertTrue(fields.get("Section"), fields)
        self.assertTrue(fields.get("Description"), fields)
        if shutil.which("dpkg-shlibdeps"):
            # dpkg-shlibdeps found the C and C++ libraries the tools link against.
            self.assertRegex(fields.get("Depends", ""), r"\blibc6 \(>= [0-9.]+\)")
            self.assertRegex(fields.get("Depends", ""), r"\blibstdc\+\+6\b")

    def test_extracted_tools_run_and_are_stripped(self):
        root = os.path.join(self.work, "root")
        self.dpkg_deb("-x", self.deb, root)
        for tool in OPTIONS:
            with self.subTest(tool=tool):
                exe = os.path.join(root, "usr", "bin", tool)
                r = run([exe, "--version"])
                self.assertEqual((r.returncode, r.stdout.decode()), (0, "%s %s\n" % (tool, VERSION)))
                if shutil.which("file"):
                    desc = run(["file", "-b", exe], env=dict(os.environ, LC_ALL="C")).stdout.decode()
                    self.assertRegex(desc, r"\bELF\b.*, stripped")


if __name__ == "__main__":
    unittest.main()
