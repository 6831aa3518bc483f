#!/usr/bin/python3
"""Drives real S3 clients -- the AWS CLI (Debian package awscli) and boto3 (python3-boto3) --
against a running S3 endpoint and checks what they get back.

Run with the system interpreter, which has both packages (a python3 earlier on PATH may not):

    QUORV_S3_ENDPOINT=http://127.0.0.1:9000 \
    QUORV_S3_ACCESS_KEY_ID=... QUORV_S3_SECRET_ACCESS_KEY=... \
    QUORV_S3_BUCKET=some-writable-bucket \
    /usr/bin/python3 testing/clients/real_clients.py

Environment:
  QUORV_S3_ENDPOINT           endpoint URL (required)
  QUORV_S3_ACCESS_KEY_ID      access key; falls back to AWS_ACCESS_KEY_ID
  QUORV_S3_SECRET_ACCESS_KEY  secret; falls back to AWS_SECRET_ACCESS_KEY
  QUORV_S3_BUCKET             an existing bucket the credentials may write (required)
  QUORV_S3_REGION             signing region, default us-east-1
  QUORV_S3_ADDRESSING         "path" (default) or "virtual" (bucket in the host name; needs DNS for it)
  QUORV_S3_MULTIPART_XFAIL    "1": the multipart upload cases are expected to fail; each is then
                              reported as XFAIL, and a pass as XPASS, which fails the run so that
                              the switch is removed once multipart uploads work
  QUORV_S3_XFAIL              comma list of further case names expected to fail, likewise
  QUORV_S3_KEEPS_METADATA     "1": the endpoint keeps user metadata (a bucket served by an outside
                              provider through the proxy); otherwise it must come back empty
  QUORV_S3_AWS_CLI            the AWS CLI to run, default /usr/bin/aws
  QUORV_S3_ONLY               comma list of case names to run (default: all); the get, head
                              and ranged-get cases read what the put case of the same client wrote

Every client keeps its own retries and back-off for 503 SlowDown, which the proxy's per-key rate
limit answers whenever the machine is fast enough; any other failure that a client would retry
fails the case (slowdown_only.py).

Every object is written under a fresh prefix "real-clients/<time>-<pid>/", removed at the end as
far as the endpoint allows. Cases: put, get, head, ranged get, list with prefix and delimiter
(v1 and v2), presigned GET, each through the CLI and through boto3; multipart uploads of 40 MiB
through `aws s3 cp` from a file and from standard input with --expected-size, and through boto3's
managed transfer; copy; batch delete; an empty put_object followed by one of 16 MiB on the same
boto3 client. Exit status 0 when every case passed (or failed as expected), 1 otherwise,
2 for a usage error; each failure is printed with the reason and the client's own output.
"""

import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import time
import traceback
import urllib.error
import urllib.request

import botocore.exceptions

sys.dont_write_bytecode = True  # the AWS CLI loads slowdown_only from this folder too
import slowdown_only  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))


class CaseFailure(Exception):
    pass


def env(name, fallback=None, default=None):
    value = os.environ.get(name)
    if not value and fallback:
        value = os.environ.get(fallback)
    return value or default


def require(cond, message):
    if not cond:
        raise CaseFailure(message)


def expect_equal(got, want, what):
    if got != want:
        raise CaseFailure(f"{what}: got {got!r}, expected {want!r}")


def md5_hex(data):
    return hashlib.md5(data).hexdigest()


def multipart_etag(data, part_size):
    """The ETag of an object uploaded in parts of part_size: MD5 of the parts' MD5s, "-", count."""
    parts = [hashlib.md5(data[i:i + part_size]).digest() for i in range(0, len(data), part_size)]
    return hashlib.md5(b"".join(parts)).hexdigest() + f"-{len(parts)}"


