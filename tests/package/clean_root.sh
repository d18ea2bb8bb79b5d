#!/usr/bin/env bash
# A line PC from nothing, in a Debian root of this machine's own release booted under
# systemd-nspawn: today's 2.20.0 package installed with apt and a shift recorded and
# shipped, the upgrade to this tree's package, the README's steps, a whole unit against
# qcsim as an operator of the group, the shipper feeding a PostgreSQL database over TLS,
# the records of the old store still there after its migration, then the purge.
# Usage: clean_root.sh SOURCE_DIR. Root only. The root tarball and the 2.20.0 package are
# made once and kept in build/package-check/ (removed, they are made again).
set -euo pipefail
src="$(cd "$1" && pwd)"
[ "$(id -u)" -eq 0 ] || { echo "FAIL: needs root (a booted container, network namespaces)"; exit 1; }
for tool in mmdebstrap systemd-nspawn nsenter ip openssl psql python3 git dpkg-deb sqlite3; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing (scripts/install-deps.sh installs it)"; exit 1; }
done
pgbin="$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -1)"
[ -x "$pgbin/pg_ctl" ] || { echo "FAIL: no PostgreSQL server (scripts/install-deps.sh installs it)"; exit 1; }

cache="$src/build/package-check"
mkdir -p "$cache/archives/partial"
t0=$SECONDS
step() { echo "[$((SECONDS - t0))s] $*"; }
failures=0
bad() { echo "FAIL: $*"; failures=$((failures + 1)); }
die() { echo "FAIL: $*"; exit 1; }

# --- what does not change from run to run: the root and the 2.20.0 package --------------
# The root is the machine's release from the mirror its apt sources name, with systemd to
# boot, and tmux as the operator's terminal; the package brings everything else with apt.
sources=/etc/apt/sources.list.d/debian.sources
codename="$(. /etc/os-release && echo "$VERSION_CODENAME")"
include=systemd,systemd-sysv,dbus,iproute2,sudo,tmux
recipe="$codename $include $(sha256sum <"$sources")"
# The three are made side by side; each logs to a file of its own.
prep=()
if [ ! -s "$cache/root.tar" ] || [ "$(cat "$cache/root.recipe" 2>/dev/null)" != "$recipe" ]; then
  step "making the $codename root with mmdebstrap from $sources"
  (mmdebstrap --quiet --format=tar --variant=apt --include="$include" "$codename" "$cache/root.tar.new" "$sources" &&
    mv "$cache/root.tar.new" "$cache/root.tar" && echo "$recipe" >"$cache/root.recipe") >"$cache/mmdebstrap.log" 2>&1 &
  prep+=("$!:mmdebstrap.log")
fi
old_deb="$cache/qcstation_2.20.0_amd64.deb"
if [ ! -s "$old_deb" ]; then
  step "building the 2.20.0 package from bded369"
  (rm -rf "$cache/src-2.20.0" && mkdir -p "$cache/src-2.20.0" &&
    git -C "$src" archive bded369 | tar -x -C "$cache/src-2.20.0" &&
    make -C "$cache/src-2.20.0" package JOBS="${JOBS:-$(nproc)}" &&
    cp "$cache/src-2.20.0/build/release/qcstation_2.20.0_amd64.deb" "$old_deb" && rm -rf "$cache/src-2.20.0") \
    >"$cache/src-2.20.0.log" 2>&1 &
  prep+=("$!:src-2.20.0.log")
fi
step "building this tree's package"
(make -C "$src" package JOBS="${JOBS:-$(nproc)}" >"$cache/package.log" 2>&1) &
prep+=("$!:package.log")
for p in "${prep[@]}"; do
  wait "${p%%:*}" || { tail -30 "$cache/${p#*:}"; die "see $cache/${p#*:}"; }
done
deb="$(ls -t "$src"/build/release/qcstation_*.deb | sed -n 1p)"
new_version="$(dpkg-deb --field "$deb" Version)"
[ "$(dpkg --compare-versions "$new_version" gt 2.20.0 && echo newer)" = newer ] ||
  die "this tree's package has version $new_version, not newer than 2.20.0: apt would not upgrade to it"
step "package $deb ($new_version)"

