#!/usr/bin/env python3
"""Writes a typical Markdown document of about SIZE bytes to standard output, using only syntax
that CommonMark with the GitHub tables, task lists, strikethrough and footnotes understands, so
that every converter in the comparison does the same work: headings, prose with emphasis, code
spans, links and references, lists (nested, ordered, tasks), block quotes, fenced and indented
code, tables, footnotes. Deterministic for a given size.

Usage: gen_docs.py SIZE   (e.g. 50000, 400000, 5000000)"""
import random
import sys

WORDS = ("the of and a to in is was it for on as with his they at be this from have or by one had "
         "not but what all were when we there can an your which their said if do will each about how "
         "up out them then she many some so these would other into has more her two like him see "
         "time could no make than first been its who now people my made over did down only way find "
         "use may water long little very after words called just where most know reader markdown").split()


def sentence(rng):
    words = [rng.choice(WORDS) for _ in range(rng.randint(6, 20))]
    words[0] = words[0].capitalize()
    for _ in range(rng.randint(0, 2)):
        i = rng.randrange(len(words))
        words[i] = rng.choice(["*%s*", "**%s**", "`%s`", "[%s](https://example.com/%d)", "[%s][ref%d]",
                               "~~%s~~", "_%s_", "<%s>"])
        if "%d" in words[i]:
            words[i] = words[i] % (rng.choice(WORDS), rng.randint(1, 20))
        elif words[i] == "<%s>":
            words[i] = "<https://example.org/%s>" % rng.choice(WORDS)
        else:
            words[i] = words[i] % rng.choice(WORDS)
    if rng.random() < 0.05:
        words.append("[^n%d]" % rng.randint(1, 20))
    return " ".join(words) + rng.choice([".", ".", "!", "?"])


def paragraph(rng):
    lines = []
    for _ in range(rng.randint(2, 6)):
        lines.append(sentence(rng))
    return "\n".join(lines) + "\n"


def block(rng, n):
    r = rng.random()
    if r < 0.08:
        return "%s %s\n" % ("#" * rng.randint(1, 4), sentence(rng).rstrip(".!?"))
    if r < 0.5:
        return paragraph(rng)
    if r < 0.6:
        items = []
        ordered = rng.random() < 0.4
        for i in range(rng.randint(2, 6)):
            mark = "%d." % (i + 1) if ordered else "-"
            task = "[%s] " % rng.choice(" x") if not ordered and rng.random() < 0.2 else ""
            items.append("%s %s%s\n" % (mark, task, sentence(rng)))
            if rng.random() < 0.2:
                items.append("    - %s\n" % sentence(rng))
        return "".join(items)
    if r < 0.68:
        return "".join("> " + line + "\n" for line in paragraph(rng).splitlines())
    if r < 0.78:
        lang = rng.choice(["python", "c", "js", ""])
        body = "".join("    " * rng.randint(0, 2) + "x%d = call(%s, %d)  # %s\n" % (k, rng.choice(WORDS), k, rng.choice(WORDS))
                       for k in range(rng.randint(3, 12)))
        return "```%s\n%s```\n" % (lang, body)
    if r < 0.82:
        return "".join("    %s\n" % sentence(rng) for _ in range(rng.randint(2, 5)))
    if r < 0.9:
        cols = rng.randint(2, 5)
        rows = ["| " + " | ".join(rng.choice(WORDS).capitalize() for _ in range(cols)) + " |",
                "|" + "|".join(rng.choice([" --- ", ":--- ", " :---: ", " ---: "]) for _ in range(cols)) + "|"]
        for _ in range(rng.randint(2, 8)):
            rows.append("| " + " | ".join(" ".join(rng.choice(WORDS) for _ in range(rng.randint(1, 4)))
                                          for _ in range(cols)) + " |")
        return "\n".join(rows) + "\n"
    if r < 0.93:
        return "***\n"
    return paragraph(rng)


def main():
    size = int(sys.argv[1])
    rng = random.Random(size)
    out = []
    total = 0
    n = 0
    while total < size:
        b = block(rng, n) + "\n"
        out.append(b)
        total += len(b)
        n += 1
    for k in range(1, 21):
        out.append("[ref%d]: https://example.net/ref/%d \"Reference %d\"\n" % (k, k, k))
        out.append("[^n%d]: Footnote %d, %s\n\n" % (k, k, sentence(rng)))
    sys.stdout.write("".join(out))


main()
