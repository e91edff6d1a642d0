"""The command-line reference: docs/reference/cli/ (one page per top-level
command, and an index with the global options) and docs/reference/serve.md,
from the command tree `kyv help --json` prints. Each command's example is the
first of the manual's examples that runs it (a runnable one first), and its
guide is the page its help names (`Manual:`)."""
import os
import re
import shlex

from run_blocks import Page

REF = "docs/reference"
# Global options that take a value: an example's command follows them.
VALUED_GLOBALS = {"--socket", "--project", "--org", "-f", "--file", "--env-file", "-P", "--project-name",
                  "--create-timeout"}


def one_line(text):
    return re.sub(r"\s+", " ", text or "").strip()


def cell(text):
    return one_line(text).replace("|", "\\|")


def slug(text):
    """The anchor GitHub gives a heading."""
    text = re.sub(r"`([^`]*)`", r"\1", text).strip().lower()
    return "".join(c if (c.isalnum() or c in "-_") else "-" if c == " " else "" for c in text)


def link(page, here):
    """A docs/... path (with #anchor) as a link relative to `here`."""
    path, _, anchor = page.partition("#")
    rel = os.path.relpath(path, os.path.dirname(here))
    return rel + (f"#{anchor}" if anchor else "")


# ------------------------------------------------------------------ examples

def commands_of(line):
    """The top-level commands a line runs with kyv (`kyv -q --org x app ls`
    runs `app`; so does `echo x | sudo kyv app ls`), each with its words
    from there."""
    line = line.replace('"$(command -v kyv)"', "kyv")
    try:
        lex = shlex.shlex(line, posix=True, punctuation_chars=True)
        lex.whitespace_split = True
        lex.commenters = "#"
        tokens = list(lex)
    except ValueError:
        return []
    segments, current = [], []
    for t in tokens:
        if t in ("|", "||", "&&", ";", "&", "(", ")"):
            segments.append(current)
            current = []
        else:
            current.append(t)
    segments.append(current)
    found = []
    for words in segments:
        # Leading assignments (`GREETING=bonjour kyv ...`), and the
        # programs that run kyv (`sudo`, `nsenter --net=...`) with their options.
        while words:
            if re.match(r"^[A-Za-z_][A-Za-z0-9_]*=", words[0]):
                words = words[1:]
            elif words[0] in ("sudo", "nsenter"):
                words = words[1:]
                while words and words[0].startswith("-"):
                    words = words[1:]
            else:
                break
        if not words or words[0] != "kyv":
            continue
        i = 1
        while i < len(words) and words[i].startswith("-"):
            i += 2 if (words[i] in VALUED_GLOBALS and "=" not in words[i]) else 1
        if i < len(words):
            found.append((words[i], words[i:]))
    return found


def examples(source, guides):
    """{command: (page, text, output)}: an example of each top-level command
    from the manual: a runnable one of its guide (`guides[command]`) first,
    then a runnable one of any page (getting started first, then in path
    order), then one of a block marked not runnable, in the same order."""
    pages = []
    for d, _, files in os.walk(os.path.join(source, "docs")):
        if os.path.relpath(d, source).startswith(REF):
            continue
        pages += [os.path.join(d, f) for f in files if f.endswith(".md")]
    first = os.path.join(source, "docs", "getting-started.md")
    candidates = {}  # command: [(rank, order, example)]
    order = 0
    for path in sorted(pages, key=lambda p: (p != first, p)):
        rel = os.path.relpath(path, source)
        page = Page(path)
        for c in page.commands:
            if "\n" in c.text:
                continue
            for name, _ in commands_of(c.text):
                order += 1
                candidates.setdefault(name, []).append((0, rel, order, (rel, c.text, list(c.expected))))
        for block in page.not_run_lines:
            for line in block:
                for name, _ in commands_of(line):
                    order += 1
                    candidates.setdefault(name, []).append((2, rel, order, (rel, line.split("  #")[0].rstrip(), [])))
    out = {}
    for name, found in candidates.items():
        guide = guides.get(name, "").split("#")[0]
        out[name] = min(found, key=lambda f: (f[0] + (0 if f[1] == guide else 1), f[2]))[3]
    return out


# ------------------------------------------------------------------ pages

def value_of(a):
    if a["kind"] == "flag":
        return "flag"
    if a.get("default_missing") == "true":
        return "`true`, `false`, or bare"
    v = f"`<{a['value_name']}>`"
    if a["kind"] in ("list", "positional list"):
        v += ", repeatable" if a["kind"] == "list" else "..."
    if a.get("delimiter"):
        v += f" (`{a['delimiter']}`-separated)"
    return v


def name_of(a):
    if a["kind"].startswith("positional"):
        return f"`<{a['value_name']}>`" + ("..." if a["kind"] == "positional list" else "")
    names = [a.get("short"), a.get("long")]
    out = ", ".join(f"`{n}`" for n in names if n)
    for al in a.get("aliases", []):
        out += f", `--{al}`"
    return out


