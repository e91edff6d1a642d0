#!/usr/bin/env python3
"""An independent check of both hash chains of an audit.db, in Python's
standard library only: every row's hash is recomputed from its columns,
ids must run 1..N without gaps and the head keys must name the last row.
Rows must hold no floats (Python writes them differently)."""
import hashlib
import json
import sqlite3
import sys

AUDIT = ["id", "time", "org", "actor", "actor_kind", "user_id", "user_email", "token_id", "token_name",
         "surface", "action", "target", "details", "outcome", "ip", "user_agent", "request_id"]
HISTORY = ["id", "time", "source", "org", "project", "kind", "object_type", "object", "objects", "actor",
           "level", "message", "details"]


def canonical(value):
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False)


def check(db, table, columns, head_id_key, head_hash_key):
    meta = dict(db.execute("SELECT k, v FROM audit_meta"))
    prev = "0" * 64
    expected = 1
    n = 0
    for row in db.execute(f"SELECT {', '.join(columns)}, prev_hash, hash FROM {table} ORDER BY id"):
        values = dict(zip(columns, row[:len(columns)]))
        values["details"] = json.loads(values["details"])
        prev_hash, stored = row[len(columns)], row[len(columns) + 1]
        if values["id"] != expected:
            return f"{table}: expected row {expected}, found {values['id']}"
        if prev_hash != prev:
            return f"{table}: row {expected}: prev_hash does not match"
        digest = hashlib.sha256((prev_hash + "\n" + canonical(values)).encode("utf-8")).hexdigest()
        if digest != stored:
            return f"{table}: row {expected}: hash {stored} but recomputed {digest}"
        prev = stored
        expected += 1
        n += 1
    if n and (meta.get(head_id_key) != str(n) or meta.get(head_hash_key) != prev):
        return f"{table}: the head keys do not name row {n}"
    print(f"{table} {n} ok")
    return None


def main():
    db = sqlite3.connect(sys.argv[1])
    for args in (("audit", AUDIT, "head_id", "head_hash"),
                 ("history", HISTORY, "history_head_id", "history_head_hash")):
        failure = check(db, *args)
        if failure:
            print(failure)
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
