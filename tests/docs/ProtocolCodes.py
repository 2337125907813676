#!/usr/bin/env python3
"""PROTOCOL.md against the code tables: each table the page marks lists the
rows of its X(name, code, text) list in the header, in order, code, name and
text as they stand.

    tests/docs/ProtocolCodes.py [--root DIR]            compares, exit 1 on a difference
    tests/docs/ProtocolCodes.py [--root DIR] --print MAP  prints MAP's rows as the page has them
"""
import argparse
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
# Each table and the header that holds it.
TABLES = {
    "ORV_HOST_ERROR_MAP": "host/HostErrors.h",
    "ORV_HTTP_CLIENT_ERROR_MAP": "httpclient/HttpClientErrors.h",
    "ORV_FOUNDATION_ERROR_MAP": "httpclient/HttpClientErrors.h",
    "ORV_STDLIB_ERROR_MAP": "httpclient/HttpClientErrors.h",
    "ORV_AX_ERROR_MAP": "Kestrix/AxErrors.h",
}
ROW = re.compile(r'X\((\w+),\s*(\d+),\s*((?:L?"(?:\\.|[^"\\])*"\s*)+)\)')
LITERAL = re.compile(r'L?"((?:\\.|[^"\\])*)"')
MARK = re.compile(r"^<!-- codes: (\w+) -->$")
PAGE_ROW = re.compile(r"^\| (\d+) \| `(\w+)` \| (.*) \|$")


def unescaped(text):
    return text.encode("latin-1").decode("unicode_escape") if "\\" in text else text


def header_rows(root, table):
    with open(os.path.join(root, TABLES[table]), encoding="utf-8") as text:
        source = text.read()
    start = source.index(f"#define {table}(X)")
    body = []
    for line in source[start:].splitlines()[1:]:
        body.append(line)
        if not line.rstrip().endswith("\\"):
            break
    rows = ROW.findall(re.sub(r"\\\s*\n", " ", "\n".join(body)))
    # Adjacent literals joined, the header's escapes as the text reads.
    return [(int(code), name, unescaped("".join(LITERAL.findall(text))))
            for name, code, text in rows]


def page_text(text):
    """A table cell's text: its pipes and backslashes escaped for Markdown."""
    return text.replace("\\", "\\\\").replace("|", "\\|")


def page_rows(root):
    tables, current = {}, None
    with open(os.path.join(root, "PROTOCOL.md"), encoding="utf-8") as text:
        for line in text.read().splitlines():
            mark = MARK.match(line)
            if mark:
                current = tables.setdefault(mark.group(1), [])
                continue
            row = PAGE_ROW.match(line)
            if row and current is not None:
                cell = row.group(3).replace("\\|", "|").replace("\\\\", "\\")
                current.append((int(row.group(1)), row.group(2), cell))
            elif current is not None and line and not line.startswith("|"):
                current = None
    return tables


def differences(root):
    page = page_rows(root)
    faults = []
    for table in TABLES:
        expected = header_rows(root, table)
        if not expected:
            faults.append(f"{table}: no rows read from {TABLES[table]}")
        got = page.get(table)
        if got is None:
            faults.append(f"PROTOCOL.md: no table marked {table}")
            continue
        for row in expected:
            if row not in got:
                faults.append(f"PROTOCOL.md {table}: missing or different: {row}")
        for row in got:
            if row not in expected:
                faults.append(f"PROTOCOL.md {table}: not in {TABLES[table]}: {row}")
        if not faults and got != expected:
            faults.append(f"PROTOCOL.md {table}: rows out of the header's order")
    for table in page:
        if table not in TABLES:
            faults.append(f"PROTOCOL.md: unknown table {table}")
    return faults


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", default=ROOT)
    parser.add_argument("--print", metavar="MAP", choices=sorted(TABLES))
    args = parser.parse_args()
    if args.print:
        print(f"<!-- codes: {args.print} -->")
        print("| code | name | text |")
        print("|---|---|---|")
        for code, name, text in header_rows(args.root, args.print):
            print(f"| {code} | `{name}` | {page_text(text)} |")
        return 0
    faults = differences(args.root)
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