class Setup:
    def __init__(self):
        self.endpoint = env("QUORV_S3_ENDPOINT")
        self.access_key = env("QUORV_S3_ACCESS_KEY_ID", "AWS_ACCESS_KEY_ID")
        self.secret = env("QUORV_S3_SECRET_ACCESS_KEY", "AWS_SECRET_ACCESS_KEY")
        self.bucket = env("QUORV_S3_BUCKET")
        self.region = env("QUORV_S3_REGION", default="us-east-1")
        self.addressing = env("QUORV_S3_ADDRESSING", default="path")
        self.xfail = {n for n in (env("QUORV_S3_XFAIL", default="") or "").split(",") if n}
        if env("QUORV_S3_MULTIPART_XFAIL", default="0") == "1":
            self.xfail |= MULTIPART_CASES
        self.keeps_metadata = env("QUORV_S3_KEEPS_METADATA", default="0") == "1"
        self.aws = env("QUORV_S3_AWS_CLI", default="/usr/bin/aws")
        missing = [n for n, v in [("QUORV_S3_ENDPOINT", self.endpoint),
                                  ("QUORV_S3_ACCESS_KEY_ID (or AWS_ACCESS_KEY_ID)", self.access_key),
                                  ("QUORV_S3_SECRET_ACCESS_KEY (or AWS_SECRET_ACCESS_KEY)", self.secret),
                                  ("QUORV_S3_BUCKET", self.bucket)] if not v]
        if missing:
            usage("missing environment: " + ", ".join(missing))
        if self.addressing not in ("path", "virtual"):
            usage("QUORV_S3_ADDRESSING must be path or virtual")
        if not os.access(self.aws, os.X_OK):
            usage(f"AWS CLI not found at {self.aws} (install the Debian package awscli)")

        self.prefix = f"real-clients/{int(time.time())}-{os.getpid()}/"
        self.tmp = tempfile.mkdtemp(prefix="real-clients-")
        # A configuration of our own, so that a developer's profile, CA bundle or defaults cannot
        # change what is tested.
        config = os.path.join(self.tmp, "config")
        with open(config, "w") as f:
            f.write(f"[default]\nregion = {self.region}\ns3 =\n    addressing_style = {self.addressing}\n"
                    f"[plugins]\ncli_legacy_plugin_path = {HERE}\nslowdown_only = slowdown_only\n")
        self.cli_env = {k: v for k, v in os.environ.items()
                        if not k.startswith("AWS_") and k not in ("PYTHONPATH", "PYTHONHOME")}
        self.cli_env.update({
            "AWS_CONFIG_FILE": config,
            "AWS_SHARED_CREDENTIALS_FILE": os.path.join(self.tmp, "no-credentials"),
            "AWS_ACCESS_KEY_ID": self.access_key,
            "AWS_SECRET_ACCESS_KEY": self.secret,
            "AWS_DEFAULT_REGION": self.region,
            "AWS_EC2_METADATA_DISABLED": "true",
            "AWS_PAGER": "",
            "PYTHONDONTWRITEBYTECODE": "1",
        })
        self.s3 = self.boto_client(read_timeout=120)

    def boto_client(self, read_timeout):
        """A boto3 client with the library's own retries, of SlowDown only."""
        import boto3
        import botocore.config
        return slowdown_only.install(boto3.session.Session(
            aws_access_key_id=self.access_key, aws_secret_access_key=self.secret, region_name=self.region,
        ).client("s3", endpoint_url=self.endpoint, config=botocore.config.Config(
            signature_version="s3v4", s3={"addressing_style": self.addressing},
            connect_timeout=5, read_timeout=read_timeout)))

    def key(self, name):
        return self.prefix + name

    def file(self, name, data):
        path = os.path.join(self.tmp, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def aws_cli(self, *args, timeout=300):
        return self.aws_cli_bytes(*args, timeout=timeout).decode(errors="replace")

    def aws_cli_bytes(self, *args, timeout=300):
        cmd = [self.aws, "--endpoint-url", self.endpoint, "--output", "json", *args]
        return run_tool(cmd, self.cli_env, f"`aws {' '.join(args)}`", timeout=timeout)

    def aws_json(self, *args):
        import json
        out = self.aws_cli(*args)
        return json.loads(out) if out.strip() else {}


def usage(message):
    print(f"real_clients: {message}\n(see the top of {sys.argv[0]} for the environment it reads)", file=sys.stderr)
    sys.exit(2)


def indent(text):
    text = text.strip()
    if len(text) > 3000:
        text = text[:1500] + "\n    ...\n" + text[-1500:]
    return "\n".join("    " + line for line in text.splitlines())


def fetch(url):
    """A plain GET, retried after a back-off as S3 clients do when it is answered SlowDown."""
    for attempt in range(5):
        try:
            with urllib.request.urlopen(url, timeout=60) as resp:
                return resp.status, resp.read()
        except urllib.error.HTTPError as e:
            status, body = e.code, e.read()
        if status != 503 or attempt == 4:
            return status, body
        time.sleep(0.1 * 2 ** attempt)


SMALL = b"real clients test object\n" + bytes(range(256)) * 4
RANGE = (5, 14)  # inclusive byte positions
LIST_KEYS = ["list/a/1", "list/a/2", "list/b/1", "list/c", "list/d.txt", "other/x"]


# ---- AWS CLI ----

def cli_put(s):
    path = s.file("small.bin", SMALL)
    out = s.aws_json("s3api", "put-object", "--bucket", s.bucket, "--key", s.key("cli/small.bin"), "--body", path)
    expect_equal(out.get("ETag", "").strip('"'), md5_hex(SMALL), "ETag of put-object")


def cli_get(s):
    path = os.path.join(s.tmp, "cli-get.bin")
    s.aws_json("s3api", "get-object", "--bucket", s.bucket, "--key", s.key("cli/small.bin"), path)
    with open(path, "rb") as f:
        require(f.read() == SMALL, "get-object returned other bytes than were put")
    out = s.aws_cli_bytes("s3", "cp", f"s3://{s.bucket}/{s.key('cli/small.bin')}", "-")
    require(out == SMALL, "`aws s3 cp` to standard output returned other bytes than were put")


def cli_head(s):
    out = s.aws_json("s3api", "head-object", "--bucket", s.bucket, "--key", s.key("cli/small.bin"))
    expect_equal(out.get("ContentLength"), len(SMALL), "ContentLength of head-object")
    expect_equal(out.get("ETag", "").strip('"'), md5_hex(SMALL), "ETag of head-object")


def cli_ranged_get(s):
    path = os.path.join(s.tmp, "cli-range.bin")
    lo, hi = RANGE
    out = s.aws_json("s3api", "get-object", "--bucket", s.bucket, "--key", s.key("cli/small.bin"),
                     "--range", f"bytes={lo}-{hi}", path)
    with open(path, "rb") as f:
        expect_equal(f.read(), SMALL[lo:hi + 1], "ranged get-object body")
    expect_equal(out.get("ContentRange"), f"bytes {lo}-{hi}/{len(SMALL)}", "ContentRange")


def put_list_keys(s, base):
    for k in LIST_KEYS:
        s.s3.put_object(Bucket=s.bucket, Key=s.key(f"{base}/{k}"), Body=b"x")


def check_listing(contents, prefixes, base, s, what):
    p = s.key(f"{base}/list/")
    expect_equal(sorted(prefixes), [p + "a/", p + "b/"], f"{what} common prefixes")
    expect_equal(sorted(contents), [p + "c", p + "d.txt"], f"{what} keys")


def cli_list(s):
    put_list_keys(s, "cli-list")
    p = s.key("cli-list/list/")
    out = s.aws_json("s3api", "list-objects-v2", "--bucket", s.bucket, "--prefix", p, "--delimiter", "/")
    check_listing([c["Key"] for c in out.get("Contents", [])], [c["Prefix"] for c in out.get("CommonPrefixes", [])],
                  "cli-list", s, "list-objects-v2")
    out = s.aws_json("s3api", "list-objects", "--bucket", s.bucket, "--prefix", p, "--delimiter", "/")
    check_listing([c["Key"] for c in out.get("Contents", [])], [c["Prefix"] for c in out.get("CommonPrefixes", [])],
                  "cli-list", s, "list-objects")
    # The high-level listing pages through with its own requests.
    text = s.aws_cli("s3", "ls", f"s3://{s.bucket}/{p}")
    for want in ("PRE a/", "PRE b/", " c", " d.txt"):
        require(want in text, f"`aws s3 ls` output lacks {want!r}:\n{indent(text)}")


def cli_presigned_get(s):
    url = s.aws_cli("s3", "presign", f"s3://{s.bucket}/{s.key('cli/small.bin')}", "--expires-in", "300").strip()
    status, body = fetch(url)
    expect_equal(status, 200, f"status of presigned GET {url}")
    require(body == SMALL, "presigned GET returned other bytes than were put")


def cli_multipart(s):
    data = os.urandom(40 << 20)
    path = s.file("multipart.bin", data)
    key = s.key("cli/multipart.bin")
    # 40 MiB is above the CLI's 8 MiB threshold: five parts of its default 8 MiB.
    s.aws_cli("s3", "cp", path, f"s3://{s.bucket}/{key}")
    out = s.aws_json("s3api", "head-object", "--bucket", s.bucket, "--key", key)
    expect_equal(out.get("ContentLength"), len(data), "ContentLength after multipart upload")
    expect_equal(out.get("ETag", "").strip('"'), multipart_etag(data, 8 << 20), "multipart ETag")
    back = os.path.join(s.tmp, "multipart-back.bin")
    s.aws_cli("s3", "cp", f"s3://{s.bucket}/{key}", back)
    with open(back, "rb") as f:
        require(hashlib.md5(f.read()).digest() == hashlib.md5(data).digest(),
                "object read back differs from the uploaded file")


def cli_multipart_stdin(s):
    data = os.urandom(40 << 20)
    key = s.key("cli/multipart-stdin.bin")
    cmd = [s.aws, "--endpoint-url", s.endpoint, "s3", "cp", "-", f"s3://{s.bucket}/{key}",
           "--expected-size", str(len(data))]
    done = subprocess.run(cmd, env=s.cli_env, input=data, capture_output=True, timeout=300)
    if done.returncode != 0:
        raise CaseFailure(f"`aws s3 cp - ... --expected-size` exited with {done.returncode}:\n"
                          + indent(done.stderr.decode(errors="replace")))
    out = s.aws_json("s3api", "head-object", "--bucket", s.bucket, "--key", key)
    expect_equal(out.get("ContentLength"), len(data), "ContentLength after a multipart upload from standard input")
    expect_equal(out.get("ETag", "").strip('"'), multipart_etag(data, 8 << 20), "multipart ETag")
    back = s.aws_cli_bytes("s3", "cp", f"s3://{s.bucket}/{key}", "-")
    require(hashlib.md5(back).digest() == hashlib.md5(data).digest(), "object read back differs from what was sent")


# ---- boto3 ----

def boto_put(s):
    out = s.s3.put_object(Bucket=s.bucket, Key=s.key("boto/small.bin"), Body=SMALL, ContentType="application/x-test",
                          Metadata={"origin": "real-clients"})
    expect_equal(out["ETag"].strip('"'), md5_hex(SMALL), "ETag of put_object")


def boto_get(s):
    out = s.s3.get_object(Bucket=s.bucket, Key=s.key("boto/small.bin"))
    require(out["Body"].read() == SMALL, "get_object returned other bytes than were put")
    expect_equal(out.get("ContentType"), "application/x-test", "ContentType")
    # User metadata is accepted on PUT but not kept: the gateway stores data, ETag and content type
    # only. A provider behind the proxy keeps it.
    expect_equal(out.get("Metadata"), {"origin": "real-clients"} if s.keeps_metadata else {}, "user metadata")


def boto_head(s):
    out = s.s3.head_object(Bucket=s.bucket, Key=s.key("boto/small.bin"))
    expect_equal(out["ContentLength"], len(SMALL), "ContentLength of head_object")
    expect_equal(out["ETag"].strip('"'), md5_hex(SMALL), "ETag of head_object")
    try:
        s.s3.head_object(Bucket=s.bucket, Key=s.key("boto/absent"))
        raise CaseFailure("head_object of a missing key succeeded")
    except s.s3.exceptions.ClientError as e:
        expect_equal(e.response["ResponseMetadata"]["HTTPStatusCode"], 404, "status of head_object on a missing key")


def boto_ranged_get(s):
    lo, hi = RANGE
    out = s.s3.get_object(Bucket=s.bucket, Key=s.key("boto/small.bin"), Range=f"bytes={lo}-{hi}")
    expect_equal(out["ResponseMetadata"]["HTTPStatusCode"], 206, "status of a ranged get_object")
    expect_equal(out["Body"].read(), SMALL[lo:hi + 1], "ranged get_object body")
    out = s.s3.get_object(Bucket=s.bucket, Key=s.key("boto/small.bin"), Range="bytes=-3")
    expect_equal(out["Body"].read(), SMALL[-3:], "suffix range body")


def boto_list(s):
    put_list_keys(s, "boto-list")
    p = s.key("boto-list/list/")
    out = s.s3.list_objects_v2(Bucket=s.bucket, Prefix=p, Delimiter="/")
    check_listing([c["Key"] for c in out.get("Contents", [])], [c["Prefix"] for c in out.get("CommonPrefixes", [])],
                  "boto-list", s, "list_objects_v2")
    out = s.s3.list_objects(Bucket=s.bucket, Prefix=p, Delimiter="/")
    check_listing([c["Key"] for c in out.get("Contents", [])], [c["Prefix"] for c in out.get("CommonPrefixes", [])],
                  "boto-list", s, "list_objects")
    # Pages of one key each, followed by continuation tokens.
    keys, prefixes = [], []
    for page in s.s3.get_paginator("list_objects_v2").paginate(Bucket=s.bucket, Prefix=p, Delimiter="/",
                                                                 PaginationConfig={"PageSize": 1}):
        keys += [c["Key"] for c in page.get("Contents", [])]
        prefixes += [c["Prefix"] for c in page.get("CommonPrefixes", [])]
    check_listing(keys, prefixes, "boto-list", s, "paged list_objects_v2")


def boto_presigned_get(s):
    url = s.s3.generate_presigned_url("get_object", Params={"Bucket": s.bucket, "Key": s.key("boto/small.bin")},
                                      ExpiresIn=300)
    status, body = fetch(url)
    expect_equal(status, 200, f"status of presigned GET {url}")
    require(body == SMALL, "presigned GET returned other bytes than were put")


def boto_managed_multipart(s):
    from boto3.s3.transfer import TransferConfig
    data = os.urandom(12 << 20)
    path = s.file("managed.bin", data)
    key = s.key("boto/managed.bin")
    config = TransferConfig(multipart_threshold=5 << 20, multipart_chunksize=5 << 20, max_concurrency=3)
    s.s3.upload_file(path, s.bucket, key, Config=config)
    head = s.s3.head_object(Bucket=s.bucket, Key=key)
    expect_equal(head["ContentLength"], len(data), "ContentLength after upload_file")
    expect_equal(head["ETag"].strip('"'), multipart_etag(data, 5 << 20), "ETag after upload_file")
    back = os.path.join(s.tmp, "managed-back.bin")
    s.s3.download_file(s.bucket, key, back, Config=config)
    with open(back, "rb") as f:
        require(f.read() == data, "download_file returned other bytes than were uploaded")


def boto_copy(s):
    src = s.key("boto/copy-source.bin")
    s.s3.put_object(Bucket=s.bucket, Key=src, Body=SMALL)
    out = s.s3.copy_object(Bucket=s.bucket, Key=s.key("boto/copy target.bin"), CopySource={"Bucket": s.bucket, "Key": src})
    expect_equal(out["CopyObjectResult"]["ETag"].strip('"'), md5_hex(SMALL), "ETag of the copy")
    got = s.s3.get_object(Bucket=s.bucket, Key=s.key("boto/copy target.bin"))["Body"].read()
    require(got == SMALL, "the copy holds other bytes than its source")
    require(s.s3.get_object(Bucket=s.bucket, Key=src)["Body"].read() == SMALL, "the copy source changed")


def boto_empty_then_large_put(s):
    # botocore asks for 100-continue on an empty PUT too, and takes a 100 that arrives late for the
    # answer to the next request on the same connection: that put then waits out the idle close
    # and comes back without an ETag. A client of its own, so that both puts share one connection
    # and a hang shows as a read time-out rather than a minute-long wait.
    client = s.boto_client(read_timeout=60)
    empty = client.put_object(Bucket=s.bucket, Key=s.key("boto/empty.bin"), Body=b"")
    expect_equal(empty["ETag"].strip('"'), md5_hex(b""), "ETag of the empty put_object")
    data = os.urandom(16 << 20)
    started = time.monotonic()
    large = client.put_object(Bucket=s.bucket, Key=s.key("boto/after-empty.bin"), Body=data)
    waited = time.monotonic() - started
    # Seconds where a put takes one, also on a loaded machine; a client that took a late 100 for its
    # answer waits out the 60 s read time-out first.
    require(waited < 45, f"the put_object after an empty one took {waited:.1f} s: it waited out a time-out")
    require("ETag" in large, "the put_object after an empty one came back without an ETag")
    expect_equal(large["ETag"].strip('"'), md5_hex(data), "ETag of the put_object after an empty one")
    expect_equal(client.head_object(Bucket=s.bucket, Key=s.key("boto/empty.bin"))["ContentLength"], 0,
                 "ContentLength of the empty object")


def boto_batch_delete(s):
    keys = [s.key(f"boto/delete/{name}") for name in ("a", "b & c", "d<e>")]
    for k in keys:
        s.s3.put_object(Bucket=s.bucket, Key=k, Body=b"x")
    out = s.s3.delete_objects(Bucket=s.bucket, Delete={"Objects": [{"Key": k} for k in keys], "Quiet": False})
    expect_equal(sorted(d["Key"] for d in out.get("Deleted", [])), sorted(keys), "keys reported deleted")
    expect_equal(out.get("Errors", []), [], "per-key errors")
    left = s.s3.list_objects_v2(Bucket=s.bucket, Prefix=s.key("boto/delete/")).get("Contents", [])
    expect_equal([c["Key"] for c in left], [], "keys left after the batch delete")


# ---- AWS SDK for JavaScript v3, s3cmd, rclone ----

class CaseSkipped(Exception):
    pass


def run_tool(cmd, env, what, timeout=300, cwd=None, failures=None):
    """The tool's standard output; `failures` lists what in its standard error fails the case
    although the tool got over it."""
    try:
        done = subprocess.run(cmd, env=env, capture_output=True, timeout=timeout, cwd=cwd)
    except subprocess.TimeoutExpired:
        raise CaseFailure(f"{what} did not finish within {timeout} s")
    stderr = done.stderr.decode(errors="replace")
    found = failures(stderr) if failures else []
    retried = f"failed attempts other than 503 SlowDown:\n{indent(chr(10).join(found[:20]))}\n" if found else ""
    if done.returncode != 0:
        raise CaseFailure(f"{what} exited with {done.returncode}:\n{retried}"
                          + indent(stderr + done.stdout.decode(errors="replace")))
    if found:
        raise CaseFailure(f"{what} succeeded after {retried}")
    return done.stdout


def js_sdk_dir(s):
    """The folder holding the pinned SDK (installed with `npm ci` on first use) and the case driver."""
    if getattr(s, "js_dir", None):
        return s.js_dir
    node, npm = shutil.which("node", path="/usr/bin:/usr/local/bin"), shutil.which("npm", path="/usr/bin:/usr/local/bin")
    if not node or not npm:
        raise CaseSkipped("Node.js and npm are not installed (Debian packages nodejs and npm)")
    here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "js")
    target = env("QUORV_S3_JS_DIR") or os.path.join(s.tmp, "js")
    os.makedirs(target, exist_ok=True)
    lock = os.path.join(here, "package-lock.json")
    installed_lock = os.path.join(target, "package-lock.json")
    fresh = (os.path.isdir(os.path.join(target, "node_modules", "@aws-sdk", "lib-storage"))
             and os.path.exists(installed_lock) and open(installed_lock, "rb").read() == open(lock, "rb").read())
    for name in ("package.json", "package-lock.json", "sdk_cases.mjs"):
        shutil.copyfile(os.path.join(here, name), os.path.join(target, name))
    if not fresh:
        try:
            run_tool([npm, "ci", "--no-audit", "--no-fund", "--loglevel=error"], os.environ.copy(),
                     "`npm ci` of the pinned AWS SDK for JavaScript", cwd=target)
        except CaseFailure as e:
            raise CaseSkipped(f"the AWS SDK for JavaScript could not be installed from npm: {' '.join(str(e).split())[:300]}")
    s.js_node, s.js_dir = node, target
    return target


