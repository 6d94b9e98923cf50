#!/usr/bin/env bash
# systemd-analyze verify on halyx.service, pointed at the built executable and man page; any
# warning about the unit fails too (verify exits 0 on unknown keys and bad values).
# Usage: unit_verify_test.sh <halyx.service> <halyx binary> <halyx.1>
set -euo pipefail

unit=$1 bin=$2 manpage=$3
if ! command -v systemd-analyze >/dev/null 2>&1; then
  echo "systemd-analyze not installed: skipped"
  exit 77
fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/man/man1"
cp "$manpage" "$tmp/man/man1/halyx.1"
sed "s|/usr/bin/halyx|$bin|g" "$unit" >"$tmp/halyx.service"

status=0
out=$(MANPATH="$tmp/man" systemd-analyze verify "$tmp/halyx.service" 2>&1) || status=$?
if [ "$status" != 0 ] || [ -n "$out" ]; then
  echo "systemd-analyze verify halyx.service (exit $status):"
  echo "$out"
  exit 1
fi
echo "halyx.service verified"
