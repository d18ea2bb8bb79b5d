#!/usr/bin/env bash
# The Debian package end to end: made by `make package`, hardened and clean for lintian
# (tests/package/check_*.sh), installed with its maintainer scripts into a clean root,
# its dependencies, modes and capability; in a network namespace the installed station,
# run by members of the group as a line (qcstation-line) and by hand, finds qcsim on a
# veth pair and shares one store; an admin's statoverride stands; upgrade, removal and
# purge keep the stores.
# Usage: deb.sh SOURCE_DIR. Needs root (owners, setcap, a network namespace): 77 without.
set -euo pipefail
src="$(cd "$1" && pwd)"
if [ "$(id -u)" -ne 0 ]; then
  echo "needs root (dpkg --root with owners, setcap, a network namespace)"
  exit 77
fi
for tool in dpkg dpkg-deb dpkg-shlibdeps fakeroot getcap setcap setpriv systemd-analyze unshare ip groupadd useradd readelf; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing (scripts/install-deps.sh installs it)"; exit 1; }
done

work="$(mktemp -d /tmp/qcpkg.XXXXXX)"
trap "${KEEP:+:} rm -rf \"\$work\"" EXIT
# The unprivileged users of the test need to reach the installed programs.
chmod 0755 "$work"
root="$work/root"
failures=0
bad() { echo "FAIL: $*"; failures=$((failures + 1)); }
# Two operators in the group, one user outside it; their ids are nobody's on this machine.
op1=61001 op2=61002 outsider=61003
# COMMAND... run by user $1 in groups $2 ("" for none), the exec itself done as that user
# (setpriv alone would exec with root's permission to read the file).
as_user() {
  local uid="$1" groups="$2"
  shift 2
  local g=(--clear-groups)
  [ -z "$groups" ] || g=(--groups="$groups")
  setpriv --reuid="$uid" --regid="$uid" "${g[@]}" --inh-caps=-all /bin/sh -c 'exec "$@"' sh "$@"
}

# --- the package ------------------------------------------------------------------------
if ! make -C "$src" package JOBS="${JOBS:-6}" >"$work/build.log" 2>&1; then
  tail -40 "$work/build.log"
  echo "FAIL: make package"
  exit 1
fi
deb="$(ls -t "$src"/build/release/qcstation_*.deb | sed -n 1p)"
echo "package: $deb"
depends="$(dpkg-deb --field "$deb" Depends)"
echo "Depends: $depends"
has_dep() { tr ',' '\n' <<<"$depends" | sed -E 's/^ +//; s/ .*//' | grep -x "$1" >/dev/null; }
for p in libcap2-bin passwd; do
  has_dep "$p" || bad "Depends lacks $p, which the maintainer scripts use"
done
[ "$(dpkg-deb --field "$deb" Recommends)" = tzdata ] || bad "Recommends: $(dpkg-deb --field "$deb" Recommends), want tzdata"
[ "$(dpkg-deb --field "$deb" Version)" = "$(cat "$src/VERSION")" ] || bad "the package's version is not VERSION's"
"$src/tests/package/check_hardening.sh" "$deb" || bad "the package's binaries lack hardening"
"$src/tests/package/check_lintian.sh" "$deb" || bad "lintian"

# --- a clean root, and the package installed into it with its scripts -------------------
mkdir -p "$root/etc" "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"
echo 'root:x:0:0:root:/root:/bin/sh' >"$root/etc/passwd"
echo 'root:x:0:' >"$root/etc/group"
echo 'root:*:19000:0:99999:7:::' >"$root/etc/shadow"
echo 'root:*::' >"$root/etc/gshadow"
chmod 0640 "$root/etc/shadow" "$root/etc/gshadow"
install_deb() {
  dpkg --root="$root" --log="$work/dpkg.log" --force-script-chrootless --force-depends "$@" \
    >>"$work/dpkg.out" 2>&1 || { cat "$work/dpkg.out"; bad "dpkg $*"; }
}
install_deb -i "$deb"

gid="$(awk -F: '$1 == "qcstation" { print $3 }' "$root/etc/group")"
[ -n "$gid" ] || { bad "postinst made no group qcstation"; gid=none; }

