#!/usr/bin/env python3
"""Checks the kestro manual page against the command's own help.

Usage: check_man_page.py KESTRO MAN_PAGE

Every command that `kestro --help` lists must have a subsection under COMMANDS, in the same order,
and no subsection may describe a command that does not exist. Every option and argument that a
command's --help lists must appear in its subsection; so must the commands of a command that has
its own ("helper install"), with their options and arguments. Every global option must appear
under OPTIONS. The page must also format without warnings. A new command or option therefore
fails this check until the page describes it.
"""
import os
import re
import subprocess
import sys


def run_help(kestro, *words):
    env = dict(os.environ, LC_ALL="C.UTF-8", COLUMNS="200")
    result = subprocess.run([kestro, *words, "--help"], capture_output=True, text=True, env=env, timeout=30)
    if result.returncode != 0:
        raise SystemExit(f"kestro {' '.join(words)} --help exited with {result.returncode}:\n{result.stderr}")
    return result.stdout


# The help's headings, by the names used below.
HEADINGS = {"选项": "Options", "命令": "Subcommands", "参数": "Positionals"}


def help_sections(text):
    """Splits the help into {"Options": [lines], "Subcommands": [...], "Positionals": [...]}."""
    sections = {}
    current = None
    for line in text.splitlines():
        heading = re.match(r"^(\w+)[:：]\s*$", line)
        if heading:
            current = sections.setdefault(HEADINGS.get(heading.group(1), heading.group(1)), [])
        elif current is not None and line.startswith("  ") and line.strip():
            current.append(line)
        elif not line.strip():
            current = None
    return sections


def first_column(line):
    # The first column ends at two spaces or more; continuation lines have none.
    return re.split(r"\s{2,}", line.strip())[0] if not line.startswith("      ") else ""


def options_of(sections):
    names = []
    for line in sections.get("Options", []):
        column = first_column(line)
        for word in re.split(r"[ ,]", column):
            if word.startswith("-") and not word.startswith("--help") and word != "-h":
                names.append(word.split("=")[0])
    return names


def positionals_of(sections):
    # "  HOST   …" or "  KEY …   …": the page names the argument by its type name.
    words = []
    for line in sections.get("Positionals", []):
        parts = first_column(line).split()
        if parts:
            words.append(parts[0])
    return words


def plain(roff):
    """The text of a roff fragment without font escapes, with \\- as -."""
    text = re.sub(r"\\f[BIRP]", "", roff)
    text = text.replace("\\-", "-").replace("\\(lq", '"').replace("\\(rq", '"')
    return text


def man_sections(page):
    """{".SH name": text} and the ordered list of (command, text) under COMMANDS."""
    top = {}
    commands = []
    current_sh = None
    current_ss = None
    for line in page.splitlines():
        if line.startswith(".SH "):
            current_sh = line[4:].strip().strip('"')
            current_ss = None
            top[current_sh] = ""
            continue
        if line.startswith(".SS ") and current_sh == "COMMANDS":
            title = plain(line[4:].strip().strip('"'))
            current_ss = [title.split()[0], title + "\n"]
            commands.append(current_ss)
            continue
        if current_ss is not None:
            current_ss[1] += plain(line) + "\n"
        elif current_sh is not None:
            top[current_sh] += plain(line) + "\n"
    return top, [(name, text) for name, text in commands]


def contains_word(text, word):
    return re.search(r"(?<![\w-])" + re.escape(word) + r"(?![\w-])", text) is not None


def main():
    kestro, page_path = sys.argv[1], sys.argv[2]
    with open(page_path, encoding="utf-8") as f:
        page = f.read()
    problems = []

    top_help = help_sections(run_help(kestro))
    commands = [first_column(line).split()[0] for line in top_help.get("Subcommands", []) if first_column(line)]
    if not commands:
        raise SystemExit("kestro --help lists no commands; cannot check the page")
    top, described = man_sections(page)
    described_names = [name for name, _ in described]

    for missing in [c for c in commands if c not in described_names]:
        problems.append(f"command '{missing}' is in kestro --help but has no subsection under COMMANDS")
    for extra in [c for c in described_names if c not in commands]:
        problems.append(f"the page describes '{extra}', which kestro --help does not list")
    common = [c for c in described_names if c in commands]
    if common != [c for c in commands if c in described_names]:
        problems.append(f"COMMANDS should follow the order of kestro --help: {', '.join(commands)}")

    for option in options_of(top_help):
        if not contains_word(top.get("OPTIONS", ""), option):
            problems.append(f"global option {option} is not described under OPTIONS")

    texts = dict(described)
    for command in commands:
        if command not in texts:
            continue
        # A command with commands of its own ("helper install") is described in one subsection:
        # each of its commands, their options and arguments are looked for there.
        pending = [[command]]
        while pending:
            words = pending.pop(0)
            sections = help_sections(run_help(kestro, *words))
            shown = " ".join(words)
            for option in options_of(sections):
                if not contains_word(texts[command], option):
                    problems.append(f"option {option} of '{shown}' is not described in the subsection of '{command}'")
            for argument in positionals_of(sections):
                if not contains_word(texts[command], argument):
                    problems.append(f"argument {argument} of '{shown}' is not named in the subsection of '{command}'")
            for line in sections.get("Subcommands", []):
                if not first_column(line):
                    continue
                sub = first_column(line).split()[0]
                if not contains_word(texts[command], sub):
                    problems.append(f"'{shown} {sub}' is not described in the subsection of '{command}'")
                pending.append(words + [sub])

    # groff's own warnings (unknown macros, bad escapes, lines that do not fit) as lintian checks them.
    env = dict(os.environ, LC_ALL="C.UTF-8", MANROFFSEQ="", MANWIDTH="80")
    formatted = subprocess.run(["man", "--warnings", "-E", "UTF-8", "-l", "-Tutf8", "-Z", page_path],
                               capture_output=True, text=True, env=env, timeout=60)
    warnings = [line for line in formatted.stderr.splitlines() if line.strip()]
    if formatted.returncode != 0 or warnings:
        problems.append("man reports:\n  " + "\n  ".join(warnings or [f"exit {formatted.returncode}"]))

    if problems:
        print("The manual page does not match kestro's help:")
        for problem in problems:
            print("  - " + problem)
        return 1
    print(f"kestro.1 describes all {len(commands)} commands and their options")
    return 0


if __name__ == "__main__":
    sys.exit(main())
