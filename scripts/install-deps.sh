#!/usr/bin/env bash
# Installs what building and testing the station needs, when it is missing (Debian).
set -euo pipefail
pkgs=(g++ cmake make pkg-config libncurses-dev libvdeplug-dev vdeplug zlib1g-dev libgtest-dev
      tmux iproute2 tshark
      # the system calls of a ping, counted in the terminal tests and make bench
      strace
      # the record store and qcreport; the sqlite3 shell, xmllint and python3 for their tests
      libsqlite3-dev sqlite3 nettle-dev nlohmann-json3-dev libcsv-dev libxml2-utils python3
      # GNU time: the peak memory of each report in make bench
      time
      tzdata
      # make fuzz: clang with libFuzzer and the sanitizer runtimes
      clang libclang-rt-dev
      # the Debian package (make package) and its tests: CPack's dependency list, setcap
      # and getcap, the man pages rendered, systemd-analyze for the shipper's unit
      dpkg-dev fakeroot libcap2-bin passwd groff man-db systemd
      # the package's own checks (tests/package/check_*.sh): lintian; readelf and nm come
      # with binutils
      lintian binutils
      # qcboard: its HTTP server (GNU libmicrohttpd, TLS through GnuTLS); openssl makes the
      # certificate of its TLS test
      libmicrohttpd-dev openssl)
# qcship and its tests: libpq, and the server the tests start clusters of their own with
# (its binaries stay in /usr/lib/postgresql/N/bin; the package's own cluster is left alone);
# libfaketime sets a shipper's clock wrong, as a station's may be.
pkgs+=(libpq-dev postgresql libfaketime)
# make package-check: a clean root made with mmdebstrap and booted with systemd-nspawn, the
# database's TLS certificates made with openssl
pkgs+=(mmdebstrap systemd-container openssl)
# the live board's tests: a real browser (Debian's Chromium and its driver, no download of
# its own) driven by Selenium, and promtool to check /metrics
pkgs+=(chromium chromium-driver python3-selenium prometheus)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
SUDO=()
[ "$(id -u)" -eq 0 ] || SUDO=(sudo -E)
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
echo "wireshark-common wireshark-common/install-setuid boolean false" | "${SUDO[@]}" debconf-set-selections
"${SUDO[@]}" apt-get update -qq
"${SUDO[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
