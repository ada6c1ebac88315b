#!/usr/bin/env python3
"""Fails when a `co_await` sits inside a conditional expression (`?:`).

GCC 12 destroys some temporaries of such an expression twice once the
coroutine resumes (a double free at run time, nothing at compile time), so
the sources write two statements instead:

    Result<void> stored;                      // not: auto stored = c ? co_await f() : R{};
    if (c) stored = co_await f();

Usage: scripts/check-co-await.py [FILE...]   (default: the C++ files of src/
and tests/). Prints each offending place as FILE:LINE and exits 1 when there
is one, 0 otherwise.

How it reads the code: comments, string and character literals are blanked
out; then each part of an expression between `;` and `,` at one level of
parentheses or brackets is checked. Such a part is wrong when it holds a `?`
and a `co_await`, the latter at the same level or in parentheses or brackets
within it (a `co_await` in a braced block, such as a lambda's body, starts
over). A `?` inside an argument list, as in `co_await f(a ? b : c)`, is the
argument's own and allowed.
"""

import pathlib
import re
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent


def blank_out(text):
    """The text with comments and literals replaced by spaces (newlines kept)."""
    out = []
    i, n = 0, len(text)
    at_line_start = True
    while i < n:
        c = text[i]
        if at_line_start and c == "#":
            # A preprocessor line (continuations included).
            j = i
            while j < n and not (text[j] == "\n" and text[j - 1] != "\\"):
                j += 1
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
            continue
        if c == "/" and text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
            continue
        if c == "/" and text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
            continue
        raw = re.match(r'(?:u8|u|U|L)?R"([^()\\\s]{0,16})\(', text[i:i + 24])
        if raw and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            end = text.find(")" + raw.group(1) + '"', i + raw.end())
            j = n if end < 0 else end + len(raw.group(1)) + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
            continue
        if c == '"' or (c == "'" and not (i > 0 and text[i - 1].isalnum() and i + 1 < n and text[i + 1].isalnum())):
            # A literal; a quote between two digits or letters is a digit
            # separator (1'000) or part of a prefix, not a literal.
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            j = min(j + 1, n)
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
            continue
        out.append(c)
        at_line_start = c == "\n" or (at_line_start and c in " \t")
        i += 1
    return "".join(out)


TOKEN = re.compile(r"co_await\b|[()\[\]{};,?]|\n")


def offences(text):
    """Line numbers of the conditional expressions that hold a co_await."""
    code = blank_out(text)
    found = set()
    # One frame per open bracket: its kind and the state of the part being
    # read at that level: the line of its first `?`, whether it holds a
    # co_await (here or in brackets within it).
    stack = [{"kind": "{", "question": None, "awaits": False}]
    line = 1

    def end_part(frame):
        if frame["question"] is not None and frame["awaits"]:
            found.add(frame["question"])
        frame["question"] = None
        frame["awaits"] = False

    for m in TOKEN.finditer(code):
        tok = m.group(0)
        top = stack[-1]
        if tok == "\n":
            line += 1
        elif tok in "([{":
            stack.append({"kind": tok, "question": None, "awaits": False})
        elif tok in ")]}":
            if len(stack) == 1:
                continue  # unbalanced; ignore
            frame = stack.pop()
            inner_awaits = frame.get("had_await", False) or frame["awaits"]
            end_part(frame)
            if frame["kind"] in "([" and inner_awaits:
                stack[-1]["awaits"] = True
                if stack[-1]["question"] is not None:
                    found.add(stack[-1]["question"])
        elif tok in ";,":
            if top["awaits"]:
                top["had_await"] = True
            end_part(top)
        elif tok == "?":
            if top["question"] is None:
                top["question"] = line
            if top["awaits"]:
                found.add(top["question"])
        elif tok == "co_await":
            top["awaits"] = True
            if top["question"] is not None:
                found.add(top["question"])
    return sorted(found)


def default_files():
    listed = subprocess.run(
        ["git", "ls-files", "--", "src", "tests"], cwd=ROOT, capture_output=True, text=True, check=True
    ).stdout.split()
    return [ROOT / p for p in listed if p.endswith((".cpp", ".hpp", ".h", ".cc", ".ipp"))]


def main(argv):
    files = [pathlib.Path(a) for a in argv] or default_files()
    bad = 0
    for path in files:
        for line in offences(path.read_text(encoding="utf-8", errors="replace")):
            shown = path.relative_to(ROOT) if path.is_absolute() and ROOT in path.parents else path
            print(f"{shown}:{line}: co_await inside a conditional expression (?:): write two statements")
            bad += 1
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
