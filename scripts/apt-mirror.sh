# Sourced by the scripts that make Debian roots: the Debian mirror and suites
# that apt uses on this machine.

# Prints "URI SUITE" for every Debian entry of this system's apt sources for
# SUITE and its updates (SUITE-...), one a line, in the order apt reads them.
apt_entries() {
  local suite=$1 f
  {
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
      [ -f "$f" ] || continue
      sed -n 's/^[[:space:]]*deb[[:space:]]\+\(\[[^]]*\][[:space:]]\+\)\?\([^[:space:]]\+\)[[:space:]]\+\([^[:space:]]\+\).*/\2 \3/p' "$f"
    done
    for f in /etc/apt/sources.list.d/*.sources; do
      [ -f "$f" ] || continue
      # deb822: stanzas separated by blank lines; one line per URI and suite.
      awk '
        function flush() {
          if (types ~ /(^| )deb( |$)/ && enabled != "no")
            for (u = 1; u <= nu; u++) for (s = 1; s <= ns; s++) print uris[u], suites[s]
          types = ""; enabled = ""; nu = 0; ns = 0
        }
        /^[[:space:]]*#/ { next }
        /^[[:space:]]*$/ { flush(); next }
        tolower($1) == "types:"  { types = substr($0, index($0, ":") + 1) }
        tolower($1) == "enabled:" { enabled = tolower($2) }
        tolower($1) == "uris:"   { nu = split(substr($0, index($0, ":") + 1), uris, " ") }
        tolower($1) == "suites:" { ns = split(substr($0, index($0, ":") + 1), suites, " ") }
        END { flush() }' "$f"
    done
  } | awk -v s="$suite" '$2 == s || index($2, s "-") == 1' | awk '!seen[$0]++'
}

# The same, for a Debian release this system's apt does not name (another
# release than the machine's own): its entries are those of this system's
# release with the suite names changed (SUITE, SUITE-updates,
# SUITE-security on the same mirrors).
apt_entries_for() {
  local suite=$1 own entries
  entries=$(apt_entries "$suite")
  if [ -z "$entries" ]; then
    own=$(. /etc/os-release 2>/dev/null && echo "${VERSION_CODENAME:-}")
    [ -n "$own" ] && [ "$own" != "$suite" ] &&
      entries=$(apt_entries "$own" | awk -v o="$own" -v s="$suite" '{ sub("^" o, s, $2); print }')
  fi
  [ -z "$entries" ] || echo "$entries"
}

# Prints the mirror of SUITE itself; fails when apt has none.
apt_mirror() {
  local mirror
  mirror=$(apt_entries_for "$1" | awk -v s="$1" '$2 == s { print $1; exit }')
  [ -n "$mirror" ] && echo "$mirror"
}
