#!/usr/bin/env python3
"""Records the simulator's real traffic and writes the connection fuzzer's
seed corpus from it.

    devlink/api/fuzz/make_corpus.py [--build build] [--out devlink/api/fuzz/corpus]

It runs devlink-gateway on a free port and devlink-sim against a small
proxy in front of it, tells the gateway to announce the proxy as media
port, asks the devices for live video, a capture, PTZ, a status snapshot,
a record search, a replay, talk, a file and a snapshot download and a
firmware upgrade through the gateway's commands, and records the bytes
every device connection sends, in the pieces the proxy read them. Each
seed is one device's connections (signalling, live video, capture) in the
order their pieces arrived, with the host requests the gateway made put
where they belong, in the fuzz target's input format
(connection_harness.h). Clock steps are added where the run was shorter
than the library's heartbeat spacing, so the seeds reach its answers too.
Each other business gets a seed of its own: the device's registration,
the business's start, and the bytes of its link (the replay with the
session id the device registers its link with, set on the handle; the
talk with host audio once the link is up; the upgrade of the harness's
own image). Two kinds of seed are derived from the recording: a status
answer (the device's answer to a heartbeat, made the answer to the status
request the host sent) and a live-video frame grown to 150 KB by
repeating its payload.

Needs the release build (devlink-sim, devlink-gateway, test-media/).
Run by hand; not part of the test suite.
"""

import argparse
import asyncio
import os
import socket
import struct
import subprocess
import sys
import tempfile
import time

# Operations of the input format.
OP_DATA, OP_CLOSE, OP_TIME, OP_OPEN, OP_CLOSE_STREAM, OP_CAPTURE = 0, 1, 2, 3, 4, 5
OP_CLOSE_CAPTURE, OP_PTZ, OP_INFO, OP_SUBSCRIBE, OP_HANDLE_PARAM, OP_REPEAT = 6, 7, 8, 9, 10, 12
OP_TALK, OP_TALK_SEND, OP_SEARCH, OP_REPLAY, OP_DOWNLOAD, OP_UPGRADE = 13, 14, 15, 16, 17, 18
# Calls of OP_DOWNLOAD.
DOWNLOAD_FILE, DOWNLOAD_SNAP = 0, 4

SLOT_SIGNAL, SLOT_LIVE, SLOT_CAPTURE, SLOT_LINK = 0, 1, 2, 3

# What the recorded run asks for: the simulated devices' recordings are of
# this day, the search spans it, the replay is its first recording of
# channel 1; the downloads' names.
RECORDINGS_DAY = "20240501"
SEARCH_BEGIN, SEARCH_END = "240501 000000", "240501 235959"
REPLAY_NAME = "ch1_20240501_000000_t0.264"
DOWNLOAD_NAME, SNAP_NAME = "rec/ch1.264", "pic.jpg"

# Device bytes kept per seed file, so the corpus stays small and inputs
# fast; variants of a seed keep less.
SEED_BUDGET = 24 * 1024
VARIANT_BUDGET = 8 * 1024


def free_port():
    with socket.socket() as s:
        s.bind(("0.0.0.0", 0))
        return s.getsockname()[1]


# ---- Input format ----------------------------------------------------------

def text(s):
    b = s.encode() if isinstance(s, str) else s
    return bytes([len(b)]) + b


def op_data(slot, data, piece=0):
    out = b""
    for at in range(0, len(data), 0xFFFF):
        chunk = data[at:at + 0xFFFF]
        out += bytes([OP_DATA, slot]) + struct.pack("<HH", piece, len(chunk)) + chunk
    return out


def op_repeat(slot, data, times):
    return bytes([OP_REPEAT, slot, times - 1]) + struct.pack("<H", len(data)) + data


def op_info(device):
    return bytes([OP_INFO]) + text(device)


def op_close(slot):
    return bytes([OP_CLOSE, slot])


def op_time(seconds):
    return bytes([OP_TIME, seconds])