# --- lintian on the package ------------------------------------------------------------------
step "lintian"
"$src/tests/package/check_lintian.sh" "$deb" >"$cache/lintian.log" 2>&1 || { cat "$cache/lintian.log"; bad "lintian"; }

# --- the root, its networks and the database host --------------------------------------------
work="$(mktemp -d "$cache/run.XXXXXX")"
root="$work/root"
id=$$
line_ns="qcline$id" sim_ns="qcsim$id" db_ns="qcdb$id"
nspawn_pid="" sim_pids=() pg_up="" pg=""
cleanup() {
  set +e
  if [ -n "$nspawn_pid" ]; then
    kill -TERM "$nspawn_pid" 2>/dev/null  # systemd in the root powers off
    for _ in $(seq 100); do kill -0 "$nspawn_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$nspawn_pid" 2>/dev/null
    wait "$nspawn_pid" 2>/dev/null
  fi
  exec 3>&- 4>&-
  for p in "${sim_pids[@]}"; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  [ -n "$pg_up" ] && setpriv --reuid=postgres --regid=postgres --init-groups "$pgbin/pg_ctl" -D "$pg/data" -m immediate stop >/dev/null 2>&1
  for ns in "$line_ns" "$sim_ns" "$db_ns"; do ip netns del "$ns" 2>/dev/null; done
  [ -n "${KEEP:-}" ] && { echo "kept: $work $pg"; return; }
  rm -rf "$work" ${pg:+"$pg"}
}
trap cleanup EXIT

step "unpacking the root"
mkdir "$root"
tar -C "$root" -xf "$cache/root.tar"
mkdir -p "$root/opt/pkgs"
cp "$old_deb" "$deb" "$root/opt/pkgs/"
chmod -R a+rX "$root/opt/pkgs"
new_name="$(basename "$deb")"
# apt keeps what it downloads in the cache that the next run binds in again.
echo 'Binary::apt::APT::Keep-Downloaded-Packages "true";' >"$root/etc/apt/apt.conf.d/00keep"

# apt resolves the dependencies against the mirror; what it needs is downloaded here, on the
# machine's network, so the booted root needs no network but its own.
step "apt: the packages' dependencies (download only)"
systemd-nspawn -q -D "$root" --register=no --keep-unit --timezone=off --pipe --bind="$cache/archives:/var/cache/apt/archives" \
  sh -c "apt-get update -qq && apt-get install -y -qq --download-only /opt/pkgs/qcstation_2.20.0_amd64.deb &&
         apt-get install -y -qq --download-only /opt/pkgs/$new_name" >"$work/fetch.log" 2>&1 ||
  { cat "$work/fetch.log"; die "apt could not resolve the packages' dependencies"; }

# The line PC's network namespace: eth1 and eth2 on two testers' segments (veth pairs to
# qcsim's namespace) and eth0 on the office network (a veth pair to the database's).
for ns in "$line_ns" "$sim_ns" "$db_ns"; do ip netns add "$ns"; done
ip link add "l1$id" netns "$line_ns" type veth peer name "s1$id" netns "$sim_ns"
ip link add "l0$id" netns "$line_ns" type veth peer name "d0$id" netns "$db_ns"
ip link add "l2$id" netns "$line_ns" type veth peer name "s2$id" netns "$sim_ns"
ip -n "$line_ns" link set "l1$id" name eth1
ip -n "$line_ns" link set "l2$id" name eth2
ip -n "$line_ns" link set "l0$id" name eth0
ip -n "$line_ns" addr add 10.25.0.2/24 dev eth0
ip -n "$db_ns" addr add 10.25.0.1/24 dev "d0$id"
# eth2 is brought up in the root, by the README's step.
for l in lo eth0 eth1; do ip -n "$line_ns" link set "$l" up; done
ip -n "$sim_ns" link set lo up && ip -n "$sim_ns" link set "s1$id" up && ip -n "$sim_ns" link set "s2$id" up
ip -n "$db_ns" link set lo up && ip -n "$db_ns" link set "d0$id" up
echo "10.25.0.1 qcdb" >>"$root/etc/hosts"

