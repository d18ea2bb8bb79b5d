#!/bin/sh
# Writes the package's changelog in Debian's form from the project's CHANGELOG.md: each
# "## VERSION (YYYY-MM-DD)" section an entry, each "- " item a "  * " line, wrapped, and
# signed by the maintainer at midnight UTC of the section's date (so the same file always
# gives the same bytes).
# Usage: debian-changelog.sh CHANGELOG.md "NAME <EMAIL>"
set -eu
[ $# -eq 2 ] || { echo "usage: debian-changelog.sh CHANGELOG.md MAINTAINER" >&2; exit 2; }
awk -v who="$2" '
function wrap(text, first, rest,    words, n, i, line, out) {
    n = split(text, words, " ")
    line = first
    out = ""
    for (i = 1; i <= n; i++) {
        if (length(line) + length(words[i]) + 1 > 79 && line != first && line != rest) {
            out = out line "\n"
            line = rest
        }
        line = line (line == first || line == rest ? "" : " ") words[i]
    }
    return out line "\n"
}
function flush_item() {
    if (item != "") printf "%s", wrap(item, "  * ", "    ")
    item = ""
}
function close_entry() {
    flush_item()
    if (version != "") {
        cmd = "date -u -R -d " date
        cmd | getline stamp
        close(cmd)
        printf "\n -- %s  %s\n", who, stamp
    }
}
/^## [0-9]+\.[0-9]+\.[0-9]+ \([0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]\)$/ {
    close_entry()
    if (version != "") printf "\n"
    version = $2
    date = substr($3, 2, 10)
    printf "qcstation (%s) stable; urgency=medium\n\n", version
    next
}
version == "" { next }
/^- / { flush_item(); item = substr($0, 3); next }
/^  +[^ ]/ && item != "" { sub(/^ +/, ""); item = item " " $0; next }
/^$/ { next }
{ printf "CHANGELOG.md:%d: not an item of a release: %s\n", NR, $0 > "/dev/stderr"; bad = 1; exit 1 }
END {
    if (bad) exit 1
    if (version == "") { print "CHANGELOG.md: no release section" > "/dev/stderr"; exit 1 }
    close_entry()
}
' "$1" | sed 's/`//g'