def js_case(name):
    def case(s):
        target = js_sdk_dir(s)
        js_env = {k: v for k, v in os.environ.items() if not k.startswith("AWS_")}
        js_env.update({
            "QUORV_JS_ENDPOINT": s.endpoint, "QUORV_JS_REGION": s.region, "QUORV_JS_BUCKET": s.bucket,
            "QUORV_JS_ACCESS_KEY_ID": s.access_key, "QUORV_JS_SECRET_ACCESS_KEY": s.secret,
            "QUORV_JS_PREFIX": s.key("js/"), "QUORV_JS_TMP": s.tmp,
            "AWS_CONFIG_FILE": os.path.join(s.tmp, "no-config"),
            "AWS_SHARED_CREDENTIALS_FILE": os.path.join(s.tmp, "no-credentials"),
        })
        run_tool([s.js_node, os.path.join(target, "sdk_cases.mjs"), name], js_env, f"the SDK for JavaScript case {name}")
    return case


def sync_folder(s, name):
    """A folder of 200 small files, with their MD5s."""
    folder = os.path.join(s.tmp, name)
    os.makedirs(folder, exist_ok=True)
    digests = {}
    for i in range(200):
        data = f"file {i}\n".encode() * (i + 1)
        file_name = f"f{i:03d}.txt"
        with open(os.path.join(folder, file_name), "wb") as f:
            f.write(data)
        digests[file_name] = md5_hex(data)
    return folder, digests


