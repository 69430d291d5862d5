# Sourced by the bootstrap scripts: a private apt for another Debian release,
# which leaves the system's apt configuration alone. mirror_uri prints the
# Debian mirror this machine's own apt sources already use, so that no host
# name is written here.
mirror_uri() {
    local uri=""
    if compgen -G '/etc/apt/sources.list.d/*.sources' >/dev/null; then
        uri=$(awk '/^URIs:/ {print $2}' /etc/apt/sources.list.d/*.sources \
              | grep -v -- '-security' | grep -i debian | head -n 1 || true)
    fi
    if [ -z "$uri" ] && [ -f /etc/apt/sources.list ]; then
        uri=$(awk '$1 == "deb" && $0 !~ /security/ {for (i = 2; i <= NF; i++) if ($i ~ /^[a-z]+:\/\//) {print $i; exit}}' \
              /etc/apt/sources.list)
    fi
    [ -n "$uri" ] || { echo "bootstrap: no Debian mirror in the apt sources" >&2; exit 1; }
    echo "$uri"
}

# private_apt SUITE deb|deb-src: sets $cache (~/.cache/orvex-SUITE, which
# keeps the lists and downloads between runs) and the array apt_opts, for an
# apt that reads only SUITE's main section from that mirror.
private_apt() {
    local suite=$1 kind=$2
    cache="${XDG_CACHE_HOME:-$HOME/.cache}/orvex-$suite"
    mkdir -p "$cache/lists/partial" "$cache/archives/partial" "$cache/debs" "$cache/src"
    echo "$kind [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $(mirror_uri) $suite main" \
        > "$cache/sources.list"
    apt_opts=(-o "Dir::Etc::sourcelist=$cache/sources.list" -o Dir::Etc::sourceparts=-
              -o "Dir::State::Lists=$cache/lists" -o "Dir::Cache=$cache"
              -o Debug::NoLocking=1 -o APT::Sandbox::User=root -o APT::Get::List-Cleanup=0)
}

# unpack_debs DIR PACKAGE...: downloads the binary packages not yet in
# $cache/debs (a PACKAGE may name its release, as in libssl-dev/bullseye)
# and unpacks each into DIR.
unpack_debs() {
    local dir=$1 p
    shift
    local missing=()
    for p in "$@"; do
        compgen -G "$cache/debs/${p%%/*}_*.deb" >/dev/null || missing+=("$p")
    done
    if [ ${#missing[@]} -gt 0 ]; then
        apt-get "${apt_opts[@]}" -qq update
        (cd "$cache/debs" && apt-get "${apt_opts[@]}" -qq download "${missing[@]}")
    fi
    mkdir -p "$dir"
    for p in "$@"; do
        dpkg -x "$(compgen -G "$cache/debs/${p%%/*}_*.deb" | head -n 1)" "$dir"
    done
}
