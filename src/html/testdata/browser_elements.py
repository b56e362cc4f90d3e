#!/usr/bin/env python3
"""Reads HTML on standard input the way a browser does (html5lib: the HTML standard's
tokenizer and tree construction, as for an element's innerHTML) and prints one line per
element: its namespace and name, then each attribute as name=value (tabs and line breaks in
values shown as spaces). Comments print as a line "#comment"."""
import sys

import html5lib


def walk(element, out):
    if not isinstance(element.tag, str):
        out.append("#comment")
        return
    parts = [element.tag]
    for name, value in element.attrib.items():
        if isinstance(name, tuple):
            name = (name[0] or "") + ":" + name[1]
        parts.append(name + "=" + " ".join(value.split()))
    out.append("\t".join(parts))
    for child in element:
        walk(child, out)


fragment = html5lib.parseFragment(sys.stdin.read(), treebuilder="etree", namespaceHTMLElements=True)
lines = []
for child in fragment:
    walk(child, lines)
sys.stdout.write("\n".join(lines))