# The factory's database on its own host, TLS with a certificate of the factory's CA.
step "the database server"
# Under /tmp: the postgres user must reach it, and the source tree may be a 0700 folder.
pg="$(mktemp -d /tmp/qcpc-pg.XXXXXX)"
mkdir -p "$pg/data"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=qc-factory-ca -keyout "$pg/ca.key" -out "$pg/ca.crt" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -subj /CN=qcdb -keyout "$pg/server.key" -out "$pg/server.csr" 2>/dev/null
openssl x509 -req -in "$pg/server.csr" -CA "$pg/ca.crt" -CAkey "$pg/ca.key" -CAcreateserial -days 2 \
  -extfile <(echo subjectAltName=DNS:qcdb) -out "$pg/server.crt" 2>/dev/null
chown -R postgres:postgres "$pg"
chmod 0700 "$pg"
pg_as() { (cd / && setpriv --reuid=postgres --regid=postgres --init-groups "$@"); }
pg_as "$pgbin/initdb" -D "$pg/data" -A trust -U postgres >"$work/initdb.log" 2>&1 || { cat "$work/initdb.log"; die initdb; }
cp "$pg/server.crt" "$pg/server.key" "$pg/data/" && chown postgres: "$pg/data/server."* && chmod 0600 "$pg/data/server.key"
ship_pw="pw$(od -An -tx8 -N8 /dev/urandom | tr -d ' ')"
report_pw="pw$(od -An -tx8 -N8 /dev/urandom | tr -d ' ')"
# pg_hba.conf as the README has it: TLS and a password for the shipper and the reports from
# the line's network, nothing else; the owner (and the test) on the server's own socket.
cat >"$pg/data/pg_hba.conf" <<EOF
local   all  postgres              trust
local   qc   qc_owner              trust
hostssl qc   +qcship  10.25.0.0/24 scram-sha-256
hostssl qc   qcreport 10.25.0.0/24 scram-sha-256
EOF
ip netns exec "$db_ns" env --chdir=/ setpriv --reuid=postgres --regid=postgres --init-groups "$pgbin/pg_ctl" -D "$pg/data" -l "$pg/server.log" -w \
  -o "-c listen_addresses=10.25.0.1 -c port=5432 -c unix_socket_directories=$pg -c ssl=on -c fsync=off" start >/dev/null ||
  { cat "$pg/server.log"; die "the database server did not start"; }
pg_up=1
db() { pg_as psql -X -q -v ON_ERROR_STOP=1 -h "$pg" -U "${DBUSER:-postgres}" -d "${DBNAME:-qc}" "$@"; }
DBNAME=postgres db -c "CREATE ROLE qc_owner LOGIN CREATEROLE; CREATE ROLE qcship LOGIN PASSWORD '$ship_pw'; CREATE ROLE qcreport LOGIN PASSWORD '$report_pw'" \
  -c "CREATE DATABASE qc OWNER qc_owner" || die "roles"
# The owner makes or migrates the schema with the installed qcship and grants the rights.
db_init() {  # GRANTS_FILE [QCSHIP]: the owner's --init with that qcship (the root's by default,
  # run as postgres; another from the source tree, which may be a 0700 folder, as root)
  local run=(pg_as "$root/usr/bin/qcship")
  [ -z "${2:-}" ] || run=(env --chdir=/ "$2")
  QCSHIP_DATABASE="host=$pg dbname=qc user=qc_owner" "${run[@]}" --init >>"$work/init.log" 2>&1 ||
    { cat "$work/init.log"; bad "qcship --init"; }
  DBUSER=qc_owner db <"$1" >/dev/null || bad "grants of $1"
}

# --- boot -----------------------------------------------------------------------------------
step "booting the root"
systemd-nspawn -q -D "$root" --register=no --keep-unit --timezone=off --boot --network-namespace-path="/run/netns/$line_ns" \
  --bind="$cache/archives:/var/cache/apt/archives" </dev/null >"$work/console.log" 2>&1 &
nspawn_pid=$!
leader=""
for _ in $(seq 100); do
  leader="$(pgrep -P "$nspawn_pid" | sed -n 1p || true)"
  [ -n "$leader" ] && [ "$(cat "/proc/$leader/comm" 2>/dev/null)" = systemd ] && break
  sleep 0.1
