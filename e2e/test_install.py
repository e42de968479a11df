"""The installed tree and the Debian package: `cmake --install` puts the three
tools, their manual pages and the documents (licence, changelog, examples)
where they belong, the pages render without a warning and document what the
tools accept, the package that cpack makes holds the same files under /usr
with the project's name and version and passes lintian, and a configure
works without GoogleTest and pins floating-point contraction everywhere."""

import gzip
import json
import os
import re
import shutil
import subprocess
import tempfile
import unittest

from board import BUILD, ROOT, project_version

BUILD_DIR = os.path.abspath(BUILD)

# The options each tool accepts at least; a page must name all of them, and all
# that the tool's --help lists besides (help_options).
OPTIONS = {
    "tierrun": ["--dry-run", "--report", "--quiet", "--undo", "--list", "--check", "--summary", "--history", "--help",
                "--version"],
    "tiertab": ["--help", "--version"],
    "cugtab": ["--help", "--version"],
}


def help_options(tool):
    """The options the tool's --help lists (the lines of its Options: block)."""
    r = subprocess.run([os.path.join(BUILD_DIR, tool), "--help"], capture_output=True, timeout=30,
                       env=dict(os.environ, LC_ALL="C.UTF-8"))
    block = r.stdout.decode().split("\nOptions:\n", 1)[1].split("\n\n", 1)[0]
    return re.findall(r"(?m)^  (--[a-z-]+)", block)
SECTIONS = ["NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "FILES", "EXIT STATUS", "ENVIRONMENT", "EXAMPLES",
            "SEE ALSO"]
EDITOR_SECTIONS = ["KEYS"]
# What share/doc/tierboard holds, and the source of each example.
EXAMPLES = ["tierboard.logrotate", "tierrun.service", "tierrun.timer"]
DOCS = ["changelog.Debian.gz", "copyright"] + ["examples/" + e for e in EXAMPLES]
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


def cache_value(name):
    """A setting from the build tree's CMakeCache.txt."""
    with open(os.path.join(BUILD_DIR, "CMakeCache.txt")) as f:
        m = re.search(r"(?m)^%s:[A-Z]+=(.*)$" % re.escape(name), f.read())
    assert m, "%s is not in the cache" % name
    return m.group(1)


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


def installed_page(tool, lang=None):
    man1 = os.path.join(_prefix, "share", "man", *([lang] if lang else []), "man1")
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

    def test_japanese_pages_and_catalogue_are_installed_where_man_and_the_tools_find_them(self):
        mo = os.path.join(_prefix, "share", "locale", "ja", "LC_MESSAGES", "tierboard.mo")
        self.assertTrue(os.path.isfile(mo), "no catalogue at " + mo)
        ja = os.path.join(_prefix, "share", "man", "ja", "man1")
        self.assertEqual(sorted(re.sub(r"\.1(\.gz)?$", "", n) for n in os.listdir(ja)), sorted(OPTIONS))
        for tool in OPTIONS:
            with self.subTest(tool=tool):
                src = page_source(installed_page(tool, "ja"))
                self.assertIsNone(re.search(r"@[A-Z_]+@", src), "a placeholder was left unfilled")
                # Each Japanese page names the version of the English page it follows.
                self.assertIn("tierboard " + VERSION, src)
                if shutil.which("groff"):
                    r = run(["groff", "-man", "-k", "-ww", "-z", "-Tutf8"], input=src.encode(), env=UTF8)
                    self.assertEqual((r.returncode, r.stdout + r.stderr), (0, b""))
                if shutil.which("mandoc"):
                    r = run(["mandoc", "-Tlint", "-Wwarning"], input=src.encode(), env=UTF8)
                    self.assertEqual(r.stdout.decode() + r.stderr.decode(), "")
                # man-db looks in the language directories of its configured manual trees
                # (/usr/share/man/ja), not of a tree given with -M: the page is shown as a file.
                if shutil.which("man"):
                    r = run(["man", "--warnings", "-l", installed_page(tool, "ja")], env=UTF8)
                    self.assertEqual((r.returncode, r.stderr.decode()), (0, ""))
                    self.assertIn("この翻訳について", r.stdout.decode())

    def test_doc_holds_the_licence_changelog_and_examples(self):
        doc = os.path.join(_prefix, "share", "doc", "tierboard")
        found = sorted(os.path.relpath(os.path.join(d, n), doc) for d, _, names in os.walk(doc) for n in names)
        self.assertEqual(found, sorted(DOCS))
        for name in EXAMPLES:
            with open(os.path.join(doc, "examples", name), "rb") as got, \
                    open(os.path.join(ROOT, "contrib", name), "rb") as source:
                self.assertEqual(got.read(), source.read(), name)


