#!/usr/bin/env python3
"""Rejects two forms that g++ 12 miscompiles inside a co_await expression.

g++ 12 destroys some temporaries of a co_await operand twice: lambda closures and objects built
with braces (`Type{...}`), for example `co_await f([p] {...})` or `co_await send(Message{...})`.
The result is a double free or a lost reference at run time. Build such arguments as named
locals first and pass them with std::move, or create the awaitable in a statement of its own.

It also loops forever on some `while (co_await ...)` conditions; await inside the loop body instead.
"""
import pathlib
import re
import sys

LAMBDA = re.compile(r"\[[^\[\]]*\]\s*(\(|\{|mutable|->)")
BRACED = re.compile(r"[A-Za-z_0-9>]\s*\{")


def statement_after(text, start):
    depth = 0
    i = start
    while i < len(text):
        c = text[i]
        if c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
            if depth < 0:
                return text[start:i]
        elif c == ";" and depth == 0:
            return text[start:i]
        elif c == '"':
            i += 1
            while i < len(text) and text[i] != '"':
                i += 2 if text[i] == "\\" else 1
        i += 1
    return text[start:]


def strip_comments(text):
    text = re.sub(r"//[^\n]*", lambda m: " " * len(m.group(0)), text)
    return re.sub(r"/\*.*?\*/", lambda m: re.sub(r"[^\n]", " ", m.group(0)), text, flags=re.S)


def main(roots):
    problems = []
    for root in roots:
        for path in sorted(pathlib.Path(root).rglob("*")):
            if path.suffix not in (".cpp", ".h", ".hpp"):
                continue
            text = strip_comments(path.read_text(encoding="utf-8", errors="replace"))
            for match in re.finditer(r"\bco_(await|return)\b", text):
                operand = statement_after(text, match.end())
                if match.group(1) == "return" and "co_await" not in operand:
                    continue
                if LAMBDA.search(operand) or BRACED.search(operand):
                    line = text.count("\n", 0, match.start()) + 1
                    problems.append(f"{path}:{line}: temporary lambda or braced object in a co_await operand")
            for match in re.finditer(r"\b(while|for)\s*\(", text):
                condition = statement_after(text, match.end())
                if "co_await" in condition:
                    line = text.count("\n", 0, match.start()) + 1
                    problems.append(f"{path}:{line}: co_await in a loop condition")
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:] or ["src", "tools", "tests", "bench"]))
