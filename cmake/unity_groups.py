#!/usr/bin/env python3
"""Unity groups: which source files of a target may be compiled as one translation unit.

Usage: unity_groups.py <output.cmake> <max files per group> <target> <source>... [-- <target>
<source>...]...

Writes CMake code that sets the UNITY_GROUP property of the sources it groups (UNITY_BUILD_MODE
GROUP compiles every other source on its own). Two files share a group only when neither could
change what the other means:
  - neither defines or undefines a macro;
  - both have the same using-directives ("using namespace N;");
  - no name declared file-locally in one (anything in an anonymous namespace, a static, a const
    or constexpr variable, a type or alias, at namespace scope) is used in the other where name
    lookup could find it: unqualified in a namespace that sees it, or qualified by the name of
    its namespace. A word after "." (a member) does not count; nor does a using-declaration or
    alias that the other file declares the same way for every scope of its that sees the first
    one's (its own one is then found first, or is the same entity).
So a file-local helper may share its name with one in another file: the two are never merged.
Files are taken in path order and put into the first group they fit.
"""
import os
import re
import sys

MACRO_LIKE = re.compile(r"^[A-Z][A-Z0-9_]*$")  # TEST_F, INSTANTIATE_TEST_SUITE_P, ...
KEYWORDS = set(
    """alignas alignof auto bool break case catch char char8_t char16_t char32_t class const
    consteval constexpr constinit const_cast continue co_await co_return co_yield decltype default
    delete do double dynamic_cast else enum explicit export extern false float for friend goto if
    inline int long mutable namespace new noexcept nullptr operator private protected public
    register reinterpret_cast requires return short signed sizeof static static_assert
    static_cast struct switch template this thread_local throw true try typedef typeid typename
    union unsigned using virtual void volatile wchar_t while final override""".split())


def strip(text):
    """The text without comments, string and character literals and preprocessor lines; also
    whether it defines or undefines a macro."""
    out = []
    i, n = 0, len(text)
    defines = False
    at_line_start = True
    while i < n:
        c = text[i]
        if at_line_start and c in " \t":
            out.append(c)
            i += 1
            continue
        if at_line_start and c == "#":
            j = i
            while True:  # a directive, with its continuation lines
                k = text.find("\n", j)
                k = n if k < 0 else k
                if k > 0 and text[k - 1] == "\\" and k < n:
                    j = k + 1
                    continue
                break
            if re.match(r"#\s*(define|undef)\b", text[i:k]):
                defines = True
            out.append("\n" * text.count("\n", i, k))
            i = k
            continue
        at_line_start = False
        if text.startswith("//", i):
            k = text.find("\n", i)
            i = n if k < 0 else k
            continue
        if text.startswith("/*", i):
            k = text.find("*/", i + 2)
            k = n if k < 0 else k + 2
            out.append(" " + "\n" * text.count("\n", i, k))
            i = k
            continue
        m = re.match(r'(?:u8|u|U|L)?R"([^ ()\\\t\n]*)\(', text[i:i + 24])
        if m and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            end = text.find(")" + m.group(1) + '"', i + m.end())
            end = n if end < 0 else end + len(m.group(1)) + 2
            out.append('""' + "\n" * text.count("\n", i, end))
            i = end
            continue
        if c == '"' or (c == "'" and not (i > 0 and (text[i - 1].isalnum()))):
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            out.append(c + c)
            i = j + 1
            continue
        if c == "\n":
            at_line_start = True
        out.append(c)
        i += 1
    return "".join(out), defines


def top_level_statements(body):
    """Statements at the top level of a namespace body: (text before its first brace block or
    semicolon, the braced block or None). Nested named namespaces are entered."""
    stmts = []
    i, n = 0, len(body)
    start = 0
    while i < n:
        c = body[i]
        if c == ";":
            stmts.append((body[start:i], None))
            start = i + 1
        elif c == "{":
            depth, j = 1, i + 1
            while j < n and depth:
                depth += {"{": 1, "}": -1}.get(body[j], 0)
                j += 1
            head = body[start:i]
            stmts.append((head, body[i + 1:j - 1]))
            i = j
            # A brace block ends a definition, except where an initialiser or declarator follows
            # (struct S {...} s; or T x{...};): those end at their semicolon.
            rest = body[i:]
            m = re.match(r"\s*([;,]|\w)", rest)
            if m and m.group(1) == ";":
                i += m.end()
            start = i
            continue
        i += 1
    return stmts