def check_synced(s, prefix, digests, what):
    listed = {}
    for page in s.s3.get_paginator("list_objects_v2").paginate(Bucket=s.bucket, Prefix=prefix):
        for c in page.get("Contents", []):
            listed[c["Key"][len(prefix):]] = c["ETag"].strip('"')
    expect_equal(listed, digests, f"objects (name: ETag) after {what}")


def check_object(s, key, data, etag, what):
    head = s.s3.head_object(Bucket=s.bucket, Key=key)
    expect_equal(head["ContentLength"], len(data), f"ContentLength after {what}")
    expect_equal(head["ETag"].strip('"'), etag, f"ETag after {what}")


# s3cmd: path-style through host_bucket equal to host_base, Signature V4, plain HTTP.
def s3cmd_run(s, *args):
    if not os.access("/usr/bin/s3cmd", os.X_OK):
        raise CaseSkipped("s3cmd is not installed (Debian package s3cmd)")
    config = os.path.join(s.tmp, "s3cmd.cfg")
    if not os.path.exists(config):
        host = s.endpoint.split("://", 1)[1].rstrip("/")
        with open(config, "w") as f:
            f.write(f"[default]\naccess_key = {s.access_key}\nsecret_key = {s.secret}\nhost_base = {host}\n"
                    f"host_bucket = {host}\nuse_https = {s.endpoint.startswith('https')}\nbucket_location = {s.region}\n"
                    "signature_v2 = False\ncheck_ssl_certificate = True\nguess_mime_type = False\n")
    cmd_env = {k: v for k, v in os.environ.items() if not k.startswith("AWS_")}
    return run_tool(["/usr/bin/s3cmd", "-c", config, "--no-progress", *args], cmd_env, f"`s3cmd {' '.join(args)}`",
                    failures=slowdown_only.s3cmd_failures)


