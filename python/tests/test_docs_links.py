"""The README and docs/ hold together: every link lands, every file named exists.

Read from the README and every file of docs/ (code blocks left out):

- a relative markdown link, `[text](path)`, `[text](path#anchor)` or
  `[text](#anchor)`, names a file of the repository, and its anchor is the
  slug of a heading of the file it points to, as GitHub makes them;
- a name in backticks that is a path of the repository (it starts with one of
  the repository's top-level folders: `python/tests/glib_host.py`,
  `invalidations/internal/`) exists as written, or, without an extension,
  is built from a source of that name (`bench/qmx_benchmark`, from
  bench/qmx_benchmark.cc);
- a bare file name in backticks with a source or doc extension
  (`host_view.cc`, `sketch_host.py`) is the name of some file of the
  repository.

Anything else in backticks (a URL path such as `/zvt/connect/bind?token=…`,
a log line's `qmx.cc:322:operator()`, a module name) is not a path and is
not read.
"""

import pathlib
import re

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
DOCS = [ROOT / "README.md"] + sorted((ROOT / "docs").glob("*.md"))

FENCE = re.compile(r"^[ \t]*(```|~~~).*?^[ \t]*\1[ \t]*$", re.M | re.S)
LINK = re.compile(r"\[[^\]]*\]\(([^()\s]+)\)")
CODE = re.compile(r"`([^`\n]+)`")
FILE_NAME = re.compile(r"[A-Za-z0-9_][\w.-]*\.(?:py|cc|h|md|sh|proto|txt|cmake)")
PATH = re.compile(r"[\w.-]+(?:/[\w.-]+)*/?")
SKIPPED_DIRS = {".git", "__pycache__"}


def prose(path):
    """The file's text without its fenced code blocks."""
    return FENCE.sub("", path.read_text())


def slug(heading):
    """GitHub's anchor for a heading's text."""
    text = re.sub(r"\[([^\]]*)\]\([^)]*\)", r"\1", heading)  # a link: its text
    text = text.replace("`", "").replace("*", "").strip().lower()
    text = "".join(c for c in text if c.isalnum() or c in "_- ")
    return text.replace(" ", "-")


def anchors(path):
    found, seen = set(), {}
    for match in re.finditer(r"^#{1,6} +(.+?) *#* *$", prose(path), re.M):
        base = slug(match.group(1))
        n = seen.get(base, 0)
        seen[base] = n + 1
        found.add(base if n == 0 else "%s-%d" % (base, n))
    return found


def repository_files():
    names = set()
    for path in ROOT.rglob("*"):
        parts = path.relative_to(ROOT).parts
        if path.is_file() and not SKIPPED_DIRS.intersection(parts) \
                and not parts[0].startswith("build"):
            names.add(path.name)
    return names


TOP_LEVEL = {p.name for p in ROOT.iterdir() if p.is_dir() and not p.name.startswith(".")
             and not p.name.startswith("build")}


def _exists(name):
    path = ROOT / name
    if path.exists():
        return True
    # A program or a flag's file tag: named after the source it comes from.
    return not name.endswith("/") and not path.suffix \
        and any(path.parent.glob(path.name + ".*"))


def doc_id(path):
    return str(path.relative_to(ROOT))


@pytest.mark.parametrize("doc", DOCS, ids=doc_id)
def test_every_relative_link_lands(doc):
    broken = []
    for target in LINK.findall(prose(doc)):
        if re.match(r"[a-z][a-z0-9+.-]*:", target):
            continue  # a URL, not a file of the repository
        file_part, _, anchor = target.partition("#")
        dest = (doc.parent / file_part).resolve() if file_part else doc
        if not dest.exists():
            broken.append("%s: no such file" % target)
        elif anchor and (dest.suffix != ".md" or anchor not in anchors(dest)):
            broken.append("%s: no such heading in %s" % (target, doc_id(dest)))
    assert not broken, "%s links where nothing is:\n  %s" % (doc_id(doc), "\n  ".join(broken))


@pytest.mark.parametrize("doc", DOCS, ids=doc_id)
def test_every_file_named_exists(doc):
    files = repository_files()
    missing = []
    for name in CODE.findall(prose(doc)):
        if "/" in name:
            if PATH.fullmatch(name) and name.split("/")[0] in TOP_LEVEL \
                    and not _exists(name):
                missing.append(name)
        elif FILE_NAME.fullmatch(name) and name not in files:
            missing.append(name)
    assert not missing, "%s names files the repository has not: %r" % (doc_id(doc), missing)


def test_the_guides_table_has_a_row_for_every_library_note():
    # The README keeps one row per note of docs/libraries.md, whose last
    # cell links to it: a note added, renamed or dropped shows here.
    notes = [slug(h) for h in re.findall(r"^## +(.+?) *$", prose(ROOT / "docs" / "libraries.md"),
                                         re.M)]
    readme = prose(ROOT / "README.md")
    section = readme.split("\n## Notes per library and host style\n", 1)[1].split("\n## ", 1)[0]
    rows = re.findall(r"\(docs/libraries\.md#([^)]+)\) *\| *$", section, re.M)
    assert rows == notes


def test_the_slugs_are_githubs():
    cases = [
        ("Writing `Execute`: the HTTP exchange", "writing-execute-the-http-exchange"),
        ("Calls that overlap: the newest wins", "calls-that-overlap-the-newest-wins"),
        ("`Start`", "start"),
        ("httpx on trio", "httpx-on-trio"),
        ("libcurl (pycurl)", "libcurl-pycurl"),
        ("urllib.request", "urllibrequest"),
        ("The host's side — in detail", "the-hosts-side--in-detail"),
        ("QNetworkAccessManager on Qt (PyQt5)", "qnetworkaccessmanager-on-qt-pyqt5"),
    ]
    for heading, expected in cases:
        assert slug(heading) == expected, heading