def declared(head, block, anonymous):
    """What a namespace-scope statement declares file-locally: a set of (name, using-target)
    pairs (using-target: the entity a using-declaration names, else None), and the namespace it
    opens, if it is one ("" for an anonymous namespace)."""
    names = set()
    h = " ".join(head.split())
    h = re.sub(r"^(template\s*<.*?>\s*)+", "", h)
    if not h or h.startswith(("static_assert", "extern ")):
        return names, None
    m = re.match(r"(?:inline\s+)?namespace\s*([\w:]*)\s*$", h)
    if m is not None:
        return names, m.group(1)
    m = re.match(r"namespace\s+(\w+)\s*=\s*([\w:]+)", h)
    if m:
        names.add((m.group(1), "namespace " + m.group(2)))
        return names, None
    if re.match(r"using\s+namespace\b", h):
        return names, None
    m = re.match(r"using\s+(\w+)\s*=\s*(.*)$", h)
    if m:
        names.add((m.group(1), "alias " + m.group(2)))
        return names, None
    m = re.match(r"using\s+(?:typename\s+)?([\w:]*::(\w+))\s*$", h)
    if m:
        names.add((m.group(2), m.group(1).lstrip(":")))
        return names, None
    m = re.match(r"typedef\s+.*\b(\w+)\s*$", h)
    if m and block is None:
        names.add((m.group(1), None))
        return names, None
    m = re.match(r"(?:(?:inline|static|constexpr|const)\s+)*"
                 r"(class|struct|union|enum(?:\s+class|\s+struct)?)\s+(?:\[\[.*?\]\]\s*)?(\w+)", h)
    if m:
        names.add((m.group(2), None))
        if m.group(1) == "enum" and block is not None:  # unscoped enumerators
            for e in block.split(","):
                w = re.match(r"\s*(\w+)", e)
                if w:
                    names.add((w.group(1), None))
        return names, None
    is_static = re.match(r"(?:\w+\s+)*static\b", h) is not None
    cut = len(h)
    for ch in "(=[":
        k = h.find(ch)
        if k >= 0:
            cut = min(cut, k)
    decl = h[:cut]
    is_const = re.search(r"\b(const|constexpr)\b", decl) is not None
    if "operator" in decl:
        return names, None
    w = re.findall(r"[\w:~]+", decl)
    if not w:
        return names, None
    name = w[-1]
    if "::" in name or MACRO_LIKE.match(name) or name in KEYWORDS:
        return names, None
    is_function = cut < len(h) and h[cut] == "("
    if anonymous or is_static or (is_const and not is_function):
        names.add((name, None))
    return names, None


def scan_body(body, ns, anonymous, info):
    """Collects the file-local names of a namespace body (`ns` its path, "" the global one) and
    the namespaces that hold code."""
    has_code = False
    for head, block in top_level_statements(body):
        got, opened = declared(head, block, anonymous)
        for name, target in got:
            info["local"].setdefault(name, set()).add((ns, target))
        if opened is not None and block is not None:
            inner = ns if opened == "" else (ns + "::" + opened if ns else opened)
            scan_body(block, inner, anonymous or opened == "", info)
        elif head.strip() or block is not None:
            has_code = True
    if has_code:
        info["namespaces"].add(ns)


def words_of(text):
    """The words of `text` as name lookup sees them: (unqualified, qualified). Unqualified: the
    words that lookup may resolve from the file's scopes. A word right after "." (a member of an
    object, or a designator) is left out, unless a "<" follows it (obj.name<...> is also looked up
    where the expression stands); one after "..." (a fold expression) is not. A word right after
    "::" is qualified: a (qualifier, word) pair, the qualifier being the word right before the
    "::" ("" for "::word", or after a template's arguments: as if global); a namespace's names,
    those of its anonymous namespace included, are found that way too."""
    unqualified, qualified = set(), set()
    for m in re.finditer(r"[A-Za-z_]\w*", text):
        word = m.group(0)
        i = m.start()
        while i > 0 and text[i - 1].isspace():
            i -= 1
        if text.startswith("::", i - 2):
            q = re.search(r"(\w*)$", text[max(0, i - 66):i - 2]).group(1)
            qualified.add((q, word))
            continue
        if text.startswith(".", i - 1) and not text.startswith("...", i - 3):
            if not text[m.end():m.end() + 64].lstrip().startswith("<"):
                continue
        unqualified.add(word)
    return unqualified, qualified


