#!/usr/bin/env bash
# `cmake --install` of the build into a scratch DESTDIR with prefix /usr: every file a package
# ships is there and usable.
# Usage: install_test.sh <build dir>
set -euo pipefail

build=$1
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
fail() {
  echo "install: $*" >&2
  exit 1
}

DESTDIR="$stage" cmake --install "$build" --prefix /usr >"$stage/install.log" 2>&1 ||
  { cat "$stage/install.log" >&2; fail "cmake --install failed"; }

u="$stage/usr"
for f in bin/halyx lib/debug/usr/bin/halyx.debug \
  share/bash-completion/completions/halyx share/zsh/vendor-completions/_halyx \
  share/man/man1/halyx.1 share/doc/halyx/halyx.yaml.example share/doc/halyx/configuration.md \
  lib/systemd/system/halyx.service lib/sysusers.d/halyx.conf; do
  [ -s "$u/$f" ] || fail "missing or empty: /usr/$f"
done

[ -x "$u/bin/halyx" ] || fail "/usr/bin/halyx is not executable"
"$u/bin/halyx" version | grep -q '^halyx [0-9]' || fail "/usr/bin/halyx version does not print the version"

# Stripped, with a debuglink to the split-off debug info.
sections=$(readelf -S -W "$u/bin/halyx")
grep -q '\.gnu_debuglink' <<<"$sections" || fail "/usr/bin/halyx has no .gnu_debuglink"
if grep -q '\.debug_info' <<<"$sections"; then fail "/usr/bin/halyx is not stripped"; fi
readelf -S -W "$u/lib/debug/usr/bin/halyx.debug" 2>/dev/null | grep -q '\.debug_info' ||
  fail "halyx.debug holds no debug info"

# A debugger finds the split-off debug info where the install put it (prefix inside the stage, so
# that <debug dir>/<binary's directory> is a real path).
if command -v gdb >/dev/null 2>&1; then
  cmake --install "$build" --prefix "$stage/p" >/dev/null 2>&1 || fail "cmake --install --prefix failed"
  gdb -batch -ex "set debug-file-directory $stage/p/lib/debug" -ex "file $stage/p/bin/halyx" \
    -ex 'info line main' 2>&1 | grep -q 'main.cpp' || fail "gdb finds no line information for main"
fi

# The man page renders without a single warning.
warnings=$(groff -man -Tutf8 -ww -z "$u/share/man/man1/halyx.1" 2>&1) || fail "groff failed: $warnings"
[ -z "$warnings" ] || fail "man page warnings: $warnings"
if command -v man >/dev/null 2>&1; then
  MANWIDTH=80 man -l "$u/share/man/man1/halyx.1" 2>/dev/null | grep -q 'halyx' ||
    fail "man -l renders nothing"
fi

# The completions parse and register for halyx.
bash -c "source '$u/share/bash-completion/completions/halyx' && complete -p halyx" >/dev/null ||
  fail "the bash completion does not register"
if command -v zsh >/dev/null 2>&1; then
  zsh -n "$u/share/zsh/vendor-completions/_halyx" || fail "the zsh completion does not parse"
fi

# The sysusers entry creates the service's user and group.
if command -v systemd-sysusers >/dev/null 2>&1; then
  mkdir -p "$stage/etc"
  systemd-sysusers --root="$stage" "$u/lib/sysusers.d/halyx.conf" >/dev/null 2>&1 ||
    fail "systemd-sysusers refuses halyx.conf"
  grep -q '^halyx:' "$stage/etc/passwd" || fail "halyx.conf creates no halyx user"
  grep -q '^halyx:' "$stage/etc/group" || fail "halyx.conf creates no halyx group"
fi

# The example loads as it is.
"$u/bin/halyx" config validate --config "$u/share/doc/halyx/halyx.yaml.example" >/dev/null ||
  fail "the installed example configuration does not validate"
echo "install layout ok"
