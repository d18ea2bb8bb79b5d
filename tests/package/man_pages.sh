#!/usr/bin/env bash
# The man pages: each renders with groff without a warning, has its EXIT STATUS, and
# describes every option that its program's --help lists and every environment variable
# that the program's sources read, each in a paragraph of its own.
# Usage: man_pages.sh SOURCE_DIR BUILD_DIR (the folder with the built programs).
set -euo pipefail
src="$1"
bin="$2"
command -v groff >/dev/null || { echo "FAIL: groff is missing (scripts/install-deps.sh installs it)"; exit 1; }
work="$(mktemp -d /tmp/qcman.XXXXXX)"
trap 'rm -rf "$work"' EXIT
failures=0
bad() { echo "FAIL: $*"; failures=$((failures + 1)); }
# Whether the rendered page has a paragraph tagged with the word (a .TP tag starts at
# column 8, as in "--net LOCATOR" or "--help, -h").
described() { grep -qE -- "^ {7}([^ ].*[ ,])?$1([ ,]|\$)" "$2"; }

# page, the command whose --help lists the options ("-" for none), the source folders
# whose environment variables the page must name
pages=(
  "qcstation.1|-|station platform records ipxapic protocol console macaddr devicetest firmware"
  "qcsim.1|$bin/qcsim|sim"
  "qcreport.1|$bin/qcreport|report records"
  "qcstation-instance.8|$src/packaging/qcstation-instance|"
  "qcstation-line.8|$src/packaging/qcstation-line|"
  "qcstation-line.conf.5|-|"
  "qcship.1|$bin/qcship|ship"
  "qcboard.1|$bin/qcboard|board"
)

for entry in "${pages[@]}"; do
  IFS='|' read -r page prog folders <<<"$entry"
  file="$src/man/$page"
  [ -f "$file" ] || { bad "$page is missing"; continue; }
  # Plain ASCII with no overstriking, so options read as typed.
  if ! groff -man -ww -Tascii -P-cbou "$file" >"$work/$page.txt" 2>"$work/$page.err"; then
    bad "$page: groff failed"
  fi
  [ -s "$work/$page.err" ] && bad "$page: groff warns: $(cat "$work/$page.err")"
  text="$work/$page.txt"
  # A file format (section 5) has no exit status.
  sections=(NAME SYNOPSIS DESCRIPTION)
  case "$page" in *.5) ;; *) sections+=("EXIT STATUS") ;; esac
  for section in "${sections[@]}"; do
    grep -q "^$section\$" "$text" || bad "$page has no $section section"
  done

  if [ "$prog" != - ]; then
    if [ -x "$prog" ]; then
      "$prog" --help >"$work/$page.help" || bad "$prog --help failed"
      for opt in $(grep -oE '(^|[][ ,|])--?[a-z][a-z0-9-]*' "$work/$page.help" | grep -oE -- '--?[a-z][a-z0-9-]*' | sort -u); do
        described "$opt" "$text" || bad "$page does not describe $opt of --help"
      done
    elif [ "$page" = qcship.1 ]; then
      echo "note: qcship is not built here; its page is only rendered"
    else
      bad "$prog is missing"
    fi
  fi

  for folder in $folders; do
    [ -d "$src/$folder" ] || continue
    for var in $(grep -rhoE '(getenv|rec_env_flag)\("[A-Za-z_][A-Za-z0-9_]*"' "$src/$folder" --include='*.cpp' --include='*.h' |
                 sed -E 's/.*\("//; s/"$//' | sort -u); do
      described "$var" "$text" || bad "$page does not describe $var, read in $folder/"
    done
  done
done

# Every key the line runner knows has its paragraph in the file format's page.
for key in $(sed -n '/^names="/,/"$/p' "$src/packaging/qcstation-line" | tr -d '"' | sed 's/^names=//'); do
  described "$key" "$work/qcstation-line.conf.5.txt" || bad "qcstation-line.conf.5 does not describe the key $key"
done

# qcstation has no --help of its own: its page must describe the one option there is.
described --version "$work/qcstation.1.txt" || bad "qcstation.1 does not describe --version"

[ "$failures" -eq 0 ] || { echo "$failures failures"; exit 1; }
echo "man pages: all rendered cleanly and complete"