def analyse(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        text, defines = strip(f.read())
    words, qualified = words_of(text)
    info = {
        "words": words,
        "qualified": qualified,
        "directives": tuple(sorted(set(re.findall(r"\busing\s+namespace\s+([\w:]+)\s*;", text)))),
        "local": {},
        "namespaces": set(),
        "defines": defines,
    }
    scan_body(text, "", False, info)
    return info


def sees(code_ns, name_ns):
    """Whether code in namespace `code_ns` finds, unqualified, a name declared in `name_ns`."""
    return name_ns == "" or code_ns == name_ns or code_ns.startswith(name_ns + "::")


def covers(b, name, ns, target):
    """Whether `b` has its own using-declaration or alias of `target` as `name`, as near as `ns`
    or nearer, for every namespace of its code that sees `ns`: its own one then wins, or is the
    same entity."""
    own = [own_ns for own_ns, own_target in b["local"].get(name, set()) if own_target == target]
    for code_ns in b["namespaces"]:
        if sees(code_ns, ns) and not any(
                sees(code_ns, own_ns) and sees(own_ns, ns) for own_ns in own):
            return False
    return True


def changes(a, b):
    """Whether a name file-local to `a` could mean something in `b` once both are one unit."""
    for name, decls in a["local"].items():
        for ns, target in decls:
            # ns::name, or ::name for the global namespace: the same declaration in b's own
            # namespace keeps its meaning, anything else may change it.
            if (ns.rpartition("::")[2], name) in b["qualified"] and (
                    target is None or (ns, target) not in b["local"].get(name, set())):
                return True
            if name not in b["words"]:
                continue
            if target is not None and covers(b, name, ns, target):
                continue  # b declares the same entity for every scope of it that sees this one
            if any(sees(code_ns, ns) for code_ns in b["namespaces"]):
                return True
    return False


def groups_of(sources, max_files):
    infos = {s: analyse(s) for s in sources}
    groups = []  # lists of sources
    for s in sorted(sources):
        a = infos[s]
        if a["defines"]:
            continue
        for g in groups:
            if len(g) >= max_files:
                continue
            ok = True
            for t in g:
                b = infos[t]
                if a["directives"] != b["directives"] or changes(a, b) or changes(b, a):
                    ok = False
                    break
            if ok:
                g.append(s)
                break
        else:
            groups.append([s])
    return [g for g in groups if len(g) > 1]


def main(argv):
    out_path, max_files = argv[1], int(argv[2])
    rest = argv[3:]
    targets = []
    while rest:
        k = rest.index("--") if "--" in rest else len(rest)
        targets.append((rest[0], rest[1:k]))
        rest = rest[k + 1:]
    # A group is a property of the source file, seen by every target that compiles it: a file
    # that several targets compile is grouped only with files that the very same targets compile
    # (a test file and its ThreadSanitizer twin's copy), in every one of those targets' folders.
    users = {}
    for target, sources in targets:
        for s in sources:
            if s.endswith((".cc", ".cpp")) and os.path.exists(s):
                users.setdefault(s, [])
                if target not in users[s]:
                    users[s].append(target)
    lines = ["# Written by cmake/unity_groups.py at configure time; do not edit."]
    for target, sources in targets:
        by_users = {}
        for s in dict.fromkeys(sources):
            if s in users and users[s][0] == target:
                by_users.setdefault(tuple(users[s]), []).append(s)
        for k, (owners, files_of) in enumerate(sorted(by_users.items())):
            name = target if owners == (target,) else "%s_shared%d" % (target, k)
            for i, g in enumerate(groups_of(files_of, max_files)):
                files = " ".join('"%s"' % s for s in g)
                lines.append("set_source_files_properties(%s TARGET_DIRECTORY %s PROPERTIES "
                             "UNITY_GROUP %s_%d)" % (files, " ".join(owners), name, i))
    text = "\n".join(lines) + "\n"
    old = None
    if os.path.exists(out_path):
        with open(out_path) as f:
            old = f.read()
    if old != text:
        with open(out_path, "w") as f:
            f.write(text)


if __name__ == "__main__":
    main(sys.argv)