def s3cmd_put_get_list(s):
    path = s.file("s3cmd-small.bin", SMALL)
    s3cmd_run(s, "put", path, f"s3://{s.bucket}/{s.key('s3cmd/small.bin')}")
    check_object(s, s.key("s3cmd/small.bin"), SMALL, md5_hex(SMALL), "s3cmd put")
    back = os.path.join(s.tmp, "s3cmd-back.bin")
    s3cmd_run(s, "get", "--force", f"s3://{s.bucket}/{s.key('s3cmd/small.bin')}", back)
    with open(back, "rb") as f:
        require(f.read() == SMALL, "s3cmd get returned other bytes than were put")
    text = s3cmd_run(s, "ls", f"s3://{s.bucket}/{s.key('s3cmd/')}").decode(errors="replace")
    require(s.key("s3cmd/small.bin") in text, f"`s3cmd ls` does not show the object:\n{indent(text)}")


def s3cmd_sync(s):
    folder, digests = sync_folder(s, "s3cmd-sync")
    s3cmd_run(s, "sync", folder + "/", f"s3://{s.bucket}/{s.key('s3cmd-sync/')}")
    check_synced(s, s.key("s3cmd-sync/"), digests, "s3cmd sync")
    # A second sync finds everything in place.
    out = s3cmd_run(s, "sync", "--dry-run", folder + "/", f"s3://{s.bucket}/{s.key('s3cmd-sync/')}").decode(errors="replace")
    require("upload:" not in out, f"a second s3cmd sync would upload again:\n{indent(out)}")


