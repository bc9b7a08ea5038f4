#!/usr/bin/env python3
"""The README's table of settings holds every environment variable the daemon reads.

    settings_table_test.py TREE

Every read of the process environment goes through `env_value` (src/config.cpp;
scripts/check-structure refuses `getenv` anywhere else). The sources hand it a
name in a few ways, all followed here:
  - a string literal: `env_value("GPUZ_LOG")`;
  - a constant: `env_value(kNotifySocketEnv)` with `kNotifySocketEnv = "NOTIFY_SOCKET"`;
  - the variable of a loop over literals: `for (const char* name : {"A", "B"})`;
  - a parameter of a function that passes it on as the name, which makes that
    function a reader in its turn (`env_non_empty`, `read_port_setting`, ...),
    followed to every call of it.
A reader called with a name that is none of these fails the check with its file and
line: a read the scan cannot follow is never passed over.

The table is the one of the README's "Settings" section: one row per variable,
its first cell the variable's name in backquotes, its last cell the sections that
explain it. The check fails when a variable the sources read has no row, when a row
names a variable no source reads, and when a row points at a section the README does
not have. It then checks itself: with a row taken out of the table it must name that
row's variable, and a small source tree must give the names it reads in each way.
"""
import pathlib
import re
import sys

HEADING = "## Settings"
BASE_READERS = {"env_value": 0}
TOKENS = re.compile(r'"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'|//[^\n]*|/\*.*?\*/', re.S)
DEFINITION = re.compile(r'\b(\w+)\s*\(([^()]*)\)\s*(?:const\s*)?(?:noexcept\s*)?\{')
NOT_FUNCTIONS = {"if", "for", "while", "switch", "catch", "return", "sizeof", "decltype"}
CONSTANT = re.compile(r'\b(k\w+)\s*=\s*"([A-Z][A-Z0-9_]*)"')
NAME_LITERAL = re.compile(r'^"([A-Z][A-Z0-9_]*)"$')
PARAMETER = re.compile(r'^(const\s+)?[\w:<>]+(\s+|\s*[*&]+\s*)[*&]*\w+(\s*=.*)?$')
IDENTIFIER = re.compile(r'^[A-Za-z_]\w*$')


def strip_comments(text):
    """The text with each comment blanked out (its newlines kept), literals kept."""
    def blank(m):
        s = m.group(0)
        if s.startswith("//") or s.startswith("/*"):
            return re.sub(r"[^\n]", " ", s)
        return s
    return TOKENS.sub(blank, text)


def matching(text, at, open_ch, close_ch):
    """The index just past the bracket that closes the one at `at`."""
    depth = 0
    i = at
    while i < len(text):
        m = TOKENS.match(text, i)
        if m:
            i = m.end()
            continue
        if text[i] == open_ch:
            depth += 1
        elif text[i] == close_ch:
            depth -= 1
            if depth == 0:
                return i + 1
        i += 1
    return len(text)


def split_arguments(inside):
    """The top-level arguments of a call's argument text."""
    out, depth, start, i = [], 0, 0, 0
    while i < len(inside):
        m = TOKENS.match(inside, i)
        if m:
            i = m.end()
            continue
        c = inside[i]
        if inside.startswith("->", i):
            i += 2
            continue
        if c in "([{<":
            depth += 1
        elif c in ")]}>":
            depth -= 1
        elif c == "," and depth == 0:
            out.append(inside[start:i].strip())
            start = i + 1
        i += 1
    out.append(inside[start:].strip())
    return out


def parameter_names(params):
    names = []
    for p in split_arguments(params):
        p = p.split("=")[0].strip()
        m = re.search(r'(\w+)\s*$', p)
        names.append(m.group(1) if m and p != "void" else None)
    return names


def functions(text):
    """(name, parameter names, body start, body end) of each function definition."""
    out = []
    for m in DEFINITION.finditer(text):
        if m.group(1) in NOT_FUNCTIONS:
            continue
        body = m.end() - 1
        out.append((m.group(1), parameter_names(m.group(2)), body, matching(text, body, "{", "}")))
    return out


def calls(text, reader):
    """(offset, argument list) of each call of `reader` that is not its definition."""
    for m in re.finditer(r'(?<![\w.>])' + re.escape(reader) + r'\s*\(', text):
        open_at = m.end() - 1
        end = matching(text, open_at, "(", ")")
        args = split_arguments(text[open_at + 1:end - 1])
        # A definition or declaration lists typed parameters; a call, expressions.
        if all(PARAMETER.match(a) for a in args):
            continue
        yield m.start(), args


def loop_names(text, offset, variable):
    """The literals of the innermost `for (... variable : {...})` before `offset`."""
    pattern = re.compile(r'for\s*\(\s*[\w\s:*&]*\b' + re.escape(variable) + r'\s*:\s*\{([^{}]*)\}\s*\)')
    found = None
    for m in pattern.finditer(text, 0, offset):
        found = m
    if not found:
        return None
    names = [NAME_LITERAL.match(a) for a in split_arguments(found.group(1))]
    if not names or not all(names):
        return None
    return [n.group(1) for n in names]


def scan(files):
    """The names the sources read, and the reads that could not be followed.

    `files` maps a path to its text."""
    texts = {path: strip_comments(text) for path, text in files.items()}
    constants = {}
    for text in texts.values():
        for m in CONSTANT.finditer(text):
            constants[m.group(1)] = m.group(2)
    defs = {path: functions(text) for path, text in texts.items()}

    readers = dict(BASE_READERS)
    changed = True
    while changed:
        changed = False
        for path, text in texts.items():
            for name, params, start, end in defs[path]:
                if name in readers:
                    continue
                for reader, index in list(readers.items()):
                    for offset, args in calls(text[start:end], reader):
                        if index < len(args) and args[index] in params:
                            readers[name] = params.index(args[index])
                            changed = True
                            break
                    if name in readers:
                        break

    names, unfollowed = {}, []
    for path, text in texts.items():
        for reader, index in readers.items():
            for offset, args in calls(text, reader):
                line = text.count("\n", 0, offset) + 1
                where = f"{path}:{line}"
                arg = args[index] if index < len(args) else ""
                literal = NAME_LITERAL.match(arg)
                if literal:
                    names.setdefault(literal.group(1), where)
                    continue
                if arg in constants:
                    names.setdefault(constants[arg], where)
                    continue
                if IDENTIFIER.match(arg):
                    enclosing = [f for f in defs[path] if f[2] <= offset < f[3]]
                    if enclosing and arg in enclosing[-1][1] and enclosing[-1][0] in readers:
                        continue  # a reader passing its own parameter on
                    looped = loop_names(text, offset, arg)
                    if looped:
                        for n in looped:
                            names.setdefault(n, where)
                        continue
                unfollowed.append(f"{where}: {reader}({arg}): the name read cannot be told")
    return names, unfollowed


def section(readme, heading):
    lines = readme.split("\n")
    try:
        start = lines.index(heading)
    except ValueError:
        return None
    out = []
    for line in lines[start + 1:]:
        if line.startswith("## "):
            break
        out.append(line)
    return out


def table(readme):
    """{name: [sections]} of the rows of the settings table."""
    lines = section(readme, HEADING)
    rows = {}
    for line in lines or []:
        if not line.startswith("| `"):
            continue
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        for name in re.findall(r'`([A-Z][A-Z0-9_]*)`', cells[0]):
            rows[name] = [s.strip() for s in cells[-1].split(",") if s.strip()]
    return rows


def problems(read, readme):
    headings = {re.sub(r'^#+\s+', "", l).strip() for l in readme.split("\n") if re.match(r'^#{2,3} ', l)}
    rows = table(readme)
    out = []
    if section(readme, HEADING) is None:
        return [f"the README has no section \"{HEADING}\""]
    for name in sorted(set(read) - set(rows)):
        out.append(f"{name} (read at {read[name]}) has no row in the README's settings table")
    for name in sorted(set(rows) - set(read)):
        out.append(f"{name} has a row in the README's settings table, but no source reads it")
    for name, sections in sorted(rows.items()):
        if not sections:
            out.append(f"{name}: its row names no section that explains it")
        for s in sections:
            if s not in headings:
                out.append(f"{name}: its row names the section \"{s}\", which the README does not have")
    return out


# A small tree that reads a name in each way the scan follows, and once in a way it
# cannot follow.
SAMPLE = {
    "config.cpp": """
std::optional<std::string> env_value(const char* name) { return std::getenv(name); }
// env_value("IN_A_COMMENT") is no read
std::optional<std::string> env_non_empty(const char* name) {
  auto v = env_value(name);
  return v;
}
int port_of(std::uint16_t fallback, const char* variable) { return env_non_empty(variable) ? 1 : fallback; }
""",
    "user.cpp": """
constexpr const char* kSocketEnv = "FROM_A_CONSTANT";
void f() {
  auto a = env_value("A_LITERAL");
  auto b = env_non_empty(kSocketEnv);
  auto c = port_of(8300, "THROUGH_A_SECOND_PARAMETER");
  for (const char* name : {"LOOP_ONE", "LOOP_TWO"}) {
    if (auto v = env_non_empty(name)) use(*v);
  }
  std::string picked = choose();
  auto d = env_value(picked.c_str());
  const char* url = "wss://host:1/ws"; auto e = env_value("AFTER_A_URL");
}
""",
}
SAMPLE_NAMES = {"A_LITERAL", "FROM_A_CONSTANT", "THROUGH_A_SECOND_PARAMETER", "LOOP_ONE", "LOOP_TWO", "AFTER_A_URL"}


def self_check(read, readme):
    out = []
    names, unfollowed = scan(SAMPLE)
    if set(names) != SAMPLE_NAMES:
        out.append(f"self-check: the sample tree gave {sorted(names)}, not {sorted(SAMPLE_NAMES)}")
    if len(unfollowed) != 1 or "picked.c_str()" not in unfollowed[0]:
        out.append(f"self-check: the sample's unfollowed read was not named alone: {unfollowed}")
    lines = readme.split("\n")
    start = lines.index(HEADING)
    row = next(i for i in range(start, len(lines)) if lines[i].startswith("| `"))
    removed = re.findall(r'`([A-Z][A-Z0-9_]*)`', lines[row].split("|")[1])
    cut = "\n".join(lines[:row] + lines[row + 1:])
    found = problems(read, cut)
    for name in removed:
        if not any(p.startswith(name + " ") and "has no row" in p for p in found):
            out.append(f"self-check: with the row of {name} taken out, the check did not name it: {found}")
    return out


def main():
    tree = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parents[2]
    files = {}
    for p in sorted((tree / "src").rglob("*")):
        if p.suffix in (".cpp", ".hpp", ".h", ".cc") and p.is_file():
            files[str(p.relative_to(tree))] = p.read_text(encoding="utf-8")
    readme = (tree / "README.md").read_text(encoding="utf-8")
    read, unfollowed = scan(files)
    found = unfollowed + problems(read, readme)
    if not found:
        found = self_check(read, readme)
    for p in found:
        print(p)
    if found:
        return 1
    print(f"settings table: {len(read)} variables read, each with its row")
    return 0


if __name__ == "__main__":
    sys.exit(main())
