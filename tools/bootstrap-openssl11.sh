#!/usr/bin/env bash
# Unpacks Debian bullseye's OpenSSL 1.1.1 (libssl-dev, libssl1.1) into a
# private prefix laid out as an ordinary OpenSSL root (include/openssl,
# lib), without touching the system's apt configuration, and prints that
# root for CMake's OPENSSL_ROOT_DIR (./run takes it as ORVEX_OPENSSL).
# Usage: bootstrap-openssl11.sh PREFIX
# The downloads share bootstrap-python2.sh's cache: same release, same index.
set -euo pipefail

prefix=${1:?usage: bootstrap-openssl11.sh PREFIX}
stamp="$prefix/.complete"
if [ -f "$stamp" ]; then
    echo "$prefix"
    exit 0
fi

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tools/debian-mirror.sh
. "$here/debian-mirror.sh"

private_apt bullseye deb
# Named by release: the system's own libssl-dev (OpenSSL 3) is newer, and
# apt would pick that version.
unpacked="$prefix/debian"
unpack_debs "$unpacked" libssl-dev/bullseye libssl1.1/bullseye

# Debian keeps opensslconf.h apart, under include/<multiarch>/openssl. The
# compiler would take the system's (OpenSSL 3's) in its place, so it joins
# the other headers here.
mkdir -p "$prefix/include/openssl"
cp "$unpacked"/usr/include/openssl/*.h "$unpacked"/usr/include/*/openssl/*.h "$prefix/include/openssl/"
crypto=$(compgen -G "$unpacked/usr/lib/*/libcrypto.so.1.1" | head -n 1)
libdir=$(dirname "$crypto")
ln -sfn "${libdir#"$prefix/"}" "$prefix/lib"
touch "$stamp"
echo "$prefix"
