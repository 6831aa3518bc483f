"""Raw HTTP/1.1 clients of the pressure benchmarks, on loopback from chosen source addresses: the
gateway keys its clients by address, so attackers come from 127.0.0.2 and up and the normal client
from 127.0.0.1. Importing this runs nothing; the stack's settings are read from the environment
that testing/clients/run_on_fixtures.sh sets.
"""
import datetime
import hashlib
import hmac
import os
import socket
import sys
import threading
import time
import urllib.parse

# The slow-client helpers of the first memory benchmark.
from slow_clients_memory import answered, read_answer, rss_kib

MiB = 1 << 20

ADDR = os.environ.get("QUORV_S3_ADDRESS", "")
BUCKET = os.environ.get("QUORV_S3_BUCKET", "")
ACCESS = os.environ.get("QUORV_S3_ACCESS_KEY_ID", "")
SECRET = os.environ.get("QUORV_S3_SECRET_ACCESS_KEY", "")
TOKEN = os.environ.get("QUORV_S3_INTERNAL_TOKEN", "")
PROJECT = os.environ.get("QUORV_S3_PROJECT", "rc")
REGION = os.environ.get("QUORV_S3_REGION", "us-east-1")
UNSIGNED = "UNSIGNED-PAYLOAD"


def quote(path):
    return urllib.parse.quote(path, safe="/-_.~")


def _hmac(key, text):
    return hmac.new(key, text.encode(), hashlib.sha256).digest()


def _head(method, path, query, headers):
    target = quote(path) + ("?" + query if query else "")
    lines = [f"{method} {target} HTTP/1.1"] + [f"{k}: {v}" for k, v in headers.items()]
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


def signed_head(method, path, query="", headers=None, payload_hash=UNSIGNED):
    """A SigV4 header-signed request head; `headers` (lower-case names) are sent and signed.
    `query` must already be in canonical form (sorted, encoded)."""
    now = datetime.datetime.now(datetime.timezone.utc)
    amz_date, day = now.strftime("%Y%m%dT%H%M%SZ"), now.strftime("%Y%m%d")
    signed = dict(headers or {})
    signed.update({"host": ADDR, "x-amz-date": amz_date, "x-amz-content-sha256": payload_hash})
    names = sorted(signed)
    canonical = "\n".join([method, quote(path), query, "".join(f"{n}:{str(signed[n]).strip()}\n" for n in names),
                           ";".join(names), payload_hash])
    scope = f"{day}/{REGION}/s3/aws4_request"
    to_sign = "\n".join(["AWS4-HMAC-SHA256", amz_date, scope, hashlib.sha256(canonical.encode()).hexdigest()])
    key = _hmac(_hmac(_hmac(_hmac(("AWS4" + SECRET).encode(), day), REGION), "s3"), "aws4_request")
    signature = hmac.new(key, to_sign.encode(), hashlib.sha256).hexdigest()
    signed["authorization"] = (f"AWS4-HMAC-SHA256 Credential={ACCESS}/{scope}, SignedHeaders={';'.join(names)}, "
                               f"Signature={signature}")
    return _head(method, path, query, signed)


def internal_head(method, path, query="", body_len=None):
    """A request head that carries the internal token, acting for the stack's project."""
    headers = {"Host": ADDR, "x-quorv-internal": TOKEN, "x-quorv-project": PROJECT}
    if body_len is not None:
        headers["Content-Length"] = body_len
    return _head(method, path, query, headers)


def anonymous_head(method, path, query=""):
    return _head(method, path, query, {"Host": ADDR})


def attacker_address(i):
    """A loopback address of its own for each attacker i: 127.0.0.2 to .251, then 127.1.x.y and on."""
    return f"127.0.{2 + i // 250}.{1 + i % 250}" if i // 250 else f"127.0.0.{2 + i % 250}"


def connect(source="127.0.0.1", timeout=60):
    host, port = ADDR.rsplit(":", 1)
    s = socket.create_connection((host, int(port)), timeout=timeout, source_address=(source, 0))
    s.settimeout(timeout)
    return s