def s3cmd_multipart(s):
    data = os.urandom(40 << 20)
    path = s.file("s3cmd-multipart.bin", data)
    key = s.key("s3cmd/multipart.bin")
    s3cmd_run(s, "put", "--multipart-chunk-size-mb=15", path, f"s3://{s.bucket}/{key}")
    check_object(s, key, data, multipart_etag(data, 15 << 20), "s3cmd multipart put")
    back = os.path.join(s.tmp, "s3cmd-multipart-back.bin")
    s3cmd_run(s, "get", "--force", f"s3://{s.bucket}/{key}", back)
    with open(back, "rb") as f:
        require(f.read() == data, "s3cmd get of the multipart object returned other bytes")


def s3cmd_empty_then_large(s):
    empty, large = os.urandom(0), os.urandom(16 << 20)
    # One invocation, one connection: the empty file first.
    s3cmd_run(s, "put", s.file("a-empty", empty), s.file("b-large", large), f"s3://{s.bucket}/{s.key('s3cmd-seq/')}")
    check_object(s, s.key("s3cmd-seq/a-empty"), empty, md5_hex(empty), "s3cmd put of an empty file")
    # Above its 15 MiB default part size, s3cmd sends the large file in parts.
    check_object(s, s.key("s3cmd-seq/b-large"), large, multipart_etag(large, 15 << 20),
                 "s3cmd put of 16 MiB after an empty file")