# A message in Japanese from the catalogue, and the same in English.
JAPANESE = "'--bogus' というオプションはありません"
ENGLISH = "unknown option '--bogus'"


def said(prefix, lang_env):
    """What prefix/bin/tierrun says on stderr of an unknown option, in the environment's language."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("LC_") and k not in ("LANG", "LANGUAGE")}
    env.update(lang_env)
    r = run([os.path.join(prefix, "bin", "tierrun"), "--bogus"], env=env)
    return r.stderr.decode()


class CatalogueOfAnotherPrefix(unittest.TestCase):
    """An install to another prefix than the configured one reads the catalogue
    installed beside it (../share/locale from the program's directory), held to
    the rule of the build tree's: share/ and share/locale/ directories, not
    links, of the program's owner or root, that no one else may write."""

    def setUp(self):
        configured = os.path.join(cache_value("CMAKE_INSTALL_PREFIX"), "share", "locale")
        self.assertNotEqual(os.path.realpath(configured), os.path.realpath(os.path.join(_prefix, "share", "locale")))
        if os.path.exists(os.path.join(configured, "ja", "LC_MESSAGES", "tierboard.mo")):
            self.skipTest("the configured prefix holds a catalogue too: an install found either would speak Japanese")

    def copy(self):
        """The scratch install's tools and catalogue under one more prefix."""
        prefix = tempfile.mkdtemp(prefix="tier-prefix-")
        self.addCleanup(shutil.rmtree, prefix, True)
        shutil.copytree(os.path.join(_prefix, "bin"), os.path.join(prefix, "bin"))
        shutil.copytree(os.path.join(_prefix, "share", "locale"), os.path.join(prefix, "share", "locale"))
        os.chmod(os.path.join(prefix, "share"), 0o755)
        return prefix

    def ja_locale(self):
        """The environment of LANG=ja_JP.UTF-8, with the locale made in a scratch folder when the system lacks it."""
        if "ja_JP.utf8" in run(["locale", "-a"]).stdout.decode().split():
            return {"LANG": "ja_JP.UTF-8"}
        if shutil.which("localedef") is None or not os.path.exists("/usr/share/i18n/locales/ja_JP"):
            self.skipTest("no ja_JP.UTF-8 locale and no localedef with the locale sources (package locales)")
        path = tempfile.mkdtemp(prefix="tier-locales-")
        self.addCleanup(shutil.rmtree, path, True)
        run(["localedef", "-i", "ja_JP", "-f", "UTF-8", os.path.join(path, "ja_JP.UTF-8")])
        return {"LANG": "ja_JP.UTF-8", "LOCPATH": path}

    def test_the_installed_tool_speaks_japanese(self):
        for lang_env in ({"LANGUAGE": "ja", "LC_ALL": "C.UTF-8"}, self.ja_locale()):
            with self.subTest(**lang_env):
                self.assertIn(JAPANESE, said(_prefix, lang_env))

    def test_a_catalogue_another_user_could_plant_is_not_read(self):
        def link(prefix):
            locale = os.path.join(prefix, "share", "locale")
            os.rename(locale, locale + ".real")
            os.symlink("locale.real", locale)

        nobody = 65534
        cases = [
            ("as installed", lambda prefix: None, JAPANESE),
            ("share/ writable by its group", lambda prefix: os.chmod(os.path.join(prefix, "share"), 0o775), ENGLISH),
            ("share/locale/ writable by all", lambda prefix: os.chmod(os.path.join(prefix, "share", "locale"), 0o777),
             ENGLISH),
            ("share/locale/ another user's", lambda prefix: os.chown(os.path.join(prefix, "share", "locale"), nobody,
                                                                      -1), ENGLISH),
            ("share/locale a link", link, ENGLISH),
        ]
        for label, change, want in cases:
            with self.subTest(label):
                if "another user's" in label and os.geteuid() != 0:
                    continue  # only root gives a directory away
                prefix = self.copy()
                change(prefix)
                self.assertIn(want, said(prefix, {"LANGUAGE": "ja", "LC_ALL": "C.UTF-8"}))


def deb822(text):
    """The paragraphs of a Debian control-style file: a list of {field: value},
    a continuation line appended to its field's value with its line end."""
    paragraphs = []
    for block in re.split(r"\n\s*\n", text.strip("\n")):
        fields, name = {}, None
        for line in block.splitlines():
            if line.startswith((" ", "\t")) and name:
                fields[name] += "\n" + line
            else:
                m = re.fullmatch(r"([!-9;-~]+):\s*(.*)", line)
                assert m, "not a field line: %r" % line
                name = m.group(1)
                fields[name] = m.group(2)
        paragraphs.append(fields)
    return paragraphs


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

    def test_every_option_is_the_tools_own(self):
        # What the help lists is what the tool takes: each is known to it (refused, when it
        # goes only with another, for that reason and not as an unknown option).
        scratch = tempfile.mkdtemp(prefix="tier-options-")
        self.addCleanup(shutil.rmtree, scratch, True)
        for tool, options in OPTIONS.items():
            listed = help_options(tool)
            self.assertEqual([o for o in options if o not in listed], [], "%s --help lacks them" % tool)
            for option in listed:
                with self.subTest(tool=tool, option=option):
                    r = subprocess.run([os.path.join(BUILD_DIR, tool), option], cwd=scratch, capture_output=True,
                                       stdin=subprocess.DEVNULL, timeout=30, env=dict(os.environ, LC_ALL="C.UTF-8"))
                    self.assertNotIn(b"unknown option", r.stderr)
            r = subprocess.run([os.path.join(BUILD_DIR, tool), "--no-such-option"], cwd=scratch, capture_output=True,
                               stdin=subprocess.DEVNULL, timeout=30, env=dict(os.environ, LC_ALL="C.UTF-8"))
            self.assertIn(b"unknown option", r.stderr)  # the words the check above looks for

    def test_japanese_pages_name_every_option(self):
        if shutil.which("man") is None:
            self.skipTest("man is not installed")
        for tool in OPTIONS:
            with self.subTest(tool=tool):
                r = run(["man", "--warnings", "-l", installed_page(tool, "ja")], env=UTF8)
                text = plain_dashes(r.stdout.decode())
                for option in sorted(set(OPTIONS[tool]) | set(help_options(tool))):
                    self.assertRegex(text, r"(?m)^\s+" + re.escape(option) + r"\b", option)

    def test_pages_have_the_sections_and_the_options(self):
        for tool in OPTIONS:
            options = sorted(set(OPTIONS[tool]) | set(help_options(tool)))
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

    def fields(self):
        fields = {}
        for line in self.dpkg_deb("-f", self.deb).splitlines():
            m = re.match(r"([A-Za-z-]+): ?(.*)", line)
            if m:
                fields[m.group(1)] = m.group(2)
        return fields

    def extracted(self):
        root = os.path.join(self.work, "root")
        if not os.path.isdir(root):
            self.dpkg_deb("-x", self.deb, root)
        return root

    def test_contents_are_the_tools_pages_and_documents_under_usr(self):
        files = set()
        for line in self.dpkg_deb("-c", self.deb).splitlines():
            path = line.split()[-1]
            if not path.endswith("/"):
                files.add(path.lstrip("."))
        self.assertEqual({p for p in files if p.startswith("/usr/bin/")}, {"/usr/bin/" + t for t in OPTIONS})
        self.assertEqual({p for p in files if "/man/" in p},
                         {"/usr/share/man/%s/%s.1.gz" % (d, t) for t in OPTIONS for d in ("man1", "ja/man1")})
        self.assertEqual({p for p in files if "/locale/" in p}, {"/usr/share/locale/ja/LC_MESSAGES/tierboard.mo"})
        self.assertEqual({p for p in files if p.startswith("/usr/share/doc/")},
                         {"/usr/share/doc/tierboard/" + d for d in DOCS})
        self.assertEqual({p for p in files if "lintian" in p}, {"/usr/share/lintian/overrides/tierboard"})
        # The systemd units are examples only: nothing lands where systemd looks, and no
        # maintainer script could enable the timer on installation.
        self.assertEqual([p for p in files if not p.startswith("/usr/") or "/systemd/" in p], [])
        self.assertNotRegex(self.dpkg_deb("-I", self.deb), r"\b(preinst|postinst|prerm|postrm)\b")

    def test_copyright_is_machine_readable_and_carries_the_licence(self):
        with open(os.path.join(self.extracted(), "usr/share/doc/tierboard/copyright"), encoding="utf-8") as f:
            header, files = deb822(f.read())
        self.assertEqual(header["Format"], "https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/")
        self.assertEqual(header["Upstream-Name"], "tierboard")
        self.assertEqual(files["Files"], "*")
        with open(os.path.join(ROOT, "LICENSE"), encoding="utf-8") as f:
            licence = f.read()
        holder = re.search(r"^Copyright \(c\) (.+)$", licence, re.M).group(1)
        self.assertEqual(files["Copyright"], holder)
        self.assertEqual(holder, "2026 the tierboard authors")
        # The licence text as the copyright file carries it: one blank before each
        # line, " ." for an empty one; read back, it is LICENSE below its copyright line.
        name, *body = files["License"].split("\n")
        self.assertEqual(name, "Expat")
        self.assertTrue(all(line.startswith(" ") and line.strip() for line in body), body)
        text = "\n".join("" if line == " ." else line[1:] for line in body)
        self.assertEqual(text, licence.split(holder, 1)[1].strip())
        self.assertIn("Permission is hereby granted, free of charge", text)

    def test_changelog_is_debian_form_compressed_reproducibly(self):
        path = os.path.join(self.extracted(), "usr/share/doc/tierboard/changelog.Debian.gz")
        with open(path, "rb") as f:
            raw = f.read()
        # gzip -9n: no file name (FLG.FNAME clear), no time stamp, "maximum compression" (XFL 2).
        self.assertEqual((raw[:2], raw[3] & 0x08, raw[4:8], raw[8]), (b"\x1f\x8b", 0, b"\0\0\0\0", 2))
        text = gzip.decompress(raw).decode("utf-8")
        fields = self.fields()
        m = re.match(r"tierboard \(([^)]+)\) [a-z-]+; urgency=[a-z]+\n\n(  \* .+\n)+", text)
        self.assertTrue(m, text)
        self.assertEqual(m.group(1), fields["Version"])
        trailer = re.search(r"(?m)^ -- (.+?)  (\w{3}, \d{2} \w{3} \d{4} \d{2}:\d{2}:\d{2} [+-]\d{4})$", text)
        self.assertTrue(trailer, text)
        self.assertEqual(trailer.group(1), fields["Maintainer"])

    def test_lintian_finds_no_error_and_no_warning(self):
        if shutil.which("lintian") is None:
            self.skipTest("lintian is not installed")
        r = run(["lintian", "--fail-on", "error,warning", self.deb])
        self.assertEqual(r.returncode, 0, r.stdout.decode() + r.stderr.decode())
        self.assertNotRegex(r.stdout.decode(), r"(?m)^[EW]: ")

    def test_control_fields(self):
        fields = self.fields()
        self.assertEqual(fields.get("Package"), "tierboard")
        # The project version and a Debian revision: a non-native package.
        self.assertRegex(fields.get("Version", ""), r"^%s-[0-9]+$" % re.escape(VERSION))
        # The maintainer setting of the build tree, with a real mail domain (not localhost).
        self.assertEqual(fields.get("Maintainer"), cache_value("TIER_MAINTAINER"))
        self.assertRegex(fields.get("Maintainer", ""), r"^[^<>]+ <[^@<>\s]+@[a-z0-9-]+(\.[a-z0-9-]+)+>$")
        self.assertTrue(fields.get("Section"), fields)
        self.assertTrue(fields.get("Description"), fields)
        if shutil.which("dpkg-shlibdeps"):
            # dpkg-shlibdeps found the shared libraries the tools link against:
            # the C library and zlib.
            self.assertRegex(fields.get("Depends", ""), r"\blibc6 \(>= [0-9.]+\)")
            self.assertRegex(fields.get("Depends", ""), r"\bzlib1g \(>= [0-9.:a-z~-]+\)")
            # The C++ runtime is linked into the tools, but for a sanitizer
            # build, whose runtimes need the shared one.
            if cache_value("TIER_SANITIZE").upper() not in ("ON", "1", "TRUE", "YES"):
                self.assertNotRegex(fields.get("Depends", ""), r"\blibstdc\+\+6\b")

    def test_extracted_tools_run_and_are_stripped(self):
        root = self.extracted()
        for tool in OPTIONS:
            with self.subTest(tool=tool):
                exe = os.path.join(root, "usr", "bin", tool)
                r = run([exe, "--version"])
                self.assertEqual((r.returncode, r.stdout.decode()), (0, "%s %s\n" % (tool, VERSION)))
                if shutil.which("file"):
                    desc = run(["file", "-b", exe], env=dict(os.environ, LC_ALL="C")).stdout.decode()
                    self.assertRegex(desc, r"\bELF\b.*, stripped")


def unit_keys(path):
    """The keys of a systemd unit file: {section: [(key, value), ...]}, in order
    (a key may come more than once), comments and blank lines left out."""
    sections, name = {}, None
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            if not line or line.startswith(("#", ";")):
                continue
            m = re.fullmatch(r"\[(\w+)\]", line)
            if m:
                name = m.group(1)
                sections.setdefault(name, [])
                continue
            key, sep, value = line.partition("=")
            assert sep and name, "not a key line in %s: %r" % (path, line)
            sections[name].append((key.strip(), value.strip()))
    return sections


def exit_statuses():
    """The exit statuses the tools can give, from the one place that lists them."""
    with open(os.path.join(ROOT, "board", "errors.h"), encoding="utf-8") as f:
        return {int(n) for n in re.findall(r"(?m)^\s*exit_\w+ = (\d+),", f.read())}


def cron_lines():
    """The cron example's command line as README.md and the tierrun pages (English, Japanese) show it."""
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
        readme = re.findall(r"(?m)^\d+ \d+ \* \* \*  .*$", f.read())
    pages = []
    for page in (("man", "tierrun.1.in"), ("man", "ja", "tierrun.1.in")):
        with open(os.path.join(ROOT, *page), encoding="utf-8") as f:
            pages.append([line.replace("\\-", "-") for line in re.findall(r"(?m)^\d+ \d+ \* \* \*  .*$", f.read())])
    return readme, pages


class ServiceUnit(unittest.TestCase):
    """The example service: the cron example's command, with nothing in the board
    opened by systemd, hardened for a oneshot that only touches the board, and
    every status but 0 a failure of the unit."""

    SERVICE = os.path.join(ROOT, "contrib", "tierrun.service")

    def service(self):
        keys = unit_keys(self.SERVICE)["Service"]
        values = {}
        for key, value in keys:
            values.setdefault(key, []).append(value)
        return values

    def test_the_cron_examples_command_with_no_file_opened_for_it(self):
        service = self.service()
        one = {k: v[-1] for k, v in service.items()}
        self.assertEqual(service["ExecStart"], ["/usr/bin/tierrun --quiet --report grades.log"])
        # systemd opens no file in the board (append:, file: would, with its own rights).
        self.assertEqual((one["StandardOutput"], one["StandardError"]), ("journal", "journal"))
        # No status of the tool's is a success of the unit: a night refused for the lock is a failure too.
        self.assertNotIn("SuccessExitStatus", service)
        self.assertIn(130, exit_statuses())  # the list of statuses is read
        # The cron example: one line, the same in README and both pages: cd to the board, the same
        # command, nothing for root's shell to open (no redirection) and no lock of its own.
        readme, pages = cron_lines()
        self.assertEqual(len(readme), 1, readme)
        self.assertEqual(pages, [readme, readme])
        m = re.fullmatch(r"30 4 \* \* \*  cd (\S+) && LANG=C\.UTF-8 (.+)", readme[0])
        self.assertTrue(m, readme[0])
        self.assertEqual((m.group(1), m.group(2)), (one["WorkingDirectory"], one["ExecStart"]))
        self.assertNotRegex(readme[0], r"[<>|]|flock|/run/lock")

    def test_hardening(self):
        service = self.service()
        one = {k: v[-1] for k, v in service.items()}
        for key, value in (("Type", "oneshot"), ("UMask", "0027"), ("ProtectSystem", "strict"),
                           ("ProtectHome", "yes"), ("PrivateTmp", "yes"), ("NoNewPrivileges", "yes"),
                           ("CapabilityBoundingSet", ""), ("RestrictAddressFamilies", "AF_UNIX")):
            self.assertEqual(one.get(key), value, key)
        self.assertIn("@system-service", service["SystemCallFilter"])
        # Everything the run writes lies under a writable path: the board, and the report in it.
        writable = " ".join(service["ReadWritePaths"]).split()
        report = one["ExecStart"].split("--report ", 1)[1].split()[0]
        for path in (one["WorkingDirectory"], os.path.join(one["WorkingDirectory"], report)):
            self.assertTrue(any(path == w or path.startswith(w.rstrip("/") + "/") for w in writable),
                            "%s is not under %s" % (path, writable))

    def analyze(self, *args):
        if shutil.which("systemd-analyze") is None:
            self.skipTest("systemd-analyze is not installed")
        units = tempfile.mkdtemp(prefix="tier-units-")
        self.addCleanup(shutil.rmtree, units, ignore_errors=True)
        for name in ("tierrun.service", "tierrun.timer"):
            with open(os.path.join(ROOT, "contrib", name), encoding="utf-8") as f:
                text = f.read()
            # The copy names the built tool, as a sysop's copy names the installed one (verify
            # checks that the command exists).
            with open(os.path.join(units, name), "w", encoding="utf-8") as f:
                f.write(text.replace("/usr/bin/tierrun", os.path.join(BUILD_DIR, "tierrun")))
        return run(["systemd-analyze", *args], cwd=units, env=dict(os.environ, SYSTEMD_PAGER="", LC_ALL="C.UTF-8"))

    def test_systemd_reads_both_units_without_a_word(self):
        r = self.analyze("verify", "--man=no", "./tierrun.service", "./tierrun.timer")
        self.assertEqual((r.returncode, r.stderr.decode()), (0, ""))

    def test_exposure_is_at_most_1(self):
        r = self.analyze("security", "--offline=true", "--no-pager", "./tierrun.service")
        if r.returncode != 0 and b"offline" in r.stderr:
            self.skipTest("this systemd-analyze has no --offline")
        m = re.search(r"Overall exposure level for tierrun\.service: (\d+\.\d)", r.stdout.decode())
        self.assertTrue(m, r.stdout.decode() + r.stderr.decode())
        self.assertLessEqual(float(m.group(1)), 1.0, r.stdout.decode())


class Configure(unittest.TestCase):
    """Configures of scratch trees (nothing is built)."""

    def configure(self, *args):
        tree = tempfile.mkdtemp(prefix="tier-configure-")
        self.addCleanup(shutil.rmtree, tree, ignore_errors=True)
        r = run(["cmake", "-S", ROOT, "-B", tree, *args])
        self.assertEqual(r.returncode, 0, r.stdout.decode() + r.stderr.decode())
        listed = run(["ctest", "--test-dir", tree, "-N"]).stdout.decode()
        with open(os.path.join(tree, "CMakeCache.txt")) as f:
            return tree, r.stderr.decode(), listed, f.read()

    def test_without_googletest(self):
        no_gtest = "-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON"
        # The default: tests on; the unit tests are left out with a word, the end-to-end ones and
        # the include check (Python too) stay.
        _, err, listed, _ = self.configure(no_gtest)
        self.assertIn("GoogleTest not found", err)
        self.assertNotRegex(listed, r"Test +#\d+: (?!e2e\.|layout\.includes)")
        self.assertRegex(listed, r"Test +#\d+: layout\.includes\b")
        self.assertRegex(listed, r"Test +#\d+: e2e\.test_cli\b")
        # Tests off: no word about GoogleTest and no test at all.
        _, err, listed, _ = self.configure(no_gtest, "-DBUILD_TESTING=OFF")
        self.assertNotIn("GoogleTest", err)
        self.assertIn("Total Tests: 0", listed)

    def test_every_compile_has_contraction_off(self):
        tree, _, _, _ = self.configure("-DBUILD_TESTING=ON", "-DCMAKE_EXPORT_COMPILE_COMMANDS=ON")
        with open(os.path.join(tree, "compile_commands.json")) as f:
            commands = json.load(f)
        files = {os.path.relpath(c["file"], ROOT) for c in commands}
        # Every kind of target: the shared library, a tool, a tool program, a benchmark.
        for f in ("board/numeric.cc", "tierrun/main.cc", "tools/mkboard.cc"):
            self.assertIn(f, files)
        self.assertTrue(any(f.startswith("bench/") for f in files), files)
        self.assertEqual([c["file"] for c in commands if "-ffp-contract=off" not in c["command"].split()], [])


if __name__ == "__main__":
    unittest.main()
