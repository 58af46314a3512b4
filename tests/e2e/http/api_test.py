#!/usr/bin/python3
"""The HTTP API through a real HTTP client against the gateway and a
simulated fleet: every endpoint, results equal to the same command typed at
standard input, bad requests refused with nothing changed, the event stream
resumed from its history, and access: no token, a wrong token, a viewer
pressing an operator's command, failed logins blocked, TLS with a test
certificate."""
import http.client
import json
import os
import socket
import ssl
import subprocess
import tempfile
import threading
import time
import unittest

import harness
from harness import strip

DEVICES = 6


def sse(gw, path, token, count, timeout=10, headers=None):
    """The first `count` events of an event stream: [(id, data)]."""
    c = gw.connection()
    h = {"Authorization": "Bearer " + token}
    h.update(headers or {})
    c.request("GET", path, headers=h)
    r = c.getresponse()
    assert r.status == 200, (r.status, r.read())
    assert r.getheader("Content-Type") == "text/event-stream"
    events, cur_id, data = [], None, None
    end = time.time() + timeout
    while len(events) < count and time.time() < end:
        line = r.readline().decode("utf-8")
        if not line:
            break
        line = line.rstrip("\n")
        if line.startswith("id: "):
            cur_id = int(line[4:])
        elif line.startswith("data: "):
            data = line[6:]
        elif line == "" and data is not None:
            events.append((cur_id, json.loads(data)))
            cur_id, data = None, None
    c.close()
    return events


