#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Fenced blocks of the user documentation, with the tag after the opening fence that says who
runs them (docs/developing.md, "Lines of the documentation that run").
As a program: docBlocks.py FILE prints each block of FILE as its tag, a NUL, its lines, a NUL,
except the blocks that a test of their own runs."""
import re
import sys

# Tags, and who runs blocks carrying them.
RUN_BY_DOCS_TEST = {"sh", "iocsh"}
RUN_BY_CI = {"sh ci"}
RUN_BY_IOC_APP_CHECK = {"sh module", "sh ioc-app", "sh ioc-run", "sh ca-client",
                        "make configure/RELEASE", "make xxxApp/src/Makefile",
                        "iocsh st.cmd", "iocsh st.cmd after iocInit"}
RUN_BY_HAND = {"sh manual"}
NOT_RUN = {"", "text", "text output"}
KNOWN = RUN_BY_DOCS_TEST | RUN_BY_CI | RUN_BY_IOC_APP_CHECK | RUN_BY_HAND | NOT_RUN

FENCE = "```"


# A block that another test runs is preceded by the line "<!-- run as written by PATH -->".
RUN_BY_COMMENT = re.compile(r"<!-- run as written by (\S+) -->")


class Block:
    def __init__(self, path, line, tag, lines, runBy=None):
        self.path, self.line, self.tag, self.lines, self.runBy = path, line, tag, lines, runBy

    def where(self):
        return "%s:%d" % (self.path, self.line)


def blocks(path):
    """The fenced blocks of a Markdown file, in order."""
    found, current, before = [], None, ""
    with open(path, encoding="utf-8") as f:
        for number, text in enumerate(f, 1):
            text = text.rstrip("\n")
            if current is None:
                if text.startswith(FENCE):
                    runBy = RUN_BY_COMMENT.fullmatch(before.strip())
                    current = Block(path, number, " ".join(text[len(FENCE):].split()), [],
                                    runBy.group(1) if runBy else None)
                elif text.strip():
                    before = text
            elif text.strip() == FENCE:
                found.append(current)
                current = None
            else:
                current.lines.append(text)
    if current is not None:
        raise ValueError("%s: block not closed" % current.where())
    return found


def commands(block):
    """The lines of a shell block that do something, without their trailing comments."""
    result = []
    for text in block.lines:
        cut = text.find(" #")
        text = (text[:cut] if cut >= 0 else text).strip()
        if text and not text.startswith("#"):
            result.append(text)
    return result


def main(argv):
    if len(argv) != 2:
        sys.stderr.write("usage: docBlocks.py FILE\n")
        return 2
    out = sys.stdout
    for b in blocks(argv[1]):
        if b.runBy:  # left to the test that runs it
            continue
        out.write(b.tag + "\0" + "".join(line + "\n" for line in b.lines) + "\0")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
