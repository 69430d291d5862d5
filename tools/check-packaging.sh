#!/usr/bin/env bash
# Packages orvex the ways its users install it and checks each package, all
# from a copy of the working tree in a temporary directory that is removed
# at the end:
#   Python 3 (Debian's): a wheel (pip wheel --no-build-isolation) installed
#     into a plain venv, where every module imports and the README's Python 3
#     session gives its results; mypy's stubtest on the installed stubs; an
#     sdist (python -m build) installed offline, which imports.
#   Python 2.6.9 (the appliance's, built by ../shared/python2.6/build):
#     setup.py build and install --root, with and without the stand-in;
#     bdist_rpm of both; the RPMs' requirements, payload, digests and files;
#     the RPM with the stand-in installed into a scratch root and imported
#     from there.
#   The modules of the wheel and of the RPM: NEEDED entries, glibc symbol
#     versions and exports, as tests/test_binaries.py checks CMake's.
# Usage: tools/check-packaging.sh [PYTHON2.6]   (PYTHON3 names the Python 3)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

py3=${PYTHON3:-/usr/bin/python3}
modules=(orvex.parcel orvex.ordinex orvex.digestra orvex._addrix cipherel)
newest_glibc=2.17
# The rpmlib() features that rpm 4.4 knows.
rpm44_features="CompressedFileNames|PayloadFilesHavePrefix|VersionedDependencies|PartialHardlinkSets|ScriptletInterpreterArgs|PayloadIsBzip2|HeaderLoadSortsTags|ExplicitPackageProvide"

