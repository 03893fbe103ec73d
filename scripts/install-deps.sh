#!/bin/sh
# Installs the Debian packages that building, running and testing Korvane need.
# Idempotent: packages already present are not touched, and the package lists are
# refreshed only when an install fails.
set -eu

BUILD="g++ cmake ninja-build make pkg-config libpugixml-dev libpcre2-dev libssl-dev zlib1g-dev libbrotli-dev
       libzstd-dev libpam0g-dev libkrb5-dev libntlm0-dev libldap2-dev"
TEST="libgtest-dev python3 python3-pytest openssl curl brotli zstd nginx-light goaccess prometheus clang libclang-rt-14-dev
      chromium nodejs npm squid dante-server clamav-daemon vsftpd python3-pyftpdlib dnsmasq-base
      krb5-kdc krb5-admin-server krb5-user python3-gssapi slapd ldap-utils"

# `make package`, and its tests in `make test`: systemd for systemd-analyze (nothing starts it).
PACKAGE="debhelper fakeroot lintian systemd adduser"

# `make cache-tests` only: the suite runs on Node, its runner is Python, and Squid stands beside Korvane.
CACHE_TESTS="python3 python3-pytest nodejs npm squid"

want="$BUILD"
case "${1:-}" in
    --test) want="$want $TEST $PACKAGE" ;;
    --package) want="$want $PACKAGE" ;;
    --cache-tests) want="$want $CACHE_TESTS" ;;
esac

# A name counts as present when an installed package provides it too: a nodejs built elsewhere
# carries its own npm, and Debian's npm would conflict with it.
provided=$(dpkg-query -W -f='${Status}\t${Provides}\n' 2>/dev/null |
    awk -F'\t' '$1 == "install ok installed" { print $2 }' | tr ',' '\n' | sed 's/(.*//; s/^ *//; s/ *$//')
missing=""
for p in $want; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" &&
        ! printf '%s\n' "$provided" | grep -qx "$p"; then
        missing="$missing $p"
    fi
done
[ -z "$missing" ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
    echo "install-deps: missing packages:$missing (run as root to install them)" >&2
    exit 1
fi
export DEBIAN_FRONTEND=noninteractive
echo "install-deps: installing$missing"
# Test peers (nginx, squid) are started by the tests on loopback ports of their own; the packages must
# not start system-wide services on install.
if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' > /usr/sbin/policy-rc.d
    chmod +x /usr/sbin/policy-rc.d
    trap 'rm -f /usr/sbin/policy-rc.d' EXIT
fi
# shellcheck disable=SC2086
if ! apt-get install -y -q --no-install-recommends $missing; then
    apt-get update -q
    apt-get install -y -q --no-install-recommends $missing
fi