def op_open(channel, stream, device):
    return bytes([OP_OPEN, channel & 0xFF, stream, 0]) + text(device)


def op_capture(channel, device):
    return bytes([OP_CAPTURE, channel & 0xFF, 0]) + text(device)


def op_subscribe_all():
    return bytes([OP_SUBSCRIBE, 3]) + text("")


def op_handle_param(index, value):
    return bytes([OP_HANDLE_PARAM, index]) + text(value)


def op_talk(device):
    return bytes([OP_TALK, 0]) + text(device)


def op_talk_send(index, audio):
    return bytes([OP_TALK_SEND, index]) + struct.pack("<H", len(audio)) + audio


def op_search(channel, file_type, device, begin, end):
    return bytes([OP_SEARCH, channel & 0xFF, file_type, 0]) + text(device) + text(begin) + text(end)


def op_replay(channel, device, name):
    return bytes([OP_REPLAY, channel & 0xFF, 0, 0, 0, 0]) + text(device) + text(name)


def op_download(call, device, name):
    return bytes([OP_DOWNLOAD, call, 0]) + text(device) + text(name)


def op_upgrade(device, image=0, version="V2.0"):
    """Image 0: the harness's 10,000-byte one."""
    return bytes([OP_UPGRADE, image << 2]) + text(device) + text(version)


# ---- Units of a device's byte stream ---------------------------------------

def cut_units(data):
    """Splits a device's stream into units; the rest that is not whole last."""
    units, at = [], 0
    while at + 8 <= len(data):
        if data[at:at + 2] == b"@@" and data[at + 2:at + 6] != b"$$dc":
            n = struct.unpack_from("<I", data, at + 4)[0] + 8
        elif data[at:at + 4] == b"$$dc":
            n = int(data[at + 4:at + 8]) + 9
        else:
            break
        if at + n > len(data):
            break
        units.append(data[at:at + n])
        at += n
    return units, data[at:]


def sections(unit):
    return unit.split(b",")


def command_of(unit):
    if not unit.startswith(b"$$dc"):
        return None
    s = sections(unit)
    return s[2].decode(errors="replace") if len(s) > 2 else None


# ---- The recording proxy ---------------------------------------------------

class Recording:
    def __init__(self):
        self.connections = []  # per device connection: [(time, bytes), ...]


async def pump(reader, writer, pieces):
    try:
        while True:
            data = await reader.read(65536)
            if not data:
                break
            if pieces is not None:
                pieces.append((time.monotonic(), data))
            writer.write(data)
            await writer.drain()
    except (ConnectionError, asyncio.CancelledError):
        pass
    finally:
        writer.close()


async def serve(proxy_port, gateway_port, recording, stop):
    async def on_device(dev_reader, dev_writer):
        try:
            gw_reader, gw_writer = await asyncio.open_connection("127.0.0.1", gateway_port)
        except ConnectionError:
            dev_writer.close()
            return
        pieces = []
        recording.connections.append(pieces)
        await asyncio.gather(pump(dev_reader, gw_writer, pieces),
                             pump(gw_reader, dev_writer, None))

    server = await asyncio.start_server(on_device, "127.0.0.1", proxy_port)
    async with server:
        await stop.wait()


# ---- The run ----------------------------------------------------------------

