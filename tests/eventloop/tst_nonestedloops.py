#!/usr/bin/env python3
"""Fails when code under src/ runs an event loop of its own outside a modal dialog or message box.

A handler that waits must suspend (co_await an AsyncWait) rather than spin a loop: a loop run inside
a handler runs other handlers inside it. The one exception is a modal dialog or message box, opened
inside a HandlerQueue::ModalScope, whose loop is the operator's.

Usage: tst_nonestedloops.py SRC_DIR   (prints each offence; exit status 1 when there is one)
"""
import pathlib
import re
import sys

# Anything that runs a loop or pumps events, whatever it is called on.
FORBIDDEN = [
    (re.compile(r"\bprocessEvents\s*\("), "pumps events"),
    (re.compile(r"\bQEventLoop\b"), "makes an event loop"),
    (re.compile(r"\bwaitFor\s*\("), "runs a loop until a task ends"),
    (re.compile(r"\bqWait\w*\s*\("), "runs a loop until a time or condition"),
    (re.compile(r"\bShortWait\b"), "waits in a nested loop"),
    (re.compile(r"\bwaitForReadyRead\b|\bwaitForConnected\b|\bwaitForBytesWritten\b"), "blocks the thread"),
]
EXEC_CALL = re.compile(r"\b(\w+)\s*(?:\.|->)\s*exec\s*\(\s*\)")
MODAL_TYPES = re.compile(r"^(QDialog|QMessageBox|QFileDialog|QInputDialog|frm\w+)$")
STATEMENT_TYPES = re.compile(r"^(QSqlQuery)$")


def strip_comments(text):
    text = re.sub(r"/\*.*?\*/", lambda m: "\n" * m.group(0).count("\n"), text, flags=re.S)
    return re.sub(r"//[^\n]*", "", text)


def declared_type(text, name, before):
    """The type a variable named `name` was last declared with before offset `before`."""
    found = None
    for match in re.finditer(r"([A-Za-z_][\w:<>]*)[\s&*]+" + re.escape(name) + r"\s*[({;=]", text[:before]):
        found = match.group(1).split("::")[-1]
    return found


def enclosing_function(text, offset):
    """The text from the start of the function around `offset` to `offset` (top-level brace)."""
    depth = 0
    for i in range(offset - 1, -1, -1):
        if text[i] == "}":
            depth += 1
        elif text[i] == "{":
            if depth == 0 and (i == 0 or text.rfind("\n{", 0, i + 1) == i - 1):
                return text[i:offset]
            depth = max(depth - 1, 0)
    return text[:offset]


def offences(path, text, scoped_classes):
    found = []
    for number, line in enumerate(text.splitlines(), 1):
        for pattern, why in FORBIDDEN:
            if pattern.search(line):
                found.append(f"{path}:{number}: {why}: {line.strip()}")
    for match in EXEC_CALL.finditer(text):
        name = match.group(1)
        number = text.count("\n", 0, match.start()) + 1
        kind = declared_type(text, name, match.start())
        if kind and STATEMENT_TYPES.match(kind):
            continue
        if kind and MODAL_TYPES.match(kind):
            if kind in scoped_classes or "ModalScope" in enclosing_function(text, match.start()):
                continue
            found.append(f"{path}:{number}: a modal {kind} opened outside a HandlerQueue::ModalScope")
            continue
        found.append(f"{path}:{number}: exec() on {name} ({kind or 'type unknown'}) runs a loop")
    return found


def main():
    src = pathlib.Path(sys.argv[1])
    files = {path: strip_comments(path.read_text()) for path in sorted(src.rglob("*")) if path.suffix in (".cpp", ".h")}
    # Dialogs whose own exec() opens the scope.
    scoped_classes = set()
    for text in files.values():
        for match in re.finditer(r"\bint\s+(\w+)::exec\s*\(\s*\)\s*\{", text):
            body = text[match.end():text.find("\n}", match.end())]
            if "ModalScope" in body:
                scoped_classes.add(match.group(1))
    problems = []
    for path, text in files.items():
        problems += offences(path.relative_to(src.parent), text, scoped_classes)
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