# Every library an installed program links against comes from a package in Depends.
for prog in "$root"/usr/bin/*; do
  head -c 4 "$prog" | grep -q ELF || continue
  for soname in $(readelf -d "$prog" | sed -nE 's/.*\(NEEDED\).*\[(.*)\]/\1/p'); do
    path="$(ldconfig -p | awk -v l="$soname" '$1 == l && !found++ { print $NF }')"
    owner="$( (dpkg -S "$path" || dpkg -S "/usr$path" || dpkg -S "$(readlink -f "$path")") 2>/dev/null | sed -n '1s/[:,].*//p')"
    [ -n "$owner" ] || { bad "no package has $soname ($path)"; continue; }
    has_dep "$owner" || bad "$(basename "$prog") needs $soname of $owner, not in Depends"
  done
done

# What the package and its scripts leave: path, octal mode, owner, group.
check_installed() {
  local when="$1" f want got
  for want in \
    "usr/bin/qcsim 755 0 0" \
    "usr/bin/qcreport 755 0 0" \
    "usr/bin/qcstation-line 755 0 0" \
    "usr/sbin/qcstation-instance 755 0 0" \
    "usr/share/qcstation/grants.sql 644 0 0" \
    "var/lib/qcstation 2770 0 $gid" \
    "etc/qcstation/lines 755 0 0" \
    "etc/qcstation/qcship 700 0 0"; do
    f="${want%% *}"
    got="$f $(stat -c '%a %u %g' "$root/$f" 2>/dev/null || echo missing)"
    [ "$got" = "$want" ] || bad "$when: $got, want $want"
  done
  got="$(getcap "$root/usr/bin/qcstation" | awk '{ print $2 }')"
  [ "$got" = cap_net_raw=ep ] || bad "$when: qcstation has capabilities \"$got\", want cap_net_raw=ep"
  got="$(stat -c '%a %u %g' "$root/usr/bin/qcstation")"
  [ "$got" = "$want_station" ] || bad "$when: usr/bin/qcstation $got, want $want_station"
  # The shipper's account: a system user of the group, with no way to log in.
  got="$(awk -F: '$1 == "qcship" { print $4 " " $7 }' "$root/etc/passwd")"
  [ "$got" = "$gid /usr/sbin/nologin" ] || bad "$when: qcship account \"$got\""
}
want_station="750 0 $gid"
check_installed install
for f in usr/bin/qcstation var/lib/qcstation etc/qcstation/qcship; do
  echo "installed: $(stat -c '%A %u:%g' "$root/$f") /$f (group qcstation is $gid)"
done
echo "installed: $(getcap "$root/usr/bin/qcstation" | sed "s|$root||")"

