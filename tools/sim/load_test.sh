#!/usr/bin/env bash
# Load check of devlink-sim against sim-count-server on loopback, each in its
# own process (each has its own open-file limit). Prints the simulator's
# summary figures: time until every device had registered, CPU, peak RSS,
# and whether every alarm was acknowledged.
#   tools/sim/load_test.sh [devices=10000] [seconds=40] [build dir=build] [extra devlink-sim options...]
set -euo pipefail
devices=${1:-10000}
seconds=${2:-40}
build=${3:-build}
shift $(( $# < 3 ? $# : 3 ))
server_bin="$build/tools/simdev/sim-count-server"
sim_bin="$build/tools/sim/devlink-sim"
[ -x "$server_bin" ] && [ -x "$sim_bin" ] || { echo "build $server_bin and $sim_bin first" >&2; exit 1; }

out=$(mktemp)
"$server_bin" --port 0 --threads 2 --report 0 >"$out" 2>/dev/null &
server=$!
trap 'kill $server 2>/dev/null || true; rm -f "$out"' EXIT
for _ in $(seq 50); do grep -q listening "$out" && break; sleep 0.1; done
port=$(sed -n 's/^listening on .*:\([0-9]*\)$/\1/p' "$out")
[ -n "$port" ] || { echo "sim-count-server did not start" >&2; exit 1; }

summary=$("$sim_bin" --server "127.0.0.1:$port" --devices "$devices" --duration "$seconds" --report 0 "$@")
python3 - "$summary" <<'PY'
import json, sys
j = json.loads(sys.argv[1])
cpu = j["cpu_user_s"] + j["cpu_sys_s"]
print(f'{j["devices"]} devices: all registered after {j["all_registered_s"]:.2f} s, '
      f'peak RSS {j["max_rss_kb"] / 1024:.0f} MiB ({j["max_rss_kb"] / j["devices"]:.1f} KiB per device), '
      f'CPU {cpu:.1f} s in {j["elapsed_s"]:.0f} s ({100 * cpu / j["elapsed_s"]:.0f} % of a core)')
print(f'packets {j["tx_packets"]} out / {j["rx_packets"]} in, alarms {j["alarms_sent"]} sent / '
      f'{j["alarms_acked"]} acknowledged, reconnects {j["reconnects"]}')
sys.exit(0 if j["alarms_sent"] == j["alarms_acked"] and j["ever_registered"] == j["devices"] else 1)
PY
