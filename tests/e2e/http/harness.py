"""The gateway and a simulated fleet as real programs for the HTTP tests:
free loopback ports, a users file made with `devlink-gateway adduser`, the
gateway's output lines read as they come, its standard input for the same
commands typed, and an HTTP client of the standard library.

Paths come from the environment ctest sets: DEVLINK_GATEWAY, DEVLINK_SIM,
VEK_TEST_CLIP_10S, VEK_TEST_PICTURE.
"""
import http.client
import json
import os
import shutil
import socket
import ssl
import subprocess
import tempfile
import threading
import time

GATEWAY = os.environ.get("DEVLINK_GATEWAY", "build/tools/gateway/devlink-gateway")
SIM = os.environ.get("DEVLINK_SIM", "build/tools/sim/devlink-sim")
CLIP = os.environ.get("VEK_TEST_CLIP_10S", "build/test-media/clip10s.h264")
PICTURE = os.environ.get("VEK_TEST_PICTURE", "build/test-media/picture.jpg")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def add_user(path, name, role):
    out = subprocess.run([GATEWAY, "adduser", path, name, role], check=True, capture_output=True, text=True)
    return out.stdout.strip().splitlines()[-1]


class Gateway:
    """devlink-gateway with --http, its users and a files directory."""

    def __init__(self, devices=0, extra=(), sim_extra=(), tls=None, output=None):
        self.dir = tempfile.mkdtemp(prefix="gateway_http_")
        self.files = os.path.join(self.dir, "files")
        self.records = os.path.join(self.dir, "records")
        os.makedirs(self.files)
        self.users = os.path.join(self.dir, "users")
        self.operator = add_user(self.users, "op", "operator")
        self.viewer = add_user(self.users, "view", "viewer")
        self.port = free_port()
        self.http_port = free_port()
        self.tls = tls
        args = [GATEWAY, "--port", str(self.port), "--media-ip", "127.0.0.1",
                "--http", f"127.0.0.1:{self.http_port}", "--users", self.users,
                "--record-dir", self.records, "--files-dir", self.files]
        if tls:
            args += ["--http-cert", tls[0], "--http-key", tls[1]]
        if output:
            # The lines go to a file, unread (a benchmark's client stays quiet).
            args += ["--output", output]
        args += list(extra)
        self.lines = []
        self.cond = threading.Condition()
        self.logs = [open(os.path.join(self.dir, "gateway.err"), "w")]
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=self.logs[0], text=True,
                                     encoding="utf-8", errors="replace")
        if not output:
            threading.Thread(target=self._read, daemon=True).start()
            self.wait_line(lambda j: j.get("cmd") == "init", 10)
        self.wait_http()
        self.sim = None
        if devices:
            self.logs.append(open(os.path.join(self.dir, "sim.err"), "w"))
            self.sim = subprocess.Popen(
                [SIM, "--server", f"127.0.0.1:{self.port}", "--devices", str(devices), "--heartbeat", "1",
                 "--clip", CLIP, "--picture", PICTURE, "--alarm-interval", "2"] + list(sim_extra),
                stdout=subprocess.DEVNULL, stderr=self.logs[-1])

    def _read(self):
        for raw in self.proc.stdout:
            try:
                j = json.loads(raw)
            except ValueError:
                continue
            with self.cond:
                self.lines.append(j)
                self.cond.notify_all()

    def wait_line(self, pred, timeout=10, start=0):
        end = time.time() + timeout
        with self.cond:
            while True:
                for j in self.lines[start:]:
                    if pred(j):
                        return j
                left = end - time.time()
                if left <= 0:
                    raise AssertionError("no such line within %s s" % timeout)
                self.cond.wait(left)

    def mark(self):
        """Where the lines of what follows begin. A call's answer can come
        before its line is written out, so a command typed now, whose line
        follows every earlier one, settles the output first."""
        with self.cond:
            start = len(self.lines)
        self.proc.stdin.write("media\n")
        self.proc.stdin.flush()
        self.wait_line(lambda j: j.get("cmd") == "media" and "via" not in j, 15, start)
        with self.cond:
            for i in range(start, len(self.lines)):
                j = self.lines[i]
                if j.get("cmd") == "media" and "via" not in j:
                    return i + 1
        raise AssertionError("the settling line went away")

    def since(self, mark):
        with self.cond:
            return list(self.lines[mark:])

    def type(self, line):
        """Types a command at standard input; returns its result line."""
        with self.cond:
            m = len(self.lines)
        name = line.split()[0]
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        return self.wait_line(lambda j: j.get("cmd") == name and "via" not in j, 15, m)

    def wait_http(self, timeout=10):
        end = time.time() + timeout
        while time.time() < end:
            try:
                if self.request("GET", "/api/health")[0] == 200:
                    return
            except OSError:
                pass
            time.sleep(0.05)
        raise AssertionError("the HTTP server did not answer")

    def connection(self, source=None, context=None):
        if self.tls:
            ctx = context or ssl.create_default_context(cafile=self.tls[2])
            return http.client.HTTPSConnection("localhost", self.http_port, timeout=15, context=ctx,
                                               source_address=(source, 0) if source else None)
        return http.client.HTTPConnection("127.0.0.1", self.http_port, timeout=15,
                                          source_address=(source, 0) if source else None)

    def request(self, method, path, token=None, body=None, headers=None, source=None, raw=False):
        """(status, JSON or bytes, headers) of one request on a new connection."""
        c = self.connection(source)
        h = dict(headers or {})
        if token:
            h["Authorization"] = "Bearer " + token
        data = None
        if body is not None:
            data = body if isinstance(body, (bytes, str)) else json.dumps(body)
            h.setdefault("Content-Type", "application/json")
        c.request(method, path, body=data, headers=h)
        r = c.getresponse()
        payload = r.read()
        c.close()
        if raw:
            return r.status, payload, dict(r.getheaders())
        try:
            return r.status, json.loads(payload), dict(r.getheaders())
        except ValueError:
            return r.status, payload, dict(r.getheaders())

    def wait_online(self, count, timeout=30):
        end = time.time() + timeout
        while time.time() < end:
            s, j, _ = self.request("GET", "/api/devices?state=online&limit=1", self.viewer)
            if s == 200 and j["online"] >= count:
                return
            time.sleep(0.1)
        raise AssertionError("the fleet did not register")

    def close(self):
        if self.sim:
            self.sim.terminate()
            self.sim.wait(10)
        self.proc.terminate()
        try:
            status = self.proc.wait(30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            status = "killed: no stop within 30 s"
        self.proc.stdin.close()
        self.proc.stdout.close()
        for f in self.logs:
            f.close()
        with open(os.path.join(self.dir, "gateway.err"), errors="replace") as f:
            err = f.read()
        if os.environ.get("KEEP_TEST_DIR") is None:
            shutil.rmtree(self.dir, ignore_errors=True)
        # A clean stop, and no sanitizer's report on the way.
        if status != 0 or "Sanitizer" in err or "runtime error" in err:
            raise AssertionError(f"the gateway stopped with {status}:\n{err[-4000:]}")


def strip(result):
    """A result line without what differs between two runs of a command."""
    return {k: v for k, v in result.items() if k not in ("time", "via", "user", "id")}
