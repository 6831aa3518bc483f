#!/usr/bin/python3
"""Clients that take no answer, against the gateway's memory, with normal clients served meanwhile.

Run by bench/read_pressure_memory.sh inside a fixture stack (testing/clients/run_on_fixtures.sh
with QUORV_FIXTURE_PUBLIC_BUCKET=1): the stack's settings come from the environment.

  * stalled readers: anonymous GETs of a 64 MiB object of the public bucket that never read a
    byte, from other loopback addresses (127.0.0.2 and up), all replaced every --renew seconds;
  * unread list pages: ListObjectsV2 of 1,000 keys of 1,024 bytes full of "&" (a page of about
    5 MB), sent by clients that never read the answer, also replaced every --renew seconds;
  * a normal client from 127.0.0.1 meanwhile, one after the other: an anonymous GET of 1 KiB, a
    signed GET of 1 MiB and a signed PUT of 1 MiB.

Prints BENCH lines: the gateway's peak resident memory in each phase (target under 1 GiB) and the
normal client's latencies (p99 under 1 s, every answer 200).
"""
import argparse
import os
import sys
import threading
import time

import pressure_clients as pc
from pressure_clients import (MiB, Attackers, PeakRss, anonymous_head, in_turn, internal_head, print_latencies, request,
                              seed_list_page, signed_head)


def normal_client(stop, figures):
    body = os.urandom(MiB)

    def steps(n):
        return (
            ("anonymous-get-1KiB", lambda: request(anonymous_head("GET", f"/{BUCKET}/small"))),
            ("signed-get-1MiB", lambda: request(signed_head("GET", f"/{BUCKET}/normal-get"))),
            ("signed-put-1MiB", lambda: request(signed_head("PUT", f"/{BUCKET}/normal-put-{n % 4}",
                                                            headers={"content-length": len(body)}), body)),
        )
    in_turn(stop, figures, steps)


def phase(name, pid, seconds, attackers, renew):
    stop = threading.Event()
    rss = PeakRss(pid)
    figures = {}
    threads = [threading.Thread(target=attackers.run, args=(stop,)),
               threading.Thread(target=normal_client, args=(stop, figures))]
    for t in threads:
        t.start()
    time.sleep(seconds)
    stop.set()
    for t in threads:
        t.join()
    attackers.close_all()
    peak_mib = rss.finish()
    print(f"BENCH gateway/{name}/peak-rss {peak_mib} MiB rss_mib={peak_mib} base_mib={rss.base // 1024} "
          f"# target under 1024 MiB; {attackers.count} clients renewed every {renew:.0f} s for {seconds:.0f} s, "
          f"{attackers.failed} connections failed")
    print_latencies(f"gateway/{name}/normal-", figures)
    sys.stdout.flush()


BUCKET = pc.BUCKET


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--readers", type=int, default=1000)
    ap.add_argument("--lists", type=int, default=300)
    ap.add_argument("--seconds", type=float, default=120)
    ap.add_argument("--list-seconds", type=float, default=60)
    ap.add_argument("--renew", type=float, default=30)
    args = ap.parse_args()
    pid = int(os.environ["QUORV_S3_GATEWAY_PID"])

    big = os.urandom(MiB) * 64
    # Seeded before any attacker comes: the normal client measures reads of what is there.
    for key, data in (("big", big), ("small", os.urandom(1024)), ("normal-get", os.urandom(MiB))):
        status, body = request(internal_head("PUT", f"/{BUCKET}/{key}", body_len=len(data)), data)
        if status != 200:
            sys.exit(f"seeding {key} failed: {status} {body[:200]!r}")
    del big
    status, body = request(anonymous_head("GET", f"/{BUCKET}/small"))
    if status != 200:
        sys.exit(f"the bucket is not public: {status} {body[:200]!r}")

    if args.readers:
        readers = Attackers(args.readers, anonymous_head("GET", f"/{BUCKET}/big"), args.renew)
        phase("stalled-readers", pid, args.seconds, readers, args.renew)

    if args.lists:
        query = seed_list_page()
        lists = Attackers(args.lists, internal_head("GET", f"/{BUCKET}", query), args.renew)
        phase("unread-list-pages", pid, args.list_seconds, lists, args.renew)


if __name__ == "__main__":
    main()
