#!/usr/bin/env python3
"""Fails on a read of JSON text with nlohmann's own parser in src/.

Text from outside the process goes through kyv_core::json_parse, which
refuses deep nesting and oversized documents while it reads. The library's
parser is left for text this process wrote itself: a value's own dump read
back (to change its key order), and the places in json_parse_allowed.txt,
each with the reason its text is ours. An entry that no longer matches
fails too, so the list stays true.
"""
import pathlib
import re
import sys

CALL = re.compile(r"(?<![\w:])(?:nlohmann::)?(?:json|Json|ordered_json|OrderedJson)::parse\s*\(")
# The argument is a text this process has just written from a value.
OWN_DUMP = re.compile(r"(?:\.|->)dump\(|record::to_json\(|json::print\(")


def entries(path):
    out = []
    for n, line in enumerate(path.read_text().splitlines(), 1):
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        parts = [p.strip() for p in line.split(" | ")]
        if len(parts) != 3 or not all(parts):
            sys.exit(f"{path}:{n}: expected 'path | code | reason'")
        out.append({"path": parts[0], "code": parts[1], "used": False})
    return out


def main():
    root = pathlib.Path(sys.argv[1])
    allowed = entries(pathlib.Path(__file__).with_name("json_parse_allowed.txt"))
    faults = []
    for file in sorted((root / "src").rglob("*")):
        if file.suffix not in (".cc", ".h"):
            continue
        rel = file.relative_to(root).as_posix()
        text = file.read_text(errors="replace")
        for m in CALL.finditer(text):
            end = text.find(";", m.end())
            statement = text[m.start() : end if end >= 0 else len(text)]
            line_no = text.count("\n", 0, m.start()) + 1
            line = text.splitlines()[line_no - 1].strip()
            if OWN_DUMP.search(statement):
                continue
            hits = [e for e in allowed if e["path"] == rel and e["code"] in line]
            for e in hits:
                e["used"] = True
            if not hits:
                faults.append(f"{rel}:{line_no}: {line}")
    stale = [f"{e['path']} | {e['code']}" for e in allowed if not e["used"]]
    if faults:
        print("JSON text read with nlohmann's parser; text from outside goes through kyv_core::json_parse "
              "(or, for a text kyv wrote itself, add it to tests/source/json_parse_allowed.txt with the reason):",
              file=sys.stderr)
        print("\n".join(faults), file=sys.stderr)
    if stale:
        print("entries of tests/source/json_parse_allowed.txt that match nothing:", file=sys.stderr)
        print("\n".join(stale), file=sys.stderr)
    if faults or stale:
        return 1
    print("every JSON text from outside is read through json_parse")
    return 0


if __name__ == "__main__":
    sys.exit(main())
