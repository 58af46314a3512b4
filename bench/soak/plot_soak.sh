#!/usr/bin/env bash
# Draws soak_bench's samples: the gateway's resident set (all of it and its
# anonymous part) and malloc's bytes in use and arena size, against minutes,
# as a PNG with gnuplot (Debian package gnuplot-nox).
#   build/bench/soak/soak_bench --csv soak.csv
#   bench/soak/plot_soak.sh soak.csv soak.png ["title"]
set -euo pipefail
csv=${1:?usage: plot_soak.sh CSV PNG [TITLE]}
png=${2:?usage: plot_soak.sh CSV PNG [TITLE]}
title=${3:-devlink-gateway under 3,600 devices, 62 streams and commands}
command -v gnuplot >/dev/null || { echo "plot_soak.sh: needs gnuplot (apt-get install gnuplot-nox)" >&2; exit 1; }
[ "$(wc -l <"$csv")" -gt 2 ] || { echo "plot_soak.sh: too few samples in $csv" >&2; exit 1; }
# Columns by name, so that a CSV with more metrics still plots.
col() { head -n 1 "$csv" | tr ',' '\n' | grep -nx "$1" | cut -d: -f1; }
t=$(col t_s) rss=$(col rss_kb) anon=$(col rss_anon_kb) heap=$(col heap_in_use_kb) arena=$(col heap_arena_kb)
gnuplot <<GP
set terminal pngcairo size 900,640 font "sans,10"
set output "$png"
set datafile separator ","
set grid
set multiplot layout 2,1 title "$title"
set key top left
set ylabel "resident MiB"
set yrange [0:*]
set xrange [0:*]
set autoscale xfix
plot "$csv" using (\$$t/60):(\$$rss/1024) with lines lw 2 title "VmRSS", \
     "$csv" using (\$$t/60):(\$$anon/1024) with lines lw 1 title "RssAnon"
set xlabel "minutes after the fleet registered"
set ylabel "malloc MiB"
set key bottom right
plot "$csv" using (\$$t/60):(\$$heap/1024) with lines lw 2 title "in use (mallinfo2 uordblks + hblkhd)", \
     "$csv" using (\$$t/60):(\$$arena/1024) with lines lw 1 title "arena (arena + hblkhd)"
unset multiplot
GP
echo "wrote $png"
