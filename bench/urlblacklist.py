"""The URL blacklist scenario's lists and configuration (bench/bench.py): 1,000,000 generated domains
and 200,000 URLs in 10 categories, and a block entry naming all ten, none of which lists the
bench's origin (127.0.0.1), so every request is looked up and passes."""
import random
import re

CATEGORIES = [f"category{n}" for n in range(10)]
DOMAINS = 1_000_000
URLS = 200_000
TLDS = ["com", "net", "org", "de", "co.uk", "info", "io", "fr", "ru", "com.br"]
LETTERS = "abcdefghijklmnopqrstuvwxyz"


def _name(rng):
    label = "".join(rng.choices(LETTERS, k=rng.randint(5, 14)))
    prefix = rng.choice(("", "", "www.", "cdn.", "m."))
    return f"{prefix}{label}.{rng.choice(TLDS)}"


def write_lists(root):
    """One directory per category under `root` with its "domains" and "urls" files (a fixed seed:
    every run loads the same lists)."""
    rng = random.Random(1)
    for category in CATEGORIES:
        d = root / category
        d.mkdir(parents=True)
        domains = [_name(rng) for _ in range(DOMAINS // len(CATEGORIES))]
        (d / "domains").write_text("\n".join(domains) + "\n")
        urls = [f"{_name(rng)}/{''.join(rng.choices(LETTERS, k=rng.randint(3, 12)))}/"
                f"{''.join(rng.choices(LETTERS, k=rng.randint(3, 20)))}.html"
                for _ in range(URLS // len(CATEGORIES))]
        (d / "urls").write_text("\n".join(urls) + "\n")


def korvane_edits(config, root):
    """(shipped text, replacement) pairs that switch the section on over `root`, with one block
    entry naming every category."""
    shipped = re.search(r"<urlblacklist>.*?</urlblacklist>", config, re.S)
    if not shipped:
        raise ValueError("etc/config.xml has no urlblacklist section")
    section = (f"<urlblacklist><enabled>true</enabled><mode>false</mode><directory>{root}</directory>"
               "<template></template><block><enabled>true</enabled><comment>every category</comment>"
               f"<ldapprofiles></ldapprofiles><profiles></profiles><categories>{','.join(CATEGORIES)}"
               "</categories><template></template></block></urlblacklist>")
    return [(shipped.group(0), section)]


def loaded(log_text):
    """(domains, paths, milliseconds) from the native log's line after loading, or None."""
    m = re.search(r"(\d+) domains, (\d+) paths in (\d+) ms", log_text)
    return tuple(int(g) for g in m.groups()) if m else None
