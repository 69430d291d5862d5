# Sourced by the bootstrap scripts. mirror_uri prints the Debian mirror this
# machine's own apt sources already use, so that no host name is written here.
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
