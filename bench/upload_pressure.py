#!/usr/bin/python3
"""Uploads while the memory budget is under pressure, on loopback.

Run by bench/upload_pressure.sh inside a fixture stack (testing/clients/run_on_fixtures.sh): the
stack's settings come from the environment. The attackers connect from other loopback addresses
(127.0.0.2 and up), the honest client from 127.0.0.1.

  * --phase pauses: stalled uploaders (64 MiB declared, 4 MiB sent as fast as the gateway takes
    it, then a byte a second; renewed when the gateway lets one go) press the budget, while an
    honest signed 8 MiB upload goes at 2 MiB/s with one 3 s pause halfway, a few times over. A
    503 SlowDown before any byte of the body was refused is tried again after a second, as an SDK
    does; a cut connection is a failure.
  * --phase frames: proxied signed aws-chunked uploads (needs QUORV_FIXTURE_PROXY=1) that send
    4 MiB of an 8 MiB frame and then 64 KiB/s; the gateway's resident memory is the figure.

Prints BENCH lines (bench/README.md).
"""
import argparse
import os
import sys
import threading
import time

from pressure_clients import ADDR, BUCKET, MiB, PeakRss, connect, signed_head, trickle
from slow_clients_memory import Outcomes, answered, rss_kib

PID = int(os.environ["QUORV_S3_GATEWAY_PID"])


def read_status(s):
    buf = b""
    while b"\r\n" not in buf:
        chunk = s.recv(65536)
        if not chunk:
            raise ConnectionError("closed without an answer")
        buf += chunk
    return int(buf.split(b" ", 2)[1])


def attacker_address(i):
    return f"127.0.0.{2 + i % 200}"


def honest_upload(size, rate, pause_at, pause):
    """One signed upload paced at `rate` with one pause; its status, -1 when cut."""
    path = f"/{BUCKET}/honest-{time.monotonic_ns()}"
    head = signed_head("PUT", path, headers={"content-length": str(size)})
    body = os.urandom(64 * 1024)
    try:
        with connect("127.0.0.1", 60) as s:
            s.sendall(head)
            began = time.monotonic()
            sent = 0
            paused = False
            while sent < size:
                status = answered(s)
                if status is not None:
                    return status, sent
                if not paused and sent >= pause_at:
                    time.sleep(pause)
                    paused = True
                    began += pause
                n = min(len(body), size - sent)
                s.sendall(body[:n])
                sent += n
                ahead = began + sent / rate - time.monotonic()
                if ahead > 0:
                    time.sleep(ahead)
            return read_status(s), sent
    except OSError:
        # A refused connection counts as a cut: the upload did not get through.
        return -1, 0


def phase_pauses(args):
    stop = threading.Event()
    outcomes = Outcomes()
    internal = os.environ["QUORV_S3_INTERNAL_TOKEN"]
    project = os.environ.get("QUORV_S3_PROJECT", "rc")

    def stalled_head(i):
        return lambda: (f"PUT /{BUCKET}/stalled-{i} HTTP/1.1\r\nHost: {ADDR}\r\nx-quorv-internal: {internal}\r\n"
                        f"x-quorv-project: {project}\r\nContent-Length: {64 * MiB}\r\n\r\n").encode()

    rss = PeakRss(PID)
    threads = [threading.Thread(target=trickle, args=(attacker_address(i), stalled_head(i), 4 * MiB, 64 * MiB, 1, stop,
                                                      outcomes, True), daemon=True) for i in range(args.stalled)]
    for t in threads:
        t.start()
    time.sleep(args.settle)
    statuses = []
    tries = 0
    for _ in range(args.rounds):
        for attempt in range(args.tries):
            tries += 1
            status, sent = honest_upload(8 * MiB, 2 * MiB, 4 * MiB, 3.0)
            if status == 503 and attempt + 1 < args.tries:
                time.sleep(1)
                continue
            statuses.append(status)
            break
    stop.set()
    for t in threads:
        t.join(timeout=5)
    peak = rss.finish()
    ok = sum(1 for s in statuses if s == 200)
    print(f"BENCH upload-pressure/honest-pause-8MiB/succeeded {ok} of-{len(statuses)} rss_mib={peak} "
          f"statuses={','.join(map(str, statuses))} tries={tries} stalled={args.stalled} "
          f"# target: all succeed; stalled uploads: {outcomes.text()}", flush=True)


def phase_frames(args):
    stop = threading.Event()
    outcomes = Outcomes()
    frame = 8 * MiB
    framed = len(f"{frame:x};chunk-signature={'0' * 64}\r\n") + frame + 2 + len(f"0;chunk-signature={'0' * 64}\r\n\r\n")

    def frame_head(i):
        def make():
            head = signed_head("PUT", f"/{BUCKET}/framed-{i}",
                               headers={"content-length": str(framed), "content-encoding": "aws-chunked",
                                        "x-amz-decoded-content-length": str(frame)},
                               payload_hash="STREAMING-AWS4-HMAC-SHA256-PAYLOAD")
            # The frame's signature is checked only once all of it arrived, which it never does.
            return head + f"{frame:x};chunk-signature={'0' * 64}\r\n".encode()
        return make

    before = rss_kib(PID) // 1024
    rss = PeakRss(PID)
    threads = [threading.Thread(target=trickle, args=(attacker_address(i), frame_head(i), 4 * MiB, frame, 64 * 1024, stop,
                                                      outcomes, False), daemon=True) for i in range(args.frames)]
    for t in threads:
        t.start()
    time.sleep(args.seconds)
    stop.set()
    for t in threads:
        t.join(timeout=5)
    peak = rss.finish()
    print(f"BENCH upload-pressure/proxied-half-frames/gateway-peak-rss {peak} MiB rss_mib={peak} "
          f"before_mib={before} uploads={args.frames} seconds={args.seconds} "
          f"# target under 1024 MiB; uploads: {outcomes.text()}", flush=True)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--phase", choices=["pauses", "frames"], required=True)
    p.add_argument("--stalled", type=int, default=200)
    p.add_argument("--settle", type=float, default=5.0, help="seconds the stalled uploads get before the honest one")
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--tries", type=int, default=3)
    p.add_argument("--frames", type=int, default=100)
    p.add_argument("--seconds", type=float, default=40.0)
    args = p.parse_args()
    if args.phase == "pauses":
        phase_pauses(args)
    else:
        phase_frames(args)
    return 0


if __name__ == "__main__":
    sys.exit(main())
