#!/usr/bin/python3
"""The console in headless Chromium (Debian's, through chromium-driver and
Selenium) against the gateway and a simulated fleet: it logs in, shows the
fleet's count, opens a device, watches its live view decode frames, shows
a captured picture, lists the device's recordings; a viewer cannot press
what needs an operator. Screenshots go to SCREENSHOT_DIR (the build
directory by default)."""
import os
import shutil
import tempfile
import time
import unittest

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

import harness

DEVICES = 4
SHOTS = os.environ.get("SCREENSHOT_DIR", os.getcwd())


def chromium(profile):
    o = webdriver.ChromeOptions()
    o.binary_location = shutil.which("chromium") or "/usr/bin/chromium"
    for flag in ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", "--window-size=1280,1500",
                 "--autoplay-policy=no-user-gesture-required", "--user-data-dir=" + profile]:
        o.add_argument(flag)
    if hasattr(os, "geteuid") and os.geteuid() == 0:
        o.add_argument("--no-sandbox")  # Chromium will not start as root without it
    return webdriver.Chrome(service=Service(shutil.which("chromedriver") or "/usr/bin/chromedriver"), options=o)


class Console(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.catalogue = tempfile.NamedTemporaryFile("w", suffix=".txt", delete=False)
        day = time.strftime("%Y%m%d")
        for i in range(3):
            cls.catalogue.write(f"1 {day}-0{i}0000 1800 5000000 0 ch1_{day}_0{i}0000.264\n")
        cls.catalogue.close()
        cls.gw = harness.Gateway(devices=DEVICES, sim_extra=["--recordings", cls.catalogue.name])
        cls.gw.wait_online(DEVICES)
        cls.profile = tempfile.mkdtemp(prefix="console_profile_")
        cls.browser = chromium(cls.profile)
        cls.url = f"http://127.0.0.1:{cls.gw.http_port}/"

    @classmethod
    def tearDownClass(cls):
        cls.browser.quit()
        cls.gw.close()
        shutil.rmtree(cls.profile, ignore_errors=True)
        os.unlink(cls.catalogue.name)

    def wait(self, cond, timeout=15):
        return WebDriverWait(self.browser, timeout, poll_frequency=0.1).until(lambda b: cond(b))

    def login(self, token):
        b = self.browser
        b.get(self.url)
        self.wait(lambda b: b.find_element(By.ID, "login").is_displayed() or b.find_element(By.ID, "app").is_displayed())
        if b.find_element(By.ID, "app").is_displayed():
            b.find_element(By.ID, "logout").click()
            self.wait(lambda b: b.find_element(By.ID, "login").is_displayed())
        b.find_element(By.ID, "token").send_keys(token)
        b.find_element(By.ID, "login-button").click()
        self.wait(lambda b: b.find_element(By.ID, "app").is_displayed())

    def test_1_operator_drives_a_device(self):
        b = self.browser
        b.get(self.url)
        self.wait(lambda b: b.find_element(By.ID, "login").is_displayed())
        b.find_element(By.ID, "token").send_keys("op.wrong")
        b.find_element(By.ID, "login-button").click()
        self.wait(lambda b: b.find_element(By.ID, "login-error").text != "")
        self.login(self.gw.operator)
        self.wait(lambda b: b.find_element(By.ID, "fig-online").text == str(DEVICES))
        self.assertIn(f"{DEVICES} online", b.find_element(By.ID, "count").text)
        self.assertEqual(len(b.find_elements(By.CSS_SELECTOR, "#devices tbody tr")), DEVICES)
        self.wait(lambda b: "{" in b.find_element(By.ID, "event-log").text)
        b.save_screenshot(os.path.join(SHOTS, "console-fleet.png"))

        b.find_element(By.CSS_SELECTOR, "#devices tbody tr[data-id='SIM000002']").click()
        self.wait(lambda b: b.find_element(By.ID, "device-id").text == "SIM000002")
        # Live view: the live-view page in its frame decodes frames.
        b.find_element(By.ID, "watch").click()
        frame = self.wait(lambda b: b.find_element(By.ID, "player"))
        b.switch_to.frame(frame)
        frames = self.wait(lambda b: b.execute_script(
            "const v = document.querySelector('video'); const q = v && v.getVideoPlaybackQuality();"
            "return q && q.totalVideoFrames > 5 ? q.totalVideoFrames : 0;"), 20)
        self.assertGreater(frames, 5)
        b.switch_to.default_content()
        # Capture: the picture shows.
        b.find_element(By.ID, "capture").click()
        self.wait(lambda b: b.execute_script(
            "const i = document.querySelector('#picture img'); return i && i.complete && i.naturalWidth > 0;"))
        # Search: the catalogue lists the device's recordings.
        b.find_element(By.ID, "search").click()
        self.wait(lambda b: len(b.find_elements(By.CSS_SELECTOR, "#catalogue li")) == 3)
        self.assertIn("ch1_", b.find_element(By.ID, "catalogue").text)
        self.wait(lambda b: "3 recordings" in b.find_element(By.ID, "search-state").text)
        b.save_screenshot(os.path.join(SHOTS, "console-device.png"))

    def test_2_a_viewer_cannot_press_an_operators_buttons(self):
        b = self.browser
        self.login(self.gw.viewer)
        self.wait(lambda b: b.find_element(By.ID, "fig-online").text == str(DEVICES))
        b.find_element(By.CSS_SELECTOR, "#devices tbody tr[data-id='SIM000001']").click()
        self.wait(lambda b: b.find_element(By.ID, "device-id").text == "SIM000001")
        for id in ["capture", "search", "upgrade"]:
            self.assertFalse(b.find_element(By.ID, id).is_enabled(), id)
        self.assertFalse(b.find_element(By.CSS_SELECTOR, "[data-ptz='1']").is_enabled())
        self.assertTrue(b.find_element(By.ID, "watch").is_enabled())
        # Its script calls the API all the same: refused.
        status = b.execute_script(
            "return fetch('/api/devices/SIM000001/capture', {method: 'POST', credentials: 'same-origin',"
            " headers: {'X-Devlink-Console': '1', 'Content-Type': 'application/json'},"
            " body: JSON.stringify({channel: 1})}).then(r => r.status);")
        self.assertEqual(status, 403)
        b.save_screenshot(os.path.join(SHOTS, "console-viewer.png"))


if __name__ == "__main__":
    unittest.main(verbosity=2)
