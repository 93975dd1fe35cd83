#!/usr/bin/env python3
"""Checks the two include rules the build cannot check by itself.

Usage: layering_test.py <src folder> --engine <path>... --public <path>...

1. Every include of a source under src/ names its file from the top of src/. The compiler looks
   for a quoted include in the including file's own folder first, so a path relative to that
   folder (a sub-folder, or "../") would reach files of another library around the include
   folders of the build. An include found in the own folder passes only when it is the same file.
2. The client APIs (tcp_clien_api, web_client_api) include of the engine (the paths after
   --engine: folders, files or globs under src/) only its public headers (after --public).

Prints one line per offending include and exits 1 when there is any.
"""
import argparse
import glob
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.MULTILINE)
SOURCE_SUFFIXES = (".h", ".cc", ".cpp")
CLIENT_APIS = ("tcp_clien_api", "web_client_api")


def sources(src):
    for folder, _, files in os.walk(src):
        for name in sorted(files):
            if name.endswith(SOURCE_SUFFIXES):
                yield os.path.join(folder, name)


def owned_files(src, patterns):
    files = set()
    for pattern in patterns:
        for path in glob.glob(os.path.join(src, pattern)):
            if os.path.isdir(path):
                files.update(os.path.relpath(p, src) for p in sources(path))
            else:
                files.add(os.path.relpath(path, src))
    return files


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("src")
    parser.add_argument("--engine", nargs="+", required=True)
    parser.add_argument("--public", nargs="+", required=True)
    args = parser.parse_args()
    src = os.path.realpath(args.src)
    engine = owned_files(src, args.engine)
    public = set(args.public)
    missing = public - engine
    if missing:
        print("public engine headers that the engine does not own: " + ", ".join(sorted(missing)))
        return 1

    faults = []
    for path in sources(src):
        rel = os.path.relpath(path, src)
        with open(path, encoding="utf-8") as f:
            text = f.read()
        for inc in INCLUDE.findall(text):
            where = f"{rel}: #include \"{inc}\""
            from_top = os.path.join(src, inc)
            beside = os.path.join(os.path.dirname(path), inc)
            if not os.path.isfile(from_top):
                faults.append(f"{where}: not a path from the top of src/")
            elif os.path.exists(beside) and not os.path.samefile(beside, from_top):
                faults.append(f"{where}: names another file beside the including one")
            elif rel.split(os.sep)[0] in CLIENT_APIS and inc in engine and inc not in public:
                faults.append(f"{where}: not one of the engine's public headers")
    for line in faults:
        print(line)
    print(f"{len(faults)} offending include(s)")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
