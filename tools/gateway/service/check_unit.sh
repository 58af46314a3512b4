#!/bin/sh
# Checks the service unit as systemd reads it: systemd-analyze verify says
# nothing about it (an unknown or misspelt key is only a warning there, so
# any output fails), and its exposure stays at the level its hardening
# gives (systemd-analyze security, offline).
#   check_unit.sh UNIT GATEWAY_BINARY
# The unit names /usr/bin/devlink-gateway; the check runs a copy that names
# the built binary, which verify wants to find.
set -eu
unit=$1 gateway=$2
dir=$(mktemp -d "${TMPDIR:-/tmp}/devlink-unit-XXXXXX")
trap 'rm -rf "$dir"' EXIT
sed "s|/usr/bin/devlink-gateway|$gateway|" "$unit" > "$dir/devlink-gateway.service"
out=$(systemd-analyze verify --man=no "$dir/devlink-gateway.service" 2>&1) || {
  printf '%s\n' "$out"
  exit 1
}
if [ -n "$out" ]; then
  printf 'systemd-analyze verify:\n%s\n' "$out"
  exit 1
fi
# 10 times the exposure systemd prints (2.8 for this unit): more means a
# protection went.
systemd-analyze security --offline=yes --threshold=30 "$dir/devlink-gateway.service" > "$dir/security" 2>&1 || {
  tail -n 40 "$dir/security"
  exit 1
}
tail -n 1 "$dir/security"