class Api(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.catalogue = tempfile.NamedTemporaryFile("w", suffix=".txt", delete=False)
        day = time.strftime("%Y%m%d")
        for i in range(4):
            cls.catalogue.write(f"1 {day}-0{i}0000 1800 5000000 0 ch1_{day}_0{i}0000.264\n")
        cls.catalogue.close()
        cls.gw = harness.Gateway(devices=DEVICES, sim_extra=["--recordings", cls.catalogue.name])
        with open(os.path.join(cls.gw.files, "device.cfg"), "w") as f:
            f.write("timezone=UTC\nlevel=3\n")
        with open(os.path.join(cls.gw.files, "fw.bin"), "wb") as f:
            f.write(os.urandom(200000))
        with open(os.path.join(cls.gw.dir, "secret"), "w") as f:
            f.write("not for devices\n")
        cls.gw.wait_online(DEVICES)
        cls.op, cls.view = cls.gw.operator, cls.gw.viewer

    @classmethod
    def tearDownClass(cls):
        cls.gw.close()
        os.unlink(cls.catalogue.name)

    def post(self, path, body=None, token=None, **kw):
        return self.gw.request("POST", path, token or self.op, body if body is not None else {}, **kw)

    def get(self, path, token=None, **kw):
        return self.gw.request("GET", path, token or self.view, **kw)

    def test_access(self):
        gw = self.gw
        s, j, h = gw.request("GET", "/api/health")
        self.assertEqual((s, j["ok"], j["initialised"]), (200, True, True))
        for path in ["/api/devices", "/api/devices/SIM000001", "/api/events", "/api/jobs/j1", "/api/me",
                     "/api/openapi.yaml", "/api/pictures/x.jpg", "/api/figures"]:
            s, j, h = gw.request("GET", path)
            self.assertEqual(s, 401, path)
            self.assertTrue(h.get("WWW-Authenticate", "").startswith("Bearer"), path)
        s, j, _ = gw.request("GET", "/api/devices", "op." + "A" * 43)
        self.assertEqual((s, j["ok"]), (401, False))
        s, j, _ = gw.request("GET", "/api/devices", headers={"Authorization": "Basic b3A6b3A="})
        self.assertEqual(s, 401)
        m = gw.mark()
        s, j, _ = self.post("/api/devices/SIM000001/ptz", {"channel": 1, "cmd": 3, "speed": 5, "param": 0}, self.view)
        self.assertEqual(s, 403)
        self.assertIn("needs the role operator", j["error"])
        s, j, _ = self.get("/api/me")
        self.assertEqual((j["user"], j["role"]), ("view", "viewer"))
        self.assertNotIn("ptz", j["commands"])
        self.assertIn("io", j["commands"])
        s, j, _ = self.get("/api/me", self.op)
        self.assertIn("ptz", j["commands"])
        s, j, _ = self.post("/api/devices/SIM000001/ptz", {"channel": 1, "cmd": 3, "speed": 5, "param": 0})
        self.assertEqual((s, j["ok"], j["ret"]), (200, True, 0), j)
        # The viewer's other calls.
        s, j, _ = self.get("/api/figures")
        self.assertEqual(j["figures"]["devlink_devices_online"], DEVICES)
        s, body, h = gw.request("GET", "/api/openapi.yaml", self.view, raw=True)
        self.assertEqual((s, h["Content-Type"]), (200, "application/yaml"))
        self.assertTrue(body.startswith(b"openapi: 3.0"))
        s, j, _ = self.get("/api/recordings")
        self.assertEqual((s, j["cmd"]), (200, "recordings"))
        # The console's page is the login form: public, and only the gateway's own scripts.
        s, body, h = gw.request("GET", "/", raw=True)
        self.assertEqual(s, 200)
        self.assertIn("default-src 'self'", h["Content-Security-Policy"])
        self.assertNotIn(b"http://", body.replace(b"http://www.w3.org", b""))
        # A session cookie from the login, and its end.
        s, j, h = gw.request("POST", "/api/login", body={"token": self.view})
        cookie = h["Set-Cookie"].split(";")[0]
        self.assertEqual(gw.request("GET", "/api/me", headers={"Cookie": cookie})[1]["user"], "view")
        self.assertEqual(gw.request("POST", "/api/logout", body={}, headers={"Cookie": cookie})[0], 403,
                         "a cookie's POST needs the console's header")
        self.assertEqual(gw.request("POST", "/api/logout", body={},
                                    headers={"Cookie": cookie, "X-Devlink-Console": "1"})[0], 200)
        self.assertEqual(gw.request("GET", "/api/me", headers={"Cookie": cookie})[0], 401)
        # The refused one ran nothing; the output has the operator's alone.
        gw.wait_line(lambda l: l.get("cmd") == "ptz" and l.get("ok"), 5, m)
        ptz = [l for l in gw.since(m) if l.get("cmd") == "ptz"]
        self.assertEqual(len(ptz), 2, ptz)  # the refusal and the run
        self.assertEqual(ptz[0]["ok"], False)
        self.assertNotIn("ret", ptz[0])
        self.assertEqual((ptz[1]["via"], ptz[1]["user"]), ("http", "op"))

    def test_failed_logins_are_blocked_and_logged_without_the_secret(self):
        gw = self.gw
        source = "127.0.0.7"  # an address of its own, so the others are not blocked
        m = gw.mark()
        wrong = "op." + "B" * 43
        for _ in range(5):
            self.assertEqual(gw.request("GET", "/api/devices", wrong, source=source)[0], 401)
        s, j, h = gw.request("GET", "/api/devices", self.op, source=source)
        self.assertEqual(s, 429)
        self.assertIn("Retry-After", h)
        s, j, h = gw.request("POST", "/api/login", body={"token": self.op}, source=source)
        self.assertEqual(s, 429)
        self.assertEqual(gw.request("GET", "/api/devices", self.op)[0], 200)
        end = time.time() + 5
        while time.time() < end:
            failures = [l for l in gw.since(m) if l.get("http") == "login failed"]
            if len(failures) >= 5:
                break
            time.sleep(0.05)
        self.assertEqual(len(failures), 5)
        for l in failures:
            self.assertEqual((l["addr"], l["user"], l["reason"]), (source, "op", "wrong token"))
            self.assertNotIn("B" * 43, json.dumps(l))

    def test_devices_pages_match_the_command(self):
        s, j, _ = self.get("/api/devices?state=online&limit=4")
        self.assertEqual(s, 200)
        self.assertEqual((j["total"], j["online"], len(j["devices"])), (DEVICES, DEVICES, 4))
        d = j["devices"][0]
        for key in ["id", "online", "since", "node", "addr", "channels", "firmware", "streams", "position", "alarm"]:
            self.assertIn(key, d)
        s, rest, _ = self.get("/api/devices?state=online&limit=4&after=" + j["next"])
        self.assertEqual([x["id"] for x in j["devices"] + rest["devices"]],
                         ["SIM%06d" % i for i in range(1, DEVICES + 1)])
        self.assertIsNone(rest["next"])
        s, j, _ = self.get("/api/devices?prefix=SIM00000&state=offline")
        self.assertEqual((s, j["total"]), (200, 0))
        # The same command typed gives the same result (positions move: a
        # page of one device's state and no position compared).
        typed = self.gw.type("devices prefix=SIM000002 limit=1")
        s, api, _ = self.get("/api/devices?prefix=SIM000002&limit=1")
        for r in (typed, api):
            for dev in r["devices"]:
                dev.pop("position"), dev.pop("alarm")
        self.assertEqual(strip(typed), strip(api))
        # Positions in decimal degrees near the simulator's route centre.
        end = time.time() + 10
        while time.time() < end:
            s, j, _ = self.get("/api/devices/SIM000003")
            if j["device"]["position"]:
                break
            time.sleep(0.2)
        p = j["device"]["position"]
        self.assertAlmostEqual(p["lat"], 52.52, delta=0.1)
        self.assertAlmostEqual(p["lng"], 13.405, delta=0.1)
        self.assertGreaterEqual(len(j["device"]["track"]), 1)

    def test_commands_match_the_typed_ones(self):
        typed = self.gw.type("colour get SIM000002 1")
        s, api, _ = self.post("/api/devices/SIM000002/colour", {"op": "get", "channel": 1})
        self.assertEqual((s, strip(api)), (200, strip(typed)))
        typed = self.gw.type("config SIM000002 device.cfg 6")
        s, api, _ = self.post("/api/devices/SIM000002/config", {"file": "device.cfg", "type": 6})
        self.assertEqual((s, strip(api)), (200, strip(typed)))
        self.assertEqual(api["answer"], "timezone=UTC\nlevel=3\n")
        s, j, _ = self.post("/api/devices/SIM000002/ctrl", {"code": 4})
        self.assertEqual((s, j["ok"]), (200, True), j)
        s, j, _ = self.post("/api/devices/SIM000002/serial", {"hex": "01ab"})
        self.assertEqual((s, j["bytes"]), (200, 2))
        s, j, _ = self.get("/api/streams")
        self.assertEqual((s, j["cmd"]), (200, "streams"))

    def test_capture_shows_the_picture(self):
        m = self.gw.mark()
        s, j, _ = self.post("/api/devices/SIM000004/capture", {"channel": 1})
        self.assertEqual((s, j["ok"]), (200, True), j)
        line = self.gw.wait_line(lambda l: l.get("record") == "picture" and l.get("deviceid") == "SIM000004", 15, m)
        s, body, h = self.gw.request("GET", "/api/pictures/" + line["file"], self.view, raw=True)
        self.assertEqual((s, h["Content-Type"]), (200, "image/jpeg"))
        with open(harness.PICTURE, "rb") as f:
            self.assertEqual(body, f.read())
        s, j, _ = self.post("/api/commands/closecapture", {"handle": j["handle"]})
        self.assertEqual(s, 200, j)

    def test_search_replay_and_the_event_stream(self):
        begin = time.strftime("%y%m%d-000000")
        finish = time.strftime("%y%m%d-235959")
        got = []
        t = threading.Thread(target=lambda: got.extend(
            sse(self.gw, "/api/events?device=SIM000005&type=search", self.view, 5)))
        t.start()
        time.sleep(0.5)
        s, j, _ = self.post("/api/devices/SIM000005/search", {"channel": 0, "begin": begin, "end": finish})
        self.assertEqual((s, j["ok"]), (200, True), j)
        t.join(15)
        self.assertEqual(len(got), 5, got)
        self.assertTrue(all(e["search"] == "result" and e["deviceid"] == "SIM000005" for _, e in got[:4]), got)
        self.assertEqual(got[4][1]["search"], "end")
        ids = [i for i, _ in got]
        self.assertEqual(ids, sorted(ids))
        # Resumed from the second: the same lines after it, from the history.
        again = sse(self.gw, "/api/events?device=SIM000005&type=search", self.view, 3,
                    headers={"Last-Event-ID": str(ids[1])})
        self.assertEqual([i for i, _ in again], ids[2:5])
        name = got[0][1]["data"]["filename"]
        s, j, _ = self.post("/api/devices/SIM000005/replay", {"file": name})
        self.assertEqual((s, j["ok"]), (200, True), j)
        s, j, _ = self.post("/api/commands/replaystop", {"handle": j["handle"]})
        self.assertEqual((s, j["ok"]), (200, True), j)

    def test_upgrade_is_a_job(self):
        s, j, _ = self.post("/api/devices/SIM000006/upgrade", {"file": "fw.bin", "version": "V2"})
        self.assertEqual(s, 202, j)
        job = j["job"]
        end = time.time() + 30
        while time.time() < end:
            s, j, _ = self.get("/api/jobs/" + job)
            if j["job"]["state"] != "running":
                break
            time.sleep(0.2)
        self.assertEqual(j["job"]["state"], "succeeded", j)
        self.assertEqual(j["job"]["percent"], 100)
        self.assertEqual(j["job"]["parts"][0]["file_size"], 200000)

    def test_bad_requests_change_nothing(self):
        gw = self.gw
        m = gw.mark()
        cases = [
            ("POST", "/api/devices/SIM000001/ptz", "{not json", 400),
            ("POST", "/api/devices/SIM000001/ptz", json.dumps({"channel": 1, "cmd": 1, "speed": 1, "param": 0,
                                                                 "extra": 1}), 400),
            ("POST", "/api/devices/SIM000001/ptz", json.dumps({"channel": "1 2", "cmd": 1, "speed": 1,
                                                                 "param": 0}), 400),
            ("POST", "/api/devices/SIM000001/ptz", json.dumps({"channel": 1}), 400),
            ("POST", "/api/devices/NOSUCH/ptz", json.dumps({"channel": 1, "cmd": 1, "speed": 1, "param": 0}), 404),
            ("POST", "/api/devices/SIM000001/nosuch", "{}", 404),
            ("POST", "/api/devices/SIM000001/quit", "{}", 404),
            ("POST", "/api/commands/uninit", "{}", 404),
            ("POST", "/api/devices/SIM000001/ptz", "{\"x\":\"" + "a" * 20000 + "\"}", 413),
            ("GET", "/api/devices?sort=id", None, 400),
            ("GET", "/api/devices?limit=0", None, 400),
            ("GET", "/api/devices/..%2F..%2Fetc%2Fpasswd", None, 404),
            ("GET", "/api/pictures/..%2Fusers", None, 404),
            ("GET", "/api/pictures/%2Fetc%2Fpasswd", None, 404),
            ("GET", "/api/jobs/j999", None, 404),
            ("POST", "/api/devices/SIM000001/config", json.dumps({"file": "../secret"}), 403),
            ("POST", "/api/devices/SIM000001/config", json.dumps({"file": gw.dir + "/secret"}), 403),
            ("POST", "/api/devices/SIM000001/upgrade", json.dumps({"file": "/etc/passwd"}), 403),
            ("DELETE", "/api/devices/SIM000001", None, 405),
        ]
        for method, path, body, status in cases:
            s, j, _ = gw.request(method, path, self.op, body)
            self.assertEqual(s, status, (method, path, j))
            if isinstance(j, dict):
                self.assertEqual(j["ok"], False, (path, j))
                self.assertTrue(j["error"], path)
        time.sleep(0.3)
        ran = [l for l in gw.since(m) if l.get("cmd") and l.get("ok")]
        self.assertEqual(ran, [], "a refused request ran nothing: %r" % ran)


def make_cert(dir):
    key, cert = os.path.join(dir, "key.pem"), os.path.join(dir, "cert.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                    "-days", "2", "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"],
                   check=True, capture_output=True)
    return cert, key


class Tls(unittest.TestCase):
    def test_https_with_a_test_certificate(self):
        d = tempfile.mkdtemp(prefix="gateway_tls_")
        cert, key = make_cert(d)
        gw = harness.Gateway(tls=(cert, key, cert))
        try:
            s, j, _ = gw.request("GET", "/api/devices", gw.viewer)
            self.assertEqual((s, j["total"]), (200, 0))
            self.assertEqual(gw.request("GET", "/api/devices")[0], 401)
            s, j, h = gw.request("POST", "/api/login", body={"token": gw.operator})
            self.assertIn("Secure", h["Set-Cookie"])
            # A client that does not trust the certificate gets no answer.
            strict = ssl.create_default_context()
            c = gw.connection(context=strict)
            with self.assertRaises(ssl.SSLError):
                c.request("GET", "/api/health")
            # Nor does plain HTTP on the TLS port.
            plain = http.client.HTTPConnection("127.0.0.1", gw.http_port, timeout=5)
            with self.assertRaises((http.client.HTTPException, ConnectionError, socket.timeout)):
                plain.request("GET", "/api/health")
                plain.getresponse().read()
        finally:
            gw.close()
            subprocess.run(["rm", "-rf", d])


if __name__ == "__main__":
    unittest.main(verbosity=2)
