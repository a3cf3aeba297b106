#!/usr/bin/env python3
"""The soak driver behind scripts/soak (which starts the private services first).

A headless host with two quaverly-singer singers streaming tones; every few seconds one singer's
keys mute or unmute it, change its boost or press a player key. At the end it reports the host's
resident memory, open descriptors and threads after warm-up and at the end, the voice output's
totals, and every singer that was torn down without leaving.
"""
import json
import os
import pty
import random
import re
import select
import signal
import subprocess
import sys
import tempfile
import threading
import time

PUBLISHED_HOST = "host=quaverly-test.local&"
KEYS = ["m", "+", "-", " ", "n", "b"]


def proc_figures(pid):
    figures = {}
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                figures["rss_kb"] = int(line.split()[1])
            elif line.startswith("Threads:"):
                figures["threads"] = int(line.split()[1])
    figures["fds"] = len(os.listdir(f"/proc/{pid}/fd"))
    return figures


class Host:
    def __init__(self, program, config):
        env = dict(os.environ, XDG_CONFIG_HOME=config)
        self.process = subprocess.Popen([program, "--headless", "--json"], stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True, env=env)
        self.snapshots = []
        self.lock = threading.Lock()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            try:
                snapshot = json.loads(line)
            except ValueError:
                continue
            with self.lock:
                self.snapshots.append(snapshot)

    def wait_for(self, condition, timeout=30.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with self.lock:
                for snapshot in reversed(self.snapshots[-5:]):
                    if condition(snapshot):
                        return snapshot
            time.sleep(0.1)
        return None

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        try:
            _, errors = self.process.communicate(timeout=15)
        except subprocess.TimeoutExpired:
            self.process.kill()
            _, errors = self.process.communicate()
        return errors


class Singer:
    """A quaverly-singer on a pseudo-terminal, so that its keys can be pressed."""

    def __init__(self, program, link, tone, name):
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            os.execv(program, [program, link, "--tone", str(tone), "--unmute", "--name", name])
        self.output = b""

    def drain(self):
        while select.select([self.fd], [], [], 0)[0]:
            try:
                chunk = os.read(self.fd, 65536)
            except OSError:
                return
            if not chunk:
                return
            self.output += chunk
            self.output = self.output[-200000:]

    def press(self, key):
        os.write(self.fd, key.encode())

    def alive(self):
        finished, _ = os.waitpid(self.pid, os.WNOHANG)
        return finished == 0

    def leave(self):
        self.drain()
        if self.alive():
            self.press("q")
            for _ in range(100):
                if not self.alive():
                    break
                time.sleep(0.05)
            else:
                os.kill(self.pid, signal.SIGKILL)
                os.waitpid(self.pid, 0)
        self.drain()


def singers_in(snapshot):
    return len(snapshot.get("singers", []))


def main():
    minutes = float(sys.argv[1])
    build = sys.argv[2]
    host_program = os.path.join(build, "src/app/quaverly")
    singer_program = os.path.join(build, "src/tools/quaverly-singer")
    config = tempfile.mkdtemp(prefix="quaverly-soak.")
    host = Host(host_program, config)
    singers = []
    try:
        for index, tone in enumerate((440, 550)):
            invite = host.wait_for(lambda s: PUBLISHED_HOST in s.get("joinURI", "") and singers_in(s) == index)
            if not invite:
                sys.exit("soak: the host offered no link for singer %d" % (index + 1))
            singers.append(Singer(singer_program, invite["joinURI"], tone, "Soak %d" % (index + 1)))
            if not host.wait_for(lambda s: singers_in(s) == index + 1):
                sys.exit("soak: singer %d did not join" % (index + 1))

        warm_up = min(60.0, minutes * 60 / 4)
        started = time.monotonic()
        end = started + minutes * 60
        after_warm_up = None
        random.seed(7)
        presses = 0
        while time.monotonic() < end:
            time.sleep(3)
            for singer in singers:
                singer.drain()
            if after_warm_up is None and time.monotonic() - started >= warm_up:
                after_warm_up = proc_figures(host.process.pid)
            if all(singer.alive() for singer in singers):
                random.choice(singers).press(random.choice(KEYS))
                presses += 1
        at_end = proc_figures(host.process.pid)
        last = host.wait_for(lambda s: True, timeout=5) or {}
    finally:
        for singer in singers:
            singer.leave()
        errors = host.stop()

    teardowns = []
    for number, singer in enumerate(singers, 1):
        text = singer.output.decode(errors="replace")
        for cause in ("Connection lost", "Audio connection failed", "Session ended", "Cause:"):
            if cause in text:
                teardowns.append("singer %d: %s" % (number, cause))
    totals = re.search(r"Voice output totals: (.*)", errors)
    print("soak: %.1f minutes, %d key presses, %d singers at the end" % (minutes, presses, singers_in(last)))
    print("soak: host after warm-up: %s" % (after_warm_up or {}))
    print("soak: host at the end:    %s" % at_end)
    if after_warm_up:
        print("soak: growth: %+d kB resident, %+d descriptors, %+d threads" % (
            at_end["rss_kb"] - after_warm_up["rss_kb"], at_end["fds"] - after_warm_up["fds"],
            at_end["threads"] - after_warm_up["threads"]))
    print("soak: voice output: %s" % (totals.group(1) if totals else "no totals printed"))
    print("soak: unexpected teardowns: %s" % (", ".join(teardowns) if teardowns else "none"))
    return 1 if teardowns or not totals else 0


if __name__ == "__main__":
    sys.exit(main())
