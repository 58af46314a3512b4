#!/usr/bin/python3
"""Opens a page in Debian's headless Chromium (chromium-driver and
python3-selenium) and reports, as one JSON line, whether its video element
decodes frames within a time limit: getVideoPlaybackQuality().totalVideoFrames
must grow. With --video URL the page is a plain one whose <video> plays URL
through Chromium's own player (HLS). --screenshot FILE saves the page.

  play_check.py PAGE_URL [--within SECONDS] [--screenshot FILE]
  play_check.py --video MEDIA_URL [--within SECONDS]

Exit status 0 when frames were decoded in time, 1 when not, 2 when the
browser could not be driven (the reason on standard error).
"""
import argparse
import json
import os
import shutil
import sys
import tempfile
import time

try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
except ImportError as e:  # pragma: no cover
    print("play_check: python3-selenium is missing: %s" % e, file=sys.stderr)
    sys.exit(2)

FRAMES = """
var v = document.querySelector('video');
if (!v) return [-1, 'no video element', 0];
var q = v.getVideoPlaybackQuality();
return [q.totalVideoFrames, (v.error ? v.error.message : ''), v.videoWidth];
"""


def chromium():
    for name in ("chromium", "chromium-browser", "google-chrome"):
        path = shutil.which(name)
        if path:
            return path
    return None


def main():
    p = argparse.ArgumentParser()
    p.add_argument("url")
    p.add_argument("--video", action="store_true", help="URL is a media URL for a plain <video>")
    p.add_argument("--within", type=float, default=2.0)
    p.add_argument("--screenshot")
    p.add_argument("--size", default="960,600")
    a = p.parse_args()

    binary = chromium()
    driver_path = shutil.which("chromedriver")
    if not binary or not driver_path:
        print("play_check: chromium or chromedriver not found", file=sys.stderr)
        return 2
    profile = tempfile.mkdtemp(prefix="play_check_")
    opts = webdriver.ChromeOptions()
    opts.binary_location = binary
    for flag in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--autoplay-policy=no-user-gesture-required", "--user-data-dir=" + profile,
                 "--window-size=" + a.size):
        opts.add_argument(flag)
    if hasattr(os, "geteuid") and os.geteuid() == 0:
        opts.add_argument("--no-sandbox")  # Chromium will not start as root without it
    try:
        driver = webdriver.Chrome(service=Service(driver_path), options=opts)
    except Exception as e:  # noqa: BLE001 - the driver's own reasons
        print("play_check: cannot start chromium: %s" % e, file=sys.stderr)
        shutil.rmtree(profile, ignore_errors=True)
        return 2
    result = {"url": a.url, "frames": 0, "ms_to_first_frame": None}
    try:
        driver.set_page_load_timeout(30)
        if a.video:
            driver.get("about:blank")
            driver.execute_script(
                "document.body.innerHTML = '<video muted autoplay playsinline></video>';"
                "var v = document.querySelector('video'); v.src = arguments[0]; v.play().catch(function(){});",
                a.url)
        else:
            driver.get(a.url)
        start = time.monotonic()
        frames, error, width = 0, "", 0
        while time.monotonic() - start < a.within + 8:
            frames, error, width = driver.execute_script(FRAMES)
            if frames > 0 and result["ms_to_first_frame"] is None:
                result["ms_to_first_frame"] = round((time.monotonic() - start) * 1000)
            if frames >= 5:
                break
            time.sleep(0.05)
        result.update({"frames": frames, "error": error, "width": width})
        state = driver.execute_script("var s = document.getElementById('state'); return s ? s.textContent : '';")
        result["state"] = state
        if a.screenshot:
            time.sleep(1.0)
            driver.save_screenshot(a.screenshot)
    finally:
        driver.quit()
        shutil.rmtree(profile, ignore_errors=True)
    ok = result["ms_to_first_frame"] is not None and result["ms_to_first_frame"] <= a.within * 1000
    result["ok"] = ok
    print(json.dumps(result))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