need_packages() {
    local missing=()
    for p in "$@"; do
        dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
    done
    if [ ${#missing[@]} -gt 0 ]; then
        echo "installing: ${missing[*]}"
        apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
    fi
}

step() {
    echo "--- $*"
}

fail() {
    echo "check-packaging: $*" >&2
    exit 1
}

# check_binary FILE INIT_NAME: the module carries its C++ runtime, asks for
# glibc 2.17 at most and exports INIT_NAME alone.
check_binary() {
    local file=$1 init=$2 needed highest exports
    needed=$(readelf -dW "$file" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')
    highest=$(readelf -VW "$file" | grep -o 'Name: GLIBC_[0-9.]*' | sed 's/Name: GLIBC_//' |
              sort -uV | tail -n 1)
    exports=$(readelf --dyn-syms -W "$file" |
              awk '$1 ~ /:$/ && $5 ~ /GLOBAL|WEAK|UNIQUE/ && $6 ~ /DEFAULT|PROTECTED/ &&
                   $7 != "UND" && $7 != "ABS" { sub(/@.*/, "", $8); print $8 }' | sort | tr '\n' ' ')
    echo "$(basename "$file"): NEEDED ${needed}; highest GLIBC_${highest:-none}; exports ${exports}"
    [[ " $needed" != *" libstdc++"* && " $needed" != *" libgcc_s"* ]] ||
        fail "$file needs a shared C++ runtime"
    [ -n "$highest" ] || fail "$file: no GLIBC_ version read"
    [ "$(printf '%s\n%s\n' "$highest" "$newest_glibc" | sort -V | tail -n 1)" = "$newest_glibc" ] ||
        fail "$file needs GLIBC_$highest, newer than $newest_glibc"
    [ "$exports" = "$init " ] || fail "$file exports '$exports', not $init alone"
}

# check_binaries PREFIX DIR: every module file under DIR, init functions named PREFIX<name>.
check_binaries() {
    local prefix=$1 dir=$2 file short
    while IFS= read -r file; do
        short=$(basename "$file")
        short=${short%%.*}
        check_binary "$file" "$prefix$short"
    done < <(find "$dir" -maxdepth 2 \( -path '*/orvex/*.so' -o -name 'cipherel*.so' \) | sort)
}

# import_all PYTHON [VAR=value ...]: every module imports, from under $ORVEX_FROM.
import_all() {
    local python=$1
    shift
    (cd "$tmp" && env "$@" "$python" - "${modules[@]}" <<'EOF'
import os
import sys
for name in sys.argv[1:]:
    __import__(name)
    path = sys.modules[name].__file__
    if not path.startswith(os.environ["ORVEX_FROM"]):
        sys.exit("%s imported from %s" % (name, path))
print("imported from %s: %s" % (os.environ["ORVEX_FROM"], " ".join(sys.argv[1:])))
EOF
    )
}

need_packages g++ libssl-dev binutils rpm python3-pip python3-setuptools python3-wheel \
    python3-build python3-venv python3-mypy

py26=${1:-}
if [ -z "$py26" ]; then
    build26="$root/../shared/python2.6/build"
    [ -x "$build26" ] || fail "$build26 is missing: name a Python 2.6 as the argument"
    py26=$("$build26" "${XDG_CACHE_HOME:-$HOME/.cache}/orvex-python2.6" | tail -n 1)
fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export PIP_NO_INDEX=1 PIP_NO_CACHE_DIR=1 PIP_DISABLE_PIP_VERSION_CHECK=1

step "a copy of the working tree"
mkdir "$tmp/tree" "$tmp/dist"
git ls-files -z --cached --others --exclude-standard | xargs -0 tar -cf - | tar -xf - -C "$tmp/tree"

step "Python 3: wheel"
"$py3" -m pip wheel -q --no-build-isolation --no-deps -w "$tmp/dist" "$tmp/tree"
wheel=$(ls "$tmp"/dist/orvex-*.whl)
"$py3" - "$wheel" <<'EOF'
import sys
import zipfile
names = sorted(zipfile.ZipFile(sys.argv[1]).namelist())
print("\n".join(names))
files = [n for n in names if ".dist-info/" not in n]
modules = [n.split(".")[0] for n in files if n.endswith(".so")]
stubs = [m + ".pyi" if "/" in m else m + "-stubs/__init__.pyi" for m in modules]
expected = sorted(["orvex/__init__.py", "orvex/py.typed"] + stubs)
if len(modules) != 5 or sorted(n for n in files if not n.endswith(".so")) != expected:
    sys.exit("wheel holds %s" % files)
EOF

step "Python 3: the wheel in a plain venv"
"$py3" -m venv "$tmp/venv"
"$tmp/venv/bin/python" -m pip install -q "$wheel"
site3=$("$tmp/venv/bin/python" -c 'import sysconfig; print(sysconfig.get_paths()["platlib"])')
import_all "$tmp/venv/bin/python" ORVEX_FROM="$site3"
check_binaries PyInit_ "$site3"
(cd "$tmp" && "$tmp/venv/bin/python" - "$root/README.md" <<'EOF'
import doctest
import re
import sys
text = open(sys.argv[1]).read()
section = text.split("\n## Install\n", 1)[1].split("\n## ", 1)[0]
blocks = re.findall(r"```python\n(.*?)```", section, re.S)
if not blocks:
    sys.exit("no Python session in the README's Install section")
runner = doctest.DocTestRunner()
for i, block in enumerate(blocks):
    runner.run(doctest.DocTestParser().get_doctest(block, {}, "README Install %d" % i,
                                                   "README.md", 0))
failed, tried = runner.summarize(verbose=False)
print("README's Python 3 session: %d examples, %d failed" % (tried, failed))
sys.exit(1 if failed else 0)
EOF
)

step "Python 3: stubtest on the installed stubs"
"$py3" -m venv --system-site-packages "$tmp/venv-system"
"$tmp/venv-system/bin/python" -m pip install -q "$wheel"
(cd "$tmp" && "$tmp/venv-system/bin/python" -m mypy.stubtest "${modules[@]}")

step "Python 3: sdist, installed offline"
(cd "$tmp/tree" && "$py3" -m build --sdist --no-isolation --outdir "$tmp/dist" >/dev/null)
sdist=$(ls "$tmp"/dist/orvex-*.tar.gz)
tar -tzf "$sdist" >"$tmp/sdist.list"
grep -q '/include/pyglue/module.h$' "$tmp/sdist.list" || fail "the sdist lacks the headers"
"$tmp/venv-system/bin/python" -m pip install -q --force-reinstall --no-deps --no-build-isolation "$sdist"
site3s=$("$tmp/venv-system/bin/python" -c 'import sysconfig; print(sysconfig.get_paths()["platlib"])')
import_all "$tmp/venv-system/bin/python" ORVEX_FROM="$site3s"

step "Python 2.6 ($py26): setup.py build, install --root, from the sdist"
tar -xzf "$sdist" -C "$tmp"
src=$(echo "$tmp"/orvex-*/)
site26=$("$py26" -c 'from distutils.sysconfig import get_python_lib; print get_python_lib(1)')
(cd "$src" && "$py26" setup.py -q build >/dev/null &&
    "$py26" setup.py -q install --root "$tmp/root26" >/dev/null &&
    "$py26" setup.py -q install --without-parcel --root "$tmp/root26-appliance" >/dev/null)
import_all "$py26" ORVEX_FROM="$tmp/root26$site26" PYTHONPATH="$tmp/root26$site26"
for f in orvex/__init__.py "orvex/parcel.so"; do
    [ -e "$tmp/root26$site26/$f" ] || fail "install --root left out $f"
    [ ! -e "$tmp/root26-appliance$site26/$f" ] || fail "install --without-parcel installed $f"
done
[ -e "$tmp/root26-appliance$site26/orvex/ordinex.so" ] || fail "install --without-parcel left out orvex/ordinex.so"

step "Python 2.6: bdist_rpm, with the stand-in and without (--without-parcel)"
(cd "$src" && "$py26" setup.py -q bdist_rpm --dist-dir "$tmp/rpm" >"$tmp/rpm.log" 2>&1 &&
    "$py26" setup.py -q bdist_rpm --without-parcel --dist-dir "$tmp/rpm-appliance" \
        >"$tmp/rpm-appliance.log" 2>&1) || { tail -n 30 "$tmp"/rpm*.log; fail "bdist_rpm failed"; }
for dir in "$tmp/rpm" "$tmp/rpm-appliance"; do
    rpm=$(ls "$dir"/orvex-*.x86_64.rpm)
    echo "$rpm:"
    requires=$(rpm -qp --requires "$rpm")
    echo "$requires" | sed 's/^/  requires: /'
    compressor=$(rpm -qp --qf '%{PAYLOADCOMPRESSOR}' "$rpm")
    digests=$(rpm -qp --qf '%{FILEDIGESTALGO}' "$rpm")
    echo "  payload: $compressor; file digests: $digests (none: MD5)"
    [ "$compressor" = gzip ] || fail "$rpm: payload $compressor"
    [[ "$digests" = "(none)" || "$digests" = 1 ]] || fail "$rpm: file digest algorithm $digests"
    grep -qx "python(abi) = 2.6" <<<"$requires" || fail "$rpm does not require python(abi) = 2.6"
    ! echo "$requires" | grep '^rpmlib(' | grep -vE "^rpmlib\(($rpm44_features)\)" ||
        fail "$rpm needs an rpmlib feature newer than rpm 4.4"
    files=$(rpm -qpl "$rpm")
    echo "$files" | sed 's/^/  file: /'
    ! echo "$files" | grep -v "^$site26/" || fail "$rpm has files outside $site26"
done
stand_in="/orvex/(parcel.so|__init__.py)$"
[ "$(rpm -qpl "$tmp"/rpm/orvex-*.x86_64.rpm | grep -cE "$stand_in")" = 2 ] ||
    fail "the RPM lacks the stand-in or orvex/__init__.py"
[ "$(rpm -qpl "$tmp"/rpm-appliance/orvex-*.x86_64.rpm | grep -cE "$stand_in")" = 0 ] ||
    fail "the --without-parcel RPM holds the stand-in or orvex/__init__.py"

step "Python 2.6: the RPM installed into a scratch root"
rpm -i --root "$tmp/scratch" --dbpath /rpmdb --nodeps --noscripts "$tmp"/rpm/orvex-*.x86_64.rpm \
    2> >(grep -v -e 'use Alien instead' -e 'you know what you are doing' >&2)
check_binaries init "$tmp/scratch$site26"
import_all "$py26" ORVEX_FROM="$tmp/scratch$site26" PYTHONPATH="$tmp/scratch$site26"
(cd "$tmp" && PYTHONPATH="$tmp/scratch$site26" "$py26" -c '
from orvex import digestra, ordinex, parcel
import cipherel
E = cipherel.EncryptionImpl()
assert digestra.hash("s\x03abc") == -1600925533
assert ordinex.cmp(parcel.pack(("alice", 7)), parcel.pack(("alice", 9))) == -1
assert E.encode(cipherel.Cipher("secret").encrypt(E.pad("attack at dawn"))) == "x/D8i7D1o5LQ9iFfSxFLQA=="
print("the README results on 2.6 from the RPM")
')
echo "packaging checks passed"
