"""The map in docs/push.md of what decides each behaviour a host reads of.

Every row of the README's "What the host hears" (keyed by its bold words)
and every sentence of its "Calls that overlap" has an entry in the map,
each quoted rule is still the README's, every cell of the phase table the
map names says what that cell does (acted on or ignored, the next phase, the
news), and every name the map gives in backticks is still in the code: a
row added, a rule reworded, a cell changed or a function renamed without the
map fails here.
"""

import pathlib
import re

ROOT = pathlib.Path(__file__).resolve().parents[2]
README = (ROOT / "README.md").read_text()
MAP = (ROOT / "docs" / "push.md").read_text()


def section(text, heading):
    """The text under `heading` up to the next heading of its level or above."""
    level = heading.split(" ")[0]
    start = text.index("\n" + heading + "\n") + len(heading) + 2
    ends = [m.start() for m in re.finditer(r"\n#{1,%d} " % len(level), text[start:])]
    return text[start:start + ends[0]] if ends else text[start:]


def table_rows(text):
    """The cells of the first table in `text`, header and rule left out."""
    lines = [line for line in text.split("\n") if line.startswith("|")]
    return [[cell.strip() for cell in line.strip().strip("|").split("|")]
            for line in lines[2:]]


def key(cell):
    return re.search(r"\*\*(.+?)\*\*", cell).group(1).replace("`", "")


def flat(text):
    return " ".join(text.split())


def test_every_row_the_host_hears_has_an_entry():
    readme = [key(row[0]) for row in table_rows(section(README, "## What the host hears"))]
    mapped = [key(row[0]) for row in table_rows(section(MAP, "### What the host hears"))]
    assert readme, "no rows read from the README"
    assert sorted(readme) == sorted(mapped), (
        "rows without an entry: %r; entries without a row: %r"
        % (sorted(set(readme) - set(mapped)), sorted(set(mapped) - set(readme))))
    for row in table_rows(section(MAP, "### What the host hears")):
        assert row[1], "the entry %r names nothing" % row[0]


def test_every_rule_of_overlapping_calls_has_an_entry():
    readme = flat(section(README, "### Calls that overlap: the newest wins"))
    quoted = [re.fullmatch(r'"(.+)"', row[0]).group(1)
              for row in table_rows(section(MAP, "### Calls that overlap"))]
    for quote in quoted:
        assert flat(quote) in readme, "the map quotes %r, which the README no longer says" % quote
    sentences = [s for s in re.split(r"(?<=[.:])\s+(?=[A-Z`])", readme) if s]
    for sentence in sentences:
        assert any(flat(quote) in sentence or sentence in flat(quote)
                   or _overlaps(sentence, flat(quote)) for quote in quoted), (
            "no entry of the map covers %r" % sentence)


def _overlaps(sentence, quote):
    # A quote may run across the end of one sentence into the next.
    return any(part and len(part) > 12 and part in sentence
               for part in re.split(r"(?<=[.:])\s+", quote))


def test_every_name_the_map_gives_is_in_the_code():
    code = "\n".join(path.read_text() for folder in ("invalidations", "python")
                     for path in (ROOT / folder).rglob("*")
                     if path.suffix in (".cc", ".h"))
    words = set(re.findall(r"[A-Za-z_][A-Za-z0-9_]*", code))
    mapped = section(MAP, "## Where each behaviour is decided")
    for name in re.findall(r"`([^`]+)`", mapped):
        for word in re.findall(r"[A-Za-z_][A-Za-z0-9_]*", name):
            if "/" in name or "." in name.split("::")[-1]:
                break  # a file name
            assert word in words, "the map names %r, which the code does not have" % name


TABLE_HEADER = (ROOT / "invalidations" / "internal" / "phase_table.h").read_text()
TABLE = (ROOT / "invalidations" / "internal" / "phase_table.cc").read_text()
ACTING = {"Act", "Tell", "ActAgain"}
IGNORING = {"Ignore", "Outdated"}


def enum_names(name):
    body = re.search(r"enum class %s : int \{(.*?)\};" % name, TABLE_HEADER, re.S).group(1)
    body = re.sub(r"//[^\n]*", "", body)
    return [n for n in re.findall(r"\b(k\w+),", body) if n != "kCount"]


def table_cells():
    """{(phase, event): (kind, next phase, news)} read from the table itself."""
    body = re.search(r"kSteps\[kPhaseCount\]\[kEventCount\] = \{(.*?)\n\};", TABLE, re.S).group(1)
    body = re.sub(r"//[^\n]*", "", body)
    cells = re.findall(r"\b(Cannot|Ignore|Outdated|Act|Tell|ActAgain)\(([^()]*)\)", body)
    phases, events = enum_names("Phase"), enum_names("Event")
    assert len(cells) == len(phases) * len(events), "the table was not read whole"
    table = {}
    for i, (kind, args) in enumerate(cells):
        args = [a.strip().split("::")[-1] for a in args.split(",")]
        news = args[1] if kind == "Tell" else None
        table[(phases[i // len(events)], events[i % len(events)])] = (kind, args[0], news)
    return table


CELL = re.compile(r"\((k\w+), (\w+)(?: → (k\w+)(?:, (k\w+))?|: (ignored))\)")


def test_every_cell_the_map_names_is_the_tables():
    table = table_cells()
    mapped = section(MAP, "## Where each behaviour is decided")
    named = CELL.findall(mapped)
    assert named, "the map names no cell"
    # A cell named without what it does is not checked: every mention must be
    # in the map's own form.
    mentions = re.findall(r"\(k[A-Z]\w*, [A-Z]\w*", mapped)
    assert len(mentions) == len(named), (
        "cells named without their outcome: %r" % sorted(set(mentions) - {
            "(%s, %s" % (p, e) for p, e, *_ in named}))
    for phase, event, next_phase, news, ignored in named:
        cell = "(%s, %s)" % (phase, event)
        assert (phase, "k" + event) in table, "the map names %s, which the table has not" % cell
        kind, table_next, table_news = table[(phase, "k" + event)]
        assert kind != "Cannot", "the map names %s, which cannot come" % cell
        if ignored:
            assert kind in IGNORING, "the map says %s is ignored; the table acts on it" % cell
            continue
        assert kind in ACTING, "the map says %s is acted on; the table ignores it" % cell
        assert next_phase == table_next, "%s enters %s, not %s" % (cell, table_next, next_phase)
        assert (news or None) == table_news, "%s tells %s, not %s" % (cell, table_news, news or None)
