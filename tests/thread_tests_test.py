#!/usr/bin/env python3
"""Checks that every test file that starts threads is in the list of tests that ThreadSanitizer
runs (KORVALD_THREAD_TESTS, tests/CMakeLists.txt), and that every listed file exists.

Usage: thread_tests_test.py <tests folder> <listed file>...

A file starts threads when it names std::thread, std::jthread or std::async. The integration
tests (integration/) run servers, which scripts/tsan.sh checks under load, and the shared test
helpers (testing/) start none of their own.
"""
import os
import re
import sys

STARTS_THREADS = re.compile(r"\bstd::(thread|jthread|async)\b")
OUTSIDE = ("integration/", "testing/")


def main():
    root = sys.argv[1]
    listed = set(sys.argv[2:])
    faults = []
    for name in sorted(listed):
        if not os.path.isfile(os.path.join(root, name)):
            faults.append(f"{name}: listed, but there is no such file")
    for folder, _, files in os.walk(root):
        for f in files:
            if not f.endswith((".cc", ".h")):
                continue
            rel = os.path.relpath(os.path.join(folder, f), root).replace(os.sep, "/")
            if rel.startswith(OUTSIDE) or rel in listed:
                continue
            with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as text:
                if STARTS_THREADS.search(text.read()):
                    faults.append(f"{rel}: starts threads, but is not in KORVALD_THREAD_TESTS "
                                  "(tests/CMakeLists.txt)")
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
