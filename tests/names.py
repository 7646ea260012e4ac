#!/usr/bin/env python3
"""Identifiers under src/ are English (docs/developers.md, "Names").

Lists every name that ctags finds under src/ (types, functions, members,
locals, parameters, enumerators...) with a French word in it, split at its
case and underscores. A word is French when Debian's French word list has it
(accents aside) and the American English one does not, or when it is one of
the French words English lists also hold (FALSE_FRIENDS). The words kept in
French on purpose are those docs/developers.md lists under "Words kept in
French", one a line as "- `word`: why". Exits 1 with the names found, 0 with none.

    tests/names.py SOURCE_DIR
"""
import json
import pathlib
import re
import subprocess
import sys
import unicodedata

FRENCH_LIST = "/usr/share/dict/french"
ENGLISH_LIST = "/usr/share/dict/american-english"
# French words that English lists hold too, which in this code always meant
# the French word.
FALSE_FRIENDS = set("""
    accuse aide bail borne bout brute canal champ champs charger connecter copier corps
    cote de debut debuts dire donne dossier dues est fin fixer genre genres la lancer lance lecture
    lectures les lire lister lu marge masque meme milieu mise octet octets par pas pose pour
    precedent premier premiere premiers rang rapport rapports reprise retard sans si somme sortie
    sorties tableau tampon temps tot tout travail un unite unites vue
""".split())
# English words that only the French list holds.
ENGLISH_TOO = {"alerter", "notifier", "verifications"}


def plain(word):
    decomposed = unicodedata.normalize("NFD", word.strip())
    return "".join(c for c in decomposed if unicodedata.category(c) != "Mn").lower()


def words(name):
    return [w.lower() for w in re.findall(r"[A-Z]+(?=[A-Z][a-z])|[A-Z]?[a-z]+|[A-Z]+", name)]


def kept_words(developers_md):
    text = developers_md.read_text(encoding="utf-8")
    section = re.search(r"^#+ Words kept in French\n(.*?)(?=^#|\Z)", text, re.S | re.M)
    if not section:
        sys.exit(f"{developers_md}: no section \"Words kept in French\"")
    return {plain(w) for w in re.findall(r"^- `([^`\s]+)`", section.group(1), re.M)}


def main():
    source = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".")
    for path in (FRENCH_LIST, ENGLISH_LIST):
        if not pathlib.Path(path).exists():
            sys.exit(f"{path} is missing (Debian packages wfrench and wamerican)")
    french = {plain(w) for w in open(FRENCH_LIST, encoding="utf-8")}
    english = {w.strip().lower() for w in open(ENGLISH_LIST, encoding="utf-8")}
    english |= {w[:-2] for w in english if w.endswith("'s")} | ENGLISH_TOO
    french = ((french - english) | FALSE_FRIENDS) - kept_words(source / "docs" / "developers.md")

    tags = subprocess.run(
        ["ctags", "-R", "--output-format=json", "--languages=C++", "--kinds-C++=+lzp",
         "--fields=+n", "-f", "-", "src"],
        cwd=source, capture_output=True, text=True, check=True).stdout
    found = {}
    for line in tags.splitlines():
        tag = json.loads(line)
        if tag.get("_type") != "tag" or tag["name"].startswith("__anon"):
            continue
        hits = [w for w in words(tag["name"]) if len(w) > 1 and w in french]
        if hits:
            found.setdefault((tag["path"], tag.get("line", 0), tag["name"]), hits)
    for (path, line, name), hits in sorted(found.items()):
        print(f"{path}:{line}: {name} ({', '.join(hits)})")
    if found:
        print(f"{len(found)} name(s) with French words; name them in English, or list the word "
              "under \"Words kept in French\" in docs/developers.md if it is kept on purpose.")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
