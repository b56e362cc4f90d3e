#!/usr/bin/env python3
"""Reads HTML on standard input the way a browser does (html5lib: the HTML standard's
tokenizer and tree construction, as for an element's innerHTML) and prints every text that
lies outside elements whose class holds the token secret. Comments are not text."""
import sys

import html5lib

ASCII_SPACE = "\t\n\f\r "


def is_secret(element):
    classes = element.get("class") or ""
    for space in ASCII_SPACE:
        classes = classes.replace(space, " ")
    return any(token.lower() == "secret" for token in classes.split(" "))


def outside(element, secret, out):
    if not isinstance(element.tag, str):  # a comment
        return
    secret = secret or is_secret(element)
    if element.text and not secret:
        out.append(element.text)
    for child in element:
        outside(child, secret, out)
        if child.tail and not secret:
            out.append(child.tail)


fragment = html5lib.parseFragment(sys.stdin.read(), container="div", treebuilder="etree",
                                  namespaceHTMLElements=False)
texts = []
outside(fragment, False, texts)
print("".join(texts))