for f in "$src"/sim/scenarios/*.ini; do
  cmp -s "$f" "$root/usr/share/qcstation/scenarios/$(basename "$f")" || bad "scenario $(basename "$f") not installed"
done
cmp -s "$src/README.md" "$root/usr/share/doc/qcstation/README.md" || bad "README not installed"
cmp -s "$src/ship/grants.sql" "$root/usr/share/qcstation/grants.sql" || bad "grants.sql not installed"
[ -f "$root/usr/share/doc/qcstation/examples/line.conf" ] || bad "no example line"
[ -z "$(ls -A "$root/etc/qcstation/lines")" ] || bad "the package made a line: $(ls "$root/etc/qcstation/lines")"
for page in man1/qcstation.1 man1/qcsim.1 man1/qcreport.1 man8/qcstation-instance.8 man8/qcstation-line.8 \
  man5/qcstation-line.conf.5; do
  [ -f "$root/usr/share/man/$page.gz" ] || bad "no $page.gz"
done

# The installed programs run and tell one version.
version="$("$root/usr/bin/qcstation" --version)" || bad "qcstation --version failed"
[[ "$version" =~ ^qcstation\ [0-9]+\.[0-9]+\.[0-9]+ ]] || bad "qcstation --version said \"$version\""
for prog in qcsim qcreport; do
  [ "$("$root/usr/bin/$prog" --version)" = "$prog ${version#qcstation }" ] || bad "$prog --version differs from \"$version\""
  "$root/usr/bin/$prog" --help | grep "^usage: $prog" >/dev/null || bad "$prog --help"
done

# --- stores and the station, in a network namespace of the test's own ---------------------
store_dir="$root/var/lib/qcstation/line1"
store="$store_dir/qcstation.db"
[ "$("$root/usr/sbin/qcstation-instance" --root "$root" line1)" = "$store" ] || bad "qcstation-instance line1"
[ "$(stat -c '%a %u %g' "$root/etc/qcstation/qcship/line1.env" 2>&1)" = "600 0 0" ] ||
  bad "the shipper's settings of line1: $(stat -c '%a %u %g' "$root/etc/qcstation/qcship/line1.env" 2>&1)"
cmp -s "$root/usr/share/qcstation/qcship.env" "$root/etc/qcstation/qcship/line1.env" || bad "line1.env is not the template"
grep -q 'sslrootcert=/etc/qcstation/root.crt' "$root/etc/qcstation/qcship/line1.env" || bad "the template names no CA certificate"
cp "$root/usr/bin/qcstation" "$work/qcstation-nocap"  # a plain copy carries no capability
chmod 0755 "$work/qcstation-nocap"

netns_part() {
  local a="qcpa$$" b="qcpb$$" n
  mkdir -m 1777 "$work/dumps"  # the operators write their screens here
  ip link add "$a" type veth peer name "$b" && ip link set "$a" up && ip link set "$b" up
  # qcsim quits when the test closes its input.
  mkfifo "$work/sim.in"
  "$root/usr/bin/qcsim" --net "$b" --scenario "$root/usr/share/qcstation/scenarios/demo.ini" \
    --log "$work/sim.log" --exit-on-eof <"$work/sim.in" >/dev/null &
  local sim=$!
  exec 3>"$work/sim.in"
  for _ in $(seq 300); do grep -q 'EVENT ready' "$work/sim.log" 2>/dev/null && break; sleep 0.02; done
  grep -q 'EVENT ready' "$work/sim.log" 2>/dev/null || { bad "qcsim did not come up"; cat "$work/sim.log"; }
  # Without a terminal the station ends at its first key read, past the tester search:
  # the start screen in its dump shows whether it found qcsim.
  station() {
    local who="$1" groups="$2" prog="$3" dump="$work/dumps/$4"
    shift 4
    as_user "$who" "$groups" env QCSTATION_NET="$a" QCSTATION_RECORDS="$store" QCSTATION_SCREEN_DUMP="$dump" \
      "$prog" "$@" </dev/null >"$dump.out" 2>"$dump.err" || true
    grep -q 'Tester F/W Version 2.20a' "$dump" 2>/dev/null
  }
  # Operator 1 starts the line by its name, from the example line with its interface.
  sed "s/^interface = .*/interface = $a/; s/^phase = .*/phase = 1/" "$root/usr/share/doc/qcstation/examples/line.conf" \
    >"$root/etc/qcstation/lines/line1.conf"
  station "$op1" "$gid" "$root/usr/bin/qcstation-line" op1 --root "$root" line1 ||
    bad "operator 1's line did not find qcsim: $(cat "$work/dumps/op1.err")"
  [ "$(sqlite3 "$store" "SELECT group_concat(coalesce(line, '-')) FROM runs")" = line1 ] ||
    bad "the line's run: $(sqlite3 "$store" "SELECT line, net FROM runs" 2>&1)"
  # The installed station given no store refuses and makes none in the working folder.
  mkdir -m 1777 "$work/cwd"
  as_user "$op1" "$gid" sh -c "cd '$work/cwd' && exec env -u QCSTATION_RECORDS '$root/usr/bin/qcstation'" \
    </dev/null >/dev/null 2>"$work/nostore.err" && bad "the installed station ran without a store"
  grep -q qcstation-line "$work/nostore.err" || bad "without a store: $(cat "$work/nostore.err")"
  [ -z "$(ls -A "$work/cwd")" ] || bad "the installed station made $(ls "$work/cwd")"
  # The same store, the next shift: another operator's station opens what the first made.
  station "$op2" "$gid" "$root/usr/bin/qcstation" op2 || bad "operator 2 did not find qcsim: $(cat "$work/dumps/op2.err")"
  # The file capability is what opens the raw socket to a member: a copy without it fails.
  station "$op1" "$gid" "$work/qcstation-nocap" nocap && bad "a copy without CAP_NET_RAW found qcsim"
  grep -q 'permission denied for a raw socket' "$work/dumps/nocap.err" || bad "no-capability run: $(cat "$work/dumps/nocap.err")"
  exec 3>&-
  wait "$sim"
  # The station closed its run and the store, so the last connection took -wal and -shm
  # away with it; whatever is left must be the group's.
  for n in qcstation.db qcstation.db-live qcstation.db-wal qcstation.db-shm; do
    case $n in *-wal | *-shm) [ -e "$store_dir/$n" ] || continue ;; esac
    [ "$(stat -c '%a %g' "$store_dir/$n" 2>/dev/null)" = "660 $gid" ] ||
      bad "$n is $(stat -c '%a %u %g' "$store_dir/$n" 2>&1), want 660 and group $gid"
  done
  as_user "$op2" "$gid" "$root/usr/bin/qcreport" --store "$store" summary >"$work/report.out" 2>&1 ||
    bad "a member cannot read the store: $(cat "$work/report.out")"
  as_user "$outsider" "" "$root/usr/bin/qcreport" --store "$store" summary >/dev/null 2>&1 &&
    bad "a user outside the group read the store"
  if as_user "$outsider" "" "$root/usr/bin/qcstation" --version >"$work/outsider.out" 2>&1; then
    bad "a user outside the group ran qcstation"
  fi
  grep -q 'Permission denied' "$work/outsider.out" || bad "outsider: $(cat "$work/outsider.out")"
}
unshare --net bash -c "$(declare -p work root store store_dir gid op1 op2 outsider); failures=0; $(declare -f netns_part as_user bad)
  netns_part; exit \$failures" || failures=$((failures + $?))

