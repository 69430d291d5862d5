#!/usr/bin/env bash
# Unpacks Debian bullseye's Python 2.7 into a private prefix, without touching
# the system's apt configuration. Usage: bootstrap-python2.sh PREFIX [dbg]
# With "dbg" the debug interpreter (python2.7-dbg, sys.gettotalrefcount) is
# added to the same prefix.
set -euo pipefail

prefix=$1
flavour=${2:-}
stamp="$prefix/.complete${flavour:+-$flavour}"
[ -f "$stamp" ] && exit 0

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tools/debian-mirror.sh
. "$here/debian-mirror.sh"

private_apt bullseye deb
packages=(python2.7 python2.7-minimal libpython2.7 libpython2.7-minimal
          libpython2.7-stdlib libpython2.7-dev python2.7-dev libffi7 libssl1.1)
if [ "$flavour" = dbg ]; then
    packages+=(python2.7-dbg libpython2.7-dbg)
fi
unpack_debs "$prefix" "${packages[@]}"
touch "$stamp"
