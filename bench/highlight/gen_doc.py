#!/usr/bin/env python3
"""Writes a realistic Markdown document of about SIZE characters (never more) to standard output:
headings, prose with quotes and dashes, lists, tables, fenced code in several languages,
admonitions, footnotes, abbreviations and definition lists. Deterministic for a given size."""
import random
import sys

WORDS = ("the of and a to in is was it for on as with his they at be this from have or by one had "
         "not but what all were when we there can an your which their said if do will each about how "
         "up out them then she many some so these would other into has more her two like him see "
         "time could no make than first been its who now people my made over did down only way find "
         "use may water long little very after words called just where most know HTML reader").split()

CODE = {
    "python": 'def fib(n: int) -> int:\n    """Return the n-th Fibonacci number."""\n    a, b = 0, 1\n'
              '    for _ in range(n):\n        a, b = b, a + b  # step\n    return a\n\nprint(f"{fib(30)=}")\n',
    "cpp": '#include <vector>\n\nint sum(const std::vector<int>& v) {\n    int s = 0;\n'
           '    for (int x : v) s += x * 0x10 + 3.5;  // mixed\n    return s;\n}\n',
    "js": "const items = [1, 2, 3].map((x) => x * 2);\nfunction show(el) {\n"
          "  el.textContent = `items: ${items.join(', ')}`; /* render */\n  return el;\n}\n",
    "rust": 'fn main() {\n    let v: Vec<u32> = (1..10).collect();\n    println!("{:?}", v.iter().sum::<u32>());\n}\n',
    "yaml": "server:\n  port: 8080\n  hosts:\n    - alpha\n    - \"beta\"  # second\n",
    "bash": 'for f in *.md; do\n  echo "rendering $f" && render_md --no-open "$f"\ndone\n',
}


def sentence(rng):
    words = [rng.choice(WORDS) for _ in range(rng.randint(8, 22))]
    words[0] = words[0].capitalize()
    s = " ".join(words)
    r = rng.random()
    if r < 0.15:
        s += ' -- "quoted," he said'
    elif r < 0.25:
        s += " --- it's *emphasised* and **strong**"
    elif r < 0.32:
        s += " with `inline code` and a [link](https://example.com/page)"
    elif r < 0.36:
        s += "[^%d]" % rng.randint(1, 9)
    return s + rng.choice([".", ".", ".", "...", "?"])


def block(rng, n):
    kind = rng.random()
    if kind < 0.45:
        return " ".join(sentence(rng) for _ in range(rng.randint(2, 6)))
    if kind < 0.55:
        return "\n".join("- " + sentence(rng) for _ in range(rng.randint(2, 5)))
    if kind < 0.60:
        return "\n".join("%d. %s" % (i + 1, sentence(rng)) for i in range(rng.randint(2, 4)))
    if kind < 0.63:
        return "\n".join("- [%s] %s" % (rng.choice(" x"), sentence(rng)) for _ in range(3))
    if kind < 0.78:
        lang = rng.choice(sorted(CODE))
        return "```%s\n%s```" % (lang, CODE[lang])
    if kind < 0.84:
        rows = ["| Name | Value | Note |", "|---|---:|:---|"]
        rows += ["| %s | %d | %s |" % (rng.choice(WORDS), rng.randint(1, 999), rng.choice(WORDS)) for _ in range(4)]
        return "\n".join(rows)
    if kind < 0.89:
        return '!!! note "%s"\n    %s' % (rng.choice(WORDS).capitalize(), sentence(rng))
    if kind < 0.93:
        return "> " + sentence(rng)
    if kind < 0.97:
        return "%s\n:   %s" % (rng.choice(WORDS).capitalize(), sentence(rng))
    return "## Section %d {#sec-%d}" % (n, n)


def main():
    size = int(sys.argv[1])
    rng = random.Random(size)
    head = "# Benchmark document\n\n*[HTML]: Hyper Text Markup Language\n\n"
    tail = "\n\n" + "\n".join("[^%d]: Footnote %d text." % (i, i) for i in range(1, 10)) + "\n"
    parts, total, n = [head], len(head) + len(tail), 0
    while True:
        n += 1
        b = ("### Part %d\n\n" % n if n % 12 == 0 else "") + block(rng, n) + "\n\n"
        if total + len(b) > size:
            break
        parts.append(b)
        total += len(b)
    parts.append(tail)
    sys.stdout.write("".join(parts))


if __name__ == "__main__":
    main()
