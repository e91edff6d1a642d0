#!/usr/bin/env python3
"""The assembly of kyv serve and its page say the same: every step the two
lists of docs/development/architecture.md name ("How kyv serve is
assembled") is a function of src/kyv_daemon/serve.cc whose comment opens
with the step's words, and `run` and `Started::stop` call those functions
in the lists' order, none other.

    check_serve_steps.py SOURCE_DIR

Prints one line per difference and exits 1.
"""
import os
import re
import sys

STEP = re.compile(r"^([a-z_]+)\s{2,}(.*)$")
THREADS = re.compile(r"\s{2,}threads?:.*$")


def words(text):
    """Text compared without case, spacing or a final period."""
    return " ".join(text.split()).rstrip(".").lower()


def page_lists(page):
    """The two text blocks of the section: [(name, words)] each."""
    section = page.split("## How kyv serve is assembled", 1)[1].split("\n## ", 1)[0]
    lists = []
    for block in re.findall(r"```text\n(.*?)```", section, re.S):
        steps = []
        for raw in block.splitlines():
            m = STEP.match(raw)
            if m:
                steps.append([m.group(1), THREADS.sub("", m.group(2))])
                continue
            text = raw.strip()
            indent = len(raw) - len(raw.lstrip())
            if not text or not steps or text.startswith("thread") or indent >= 50:
                continue
            steps[-1][1] += " " + THREADS.sub("", text)
        lists.append([(n, words(w)) for n, w in steps])
    return lists


def comment_of(source, name, member):
    """The comment over the definition of `name`, or None."""
    pad = "  " if member else ""
    m = re.search(r"((?:^%s//[^\n]*\n)+)^%svoid %s\(" % (pad, pad, re.escape(name)), source, re.M)
    if not m:
        return None
    return words(" ".join(line.strip()[2:] for line in m.group(1).splitlines()))


def calls_in(source, signature, names):
    """The step functions the body after `signature` calls, in order."""
    at = source.find(signature)
    if at < 0:
        return None
    end = source.find("\n}" if not signature.startswith("  ") else "\n  }", at)
    body = source[at + len(signature):end]
    return [n for n in re.findall(r"\b([a-z_]+)\(", body) if n in names]


def main():
    root = sys.argv[1]
    with open(os.path.join(root, "docs/development/architecture.md"), encoding="utf-8") as f:
        lists = page_lists(f.read())
    with open(os.path.join(root, "src/kyv_daemon/serve.cc"), encoding="utf-8") as f:
        source = f.read()
    problems = []
    if len(lists) != 2 or not all(lists):
        problems.append("architecture.md: expected the start-up and the shutdown lists in its serve section")
    else:
        for steps, signature, member in ((lists[0], "void run(kyv_core::client::Client client", False),
                                         (lists[1], "  void stop(bool clean) {", True)):
            names = {n for n, _ in steps}
            for name, text in steps:
                comment = comment_of(source, name, member)
                if comment is None:
                    problems.append(f"serve.cc: no function {name} with a comment, as the page lists it")
                elif not comment.startswith(text):
                    problems.append(f"serve.cc: {name}'s comment does not open with the page's words:\n"
                                    f"  page:    {text}\n  comment: {comment}")
            called = calls_in(source, signature, names)
            if called != [n for n, _ in steps]:
                problems.append(f"serve.cc: {signature.strip()} calls {called}, the page lists "
                                f"{[n for n, _ in steps]}")
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