def run(build, seconds):
    gw_port, proxy_port = free_port(), free_port()
    sim = os.path.join(build, "tools/sim/devlink-sim")
    gateway = os.path.join(build, "tools/gateway/devlink-gateway")
    media = os.path.join(build, "test-media")
    for path in (sim, gateway, os.path.join(media, "clip10s.h264"), os.path.join(media, "talk.alaw")):
        if not os.path.exists(path):
            sys.exit(f"make_corpus: {path} is missing; build the release build first")

    work = tempfile.mkdtemp(prefix="devlink-corpus-")
    # A small firmware image: its link then carries the registration and
    # the device's result, and the run's upgrade is over in a moment.
    image = os.path.join(work, "fw.bin")
    with open(image, "wb") as f:
        f.write(bytes(i * 31 % 256 for i in range(10000)))
    gw = subprocess.Popen(
        [gateway, "--port", str(gw_port), "--record-dir", os.path.join(work, "rec"),
         "--output", os.path.join(work, "events.log")],
        stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, text=True)

    def command(line):
        gw.stdin.write(line + "\n")
        gw.stdin.flush()

    recording = Recording()

    async def main():
        stop = asyncio.Event()
        proxy = asyncio.create_task(serve(proxy_port, gw_port, recording, stop))
        await asyncio.sleep(0.5)
        command(f"media 127.0.0.1 {proxy_port}")  # media links through the proxy too
        device = await asyncio.create_subprocess_exec(
            sim, "--server", f"127.0.0.1:{proxy_port}", "--devices", "3", "--channels", "2",
            "--heartbeat", "0.4", "--alarm-interval", "0.2", "--heart-request", "1",
            "--clip", os.path.join(media, "clip10s.h264"),
            "--picture", os.path.join(media, "picture.jpg"), "--snap-chunk", "2048",
            "--talk-audio", os.path.join(media, "talk.alaw"),
            "--recordings-day", RECORDINGS_DAY, "--file-size", "6000", "--download-chunk", "2048",
            "--duration", str(seconds), "--report", "0", "--seed", "7",
            stdout=asyncio.subprocess.DEVNULL, stderr=asyncio.subprocess.DEVNULL)
        # A quiet device: it takes the library's first heartbeat after 15 s
        # of silence as the answer to its one V114, and answers the second
        # (V100), about 31 s in.
        quiet = await asyncio.create_subprocess_exec(
            sim, "--server", f"127.0.0.1:{proxy_port}", "--devices", "1", "--id-start", "4",
            "--heartbeat", "120", "--alarm-interval", "0", "--heart-request", "0",
            "--duration", str(max(seconds, 38)), "--report", "0",
            stdout=asyncio.subprocess.DEVNULL, stderr=asyncio.subprocess.DEVNULL)
        await asyncio.sleep(1.5)
        command("open SIM000001 1 0")
        command("open SIM000002 2 1")
        await asyncio.sleep(1.0)
        command("ptz h1 1 5 0")
        command("capture SIM000002 1")
        command("info SIM000001")
        # Every other business, each on a device of its own where two would
        # share a link kind (a snapshot download takes every download link
        # of its device).
        command(f"search SIM000001 1 {SEARCH_BEGIN.replace(' ', '-')} {SEARCH_END.replace(' ', '-')} 4")
        command(f"replay SIM000001 {REPLAY_NAME} 1")
        command(f"talk SIM000002 {os.path.join(media, 'talk.alaw')}")
        command(f"snapdownload SIM000002 {SNAP_NAME}")
        command(f"download SIM000003 {DOWNLOAD_NAME}")
        command(f"upgrade SIM000003 {image}")
        await device.wait()
        await quiet.wait()
        command("quit")
        stop.set()
        await proxy

    asyncio.run(main())
    gw.wait(timeout=30)
    return recording


# ---- Seeds ------------------------------------------------------------------

class Link:
    def __init__(self, pieces):
        self.pieces = pieces
        units, _ = cut_units(b"".join(p for _, p in pieces))
        self.first = sections(units[0]) if units else []
        first = self.first
        self.kind = command_of(units[0]) if units else None
        self.device = first[3].decode() if len(first) > 3 else ""
        self.channel = self.stream = 0
        if self.kind == "V102" and len(first) > 32:
            self.channel, self.stream = int(first[31]), int(first[32])
        # A download link names its file in section 31: the snapshot's or
        # the file's.
        if self.kind == "V103" and len(first) > 31 and first[31] == SNAP_NAME.encode():
            self.kind = "V103-snap"

    def section(self, index):
        return self.first[index].decode(errors="replace") if len(self.first) > index else ""


