#!/usr/bin/env bash
# Builds CPython from Debian trixie's source package python3.13 into a private
# prefix, without touching the system's apt configuration, and prints the
# interpreter's path. Usage: bootstrap-python3.sh PREFIX [--debug]
# With --debug the --with-pydebug interpreter (sys.gettotalrefcount) goes into
# PREFIX/debug, and PREFIX/bin/pythonX.Yd links to it, beside the release
# one, as Debian lays out its own debug interpreters; ./run looks for it there
# for --refleaks. The two cannot share one prefix: their extension modules
# have the same file names.
set -euo pipefail

prefix=$1
flavour=${2:-}
case "$flavour" in
"") suffix="" ;;
--debug) suffix=d ;;
*) echo "usage: bootstrap-python3.sh PREFIX [--debug]" >&2; exit 2 ;;
esac
package=python3.13
version=3.13
suite=trixie
link="$prefix/bin/python$version$suffix"
install_prefix=$prefix${suffix:+/debug}
python="$install_prefix/bin/python$version$suffix"
stamp="$install_prefix/.complete$suffix"
if [ -f "$stamp" ] && [ -x "$link" ]; then
    echo "$link"
    exit 0
fi

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tools/debian-mirror.sh
. "$here/debian-mirror.sh"

private_apt "$suite" deb-src

if ! compgen -G "$cache/src/${package}_*.dsc" >/dev/null; then
    apt-get "${apt_opts[@]}" -qq update
    (cd "$cache/src" && apt-get "${apt_opts[@]}" -qq --download-only source "$package")
fi
dsc=$(compgen -G "$cache/src/${package}_*.dsc" | head -n 1)

# The libraries the interpreter's own modules link: ssl, zlib, ctypes, etc.
missing=()
for p in dpkg-dev gcc make libssl-dev zlib1g-dev libffi-dev libbz2-dev liblzma-dev \
         libsqlite3-dev libreadline-dev libexpat1-dev uuid-dev; do
    dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
fi

# Upstream's sources as Debian ships them; Debian's own patches fit its
# multiarch layout, not a private prefix, so they are left out.
work=$(mktemp -d "$cache/build.XXXXXX")
trap 'rm -rf "$work"' EXIT
# apt checked the files against the signed index; the .dsc's own signature
# needs a Debian developer keyring, which is not needed for that.
dpkg-source --skip-patches -x "$dsc" "$work/src" >"$work/extract.log" 2>&1 \
    || { cat "$work/extract.log" >&2; exit 1; }
# Shared, so that the C++ tests and fuzz targets can embed it and load the
# modules into it; the run path finds the library without LD_LIBRARY_PATH.
configure=(--prefix="$install_prefix" --enable-shared LDFLAGS="-Wl,-rpath,$install_prefix/lib"
           --without-ensurepip --with-system-expat --with-system-ffi)
[ -z "$suffix" ] || configure+=(--with-pydebug)
mkdir "$work/obj"
(cd "$work/obj" && "$work/src/configure" "${configure[@]}" >configure.log 2>&1) \
    || { tail -n 30 "$work/obj/configure.log" >&2; exit 1; }
(cd "$work/obj" && make -j "$(nproc)" >make.log 2>&1 && make altinstall >install.log 2>&1) \
    || { tail -n 30 "$work/obj"/*.log >&2; exit 1; }
"$python" -c 'import ssl, zlib, ctypes' \
    || { echo "bootstrap: $python lacks ssl, zlib or ctypes" >&2; exit 1; }
mkdir -p "$prefix/bin"
[ "$link" = "$python" ] || ln -sfn "$python" "$link"
touch "$stamp"
echo "$link"
