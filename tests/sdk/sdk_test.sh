#!/usr/bin/env bash
# The SDK as a host project sees it: installs the built tree (no rebuild)
# into a staging prefix, checks the layout and the exports of the installed
# libraries, builds a C++ consumer with find_package(devlink) and the C
# example host with pkg-config against it, and runs both against the
# installed devlink-sim: the consumer sees a registration; the example
# prints positions and alarms, records every device's live video, and each
# file it wrote on SIGINT is the clip byte for byte.
#   sdk_test.sh BUILD_DIR SOURCE_DIR CC CXX CLIP [SANITIZE_FLAGS]
set -euo pipefail
build=$1 src=$2 cc=$3 cxx=$4 clip=$5 sanitize=${6:-}
devices=2
limit=60  # seconds any one wait may take (sanitizer build, loaded machine)

root=$(mktemp -d "${TMPDIR:-/tmp}/devlink-sdk-XXXXXX")
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null || true; done
  rm -rf "$root"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  for f in "$root"/*.log "$root"/*.err; do
    [ -s "$f" ] && { echo "--- $f" >&2; tail -n 20 "$f" | cut -c1-400 >&2; }
  done
  exit 1
}
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("0.0.0.0", 0)); print(s.getsockname()[1])'; }
# wait_for FILE PATTERN COUNT PID: until FILE holds COUNT lines matching
# PATTERN; false when PID ends first or the limit passes.
wait_for() {
  local end=$((SECONDS + limit))
  while [ $SECONDS -lt $end ]; do
    [ "$(grep -c -- "$2" "$1" 2>/dev/null || true)" -ge "$3" ] && return 0
    kill -0 "$4" 2>/dev/null || { [ "$(grep -c -- "$2" "$1" || true)" -ge "$3" ]; return; }
    sleep 0.1
  done
  return 1
}
no_sanitizer_report() { ! grep -q Sanitizer "$1" || fail "sanitizer report in $1"; }

prefix=$root/prefix
cmake --install "$build" --prefix "$prefix" > "$root/install.log" || fail "cmake --install"
# The multiarch library directory, as Debian's own packages have it.
libdir=lib/$(gcc -print-multiarch)
lib=$prefix/$libdir
for f in include/devlink/vek_netdevice.h include/devlink/vek_errors.h include/svcommon/vek_log.h \
    $libdir/libdevlink.so.1.0.0 $libdir/libsvcommon.so.1.0.0 $libdir/libvek_business.so.1.0.0 \
    $libdir/cmake/devlink/devlinkConfig.cmake $libdir/cmake/devlink/devlinkConfigVersion.cmake \
    $libdir/pkgconfig/devlink.pc $libdir/pkgconfig/svcommon.pc bin/devlink-gateway bin/devlink-sim \
    share/doc/libdevlink-dev/html/index.html share/doc/libdevlink-dev/examples/c-host/CMakeLists.txt; do
  [ -e "$prefix/$f" ] || fail "not installed: $f"
done
# The pkg-config file names the prefix: no "..", plain flags.
[ "$(PKG_CONFIG_PATH=$lib/pkgconfig pkg-config --cflags devlink | sed 's/ *$//')" = "-I$prefix/include" ] ||
  fail "pkg-config --cflags devlink: $(PKG_CONFIG_PATH=$lib/pkgconfig pkg-config --cflags devlink)"
for l in devlink svcommon; do
  [ "$(readlink "$lib/lib$l.so")" = "lib$l.so.1" ] || fail "lib$l.so does not link to lib$l.so.1"
  [ "$(readlink "$lib/lib$l.so.1")" = "lib$l.so.1.0.0" ] || fail "lib$l.so.1 does not link to the library"
done
# grep reads all its input here: one quitting at the first match could kill
# the writer with SIGPIPE, which pipefail turns into a failure.
readelf -d "$lib/libdevlink.so.1.0.0" | grep 'SONAME.*\[libdevlink\.so\.1\]' > /dev/null || fail "libdevlink's SONAME"
# What the installed libraries export: the interface and nothing else.
sh "$src/devlink/api/tests/check_exports.sh" "$lib/libdevlink.so.1.0.0" > "$root/exports.log" || fail "devlink exports"
sh "$src/svcommon/tests/check_exports.sh" "$lib/libsvcommon.so.1.0.0" >> "$root/exports.log" || fail "svcommon exports"

# The consumers: the library's flags come from its package files alone.
cmake -S "$src/tests/sdk/cxx-consumer" -B "$root/cxx" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  "-DCMAKE_PREFIX_PATH=$prefix" "-DCMAKE_CXX_COMPILER=$cxx" "-DCMAKE_CXX_FLAGS=$sanitize" \
  > "$root/cxx-configure.log" 2>&1 || fail "configuring the C++ consumer"
cmake --build "$root/cxx" > "$root/cxx-build.log" 2>&1 || fail "building the C++ consumer"
mkdir -p "$root/chost"
# A library built with sanitizers needs their C++ runtime: linked by the
# C++ driver then; a plain build links the C program with the C compiler.
link=$cc
[ -n "$sanitize" ] && link=$cxx
PKG_CONFIG_PATH=$lib/pkgconfig make -C "$root/chost" -f "$src/examples/c-host/Makefile" \
  SRCDIR="$src/examples/c-host" CC="$cc" LINK="$link" SANITIZE="$sanitize" CFLAGS="-O1 -g -Werror" \
  LDFLAGS="-Wl,-rpath,$lib" > "$root/chost-build.log" 2>&1 || fail "building the C example"
ldd "$root/chost/c-host" | grep -F "$lib/libdevlink.so.1" > /dev/null || fail "c-host does not use the installed library"
# And with its CMakeLists.txt, from the copy the install put beside the
# docs (a plain build: a sanitizer's C++ runtime would need the C++ driver).
if [ -z "$sanitize" ]; then
  { cmake -S "$prefix/share/doc/libdevlink-dev/examples/c-host" -B "$root/chost-cmake" -G Ninja \
      "-DCMAKE_PREFIX_PATH=$prefix" "-DCMAKE_C_COMPILER=$cc" "-DCMAKE_C_FLAGS=-Werror" &&
    cmake --build "$root/chost-cmake"; } > "$root/chost-cmake.log" 2>&1 || fail "building the C example with CMake"
fi

# start NAME LOG READY PROGRAM ARGS...: the program on a free port (the
# placeholder PORT in ARGS), retried on a new one when another process took
# it first (the program then ends). Sets $port and $pid.
start() {
  local name=$1 log=$2 ready=$3
  shift 3
  for attempt in 1 2 3; do
    port=$(free_port)
    "${@/#PORT/$port}" > "$log" 2> "$root/$name.err" &
    pid=$!
    pids+=("$pid")
    wait_for "$log" "$ready" 1 "$pid" && return 0
  done
  fail "$name did not start"
}
sim() {
  "$prefix/bin/devlink-sim" --server "127.0.0.1:$1" --report 0 --drain 0 "${@:2}" \
    > "$root/sim.log" 2> "$root/sim.err" &
  sim_pid=$!
  pids+=("$sim_pid")
}
stop() {  # stop PID: SIGINT, and it exits with status 0
  kill -INT "$1"
  local rc=0
  wait "$1" || rc=$?
  [ $rc -eq 0 ] || fail "exit status $rc"
}

# The C++ consumer sees a device register.
start consumer "$root/consumer.log" '^listening' "$root/cxx/consumer" PORT "$limit"
sim "$port" --devices 1 --alarm-interval 0
wait "$pid" || fail "the C++ consumer saw no registration"
grep -q '^registered {"eventtype":"26","deviceid":"SIM000001"' "$root/consumer.log" || fail "consumer output"
stop "$sim_pid"
no_sanitizer_report "$root/consumer.err"

# The C example: every device registers, reports, streams the clip once
# (faster than real time) and drops its media link (event 48).
mkdir -p "$root/video"
start chost "$root/chost.log" '^listening on port' "$root/chost/c-host" PORT "$root/video"
chost_pid=$pid
sim "$port" --devices "$devices" --alarm-interval 0.3 --heartbeat 0.5 \
  --clip "$clip" --clip-passes 1 --frame-rate 100
wait_for "$root/chost.log" '^event 48 ' "$devices" "$chost_pid" || fail "not every stream ended"
wait_for "$root/chost.log" '^event 19 .*"deviceid":"SIM' 1 "$chost_pid" || fail "no alarm printed"
wait_for "$root/chost.log" '^event 22 .*"deviceid":"SIM' "$devices" "$chost_pid" || fail "no positions printed"
stop "$sim_pid"
stop "$chost_pid"
no_sanitizer_report "$root/chost.err"
no_sanitizer_report "$root/sim.err"
[ "$(grep -c '^open SIM00000[0-9] channel 1: ' "$root/chost.log")" -eq "$devices" ] || fail "streams opened"
for n in $(seq 1 "$devices"); do
  file=$root/video/stream-$n.h264
  grep -q "^closed SIM00000[0-9]: [0-9]* frames, [0-9]* bytes in $file\$" "$root/chost.log" || fail "no summary of $file"
  cmp -s "$file" "$clip" || fail "$file is not the clip ($(stat -c %s "$file") bytes, the clip $(stat -c %s "$clip"))"
done
echo "installed SDK: C++ consumer and C example ok"