def request(head, body=b"", source="127.0.0.1", timeout=60):
    """Status and body of one request on a connection of its own."""
    with connect(source, timeout) as s:
        s.sendall(head)
        if body:
            s.sendall(body)
        return read_answer(s)


def seed_list_page():
    """Stores 1,000 empty objects whose keys are 1,024 bytes full of "&", so that their
    ListObjectsV2 page is about 5 MB; returns the page's canonical query."""
    for i in range(1000):
        key = f"list/{i:04d}/" + "&" * (1024 - len("list/0000/"))
        status, _ = request(internal_head("PUT", f"/{BUCKET}/{key}", body_len=0))
        if status != 200:
            sys.exit(f"seeding the listed keys failed: {status}")
    query = "list-type=2&max-keys=1000&prefix=list%2F"
    status, page = request(internal_head("GET", f"/{BUCKET}", query))
    if status != 200:
        sys.exit(f"listing failed: {status}")
    print(f"# list page of {len(page)} bytes", file=sys.stderr)
    return query


def p99(values):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * 0.99))] if values else float("nan")


def in_turn(stop, figures, steps, pause=0.05):
    """Until `stop`: the calls of `steps(n)` (pairs of a name and a call that returns a status and
    a body) one after the other, round n, each name's latencies and statuses other than 200 kept in
    `figures` as name: (latencies, {status: count})."""
    n = 0
    while not stop.is_set():
        for name, call in steps(n):
            t = time.monotonic()
            try:
                status, _ = call()
            except OSError:
                status = "error"
            lat, bad = figures.setdefault(name, ([], {}))
            lat.append(time.monotonic() - t)
            if status != 200:
                bad[status] = bad.get(status, 0) + 1
        n += 1
        stop.wait(pause)


def print_latencies(prefix, figures):
    """A BENCH line of each name's p99 in `figures` (as in_turn keeps them): under 1 s, all 200."""
    for what, (lat, bad) in figures.items():
        bad_text = ",".join(f"{k}={v}" for k, v in bad.items()) or "none"
        print(f"BENCH {prefix}{what}-p99 {p99(lat) * 1000:.0f} ms count={len(lat)} "
              f"worst_ms={max(lat) * 1000 if lat else float('nan'):.0f} not_200={bad_text} # target under 1000 ms, all 200")


class PeakRss:
    """A process's resident memory, sampled every 50 ms in the background."""

    def __init__(self, pid):
        self.pid = pid
        self.base = rss_kib(pid)
        self.peak = self.base
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stop.is_set():
            try:
                self.peak = max(self.peak, rss_kib(self.pid))
            except OSError:
                return
            self.stop.wait(0.05)

    def finish(self):
        """The peak in MiB."""
        self.stop.set()
        self.thread.join()
        return self.peak // 1024


class Attackers:
    """Connections from addresses of their own that send one request each and never read,
    all replaced every `renew` seconds."""

    def __init__(self, count, request_bytes, renew):
        self.count, self.request_bytes, self.renew = count, request_bytes, renew
        self.socks, self.failed, self.opened = [], 0, 0

    def open_all(self):
        for i in range(self.count):
            try:
                s = connect(attacker_address(i), 5)
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                self.opened += 1
                s.sendall(self.request_bytes)
                self.socks.append(s)
            except OSError:
                self.failed += 1

    def close_all(self):
        for s in self.socks:
            try:
                s.close()
            except OSError:
                pass
        self.socks = []

    def run(self, stop):
        while not stop.is_set():
            self.open_all()
            stop.wait(self.renew)
            self.close_all()


def trickle(source, head, first, total, rate, stop, outcomes, renew):
    """From `source`: sends `head` (bytes, or a function that makes them), `first` bytes at once,
    then `rate` bytes a second up to `total`; renewed (when `renew`) once the gateway lets it go."""
    chunk = b"x" * 65536
    while not stop.is_set():
        try:
            s = connect(source, 10)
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
