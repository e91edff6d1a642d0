#!/usr/bin/env python3
"""The runnable-block runner's own reading and matching: a page parsed into
commands with their expected output, its other shell blocks sorted into
marked and unmarked, and the masks compared with output; the command-line
reference's reading of a line's kyv commands."""
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gen_cli import commands_of  # noqa: E402
from gen_examples import masked  # noqa: E402
from run_blocks import Page, Shell, blocks, matches, trimmed  # noqa: E402

PAGE = """# A page
<!-- docs-run: kyv serve --ingress-http 127.0.0.1:8081 -->

```sh not runnable here: a real forge
$ not run: marked, with its reason
```

```bash
unmarked
```

```yaml
services: {}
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
            (17, "kyv stack ls", ["ORG  NAME"]),
            (19, "printf 'a\\n' \\\n    'b'", ["a"]),
            (22, "cat > f.yaml <<'EOF'\n$ not a command: inside the here-document\nEOF", []),
            (25, "true", []),
            (29, "echo last", ["last"]),
        ])

    def test_marked_unmarked_and_the_daemon_a_page_asks_for(self):
        with tempfile.NamedTemporaryFile("w", suffix=".md", delete=False) as f:
            f.write(PAGE)
        try:
            page = Page(f.name)
        finally:
            os.unlink(f.name)
        self.assertEqual(page.blocks, 2)
        self.assertEqual(page.not_run, [(4, "a real forge")])
        self.assertEqual(page.unmarked, [(8, "bash")])
        self.assertEqual(page.serve_args, ["--ingress-http", "127.0.0.1:8081"])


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
        # Two or more spaces stand for any such run: columns widen.
        (["NAME  STATUS"], ["NAME       STATUS"], True),
        (["NAME  STATUS"], ["NAME STATUS"], False),
        (["a b"], ["a  b"], False),  # one space is one space
    ]

    def test_cases(self):
        for expected, got, want in self.CASES:
            with self.subTest(expected=expected, got=got):
                self.assertEqual(matches(expected, got), want)


class ExampleCommands(unittest.TestCase):
    CASES = [
        ("kyv -q --org x app ls", ["app"]),
        ("kyv -f a.yaml -P p up -d", ["up"]),
        ("echo 'pw' | kyv user create you@example.com", ["user"]),
        ("kyv stop box && kyv ls", ["stop", "ls"]),
        ("GREETING=hi kyv stack deploy", ["stack"]),
        ('nsenter --net=$netns "$(command -v kyv)" serve --listen 127.0.0.1:8080 &', ["serve"]),
        ("sudo kyv host setup --dry-run    # what it would change", ["host"]),
        ("curl -s http://127.0.0.1/healthz", []),
    ]

    def test_cases(self):
        for line, want in self.CASES:
            with self.subTest(line=line):
                self.assertEqual([name for name, _ in commands_of(line)], want)


class Masking(unittest.TestCase):
    """What changes from run to run in a real answer becomes a placeholder,
    so the generated references hold from one build to the next."""

    def test_cases(self):
        got = masked({
            "created_at": 1798685907, "id": 3, "name": "ex-shop", "cpu_pct": 2.5,
            "ip": "10.76.205.17", "subnet": "10.33.29.1/24", "listen": "127.0.0.1:44949",
            "token": "kyv_tok_abc", "hash": "ab" * 32, "by": "local(uid 0)",
            "points": [1, 2, 3], "items": [{"a": 1}, {"a": 2}, {"a": 3}, {"a": 4}],
            "text": "x" * 300, "ok": True,
        })
        self.assertEqual(got, {
            "created_at": "<created_at>", "id": 3, "name": "ex-shop", "cpu_pct": "<cpu_pct>",
            "ip": "<address>", "subnet": "<address>", "listen": "127.0.0.1:<port>",
            "token": "<token>", "hash": "<sha256>", "by": "local(uid <uid>)",
            "points": "<points>", "items": [{"a": 1}, {"a": 2}, "<2 more>"],
            "text": "x" * 240 + "…", "ok": True,
        })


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
