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
import datetime
import hashlib
import hmac
import os
import socket
import sys
import threading
import time
import urllib.parse

# The slow-client helpers of the other memory benchmark; importing it runs nothing.
from slow_clients_memory import Outcomes, answered, rss_kib

MiB = 1 << 20

ADDR = os.environ["QUORV_S3_ADDRESS"]
BUCKET = os.environ["QUORV_S3_BUCKET"]
ACCESS = os.environ["QUORV_S3_ACCESS_KEY_ID"]
SECRET = os.environ["QUORV_S3_SECRET_ACCESS_KEY"]
REGION = os.environ.get("QUORV_S3_REGION", "us-east-1")
PID = int(os.environ["QUORV_S3_GATEWAY_PID"])


class PeakRss:
    """The gateway's resident memory, sampled every 50 ms in the background."""

    def __init__(self):
        self.peak = 0
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stop.is_set():
            self.peak = max(self.peak, rss_kib(PID))
            time.sleep(0.05)

    def finish(self):
        self.stop.set()
        self.thread.join()
        return self.peak // 1024


def _hmac(key, text):
    return hmac.new(key, text.encode(), hashlib.sha256).digest()


def signed_head(method, path, headers, payload_hash):
    """A SigV4 header-signed request head; `headers` are sent and signed (lower-case names)."""
    now = datetime.datetime.now(datetime.timezone.utc)
    amz_date = now.strftime("%Y%m%dT%H%M%SZ")
    day = now.strftime("%Y%m%d")
    all_headers = dict(headers)
    all_headers["host"] = ADDR
    all_headers["x-amz-date"] = amz_date
    all_headers["x-amz-content-sha256"] = payload_hash
    names = sorted(all_headers)
    canonical = "\n".join([
        method,
        urllib.parse.quote(path, safe="/-_.~"),
        "",
        "".join(f"{n}:{str(all_headers[n]).strip()}\n" for n in names),
        ";".join(names),
        payload_hash,
    ])
    scope = f"{day}/{REGION}/s3/aws4_request"
    to_sign = "\n".join(["AWS4-HMAC-SHA256", amz_date, scope, hashlib.sha256(canonical.encode()).hexdigest()])
    key = _hmac(_hmac(_hmac(_hmac(("AWS4" + SECRET).encode(), day), REGION), "s3"), "aws4_request")
    signature = hmac.new(key, to_sign.encode(), hashlib.sha256).hexdigest()
    all_headers["authorization"] = (f"AWS4-HMAC-SHA256 Credential={ACCESS}/{scope}, "
                                    f"SignedHeaders={';'.join(names)}, Signature={signature}")
    lines = [f"{method} {urllib.parse.quote(path, safe='/-_.~')} HTTP/1.1"]
    lines += [f"{n}: {v}" for n, v in all_headers.items()]
    return ("\r\n".join(lines) + "\r\n\r\n").encode(), signature


def connect(source, timeout):
    host, port = ADDR.rsplit(":", 1)
    s = socket.create_connection((host, int(port)), timeout=timeout, source_address=(source, 0))
    s.settimeout(timeout)
    return s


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


def trickle(i, head, first, total, rate, stop, outcomes, renew):
    """Sends `head`, `first` bytes at once, then `rate` bytes a second up to `total`; renewed
    (when `renew`) once the gateway lets it go."""
    chunk = b"x" * 65536
    while not stop.is_set():
        try:
            s = connect(attacker_address(i), 10)
        except OSError:
            outcomes.add("connect-failed")
            time.sleep(1)
            continue
        try:
            s.settimeout(60)
            s.sendall(head() if callable(head) else head)
            sent = 0
            while sent < first and not stop.is_set():
                n = min(len(chunk), first - sent)
                s.sendall(chunk[:n])
                sent += n
            outcome = "held-to-the-end"
            step = max(1, rate // 4)
            while not stop.is_set() and sent < total:
                status = answered(s)
                if status is not None:
                    outcome = f"answered-{status}" if status > 0 else "cut"
                    break
                s.sendall(chunk[:step] if step <= len(chunk) else b"x" * step)
                sent += step
                stop.wait(0.25)
            outcomes.add(outcome)
        except OSError:
            outcomes.add("cut")
        finally:
            s.close()
        if not renew:
            return


def honest_upload(size, rate, pause_at, pause):
    """One signed upload paced at `rate` with one pause; its status, -1 when cut."""
    path = f"/{BUCKET}/honest-{time.monotonic_ns()}"
    head, _ = signed_head("PUT", path, {"content-length": str(size)}, "UNSIGNED-PAYLOAD")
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

    rss = PeakRss()
    threads = [threading.Thread(target=trickle, args=(i, stalled_head(i), 4 * MiB, 64 * MiB, 1, stop, outcomes, True),
                                daemon=True) for i in range(args.stalled)]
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
            head, _ = signed_head("PUT", f"/{BUCKET}/framed-{i}",
                                  {"content-length": str(framed), "content-encoding": "aws-chunked",
                                   "x-amz-decoded-content-length": str(frame)},
                                  "STREAMING-AWS4-HMAC-SHA256-PAYLOAD")
            # The frame's signature is checked only once all of it arrived, which it never does.
            return head + f"{frame:x};chunk-signature={'0' * 64}\r\n".encode()
        return make

    before = rss_kib(PID) // 1024
    rss = PeakRss()
    threads = [threading.Thread(target=trickle, args=(i, frame_head(i), 4 * MiB, frame, 64 * 1024, stop, outcomes,
                                                      False), daemon=True) for i in range(args.frames)]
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