done
[ -n "$leader" ] || { cat "$work/console.log"; die "the root did not boot"; }
# COMMAND... as root in the booted root, with a login's clean environment.
in_root() {
  nsenter -t "$leader" -a env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive "$@"
}
# systemd is PID 1 a moment before its bus answers ("Failed to connect to bus"): ask again
# until it does, then wait for the boot to finish.
state=""
for _ in $(seq 600); do
  state="$(timeout 60 nsenter -t "$leader" -a systemctl is-system-running --wait 2>&1 || true)"
  case "$state" in *"Failed to connect to bus"*) sleep 0.1 ;; *) break ;; esac
done
[ "$state" = running ] || { in_root systemctl --failed --no-pager; bad "the booted root is $state, not running"; }
step "systemd runs in the root ($state)"

# --- the line engineer's 2.20.0 station, a shift of it and its shipper ------------------------
admin() { in_root sh -ec "$1" >>"$work/admin.log" 2>&1 || { tail -20 "$work/admin.log"; bad "admin: $1"; }; }
step "2.20.0 from the README of that day"
admin "apt install -y /opt/pkgs/qcstation_2.20.0_amd64.deb"
admin "useradd -m -s /bin/sh alice && useradd -m -s /bin/sh bob && usermod -aG qcstation alice"
admin "qcstation-instance line1"
store_dir="$root/var/lib/qcstation/line1"
store=/var/lib/qcstation/line1/qcstation.db

# qcsim plays the tester and the units of the demo on the other end of eth1, another one
# on eth2's; each quits when the test closes its input.
export QCSTATION_CLOCK_RATE=20
start_sim() {  # N (the interface's number) FD
  mkfifo "$work/sim$1.in"
  ip netns exec "$sim_ns" "$src/build/release/qcsim" --net "s$1$id" --scenario "$src/sim/scenarios/demo.ini" --auto \
    --log "$work/sim$1.log" --exit-on-eof <"$work/sim$1.in" >/dev/null 2>"$work/sim$1.err" &
  sim_pids+=($!)
  eval "exec $2>\"\$work/sim\$1.in\""
  for _ in $(seq 250); do grep -q 'EVENT ready' "$work/sim$1.log" 2>/dev/null && break; sleep 0.02; done
  grep -q 'EVENT ready' "$work/sim$1.log" 2>/dev/null || die "qcsim on eth$1 did not come up: $(cat "$work/sim$1.err")"
}
start_sim 1 3
start_sim 2 4

# A shift of UNITS units by alice, logged in, in a terminal of 80x25 (tmux) in the root:
# SPACE starts each unit, its PASS banner is awaited, ESC ends the shift.
dump=/home/alice/qc.screen
row() { sed -n "$(($1 + 3))p" "$root$dump" 2>/dev/null; }
wait_row() {  # ROW TEXT SECONDS
  local until=$((SECONDS + $3))
  while [ $SECONDS -lt $until ]; do
    row "$1" | grep -qF -- "$2" && return 0
    sleep 0.05
  done
  return 1
}
# pass or failure once the screen shows a verdict (its banner and the keys that answer it),
# none after SECONDS.
verdict() {
  local until=$((SECONDS + $1)) keys
  while :; do
    keys="$(row 24)"
    if [ "${keys#SPACE:Continue         ESC:Exit}" != "$keys" ]; then
      row 16 | grep -qF OOO && { echo pass; return; }
      row 16 | grep -qF FFFFF && { echo failure; return; }
    fi
    [ $SECONDS -lt "$until" ] || break
    sleep 0.05
  done
  echo none
}
op_keys() { in_root runuser -u alice -- tmux -S /home/alice/tmux.sock send-keys -t qc "$@"; }
shift_of() {  # UNITS COMMAND
  local units="$1" cmd="$2" n
  rm -f "$root$dump" "$root/home/alice/qc.status"
  in_root runuser -l alice -c "tmux -S /home/alice/tmux.sock new-session -d -s qc -x 80 -y 25 \
    'QCSTATION_CLOCK_RATE=$QCSTATION_CLOCK_RATE QCSTATION_SCREEN_DUMP=$dump $cmd 2>/home/alice/qc.err; echo \$? >/home/alice/qc.status'" ||
    { bad "tmux as alice"; return; }
  wait_row 24 "QC Tester : Phase 1" 30 || { bad "no start screen: $(cat "$root/home/alice/qc.err" 2>/dev/null)"; op_keys Escape; return; }
  op_keys Space
  # The first SPACE leads to the waiting screen, the next one tests a unit; SPACE at a
  # verdict tests the next.
  wait_row 10 "Waiting for Testing Print Server" 30 && op_keys Space
  for n in $(seq "$units"); do
    if [ "$(verdict 90)" != pass ]; then
      bad "unit $n of \"$cmd\" did not pass: $(sed -n '3,27p' "$root$dump" 2>/dev/null | grep -v '^ *$')"
      break
    fi
    if [ "$n" -lt "$units" ]; then
      op_keys Space
      for _ in $(seq 200); do [ "$(verdict 0)" = none ] && break; sleep 0.05; done
    fi
  done
  op_keys Escape
  for _ in $(seq 200); do [ -s "$root/home/alice/qc.status" ] && break; sleep 0.05; done
  [ "$(cat "$root/home/alice/qc.status" 2>/dev/null)" = 0 ] || bad "the station ended with status $(cat "$root/home/alice/qc.status" 2>/dev/null)"
}
step "a shift of two units on 2.20.0"
shift_of 2 "QCSTATION_NET=eth1 QCSTATION_RECORDS=$store qcstation 0 0 0 0 0 0 0 0 0 1"