def interleave(links, budget):
    """(time, slot, bytes) of several links in arrival order, within budget."""
    merged = sorted((t, slot, data) for slot, link in links for t, data in link.pieces)
    out, used = [], 0
    for t, slot, data in merged:
        if used >= budget:
            break
        data = data[:budget - used]
        out.append((t, slot, data))
        used += len(data)
    return out


def signal_ops(data, heart_counter):
    """A signalling piece as data steps, a clock step before every third
    heartbeat (the library answers heartbeats at most every 6 s)."""
    units, rest = cut_units(data)
    out = b""
    for u in units:
        if command_of(u) == "V114":
            heart_counter[0] += 1
            if heart_counter[0] % 3 == 0:
                out += op_time(7)
        out += op_data(SLOT_SIGNAL, u)
    if rest:
        out += op_data(SLOT_SIGNAL, rest)
    return out


def device_seed(signal, live=None, capture=None, open_live=True, registered=True, split=0,
                budget=SEED_BUDGET):
    """One device's connections as an input."""
    slots = [(SLOT_SIGNAL, signal)]
    if live:
        slots.append((SLOT_LIVE, live))
    if capture:
        slots.append((SLOT_CAPTURE, capture))
    out = op_subscribe_all()
    hearts = [0]
    opened = set()
    frames = 0
    for _, slot, data in interleave(slots, budget):
        if slot == SLOT_SIGNAL:
            if not registered:
                units, rest = cut_units(data)
                data = b"".join(u for u in units if command_of(u) not in ("V101", "V99", "V98")) + rest
                if not data:
                    continue
            out += signal_ops(data, hearts)
            continue
        if slot not in opened:
            opened.add(slot)
            link = live if slot == SLOT_LIVE else capture
            if slot == SLOT_LIVE and open_live:
                out += op_open(link.channel + 1, link.stream, link.device)
            elif slot == SLOT_CAPTURE:
                out += op_capture(1, link.device)
        frames += 1
        if frames == 3:
            out += op_time(6)  # the media heartbeat's spacing
        out += op_data(slot, data, split)
        if slot == SLOT_LIVE and frames == 2 and open_live:
            out += bytes([OP_PTZ, 0, 1, 5, 0])
    return out


def write_seeds(recording, out_dir):
    links = [Link(p) for p in recording.connections if p]
    by_device = {}
    for link in links:
        by_device.setdefault(link.device, {}).setdefault(link.kind, []).append(link)
    os.makedirs(out_dir, exist_ok=True)
    written = []

    def write(name, data):
        with open(os.path.join(out_dir, name), "wb") as f:
            f.write(data)
        written.append((name, len(data)))

    for device, kinds in sorted(by_device.items()):
        signal = (kinds.get("V101") or [None])[0]
        live = (kinds.get("V102") or [None])[0]
        capture = (kinds.get("V107") or [None])[0]
        if signal is None:
            continue
        tag = device.lower()
        write(f"signal-{tag}", device_seed(signal))
        write(f"unregistered-{tag}", device_seed(signal, registered=False))
        if live:
            write(f"live-{tag}", device_seed(signal, live=live))
            write(f"live-pieces-{tag}",
                  device_seed(signal, live=live, split=700, budget=VARIANT_BUDGET))
            write(f"live-not-opened-{tag}",
                  device_seed(signal, live=live, open_live=False, budget=VARIANT_BUDGET))
        if capture:
            write(f"capture-{tag}", device_seed(signal, capture=capture))
        # The device drops its connection and registers again.
        first, _ = cut_units(b"".join(p for _, p in signal.pieces[:4]))
        again = op_subscribe_all()
        for u in first:
            again += op_data(SLOT_SIGNAL, u)
        again += op_close(SLOT_SIGNAL)
        for u in first:
            again += op_data(SLOT_SIGNAL, u)
        write(f"reconnect-{tag}", again)
        # Derived: the host asks for a status snapshot and the device's
        # first answer (to a heartbeat) answers that instead.
        status = status_seed(signal)
        if status:
            write(f"status-answer-{tag}", status)
        # Derived: a live-video frame grown to 150 KB, its payload repeated.
        if live:
            write(f"large-frame-{tag}", large_frame_seed(signal, live))
        for kind, name in (("V108", "search"), ("V104", "replay"), ("V105", "talk"),
                           ("V103", "download"), ("V103-snap", "snapdownload"),
                           ("V106", "upgrade")):
            link = (kinds.get(kind) or [None])[0]
            if link:
                write(f"{name}-{tag}", business_seed(signal, link))
    return written


