// One case of the AWS SDK for JavaScript v3 against an S3 endpoint, named by the first argument;
// exit status 0 when it passed, 1 with the reason on standard error otherwise. Called by
// real_clients.py with the endpoint, credentials, bucket, key prefix and a scratch folder in
// QUORV_JS_* variables. The client keeps the SDK's defaults (integrity checksums included:
// uploads are aws-chunked with a trailing CRC32) apart from path-style addressing and retries of
// SlowDown only.
import { createHash } from "node:crypto";
import { mkdirSync, readFileSync, readdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import {
  GetObjectCommand, HeadObjectCommand, ListObjectsV2Command, PutObjectCommand, S3Client,
} from "@aws-sdk/client-s3";
import { Upload } from "@aws-sdk/lib-storage";

const env = (name) => {
  const v = process.env[name];
  if (!v) throw new Error(`${name} is not set`);
  return v;
};
const bucket = env("QUORV_JS_BUCKET");
const prefix = env("QUORV_JS_PREFIX");
const scratch = env("QUORV_JS_TMP");

// The SDK's own retries and back-off, for 503 SlowDown only: the proxy's per-key rate limit answers
// it whenever the machine is fast enough, and any other failure still fails the case at once.
// An answer to HEAD has no body, so its error is named after the status alone.
const isSlowDown = (e) => e?.name === "SlowDown" || (e?.$metadata?.httpStatusCode === 503 && e?.name === "503");
const slowDownOnly = (client) => {
  const own = client.config.retryStrategy;
  client.config.retryStrategy = async () => {
    const inner = await own();
    return {
      mode: inner.mode,
      acquireInitialRetryToken: (scope) => inner.acquireInitialRetryToken(scope),
      refreshRetryTokenForRetry: async (token, info) => {
        if (!isSlowDown(info.error)) throw info.error;
        return inner.refreshRetryTokenForRetry(token, info);
      },
      recordSuccess: (token) => inner.recordSuccess(token),
    };
  };
  return client;
};

const newClient = () => slowDownOnly(new S3Client({
  endpoint: env("QUORV_JS_ENDPOINT"),
  region: env("QUORV_JS_REGION"),
  forcePathStyle: true,
  credentials: { accessKeyId: env("QUORV_JS_ACCESS_KEY_ID"), secretAccessKey: env("QUORV_JS_SECRET_ACCESS_KEY") },
}));
const s3 = newClient();

const md5 = (b) => createHash("md5").update(b).digest("hex");
const check = (cond, message) => { if (!cond) throw new Error(message); };
const equal = (got, want, what) => check(got === want, `${what}: got ${JSON.stringify(got)}, expected ${JSON.stringify(want)}`);
const bytes = (n, seed) => {
  const out = Buffer.alloc(n);
  let x = seed >>> 0 || 1;
  for (let i = 0; i < n; i++) { x ^= x << 13; x ^= x >>> 17; x ^= x << 5; out[i] = x & 0xff; }
  return out;
};
const body = async (res) => Buffer.from(await res.Body.transformToByteArray());
const multipartEtag = (data, part) => {
  const digests = [];
  for (let i = 0; i < data.length; i += part) digests.push(createHash("md5").update(data.subarray(i, i + part)).digest());
  return `${md5(Buffer.concat(digests))}-${digests.length}`;
};

const SMALL = Buffer.concat([Buffer.from("sdk-js test object\n"), bytes(3000, 5)]);

const cases = {
  async put() {
    const out = await s3.send(new PutObjectCommand({ Bucket: bucket, Key: prefix + "small.bin", Body: SMALL }));
    equal(out.ETag?.replaceAll('"', ""), md5(SMALL), "ETag of PutObject");
  },
  async get() {
    const res = await s3.send(new GetObjectCommand({ Bucket: bucket, Key: prefix + "small.bin" }));
    check((await body(res)).equals(SMALL), "GetObject returned other bytes than were put");
    const ranged = await s3.send(new GetObjectCommand({ Bucket: bucket, Key: prefix + "small.bin", Range: "bytes=5-14" }));
    check((await body(ranged)).equals(SMALL.subarray(5, 15)), "ranged GetObject body");
  },
  async list() {
    for (const k of ["list/a/1", "list/a/2", "list/c"]) {
      await s3.send(new PutObjectCommand({ Bucket: bucket, Key: prefix + k, Body: "x" }));
    }
    const out = await s3.send(new ListObjectsV2Command({ Bucket: bucket, Prefix: prefix + "list/", Delimiter: "/" }));
    equal(JSON.stringify((out.CommonPrefixes ?? []).map((p) => p.Prefix)), JSON.stringify([prefix + "list/a/"]), "common prefixes");
    equal(JSON.stringify((out.Contents ?? []).map((c) => c.Key)), JSON.stringify([prefix + "list/c"]), "keys");
  },
  // 200 small files of a folder uploaded side by side, listed in pages and read back.
  async sync() {
    const dir = join(scratch, "js-sync");
    mkdirSync(dir, { recursive: true });
    const names = Array.from({ length: 200 }, (_, i) => `f${String(i).padStart(3, "0")}.txt`);
    names.forEach((n, i) => writeFileSync(join(dir, n), bytes(100 + i, i + 1)));
    const files = readdirSync(dir).sort();
    for (let i = 0; i < files.length; i += 20) {
      await Promise.all(files.slice(i, i + 20).map((n) =>
        s3.send(new PutObjectCommand({ Bucket: bucket, Key: prefix + "sync/" + n, Body: readFileSync(join(dir, n)) }))));
    }
    const listed = [];
    let token;
    do {
      const out = await s3.send(new ListObjectsV2Command({ Bucket: bucket, Prefix: prefix + "sync/", MaxKeys: 64, ContinuationToken: token }));
      for (const c of out.Contents ?? []) listed.push(c);
      token = out.NextContinuationToken;
    } while (token);
    equal(listed.length, 200, "objects listed");
    for (const c of listed) {
      const name = c.Key.slice((prefix + "sync/").length);
      equal(c.ETag?.replaceAll('"', ""), md5(readFileSync(join(dir, name))), `listed ETag of ${name}`);
    }
    const one = await s3.send(new GetObjectCommand({ Bucket: bucket, Key: prefix + "sync/" + files[77] }));
    check((await body(one)).equals(readFileSync(join(dir, files[77]))), "a synced file read back differs");
  },
  async multipart() {
    const data = bytes(24 << 20, 9);
    const part = 8 << 20;
    const upload = new Upload({ client: s3, params: { Bucket: bucket, Key: prefix + "multipart.bin", Body: data }, partSize: part, queueSize: 3 });
    const out = await upload.done();
    equal(out.ETag?.replaceAll('"', ""), multipartEtag(data, part), "ETag of the managed upload");
    const head = await s3.send(new HeadObjectCommand({ Bucket: bucket, Key: prefix + "multipart.bin" }));
    equal(head.ContentLength, data.length, "ContentLength after the managed upload");
    const res = await s3.send(new GetObjectCommand({ Bucket: bucket, Key: prefix + "multipart.bin" }));
    check(md5(await body(res)) === md5(data), "the uploaded object read back differs");
  },
  // An empty object, then a large one, on one client (and so one kept-alive connection).
  async "empty-then-large"() {
    const client = newClient();
    const empty = await client.send(new PutObjectCommand({ Bucket: bucket, Key: prefix + "empty", Body: Buffer.alloc(0) }));
    equal(empty.ETag?.replaceAll('"', ""), md5(Buffer.alloc(0)), "ETag of the empty object");
    const data = bytes(16 << 20, 11);
    const large = await client.send(new PutObjectCommand({ Bucket: bucket, Key: prefix + "large", Body: data }));
    equal(large.ETag?.replaceAll('"', ""), md5(data), "ETag of the 16 MiB object");
    const head = await client.send(new HeadObjectCommand({ Bucket: bucket, Key: prefix + "empty" }));
    equal(head.ContentLength, 0, "ContentLength of the empty object");
  },
};

const name = process.argv[2];
if (!(name in cases)) {
  console.error(`unknown case ${name}; known: ${Object.keys(cases).join(", ")}`);
  process.exit(2);
}
try {
  await cases[name]();
} catch (e) {
  console.error(`${e.name ?? "Error"}: ${e.message}` + (e.$metadata ? ` (HTTP ${e.$metadata.httpStatusCode})` : ""));
  process.exit(1);
}
