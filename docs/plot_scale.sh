#!/usr/bin/env bash
# Plots bench/scale's sweep (resident growth and heartbeat CPU against the
# number of devices, one line per host) as SVG files beside this script,
# with gnuplot (Debian package gnuplot-nox).
#   build/bench/scale/scale_bench --sweep 1000,5000,10000,19000 --csv docs/scale.csv
#   docs/plot_scale.sh [docs/scale.csv]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
csv=${1:-$here/scale.csv}
command -v gnuplot >/dev/null || { echo "plot_scale.sh: needs gnuplot (apt-get install gnuplot-nox)" >&2; exit 1; }
[ -s "$csv" ] || { echo "plot_scale.sh: no figures in $csv" >&2; exit 1; }
hosts=$(tail -n +2 "$csv" | cut -d, -f1 | awk '!seen[$0]++')

plot() {  # output file, column, y label, title
  local cmd="" sep=""
  for h in $hosts; do
    cmd+="$sep'< grep \"^$h,\" $csv' using 2:$2 with linespoints title '$h'"
    sep=", "
  done
  gnuplot <<GP
set terminal svg size 640,400 dynamic font "sans,11"
set output "$1"
set datafile separator ","
set key top left
set grid
set xlabel "registered devices"
set ylabel "$3"
set title "$4"
set xrange [0:*]
set yrange [0:*]
plot $cmd
GP
}

plot "$here/scale-memory.svg" 7 "resident growth (MiB)" "Resident memory of the host with its fleet idle"
plot "$here/scale-cpu.svg" 8 "CPU (% of one core)" "Host CPU for heartbeats every 10 s"
echo "wrote $here/scale-memory.svg $here/scale-cpu.svg"
