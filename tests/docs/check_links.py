#!/usr/bin/env python3
"""The manual's paths hold: every docs/....md path (with its #anchor) that a
file under src/ names exists, and every relative link of the pages (docs/,
README.md, CONTRIBUTING.md) reaches a file, and a heading when it names one.

    check_links.py SOURCE_DIR

Prints one line per broken path, with who names it, and exits 1.
"""
import os
import re
import sys
import unicodedata

NAMED = re.compile(r"docs/[a-z0-9/_-]+\.md(?:#[a-z0-9_-]+)?")
# [text](target) and [text]: target, outside code spans and fences.
INLINE = re.compile(r"!?\[(?:[^\]\\]|\\.)*\]\(\s*<?([^)\s>]+)>?(?:\s+\"[^\"]*\")?\s*\)")
REFDEF = re.compile(r"^\s{0,3}\[[^\]]+\]:\s*<?(\S+?)>?(?:\s+.*)?$")
HTMLREF = re.compile(r"""<(?:a|img)\s[^>]*?(?:href|src)=["']([^"']+)["']""")


def slug(heading):
    """The anchor GitHub gives a heading: lower case, punctuation dropped,
    spaces to hyphens."""
    text = re.sub(r"`([^`]*)`", r"\1", heading)
    text = re.sub(r"\[([^\]]*)\]\([^)]*\)", r"\1", text)
    text = re.sub(r"<[^>]+>", "", text).strip().lower()
    out = []
    for ch in text:
        cat = unicodedata.category(ch)
        if ch in "-_" or ch.isalnum() or cat.startswith("M"):
            out.append(ch)
        elif ch == " ":
            out.append("-")
    return "".join(out)


def strip_code(lines, inline=True):
    """The lines with fenced blocks blanked and (unless `inline` is false)
    inline code removed, so examples never count as links or headings."""
    out = []
    fence = None
    for line in lines:
        m = re.match(r"^\s{0,3}(`{3,}|~{3,})", line)
        if fence:
            if m and m.group(1)[0] == fence[0] and len(m.group(1)) >= len(fence):
                fence = None
            out.append("")
            continue
        if m:
            fence = m.group(1)
            out.append("")
            continue
        out.append(re.sub(r"(`+)(?:(?!\1).)+?\1", "", line) if inline else line)
    return out


_anchors = {}


def anchors(path):
    if path not in _anchors:
        found = set()
        counts = {}
        with open(path, encoding="utf-8") as f:
            raw = f.read().splitlines()
        # A heading's code spans are part of its anchor (## `kyv app ls`).
        for line in strip_code(raw, inline=False):
            m = re.match(r"^\s{0,3}#{1,6}\s+(.*?)\s*#*\s*$", line)
            if not m:
                continue
            base = slug(m.group(1))
            n = counts.get(base, 0)
            counts[base] = n + 1
            found.add(base if n == 0 else f"{base}-{n}")
        # Explicit anchors (<a id="...">) count too.
        for line in raw:
            for a in re.findall(r"""<a\s+(?:id|name)=["']([^"']+)["']""", line):
                found.add(a)
        _anchors[path] = found
    return _anchors[path]


def check_target(root, base_dir, target, who, problems):
    path, _, anchor = target.partition("#")
    full = os.path.normpath(os.path.join(base_dir, path)) if path else None
    if full is None:
        return  # an anchor of the same page is checked by the caller
    if not full.startswith(root + os.sep) and full != root:
        problems.append(f"{who}: {target} leaves the repository")
        return
    if not os.path.exists(full):
        problems.append(f"{who}: {os.path.relpath(full, root)}{' (with heading #' + anchor + ')' if anchor else ''} does not exist")
        return
    if anchor and full.endswith(".md") and anchor not in anchors(full):
        problems.append(f"{who}: {os.path.relpath(full, root)} has no heading #{anchor}")


def pages(root):
    for top in ("README.md", "CONTRIBUTING.md"):
        if os.path.exists(os.path.join(root, top)):
            yield os.path.join(root, top)
    for d, _, files in os.walk(os.path.join(root, "docs")):
        for f in sorted(files):
            if f.endswith(".md"):
                yield os.path.join(d, f)


def main():
    root = os.path.realpath(sys.argv[1] if len(sys.argv) > 1 else ".")
    problems = []
    # Paths the program names: help, messages, tool descriptions.
    for d, _, files in os.walk(os.path.join(root, "src")):
        for f in sorted(files):
            p = os.path.join(d, f)
            try:
                with open(p, encoding="utf-8") as fh:
                    text = fh.read()
            except UnicodeDecodeError:
                continue
            for no, line in enumerate(text.splitlines(), 1):
                for m in NAMED.finditer(line):
                    check_target(root, root, m.group(0), f"{os.path.relpath(p, root)}:{no}", problems)
    # Links between pages.
    for page in pages(root):
        rel = os.path.relpath(page, root)
        with open(page, encoding="utf-8") as fh:
            lines = strip_code(fh.read().splitlines())
        for no, line in enumerate(lines, 1):
            targets = [m.group(1) for m in INLINE.finditer(line)]
            targets += [m.group(1) for m in HTMLREF.finditer(line)]
            m = REFDEF.match(line)
            if m:
                targets.append(m.group(1))
            for t in targets:
                if re.match(r"^[a-z][a-z0-9+.-]*:", t) or t.startswith("//"):
                    continue  # http:, mailto: and the like
                who = f"{rel}:{no}"
                if t.startswith("#"):
                    if t[1:] not in anchors(page):
                        problems.append(f"{who}: {rel} has no heading {t}")
                    continue
                check_target(root, os.path.dirname(page), t, who, problems)
    if not problems:
        return 0
    # One line per broken path, then who names it, so a missing page shows
    # once however many places point at it.
    by_path = {}
    for p in problems:
        who, _, what = p.partition(": ")
        by_path.setdefault(what, []).append(who)
    print(f"docs_links: {len(by_path)} broken path(s) in the manual "
          f"(write the page or heading, or mend the name where it is named):")
    for what, whos in sorted(by_path.items()):
        print(f"  {what}")
        print(f"      named by {', '.join(whos)}")
    return 1


if __name__ == "__main__":
    sys.exit(main())