# rclone: a remote from the environment; no_check_bucket because buckets are not created through
# S3 here, and without AWS_CA_BUNDLE, which it refuses to start with when the file is missing.
# Its default retries stay; the log of every answer tells which failures it got over.
def rclone_run(s, *args):
    if not os.access("/usr/bin/rclone", os.X_OK):
        raise CaseSkipped("rclone is not installed (Debian package rclone)")
    cmd_env = {k: v for k, v in os.environ.items() if not k.startswith("AWS_") and not k.startswith("RCLONE_")}
    cmd_env.update({
        "RCLONE_CONFIG": os.path.join(s.tmp, "rclone.conf"),
        "RCLONE_CONFIG_QS3_TYPE": "s3", "RCLONE_CONFIG_QS3_PROVIDER": "Other",
        "RCLONE_CONFIG_QS3_ENDPOINT": s.endpoint, "RCLONE_CONFIG_QS3_REGION": s.region,
        "RCLONE_CONFIG_QS3_ACCESS_KEY_ID": s.access_key, "RCLONE_CONFIG_QS3_SECRET_ACCESS_KEY": s.secret,
        "RCLONE_CONFIG_QS3_FORCE_PATH_STYLE": "true", "RCLONE_CONFIG_QS3_NO_CHECK_BUCKET": "true",
    })
    return run_tool(["/usr/bin/rclone", "--log-level", "DEBUG", "--dump", "headers", *args], cmd_env,
                    f"`rclone {' '.join(args)}`", failures=slowdown_only.rclone_failures)


def rclone_remote(s, key):
    return f"qs3:{s.bucket}/{s.key(key)}"


def rclone_put_get_list(s):
    path = s.file("rclone-small.bin", SMALL)
    rclone_run(s, "copyto", path, rclone_remote(s, "rclone/small.bin"))
    check_object(s, s.key("rclone/small.bin"), SMALL, md5_hex(SMALL), "rclone copyto")
    require(rclone_run(s, "cat", rclone_remote(s, "rclone/small.bin")) == SMALL, "rclone cat returned other bytes")
    names = rclone_run(s, "lsf", rclone_remote(s, "rclone/")).decode(errors="replace").split()
    expect_equal(names, ["small.bin"], "rclone lsf")


def rclone_sync(s):
    folder, digests = sync_folder(s, "rclone-sync")
    rclone_run(s, "sync", folder, rclone_remote(s, "rclone-sync"))
    check_synced(s, s.key("rclone-sync/"), digests, "rclone sync")
    rclone_run(s, "check", folder, rclone_remote(s, "rclone-sync"))


def rclone_multipart(s):
    data = os.urandom(40 << 20)
    path = s.file("rclone-multipart.bin", data)
    key = "rclone/multipart.bin"
    rclone_run(s, "copyto", "--s3-upload-cutoff", "8M", "--s3-chunk-size", "8M", path, rclone_remote(s, key))
    check_object(s, s.key(key), data, multipart_etag(data, 8 << 20), "rclone multipart copyto")
    back = os.path.join(s.tmp, "rclone-multipart-back.bin")
    rclone_run(s, "copyto", rclone_remote(s, key), back)
    with open(back, "rb") as f:
        require(f.read() == data, "rclone copy of the multipart object back returned other bytes")