# The 2.20.0 shipper with its one settings file, feeding the database over TLS.
install -m 0644 "$pg/ca.crt" "$root/etc/qcstation/root.crt"
conn="host=qcdb dbname=qc user=qcship sslmode=verify-full sslrootcert=/etc/qcstation/root.crt"
admin "printf 'QCSHIP_DATABASE=$conn\nPGPASSWORD=$ship_pw\n' >>/etc/qcstation/qcship.env"
git -C "$src" show bded369:ship/grants.sql >"$work/grants-2.20.0.sql"
db_init "$work/grants-2.20.0.sql"
admin "systemctl enable --now qcship@line1.service"
shipped() {  # RECORDS SECONDS: the database holds RECORDS passes
  local until=$((SECONDS + $2))
  while [ $SECONDS -lt $until ]; do
    [ "$(db -tAc 'SELECT count(*) FROM qc.passes' 2>/dev/null)" = "$1" ] && return 0
    sleep 0.2
  done
  return 1
}
shipped 2 30 || bad "the 2.20.0 shipper did not ship the shift: $(in_root journalctl -u qcship@line1 --no-pager | tail -5)"
old_csv="$work/old.csv"
in_root runuser -u alice -- qcreport --store "$store" export --csv >"$old_csv" || bad "2.20.0 qcreport export"
step "2.20.0: $(($(wc -l <"$old_csv") - 1)) records exported and shipped"

# --- the upgrade, with the shipper running --------------------------------------------------
# The database first, as the README's upgrade has it: the owner migrates the schema and
# runs the new grants with the new qcship (the host's build of this tree stands for the
# admin's), the shared role stops logging in, and line1's station is enrolled under a role
# of its own, by its id read on the line PC, with a password of its own. The 2.20.0 shipper
# meanwhile finds a schema it does not know and loses nothing.
step "the database upgraded first, line1's station enrolled"
new_qcship="$src/build/release/qcship"
db_init "$src/ship/grants.sql" "$new_qcship"
DBUSER=qc_owner db -c "ALTER ROLE qcship NOLOGIN" >/dev/null || bad "qcship NOLOGIN"
# The station's own id, as qcship --station-id prints it on the line PC.
enroll() {  # ROLE STORE: enrolls the store's station as ROLE with a password; prints it
  local id pw
  id="$("$new_qcship" --store "$root$2" --station-id 2>>"$work/admin.log")" || { bad "qcship --station-id of $2"; return; }
  QCSHIP_DATABASE="host=$pg dbname=qc user=qc_owner" env --chdir=/ "$new_qcship" --enroll "$1" --station-id "$id" >>"$work/init.log" 2>&1 ||
    { cat "$work/init.log"; bad "qcship --enroll $1"; }
  pw="pw$(od -An -tx8 -N8 /dev/urandom | tr -d ' ')"
  DBUSER=qc_owner db -c "ALTER ROLE $1 PASSWORD '$pw'" >/dev/null || bad "the password of $1"
  echo "$pw"
}
line1_pw="$(enroll qc_line1 "$store")"
conn="host=qcdb dbname=qc user=qc_line1 sslmode=verify-full sslrootcert=/etc/qcstation/root.crt"
admin "printf 'QCSHIP_DATABASE=$conn\nPGPASSWORD=$line1_pw\n' >/etc/qcstation/qcship.env"
step "upgrade to $new_version"
# The admin's own mode for the station, which the upgrade keeps, and gives the capability
# again after it.
admin "dpkg-statoverride --update --add root qcstation 0710 /usr/bin/qcstation"
pid_before="$(in_root systemctl show -P MainPID qcship@line1.service)"
admin "apt install -y /opt/pkgs/$new_name"
pid_after="$(in_root systemctl show -P MainPID qcship@line1.service)"
[ "$pid_after" != "$pid_before" ] && [ "$pid_after" != 0 ] ||
  bad "the shipper was not restarted on the new program (MainPID $pid_before, then $pid_after)"
