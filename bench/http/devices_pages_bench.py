#!/usr/bin/python3
"""The device list of a large fleet over HTTP: devlink-gateway with --http
and a devlink-sim fleet of --devices (19,000 by default, spread over
127.0.0.x source addresses), then every page of GET /api/devices walked
with a keep-alive connection, for each page size, several rounds. Prints
p50, p99 and the worst time per page (request to last byte) and the
pages' sizes; the target is under 100 ms a page.

    bench/http/devices_pages_bench.py [--devices N] [--limits 100,1000] [--rounds R] [--build DIR]

The gateway runs from a copy with its own settings (log level 2), so a
fleet's heartbeats are not each a log line.
"""
import argparse
import http.client
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests", "e2e", "http"))
import harness  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--devices", type=int, default=19000)
    ap.add_argument("--limits", default="100,1000")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--build", default="build")
    ap.add_argument("--filter", default="", help="extra query, e.g. state=online&prefix=SIM00")
    a = ap.parse_args()
    tmp = tempfile.mkdtemp(prefix="pages_bench_")
    os.makedirs(os.path.join(tmp, "bin"))
    os.makedirs(os.path.join(tmp, "config"))
    with open(os.path.join(tmp, "config", "global.ini"), "w") as f:
        f.write("[Process]\nLog Level = 2\n")
    gateway = os.path.join(tmp, "bin", "devlink-gateway")
    shutil.copy(os.path.join(a.build, "tools", "gateway", "devlink-gateway"), gateway)
    harness.GATEWAY = gateway
    harness.SIM = os.path.join(a.build, "tools", "sim", "devlink-sim")
    gw = harness.Gateway(devices=0, output=os.path.join(tmp, "out.jsonl"))
    sim = subprocess.Popen([harness.SIM, "--server", f"127.0.0.1:{gw.port}", "--devices", str(a.devices),
                            "--heartbeat", "30", "--alarm-interval", "0", "--connect-rate", "2000"],
                           stdout=subprocess.DEVNULL, stderr=open(os.path.join(tmp, "sim.err"), "w"))
    try:
        t0 = time.time()
        gw.wait_online(a.devices, timeout=600)
        print(f"{a.devices} devices online after {time.time() - t0:.1f} s")
        c = http.client.HTTPConnection("127.0.0.1", gw.http_port, timeout=30)
        auth = {"Authorization": "Bearer " + gw.viewer}
        for limit in [int(x) for x in a.limits.split(",")]:
            times, sizes, pages = [], [], 0
            for _ in range(a.rounds):
                after = ""
                seen = 0
                while True:
                    q = f"limit={limit}" + (f"&after={after}" if after else "") + (f"&{a.filter}" if a.filter else "")
                    start = time.perf_counter()
                    c.request("GET", "/api/devices?" + q, headers=auth)
                    r = c.getresponse()
                    body = r.read()
                    times.append((time.perf_counter() - start) * 1000)
                    sizes.append(len(body))
                    j = json.loads(body)
                    assert r.status == 200, j
                    seen += len(j["devices"])
                    pages += 1
                    if not j["next"]:
                        break
                    after = j["next"]
                assert seen == j["total"], (seen, j["total"])
            times.sort()
            p99 = times[min(len(times) - 1, int(len(times) * 0.99))]
            print(f"limit {limit}: {pages} pages, per page p50 {statistics.median(times):.1f} ms, p99 {p99:.1f} ms, "
                  f"max {times[-1]:.1f} ms; {statistics.mean(sizes) / 1024:.0f} KiB a page "
                  f"({'under' if times[-1] < 100 else 'OVER'} 100 ms)")
    finally:
        sim.terminate()
        sim.wait(30)
        gw.close()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
