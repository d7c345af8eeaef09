# The records reference of docs/records.md, read as its user reads it.
# SPDX-License-Identifier: MIT
"""The records reference of docs/records.md as a user reads it: the tables of each template's
records (Record, Type, EGU, PREC, What it shows; alarm) under the heading that names the
template, and the alarm macros' defaults the page gives."""
import re

TABLE_HEADER = '| Record | Type | EGU | PREC | What it shows; alarm |'
TEMPLATE_HEADING = re.compile(r'^## `(\w+\.db)`')
RECORD_CELL = re.compile(r'`\$\(P\)(\w+)`')
BACKTICKED = re.compile(r'`([^`]*)`')
MACRO = re.compile(r'[A-Z][A-Z0-9_]*')
# "MINOR above `DROP_HIGH`": a severity raised above the limit a macro sets.
ABOVE = re.compile(r'\b(MINOR|MAJOR|INVALID) above `([A-Z][A-Z0-9_]*)`')


class Row:
    """One row: the record (without its prefix), its type, units and precision as written
    ('' where the cell is empty), its states in order, each with the severity macro named
    beside it or None (mbbi and bi), and the severities it raises above a macro's limit."""

    def __init__(self, cells):
        self.name = RECORD_CELL.fullmatch(cells[0]).group(1)
        self.type, self.egu, self.prec, shows = cells[1:5]
        self.states = states(shows) if self.type in ('mbbi', 'bi') else []
        self.above = ABOVE.findall(shows)


def states(shows):
    """The backticked state names of a "What it shows" cell, each with the macro after it."""
    found = []
    for word in BACKTICKED.findall(shows):
        if not MACRO.fullmatch(word):
            found.append([word, None])
        elif found:
            found[-1][1] = word
    return [tuple(s) for s in found]


def cells(line):
    return [c.strip() for c in line.strip().strip('|').split('|')]


def tables(path):
    """{template: [Row]} of every reference table of the page."""
    found, template = {}, None
    lines = open(path, encoding='utf-8').read().splitlines()
    for at, line in enumerate(lines):
        heading = TEMPLATE_HEADING.match(line)
        if heading:
            template = heading.group(1)
        if line.strip() != TABLE_HEADER:
            continue
        rows = found.setdefault(template, [])
        for row in lines[at + 2:]:
            if not row.startswith('|'):
                break
            rows.append(Row(cells(row)))
    return found


def macroDefaults(path, macros):
    """The defaults of macros the page gives together, as "`A` and `B` (optional, 1 and 100)"."""
    text = open(path, encoding='utf-8').read()
    named = ' and '.join('`%s`' % m for m in macros)
    values = ' and '.join(r'([^ ,)]+)' for _ in macros)
    given = re.search(re.escape(named) + r' \(optional, ' + values + r'\)', text)
    return dict(zip(macros, given.groups())) if given else {}
