#!/usr/bin/env python3
"""The runnable-block runner's own reading and matching: a page parsed into
commands with their expected output, and the masks compared with output."""
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run_blocks import Shell, blocks, matches, trimmed  # noqa: E402

PAGE = """# A page

```sh
$ not run: a plain sh block
```

```sh test
$ kyv stack ls
ORG  NAME
$ printf 'a\\n' \\
    'b'
a
$ cat > f.yaml <<'EOF'
$ not a command: inside the here-document
EOF
$ true
```

~~~sh test
$ echo last
last
~~~
"""


class Reading(unittest.TestCase):
    def test_commands_and_their_output(self):
        with tempfile.NamedTemporaryFile("w", suffix=".md", delete=False) as f:
            f.write(PAGE)
        try:
            got = [(c.line, c.text, c.expected) for c in blocks(f.name)]
        finally:
            os.unlink(f.name)
        self.assertEqual(got, [
            (8, "kyv stack ls", ["ORG  NAME"]),
            (10, "printf 'a\\n' \\\n    'b'", ["a"]),
            (13, "cat > f.yaml <<'EOF'\n$ not a command: inside the here-document\nEOF", []),
            (16, "true", []),
            (20, "echo last", ["last"]),
        ])


class Matching(unittest.TestCase):
    CASES = [
        # expected, got, match
        (["a", "b"], ["a", "b"], True),
        (["a"], ["a", "b"], False),
        (["a", "b"], ["a"], False),
        (["id <id> at <time>"], ["id 7f3a at 22:10:05"], True),
        (["id <id> at <time>"], ["id 7f 3a at 22:10:05"], False),  # a mask is one word
        (["<id>"], [""], False),  # and never empty
        (["...", "done"], ["x", "y", "done"], True),
        (["...", "done"], ["done"], True),
        (["start", "...", "end", "..."], ["start", "end"], True),
        (["start", "...", "end"], ["start", "x", "ends"], False),
        (["a.b (c)"], ["aXb (c)"], False),  # the rest is literal
        (["[x]*"], ["[x]*"], True),
        ([], [], True),
        (["..."], [], True),
    ]

    def test_cases(self):
        for expected, got, want in self.CASES:
            with self.subTest(expected=expected, got=got):
                self.assertEqual(matches(expected, got), want)


class Running(unittest.TestCase):
    def test_one_shell_per_page(self):
        with tempfile.TemporaryDirectory() as d:
            sh = Shell(dict(os.environ), d, d)
            try:
                self.assertEqual(sh.run("cd /tmp && export X=1"), [])
                self.assertEqual(trimmed(sh.run("pwd; echo $X")), ["/tmp", "1"])
                # Standard error with standard output; no final newline.
                self.assertEqual(trimmed(sh.run("echo out; echo err >&2; printf tail")), ["out", "err", "tail"])
                # Standard input is closed: a command reading it ends.
                self.assertEqual(trimmed(sh.run("cat; echo after")), ["after"])
                self.assertEqual(trimmed(sh.run("false")), [])
                self.assertEqual(trimmed(sh.run("printf 'x  \\n\\n\\n'")), ["x"])
            finally:
                sh.close()


if __name__ == "__main__":
    unittest.main()
