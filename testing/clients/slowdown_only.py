"""Which failed attempts the clients of real_clients.py may retry: 503 SlowDown, and nothing else.

Through the proxy a client meets the per-key rate limit whenever the machine is fast enough, and
then backs off and retries with its own defaults, as its users' copies do. Every other failure
that a client would retry quietly (a 500, a dropped connection, a time-out) still fails the case.

- botocore clients: `install` puts `refuse_retry` on a boto3 client; the AWS CLI loads this file
  as a plugin (`awscli_initialize`) through the configuration that real_clients.py writes. The
  handler raises `RetryRefused` for an attempt that failed otherwise, so that it is not retried.
- rclone and s3cmd retry on their own and say so in their logs: `rclone_failures` and
  `s3cmd_failures` list the failed attempts in a log that were not SlowDown.

Only the standard library is used: the AWS CLI loads this file with its own copy of botocore.
"""

import re

# What botocore's retry modes retry besides 5xx answers, 429 and failed connections.
_RETRIED_CODES = {
    "RequestTimeout", "RequestTimeoutException", "PriorRequestNotComplete", "BadDigest",
    "Throttling", "ThrottlingException", "ThrottledException", "RequestThrottledException",
    "TooManyRequestsException", "ProvisionedThroughputExceededException", "TransactionInProgressException",
    "RequestLimitExceeded", "BandwidthLimitExceeded", "LimitExceededException", "RequestThrottled",
    "EC2ThrottledException",
}


# SlowDown answers seen in this process (boto3) and in the logs read here; reported, not judged.
slow_downs = 0


class RetryRefused(Exception):
    """An attempt failed with something other than SlowDown; the client must not retry it."""


def is_slow_down(status, code):
    # An answer to HEAD has no body: its code is only the status.
    return code == "SlowDown" or (status == 503 and code in ("", "503"))


def refuse_retry(response=None, caught_exception=None, operation=None, **_):
    """A botocore needs-retry handler: None lets the client's own retry handler decide."""
    what = getattr(operation, "name", "a request")
    if caught_exception is not None:
        raise RetryRefused(f"{what} failed: {type(caught_exception).__name__}: {caught_exception}")
    if response is None:
        return None
    http, parsed = response
    status = http.status_code
    code = str(((parsed or {}).get("Error") or {}).get("Code", ""))
    if is_slow_down(status, code):
        global slow_downs
        slow_downs += 1
        return None
    if status >= 500 or status == 429 or code in _RETRIED_CODES:
        raise RetryRefused(f"{what} was answered {status} {code}: only 503 SlowDown may be retried")
    return None


def install(client):
    client.meta.events.register("needs-retry.s3", refuse_retry)
    return client


def awscli_initialize(event_hooks):
    event_hooks.register("needs-retry.s3", refuse_retry)


_RCLONE_RECORD = re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (DEBUG|INFO|NOTICE|ERROR|CRITICAL|EMERGENCY|ALERT)\s*: ",
                            re.M)
_RCLONE_STATUS = re.compile(r"^HTTP/[\d.]+ (\d{3})")


def _rclone_records(log):
    """(level, text) of each record of an rclone log; a record runs on over the lines after it."""
    marks = list(_RCLONE_RECORD.finditer(log))
    ends = [m.start() for m in marks[1:]] + [len(log)]
    return [(m.group(1), log[m.end():end].strip()) for m, end in zip(marks, ends)]


def rclone_failures(log):
    """Failed attempts in a log of rclone run with `--log-level DEBUG --dump headers`.

    The dump shows the answer (or the connection error) of every attempt, the quiet retries of
    rclone's S3 library included; rclone's own records show its retries and failed transfers."""
    global slow_downs
    records = _rclone_records(log)
    found = []
    for i, (level, text) in enumerate(records):
        if text.startswith("HTTP RESPONSE") and i + 1 < len(records):
            answer = records[i + 1][1].splitlines()[0] if records[i + 1][1] else ""
            status = _RCLONE_STATUS.match(answer)
            if answer.startswith("Error:"):
                found.append(answer)
            elif status and is_slow_down(int(status.group(1)), ""):
                slow_downs += 1
            elif status and not is_slow_down(int(status.group(1)), "") and (
                    int(status.group(1)) >= 500 or int(status.group(1)) == 429):
                found.append(answer)
        elif level not in ("DEBUG", "INFO", "NOTICE") or "low level retry" in text:
            if "SlowDown" not in text and "status code: 503" not in text:
                found.append(" ".join(text.split()))
    return found


# What s3cmd prints after a failure it reports or when all is well, and the way it reports a 503.
_S3CMD_FOLLOW_UPS = re.compile(
    r"^WARNING: (Waiting \d+ sec\.\.\.|Retrying on lower speed |Exiting now because of --dry-run)")
_S3CMD_503 = re.compile(r"\(503 \((SlowDown|Service Unavailable)\)")


def s3cmd_failures(stderr):
    """Warnings and errors in s3cmd's standard error other than a retried 503 SlowDown."""
    global slow_downs
    found = []
    for line in stderr.splitlines():
        if not line.startswith(("WARNING:", "ERROR:")) or _S3CMD_FOLLOW_UPS.match(line):
            continue
        if line.startswith("WARNING:") and _S3CMD_503.search(line):
            slow_downs += 1
            continue
        found.append(line)
    return found
