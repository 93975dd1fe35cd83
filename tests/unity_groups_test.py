#!/usr/bin/env python3
"""Checks which pairs of files cmake/unity_groups.py lets share a unity group, on small files
whose merge would or would not change what one of them means.

Usage: unity_groups_test.py <cmake/unity_groups.py>

Prints one line per pair judged wrongly and exits 1 when there is any.
"""
import importlib.util
import os
import sys
import tempfile

# (what the pair shows, file a, file b, whether the two may share a group). A name a file uses
# but does not declare comes from a header.
CASES = [
    ("a helper called unqualified in the other file's namespace",
     "namespace k { namespace { int Cat(int x) { return x; } } }",
     "namespace k { long Cat(long); int F() { return Cat(1); } }", False),
    ("the helper's name only as a member or a designator",
     "namespace k { namespace { int Cat(int x) { return x; } } }",
     "namespace k { template <class P> int F(P p) { return p.Cat + P{.Cat = 1}.Cat; } }", True),
    ("a member template: obj.name<...> is also looked up where it stands",
     "namespace k { namespace { template <int N> int Get() { return N; } } }",
     "namespace k { template <class T> int F(T t) { return t.Get<1>(); } }", False),
    ("the helper's namespace qualified: its anonymous namespace is searched too",
     "namespace k { namespace { int Cat(int x) { return x; } } }",
     "namespace j { int F() { return k::Cat(1); } }", False),
    ("a global helper through ::",
     "namespace { int Cat(int x) { return x; } }",
     "namespace j { int F() { return ::Cat(1); } }", False),
    ("the name qualified by another namespace",
     "namespace k { namespace { int Cat(int x) { return x; } } }",
     "namespace k { int F() { return j::Cat(1); } }", True),
    ("the same using-declaration in the same namespace",
     "namespace k { namespace { using t::Cat; } int F() { return Cat(1); } }",
     "namespace k { namespace { using t::Cat; } int G() { return Cat(2); } }", True),
    ("the same using-declaration nearer to the only code that uses it",
     "namespace k { namespace { using t::Cat; } int F() { return Cat(1); } }",
     "namespace k::m { using t::Cat; int G() { return Cat(2); } }", True),
    ("the same using-declaration, but nearer than code that also uses the name",
     "namespace k { namespace { using t::Cat; } int F() { return Cat(1); } }",
     "namespace k::m { using t::Cat; int G() { return Cat(2); } }\n"
     "namespace k { int H() { return Cat(3); } }", False),
    ("a using-declaration of another entity of that name",
     "namespace k { namespace { using t::Cat; } int F() { return Cat(1); } }",
     "namespace k { namespace { using u::Cat; } int G() { return Cat(2); } }", False),
    ("the other file writes the using-declaration's namespace out",
     "namespace k { namespace { using t::Cat; } int F() { return Cat(1); } }",
     "namespace j { int G() { return k::Cat(2); } }", False),
]


def main():
    spec = importlib.util.spec_from_file_location("unity_groups", sys.argv[1])
    groups = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(groups)
    faults = []
    with tempfile.TemporaryDirectory() as folder:
        for what, a_text, b_text, together in CASES:
            infos = []
            for name, text in (("a.cc", a_text), ("b.cc", b_text)):
                path = os.path.join(folder, name)
                with open(path, "w") as f:
                    f.write(text + "\n")
                infos.append(groups.analyse(path))
            a, b = infos
            got = not (groups.changes(a, b) or groups.changes(b, a))
            if got != together:
                faults.append("%s: %s, should be %s" % (what, "together" if got else "apart",
                                                        "together" if together else "apart"))
    for line in faults:
        print(line)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