def rclone_empty_then_large(s):
    folder = os.path.join(s.tmp, "rclone-seq")
    os.makedirs(folder, exist_ok=True)
    empty, large = b"", os.urandom(16 << 20)
    for name, data in (("a-empty", empty), ("b-large", large)):
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)
    rclone_run(s, "copy", "--transfers", "1", "--checkers", "1", folder, rclone_remote(s, "rclone-seq"))
    check_object(s, s.key("rclone-seq/a-empty"), empty, md5_hex(empty), "rclone copy of an empty file")
    check_object(s, s.key("rclone-seq/b-large"), large, md5_hex(large), "rclone copy of 16 MiB after an empty file")


MORE_CLIENT_CASES = [
    ("js-put", js_case("put")), ("js-get", js_case("get")), ("js-list", js_case("list")),
    ("js-sync-200", js_case("sync")), ("js-multipart", js_case("multipart")),
    ("js-empty-then-16MiB", js_case("empty-then-large")),
    ("s3cmd-put-get-list", s3cmd_put_get_list), ("s3cmd-sync-200", s3cmd_sync),
    ("s3cmd-multipart-40MiB", s3cmd_multipart), ("s3cmd-empty-then-16MiB", s3cmd_empty_then_large),
    ("rclone-put-get-list", rclone_put_get_list), ("rclone-sync-200", rclone_sync),
    ("rclone-multipart-40MiB", rclone_multipart), ("rclone-empty-then-16MiB", rclone_empty_then_large),
]


CASES = [
    ("cli-put", cli_put), ("cli-get", cli_get), ("cli-head", cli_head), ("cli-ranged-get", cli_ranged_get),
    ("cli-list", cli_list), ("cli-presigned-get", cli_presigned_get),
    ("boto3-put", boto_put), ("boto3-get", boto_get), ("boto3-head", boto_head),
    ("boto3-ranged-get", boto_ranged_get), ("boto3-list", boto_list), ("boto3-presigned-get", boto_presigned_get),
    ("cli-multipart-40MiB", cli_multipart), ("cli-multipart-stdin-40MiB", cli_multipart_stdin),
    ("boto3-managed-multipart", boto_managed_multipart), ("boto3-copy", boto_copy),
    ("boto3-batch-delete", boto_batch_delete), ("boto3-empty-then-16MiB-put", boto_empty_then_large_put),
] + MORE_CLIENT_CASES
MULTIPART_CASES = {"cli-multipart-40MiB", "cli-multipart-stdin-40MiB", "boto3-managed-multipart"}


def cleanup(s):
    # Best effort: deleting may not be supported by the endpoint yet.
    try:
        for page in s.s3.get_paginator("list_objects_v2").paginate(Bucket=s.bucket, Prefix=s.prefix):
            for c in page.get("Contents", []):
                try:
                    s.s3.delete_object(Bucket=s.bucket, Key=c["Key"])
                except Exception:
                    pass
    except Exception:
        pass
    shutil.rmtree(s.tmp, ignore_errors=True)


def main():
    s = Setup()
    only = [n for n in (env("QUORV_S3_ONLY", default="") or "").split(",") if n]
    unknown = [n for n in only + sorted(s.xfail) if n not in dict(CASES)]
    if unknown:
        usage("unknown case(s) in QUORV_S3_ONLY or QUORV_S3_XFAIL: " + ", ".join(unknown))
    print(f"endpoint {s.endpoint}, bucket {s.bucket}, prefix {s.prefix}, {s.addressing}-style addressing")
    failed = 0
    try:
        for name, case in CASES:
            if only and name not in only:
                continue
            xfail = name in s.xfail
            slowdown_only.slow_downs = 0
            started = time.monotonic()
            try:
                case(s)
                error = None
            except CaseSkipped as e:
                print(f"SKIP  {name}: {e}")
                sys.stdout.flush()
                continue
            except (CaseFailure, slowdown_only.RetryRefused) as e:
                error = str(e)
            except (botocore.exceptions.BotoCoreError, botocore.exceptions.ClientError) as e:
                error = f"{type(e).__name__}: {e}"  # the client's own message says it all
            except Exception as e:  # anything else: a fault of this script, shown whole
                error = f"{type(e).__name__}: {e}\n" + indent(traceback.format_exc())
            took = f"{time.monotonic() - started:.1f}s"
            if slowdown_only.slow_downs:
                took += f", {slowdown_only.slow_downs} SlowDown answers retried"
            if error is None and not xfail:
                print(f"PASS  {name} ({took})")
            elif error is None:
                failed += 1
                switch = "QUORV_S3_MULTIPART_XFAIL" if name in MULTIPART_CASES else "QUORV_S3_XFAIL"
                print(f"XPASS {name} ({took}): passed although marked expected to fail; take it out of {switch}")
            elif xfail:
                print(f"XFAIL {name} ({took}): " + " ".join(error.split())[:300])
            else:
                failed += 1
                print(f"FAIL  {name} ({took}): {error}")
            sys.stdout.flush()
    finally:
        cleanup(s)
    print("all cases passed" if failed == 0 else f"{failed} case(s) failed")
    return 0 if failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