# The one settings file of 2.20.0 is line1's own now, root's alone.
[ "$(stat -c '%a %u' "$root/etc/qcstation/qcship/line1.env" 2>&1)" = "600 0" ] &&
  grep -q "^QCSHIP_DATABASE=$conn\$" "$root/etc/qcstation/qcship/line1.env" ||
  bad "line1's settings after the upgrade: $(stat -c '%a %u' "$root/etc/qcstation/qcship/line1.env" 2>&1)"
got="$(in_root stat -c '%a %U %G' /usr/bin/qcstation) $(in_root getcap /usr/bin/qcstation | awk '{ print $2 }')"
[ "$got" = "710 root qcstation cap_net_raw=ep" ] || bad "after the upgrade qcstation is \"$got\", want 710 root qcstation cap_net_raw=ep"
[ "$(in_root dpkg-query -W -f='${Version}' qcstation)" = "$new_version" ] || bad "the upgrade did not install $new_version"
[ "$(in_root systemctl is-active qcship@line1.service)" = active ] || bad "the shipper is not running after the upgrade"
[ -f "$root/usr/share/qcstation/grants.sql" ] || bad "the package has no /usr/share/qcstation/grants.sql"
db_init "$root/usr/share/qcstation/grants.sql"
# The programs as installed: Debian's hardening in every one (qcstation-line is a script).
elves=()
for f in "$root"/usr/bin/qc* "$root"/usr/sbin/qc*; do
  [ "$(head -c4 "$f" | od -An -c | tr -d ' ')" = '177ELF' ] && elves+=("$f")