# A member's link in the store folder never leads root's chmod elsewhere, nor does a
# folder name that is a link.
echo secret >"$work/victim"
chmod 0600 "$work/victim"
as_user "$op1" "$gid" ln -sf "$work/victim" "$store_dir/qcstation.db-shm"
as_user "$op1" "$gid" ln -s "$work" "$root/var/lib/qcstation/trap"
for name in line1 trap; do
  "$root/usr/sbin/qcstation-instance" --root "$root" "$name" >/dev/null 2>&1 && bad "qcstation-instance $name took a link"
done
[ "$(stat -c '%a %g' "$work/victim")" = "600 0" ] || bad "qcstation-instance changed a file a link led to"
[ "$(stat -c '%a %u' "$work")" = "755 0" ] || bad "qcstation-instance changed a folder a link led to"
rm -f "$store_dir/qcstation.db-shm" "$root/var/lib/qcstation/trap"

# --- the shipper's service, when qcship is part of the build --------------------------------
unit="$(ls "$root"/usr/lib/systemd/system/qcship@.service "$root"/lib/systemd/system/qcship@.service 2>/dev/null | sed -n 1p || true)"
if [ -n "$unit" ]; then
  # systemd's own units, as an installed systemd would have them, for the dependencies.
  mkdir -p "$root/usr/lib/systemd"
  cp -an /usr/lib/systemd/system "$root/usr/lib/systemd/"
  systemd-analyze verify --man=no --root="$root" qcship@line1.service >"$work/verify.out" 2>&1 ||
    bad "systemd-analyze verify: $(cat "$work/verify.out")"
  for line in User=qcship Group=qcstation EnvironmentFile=/etc/qcstation/qcship/%i.env Restart=on-failure; do
    grep -qx "$line" "$unit" || bad "qcship@.service lacks $line"
  done
  [ -x "$root/usr/bin/qcship" ] || bad "the unit is installed without qcship"
else
  [ -e "$root/usr/bin/qcship" ] && bad "qcship is installed without its unit"
  echo "note: qcship is not built here; no unit to verify"
fi

# --- upgrade, removal, purge ----------------------------------------------------------------
echo 'QCSHIP_DATABASE=host=qcdb dbname=qc' >>"$root/etc/qcstation/qcship/line1.env"
sums() { sha256sum "$store_dir"/qcstation.db* "$root/etc/qcstation/qcship/line1.env" "$root/etc/qcstation/lines/line1.conf" 2>/dev/null; }
before="$(sums)"
# The admin's own owner and mode of the station stand over the upgrade, capability and all.
dpkg-statoverride --root "$root" --add '#0' "#$gid" 0710 /usr/bin/qcstation
want_station="710 0 $gid"
install_deb -i "$deb"
check_installed upgrade
[ "$(sums)" = "$before" ] || bad "the upgrade changed the store or the shipper's settings"
install_deb --remove qcstation
[ -e "$root/usr/bin/qcstation" ] && bad "qcstation left after removal"
[ "$(sums)" = "$before" ] || bad "the removal changed the store or the shipper's settings"
install_deb --purge qcstation
[ -e "$root/etc/qcstation/qcship/line1.env" ] && bad "the purge left the shipper's settings"
[ -f "$root/etc/qcstation/lines/line1.conf" ] || bad "the purge took the line's file"
[ "$(sha256sum "$store_dir"/qcstation.db*)" = "$(grep "$store_dir" <<<"$before")" ] || bad "the purge touched the store"

[ "$failures" -eq 0 ] || { echo "$failures failures"; exit 1; }
echo "package: installed, ran, upgraded and removed as it should"