def business_seed(signal, link, budget=SEED_BUDGET):
    """The device's registration, the start of the link's business, the
    link's bytes."""
    sig, _ = cut_units(b"".join(p for _, p in signal.pieces))
    out = op_subscribe_all() + op_data(SLOT_SIGNAL, sig[0])
    device = link.device
    if link.kind == "V108":
        out += op_search(1, 4, device, SEARCH_BEGIN, SEARCH_END)
    elif link.kind == "V104":
        # The device binds its replay link by the session id it was given:
        # the recorded one, set on the handle (the seed's only one).
        out += op_replay(1, device, REPLAY_NAME) + op_handle_param(0, link.section(29))
    elif link.kind == "V105":
        out += op_talk(device)
    elif link.kind == "V103":
        out += op_download(DOWNLOAD_FILE, device, DOWNLOAD_NAME)
    elif link.kind == "V103-snap":
        out += op_download(DOWNLOAD_SNAP, device, SNAP_NAME)
    elif link.kind == "V106":
        out += op_upgrade(device)
    used = 0
    for i, (_, data) in enumerate(link.pieces):
        if used >= budget:
            break
        data = data[:budget - used]
        used += len(data)
        out += op_data(SLOT_LINK, data)
        if link.kind == "V105" and i == 0:
            # Host audio, once the device has registered its link.
            out += op_talk_send(0, bytes(range(256)) + bytes(64))
    return out


def status_seed(signal):
    units, _ = cut_units(b"".join(p for _, p in signal.pieces))
    answers = [u for u in units if command_of(u) == "V100"]
    if not answers:
        return None
    s = sections(answers[0])
    s[25] = b"C588"
    body = b"," + b",".join(s[1:])[:-1]  # without the closing '#'
    answer = b"$$dc%04d%s#" % (len(body), body)
    out = op_subscribe_all() + op_data(SLOT_SIGNAL, units[0]) + op_info(signal.device)
    return out + op_data(SLOT_SIGNAL, answer)


def large_frame_seed(signal, live):
    sig, _ = cut_units(b"".join(p for _, p in signal.pieces))
    media, _ = cut_units(b"".join(p for _, p in live.pieces))
    frames = [u for u in media[1:] if u.startswith(b"@@")]
    if not frames:
        return b""
    chunk = frames[0][16:16 + 1500]
    times = 100
    head = frames[0][:4] + struct.pack("<I", 8 + len(chunk) * times) + frames[0][8:16]
    out = op_subscribe_all() + op_data(SLOT_SIGNAL, sig[0])
    out += op_open(live.channel + 1, live.stream, live.device)
    out += op_data(SLOT_LIVE, media[0]) + op_data(SLOT_LIVE, head)
    return out + op_repeat(SLOT_LIVE, chunk, times)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    root = os.path.abspath(os.path.join(here, "../../.."))
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=os.path.join(root, "build"))
    parser.add_argument("--out", default=os.path.join(here, "corpus"))
    # Longer than the library's heartbeat answer spacing (6 s), so the
    # devices answer its heartbeats too.
    parser.add_argument("--seconds", type=int, default=9, help="how long the devices run")
    args = parser.parse_args()
    recording = run(args.build, args.seconds)
    written = write_seeds(recording, args.out)
    for name, size in written:
        print(f"{size:7d}  {name}")
    print(f"{sum(s for _, s in written):7d}  in {len(written)} files")


if __name__ == "__main__":
    main()