def notes_of(a, args_by_id):
    def shown(i):
        b = args_by_id.get(i)
        return name_of(b) if b else f"`{i}`"

    notes = []
    if a.get("required"):
        notes.append("required")
    if a.get("possible_values"):
        notes.append("one of " + ", ".join(f"`{v}`" for v in a["possible_values"]))
    if "default_missing" in a and a["default_missing"] != "true":
        notes.append(f"bare: `{a['default_missing']}`")
    if a.get("conflicts_with"):
        notes.append("not with " + ", ".join(shown(i) for i in a["conflicts_with"]))
    if a.get("requires"):
        notes.append("needs " + ", ".join(shown(i) for i in a["requires"]))
    if a.get("required_unless"):
        notes.append("required unless " + ", ".join(shown(i) for i in a["required_unless"]) + " is given")
    if a.get("group"):
        notes.append(f"one of the group `{a['group']}`")
    if a.get("trailing"):
        notes.append("takes every word after it")
    if a.get("after_dashdash"):
        notes.append("the words after `--`")
    return "; ".join(notes)


def args_table(args):
    args = [a for a in args if not a.get("hidden")]
    if not args:
        return "No arguments of its own.\n"
    by_id = {a["id"]: a for a in args}
    rows = ["| Argument | Value | Default | Environment | Description |", "|---|---|---|---|---|"]
    for a in args:
        desc = cell(a.get("long_help") or a["help"])
        notes = notes_of(a, by_id)
        if notes:
            desc = (desc + " " if desc else "") + f"({notes})"
        default = f"`{a['default']}`" if a.get("default") not in (None, "") else ("`\"\"`" if "default" in a else "")
        env = f"`{a['env']}`" if a.get("env") else ""
        rows.append(f"| {name_of(a)} | {value_of(a)} | {default} | {env} | {desc} |")
    return "\n".join(rows) + "\n"


def command_section(c, level, here, out):
    heading = "#" * level
    out.append(f"\n{heading} `{c['path']}`\n\n")
    about = c.get("long_about") or c["about"]
    if about:
        out.append(about.strip() + "\n\n")
    if c.get("aliases"):
        out.append("Also: " + ", ".join(f"`{a}`" for a in c["aliases"]) + ".\n\n")
    out.append(f"```text\n{c['usage']}\n```\n\n")
    if c["subcommands"]:
        rows = ["| Subcommand | What it does |", "|---|---|"]
        for s in c["subcommands"]:
            rows.append(f"| [`{s['name']}`](#{slug(s['path'])}) | {cell(s['about'])} |")
        out.append("\n".join(rows) + "\n\n")
        if c.get("requires_subcommand"):
            out.append("A subcommand is required; given nothing, the command prints its help.\n\n")
    if any(not a.get("hidden") for a in c["args"]) or not c["subcommands"]:
        out.append(args_table(c["args"]))
    if c.get("manual") and c.get("parent_manual") != c["manual"]:
        out.append(f"\nIn the manual: [{c['manual']}]({link(c['manual'], here)}).\n")
    for s in c["subcommands"]:
        s["parent_manual"] = c.get("manual")
        command_section(s, min(level + 1, 6), here, out)


HEADER = ("<!-- Generated by tests/docs/gen_reference.py from {src}; do not edit. "
          "Regenerate with `cmake --build build --target docs-reference`. -->\n\n")


def example_block(ex, here):
    page, text, output = ex
    body = "$ " + text + ("\n" + "\n".join(output).rstrip() if output else "")
    return (f"An example, from [{os.path.basename(page)}]({link(page, here)}):\n\n```\n{body}\n```\n")


def top_page(c, ex):
    here = f"{REF}/cli/{c['name']}.md"
    out = [HEADER.format(src="`kyv help --json`")]
    out.append(f"# `{c['path']}`\n\n")
    about = c.get("long_about") or c["about"]
    out.append(about.strip() + "\n\n")
    out.append(f"```text\n{c['usage']}\n```\n\n")
    if c.get("manual"):
        out.append(f"The guide: [{c['manual']}]({link(c['manual'], here)}). `kyv help {c['name']}` prints this "
                   f"command's help; [the global options](README.md#global-options) work here too.\n\n")
    out.append(example_block(ex, here) + "\n")
    if c["subcommands"]:
        rows = ["| Subcommand | What it does |", "|---|---|"]
        for s in c["subcommands"]:
            rows.append(f"| [`{s['name']}`](#{slug(s['path'])}) | {cell(s['about'])} |")
        out.append("## Subcommands\n\n" + "\n".join(rows) + "\n")
    if any(not a.get("hidden") for a in c["args"]) or not c["subcommands"]:
        out.append("\n## Arguments\n\n" + args_table(c["args"]))
    for s in c["subcommands"]:
        s["parent_manual"] = c.get("manual")
        command_section(s, 2, here, out)
    return "".join(out)


