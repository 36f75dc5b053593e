#!/usr/bin/env python3
"""Python-Markdown with the same feature set: extra, sane_lists, smarty, toc, admonition and
codehilite with Pygments (no language guessing)."""
import sys

import markdown

text = open(sys.argv[1], encoding="utf-8").read()
html = markdown.markdown(
    text,
    extensions=["extra", "sane_lists", "smarty", "toc", "admonition", "codehilite"],
    extension_configs={"codehilite": {"guess_lang": False, "css_class": "highlight"}},
)
sys.stdout.write(html)