done
[ ${#elves[@]} -ge 4 ] || bad "only ${#elves[@]} programs installed: ${elves[*]}"
"$src/tests/package/check_hardening.sh" "${elves[@]}" >"$work/hardening.log" 2>&1 ||
  { grep FAIL "$work/hardening.log"; bad "hardening of the installed programs"; }
step "$(tail -1 "$work/hardening.log")"
step "a shift of one unit on $new_version (the store is migrated)"
shift_of 1 "QCSTATION_NET=eth1 QCSTATION_RECORDS=$store qcstation 0 0 0 0 0 0 0 0 0 1"
new_csv="$work/new.csv"
in_root runuser -u alice -- qcreport --store "$store" export --csv >"$new_csv" || bad "qcreport export after the upgrade"
# Every record of the old store, every field it exported, is still there; new columns and
# the new shift's records come beside them.
python3 - "$old_csv" "$new_csv" <<'EOF' || bad "records changed by the upgrade"
import csv, sys
old = list(csv.DictReader(open(sys.argv[1], newline='')))
new = list(csv.DictReader(open(sys.argv[2], newline='')))
bad = 0
if len(new) < len(old):
    print(f"{len(old)} records before, {len(new)} after"); sys.exit(1)
for i, o in enumerate(old):
    for k, v in o.items():
        if new[i].get(k) != v:
            print(f"record {i + 1}, {k}: {v!r} before, {new[i].get(k)!r} after"); bad += 1
print(f"upgrade: {len(old)} records, {len(old[0]) if old else 0} fields each, equal before and after;"
      f" {len(new) - len(old)} new records, {len(new[0]) - len(old[0]) if old else 0} new columns")
sys.exit(1 if bad else 0)
EOF
shipped 3 30 || bad "the upgraded shipper did not ship the new record: $(in_root journalctl -u qcship@line1 --no-pager | tail -5)"

# --- a second line from nothing, as the README has it: its file, its store, its shipper -----
step "line2 from nothing: a line file, its store, its shipper"
# An installed station without a store set refuses and names the way that has one; it
# leaves no store in the working directory.
if in_root runuser -l alice -c "QCSTATION_NET=eth2 qcstation" >"$work/nostore.out" 2>&1; then bad "the installed station started without a store"; fi
grep -q qcstation-line "$work/nostore.out" || bad "no store set: $(cat "$work/nostore.out")"
ls "$root/home/alice"/qcstation.db* >/dev/null 2>&1 && bad "the station made a store in the working directory"
# The README's "A line PC from nothing", step by step (the package is installed already).
# 2: the interface up, without an address.
admin "ip link set eth2 addrgenmode none"
admin "ip link set eth2 up"
sleep 0.5  # time for an IPv6 link-local address, were one to come
addrs="$(in_root ip -br addr show eth2 | awk '{ $1 = $2 = ""; print }' | tr -d ' ')"
[ -z "$addrs" ] || bad "after the README's step 2, eth2 has the address $addrs"
# 4: the store and the shipper's settings file.
admin "qcstation-instance line2"
[ "$(stat -c '%a %u' "$root/etc/qcstation/qcship/line2.env" 2>&1)" = "600 0" ] ||
  bad "line2's settings: $(stat -c '%a %u' "$root/etc/qcstation/qcship/line2.env" 2>&1), want 600 and root's"
# 5: the line's file from the example, checked by the operator.
admin "cp /usr/share/doc/qcstation/examples/line.conf /etc/qcstation/lines/line2.conf"
admin "sed -i -e 's/^interface = .*/interface = eth2/' -e 's/^phase = .*/phase = 1/' -e 's/^barcode = .*/barcode = no/' \
  -e 's/^\(fdelay\|swdelay\|utp_delay\|factory_wait\) = .*/\1 = 0/' -e 's/^check_srvname = .*/check_srvname = no/' \
  /etc/qcstation/lines/line2.conf"
in_root runuser -l alice -c "qcstation-line --check line2" >"$work/check2.out" 2>&1 || bad "qcstation-line --check line2: $(cat "$work/check2.out")"
# One interface, one line: a file naming line2's interface is refused, and says why.
admin "cp /etc/qcstation/lines/line2.conf /etc/qcstation/lines/line3.conf"
if in_root qcstation-line --check line3 >"$work/line3.out" 2>&1; then bad "two lines on eth2 were taken"; fi
grep -q 'line2' "$work/line3.out" || bad "two lines on eth2: $(cat "$work/line3.out")"
admin "rm /etc/qcstation/lines/line3.conf"

# 8 before 7, a slip: the shipper enabled before its settings are filled is a settings
# error, which no restart mends, so the unit stays failed until the admin restarts it.
step "line2's shipper: first without settings, then with them"
unit2=qcship@line2.service
in_root systemctl enable --now "$unit2" >>"$work/admin.log" 2>&1 || true
for _ in $(seq 100); do [ "$(in_root systemctl show -P ActiveState "$unit2")" = failed ] && break; sleep 0.1; done
got="$(for p in ActiveState ExecMainStatus NRestarts; do in_root systemctl show -P "$p" "$unit2"; done | tr '\n' ' ')"
[ "$got" = "failed 2 0 " ] || bad "$unit2 without settings: ActiveState, status, restarts \"$got\", want failed 2 0"
# 8: the first unit, in the line's store; its station id is there from the station's
# first start, and the station is enrolled by it.
step "a shift of one unit on line2"
shift_of 1 "qcstation-line line2"
line2_pw="$(enroll qc_line2 /var/lib/qcstation/line2/qcstation.db)"
# 7: the settings with TLS (the CA certificate is in /etc/qcstation/root.crt already).
conn2="host=qcdb dbname=qc user=qc_line2 sslmode=verify-full sslrootcert=/etc/qcstation/root.crt"
admin "printf 'QCSHIP_DATABASE=$conn2\nPGPASSWORD=$line2_pw\n' >>/etc/qcstation/qcship/line2.env"
admin "systemctl restart $unit2"
# The run's record names the line it was started as.
got="$(sqlite3 -readonly "$root/var/lib/qcstation/line2/qcstation.db" 'SELECT group_concat(quote(line)) FROM runs')"
[ "$got" = "'line2'" ] || bad "line2's runs name the lines $got"
shipped 4 30 || bad "line2's shipper did not ship its record: $(in_root journalctl -u "$unit2" --no-pager | tail -5)"
in_root runuser -l alice -c "qcreport --store /var/lib/qcstation/line2/qcstation.db summary" >"$work/summary2.out" 2>&1 ||
  bad "qcreport summary of line2: $(cat "$work/summary2.out")"
in_root runuser -l alice -c "PGPASSWORD=$report_pw qcreport --central 'host=qcdb dbname=qc user=qcreport sslmode=verify-full sslrootcert=/etc/qcstation/root.crt' stations" \
  >"$work/stations.out" 2>&1 || bad "qcreport --central stations: $(cat "$work/stations.out")"
[ "$(db -tAc 'SELECT count(DISTINCT station_id) FROM qc.passes')" = 2 ] || bad "the database does not hold two stations"
for s in $(db -tAc 'SELECT DISTINCT qc.hex_id(station_id) FROM qc.passes'); do
  grep -q "$s" "$work/stations.out" || bad "qcreport --central stations lacks station $s: $(cat "$work/stations.out")"
done
# pg_hba.conf lets the shipper in over TLS alone.
in_root env QCSHIP_DATABASE="host=qcdb dbname=qc user=qcship sslmode=disable" PGPASSWORD="$ship_pw" \
  qcship --once --store /var/lib/qcstation/line2/qcstation.db >"$work/plain.out" 2>&1 && bad "the shipper got in without TLS"
grep -q 'no pg_hba.conf entry' "$work/plain.out" || bad "the shipper without TLS: $(cat "$work/plain.out")"

# An instance that qcstation-instance never made, enabled as the README enables one, is
# refused by name: what the admin sees is systemctl's answer and the unit's status.
in_root systemctl enable --now qcship@nosuch.service >"$work/nosuch.out" 2>&1 && bad "qcship@nosuch started"
in_root systemctl status --no-pager qcship@nosuch.service >>"$work/nosuch.out" 2>&1 || true
admin "systemctl disable qcship@nosuch.service"
grep -q /var/lib/qcstation/nosuch "$work/nosuch.out" || bad "qcship@nosuch: $(cat "$work/nosuch.out")"
exposure="$(in_root systemd-analyze security --no-pager "$unit2" 2>/dev/null | sed -nE 's/.*Overall exposure level for .*: ([0-9.]+).*/\1/p')"
python3 -c "import sys; sys.exit(0 if float('${exposure:-99}') <= 2.0 else 1)" || bad "$unit2: exposure ${exposure:-unknown}, want at most 2.0"
step "systemd-analyze security $unit2 in the booted root: exposure $exposure"

# --- the operator outside the group --------------------------------------------------------
if in_root runuser -l bob -c "qcstation --version" >"$work/bob.out" 2>&1; then bad "bob, outside the group, ran qcstation"; fi
grep -q 'Permission denied' "$work/bob.out" || bad "bob: $(cat "$work/bob.out")"

# --- purge: the settings go, the stores stay ---------------------------------------------------
admin "systemctl stop qcship@line1.service qcship@line2.service"
sums="$(sha256sum "$root"/var/lib/qcstation/*/qcstation.db*)"
step "purge"
admin "apt purge -y qcstation"
[ -e "$root/usr/bin/qcstation" ] && bad "qcstation left after the purge"
left="$(cd "$root/etc" && find qcstation -name '*.env*' 2>/dev/null)"
[ -z "$left" ] || bad "the purge left the shippers' settings: $left"
[ "$(sha256sum "$root"/var/lib/qcstation/*/qcstation.db*)" = "$sums" ] || bad "the purge touched the stores"

step "done"
[ "$failures" -eq 0 ] || { echo "$failures failed"; exit 1; }
echo "package-check: 1 passed, 0 failed"