def index_page(root, tops):
    here = f"{REF}/cli/README.md"
    out = [HEADER.format(src="`kyv help --json`"), "# The command line\n\n"]
    out.append((root.get("long_about") or root["about"]).strip() + "\n\n")
    out.append(f"```text\n{root['usage']}\n```\n\n")
    out.append("Every command, subcommand and option of this `kyv`, from its own command tree (`kyv help --json` "
               "prints it). `kyv help COMMAND...` (or `kyv COMMAND --help`) prints one command's help; each ends "
               "with the manual's page for it. Exit status: 0 done, 1 the command failed (`kyv: ` and why on "
               "standard error), 2 a usage error.\n\n")
    out.append("## Commands\n\n| Command | What it does | Guide |\n|---|---|---|\n")
    for c in tops:
        target = "../serve.md" if c["name"] == "serve" else f"{c['name']}.md"
        guide = f"[{os.path.basename(c['manual'].split('#')[0])}]({link(c['manual'], here)})" if c.get("manual") else ""
        out.append(f"| [`kyv {c['name']}`]({target}) | {cell(c['about'])} | {guide} |\n")
    out.append("| `kyv help [COMMAND]...` | Print the help of the given command (`--json`: its command tree) | |\n")
    out.append("\n## Global options\n\nAccepted before the command, and (all but `-f`) after it at any depth.\n\n")
    out.append(args_table(root["args"]))
    return "".join(out)


def serve_page(c, ex, source):
    here = f"{REF}/serve.md"
    out = [HEADER.format(src="`kyv help --json`"), "# `kyv serve`\n\n"]
    out.append((c.get("long_about") or c["about"]).strip() + "\n\n")
    out.append(f"```text\n{c['usage']}\n```\n\n")
    out.append("Every option also reads the environment variable in its row when it is not given; a yes-or-no option "
               "may be given bare (`--audit-all`) or with a value (`--audit-all=false`). "
               "[Getting started](../getting-started.md) starts the daemon; the last column names the guides that "
               "explain an option, where one does.\n\n")
    out.append(example_block(ex, here) + "\n")
    mentions = option_pages(source)
    by_id = {a["id"]: a for a in c["args"]}
    rows = ["| Option | Value | Default | Environment | Description | Explained in |", "|---|---|---|---|---|---|"]
    for a in c["args"]:
        desc = cell(a.get("long_help") or a["help"])
        notes = notes_of(a, by_id)
        if notes:
            desc += f" ({notes})"
        default = f"`{a['default']}`" if a.get("default") not in (None, "") else ""
        env = f"`{a['env']}`" if a.get("env") else ""
        if a.get("hidden"):
            desc += " (not listed by `--help`)"
        pages = mentions.get(a.get("long", ""), [])
        where = ", ".join(f"[{os.path.basename(p).removesuffix('.md')}]({link(p, here)})" for p in pages[:2])
        rows.append(f"| {name_of(a)} | {value_of(a)} | {default} | {env} | {desc} | {where} |")
    out.append("## Options\n\n" + "\n".join(rows) + "\n")
    out.append("\nThe [global options](cli/README.md#global-options) (`--socket`, `--org`...) are accepted too.\n")
    for s in c["subcommands"]:
        s["parent_manual"] = c.get("manual")
        command_section(s, 2, here, out)
    return "".join(out)


GUIDES = ("docs/getting-started.md", "docs/troubleshooting.md", "docs/guides/", "docs/concepts/", "docs/operations/")


def option_pages(source):
    """{--option: [the guide pages naming it]}."""
    out = {}
    for d, _, files in os.walk(os.path.join(source, "docs")):
        rel_d = os.path.relpath(d, source)
        for f in sorted(files):
            if not f.endswith(".md"):
                continue
            rel = os.path.join(rel_d, f)
            if not rel.startswith(GUIDES):
                continue
            with open(os.path.join(d, f), encoding="utf-8") as fh:
                text = fh.read()
            for opt in set(re.findall(r"(--[a-z][a-z0-9-]*)", text)):
                out.setdefault(opt, []).append(rel)
    return {k: sorted(v) for k, v in out.items()}


def pages(tree, source):
    """{path under the source: text} for the whole command-line reference."""
    tops = tree["subcommands"]
    ex = examples(source, {c["name"]: c.get("manual", "") for c in tops})
    missing = [c["name"] for c in tops if c["name"] not in ex]
    if missing:
        raise SystemExit("no example in the manual runs " + ", ".join(f"`kyv {m}`" for m in missing)
                         + ": add one to the guide that covers it")
    out = {f"{REF}/cli/README.md": index_page(tree, tops)}
    for c in tops:
        if c["name"] == "serve":
            out[f"{REF}/serve.md"] = serve_page(c, ex[c["name"]], source)
        else:
            out[f"{REF}/cli/{c['name']}.md"] = top_page(c, ex[c["name"]])
    return out
