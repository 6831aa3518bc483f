// The provider's S3 side: which operation a request is, and its answer from the store. The HTTP
// exchange (s3_provider/http.h), the signature check (auth.h) and the objects (store.h) live in
// files of their own.
#include "testing/s3_provider.h"

#include "s3_provider/auth.h"
#include "s3_provider/common.h"
#include "s3_provider/http.h"
#include "s3_provider/store.h"

#include "base/crypto.h"
#include "base/encoding.h"
#include "testing/s3_signer.h"

#include <pugixml.hpp>

#include <algorithm>
#include <tuple>

namespace quorv::testing {

using provider::Data;
using provider::Exchange;
using provider::Failure;
using provider::kNs;
using provider::kXmlDecl;
using provider::Object;
using provider::QueryPair;
using provider::Verified;
using provider::find_query;
using provider::query_value;

namespace {

// Names are lowercased but keep their prefix, so get_object can send the pairs back as they are:
// "X-Amz-Meta-Color: Red" is kept as "x-amz-meta-color" with "Red". Repeated names stay separate
// entries in the order they came.
HeaderList meta_of(const ProviderRequest& rec) {
  HeaderList meta;
  for (const auto& [k, v] : rec.headers) {
    std::string lower = k;
    for (char& c : lower) c = ascii_lower(c);
    if (lower.starts_with("x-amz-meta-")) meta.emplace_back(lower, v);
  }
  return meta;
}

// Where a provider that keeps "{bucket}/{key}" as a file really reaches: "." and ".." segments
// resolve (split at "/" and, as some file systems do, at "\\"), and the first segment left is
// the bucket. A name without such a segment stays as it is; one that climbs above the root of
// the buckets reaches nothing.
std::optional<std::pair<std::string, std::string>> resolve_path(std::string_view bucket, std::string_view key) {
  // Bucket and key are joined first, so that ".." in the key can climb out of the bucket: bucket
  // "a" with key "../b/c" drops "a" and gives bucket "b", key "c".
  const std::string path = std::string(bucket) + "/" + std::string(key);
  std::vector<std::string_view> segments;
  bool dotted = false;
  // The bound includes path.size(), so a trailing separator still yields a last, empty segment:
  // "a/b/" splits into "a", "b" and "". Without it a dotted key would lose its final slash when
  // joined again.
  for (std::size_t from = 0; from <= path.size();) {
    const std::size_t end = std::min(path.find_first_of("/\\", from), path.size());
    const std::string_view segment = std::string_view(path).substr(from, end - from);
    from = end + 1;
    if (segment == ".") {
      dotted = true;
    } else if (segment == "..") {
      dotted = true;
      if (segments.empty()) return std::nullopt;
      segments.pop_back();
    } else {
      segments.push_back(segment);
    }
  }
  // Without dot segments the original strings are returned, not the split ones, so a backslash in
  // an ordinary key survives. Once a dot segment was seen, the rest is joined with "/" alone, and
  // key "x\.\y" becomes "x/y".
  if (!dotted) return std::pair{std::string(bucket), std::string(key)};
  // Reached when the dots cancel everything out, as in bucket "a" with key "..": no segment is
  // left to be the bucket.
  if (segments.empty()) return std::nullopt;
  std::string rest;
  for (std::size_t i = 1; i < segments.size(); ++i) {
    if (i > 1) rest += '/';
    rest += segments[i];
  }
  return std::pair{std::string(segments[0]), std::move(rest)};
}

// Whether the request declares a checksum of its body, which stands in for Content-MD5.
bool has_checksum_header(const ProviderRequest& rec) {
  // The prefix is 15 characters long, and the name must be longer, so a bare "x-amz-checksum-"
  // does not count. The value is not looked at.
  return std::any_of(rec.headers.begin(), rec.headers.end(), [](const auto& h) {
    return h.first.size() > 15 && iequals_ascii(std::string_view(h.first).substr(0, 15), "x-amz-checksum-");
  });
}

// "/bucket/key?versionId=..." (percent-encoded) to bucket and key.
std::optional<std::pair<std::string, std::string>> parse_copy_source(std::string_view source) {
  // The query is cut off before decoding, so a "%3F" inside the key becomes a literal "?" instead
  // of ending it.
  source = source.substr(0, source.find('?'));
  const std::string decoded = percent_decode(source);
  std::string_view s = decoded;
  if (s.starts_with('/')) s.remove_prefix(1);
  const auto slash = s.find('/');
  // Both halves must be there: "bucket", "/bucket/" and "//key" are all refused.
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == s.size()) return std::nullopt;
  // A copy source goes through the same resolution as a request path, so "/a/../b/k" reads key "k"
  // of bucket "b".
  return resolve_path(s.substr(0, slash), s.substr(slash + 1));
}

// A start offset counted from 0 and a byte count; the last byte included is first + length - 1.
struct ByteRange {
  std::uint64_t first = 0, length = 0;
};
// Whole means the header is to be ignored and the full object sent. Only Part comes with a filled
// ByteRange; for the other two results parse_range leaves it untouched.
enum class RangeResult { Whole, Part, Unsatisfiable };

// One "bytes=" range; anything else is ignored, as providers do.
RangeResult parse_range(std::string_view h, std::uint64_t size, ByteRange& out) {
  if (!h.starts_with("bytes=")) return RangeResult::Whole;
  h.remove_prefix(6);
  if (h.find(',') != std::string_view::npos) return RangeResult::Whole;
  const auto dash = h.find('-');
  if (dash == std::string_view::npos) return RangeResult::Whole;
  const auto a = h.substr(0, dash), b = h.substr(dash + 1);
  // The suffix form counts from the end: "bytes=-500" on 1000 bytes gives first 500, length 500.
  // On 200 bytes the count is cut to the size and the whole object is the part.
  if (a.empty()) {
    const auto n = provider::parse_u64(b);
    if (!n) return RangeResult::Whole;
    if (*n == 0 || size == 0) return RangeResult::Unsatisfiable;
    out.length = std::min(*n, size);
    out.first = size - out.length;
    return RangeResult::Part;
  }
  const auto first = provider::parse_u64(a);
  if (!first) return RangeResult::Whole;
  // An empty object has no last byte, and size - 1 would wrap around. The 0 used instead never
  // gets into a result, since any first is then at or past the size and the range is
  // unsatisfiable.
  std::uint64_t last = size == 0 ? 0 : size - 1;
  if (!b.empty()) {
    const auto l = provider::parse_u64(b);
    // A reversed range such as "bytes=9-5" is ignored rather than refused. The end is compared as
    // sent, before it is cut to the size, so "bytes=1500-2000" on 1000 bytes gets past here and
    // ends as unsatisfiable below.
    if (!l || *l < *first) return RangeResult::Whole;
    // An end past the object is cut back: "bytes=990-2000" on 1000 bytes gives last 999 and length
    // 10.
    last = std::min(*l, last);
  }
  // Has to come before the length is computed: with first below size, last is at least first and
  // the subtraction cannot wrap.
  if (*first >= size) return RangeResult::Unsatisfiable;
  out.first = *first;
  out.length = last - *first + 1;
  return RangeResult::Part;
}

// Bucket and key, path-style or from a Host of "{bucket}.{domain}[:port]".
std::pair<std::string, std::string> bucket_and_key(const ProviderRequest& rec, std::string_view path,
                                                   const std::string& domain) {
  std::string bucket, key;
  std::string host(rec.header("host").value_or(""));
  // Drops the port. A "]" marks an IPv6 literal, whose own colons must not be taken for a port
  // separator, so such a host stays whole.
  if (const auto colon = host.rfind(':'); colon != std::string::npos && host.find(']') == std::string::npos)
    host.resize(colon);
  const std::string suffix = "." + domain;
  std::string_view rest = path;
  // The host must be longer than the suffix, so that a bucket name is left over: with domain
  // "s3.test", "photos.s3.test:9000" names bucket "photos", while plain "s3.test" falls through to
  // path style.
  if (!domain.empty() && host.size() > suffix.size() && host.ends_with(suffix)) {
    bucket = host.substr(0, host.size() - suffix.size());
    while (rest.starts_with('/')) rest.remove_prefix(1);
    // All leading slashes are gone by now, whereas path style drops just one: "//k" gives key "k"
    // here, but an empty bucket and key "k" there.
    key = percent_decode(rest);
  } else {
    if (rest.starts_with('/')) rest.remove_prefix(1);
    // The split happens on the encoded path and each half is decoded afterwards, so a "%2F" in the
    // first segment does not move the border between bucket and key.
    const auto slash = rest.find('/');
    bucket = percent_decode(rest.substr(0, slash));
    if (slash != std::string_view::npos) key = percent_decode(rest.substr(slash + 1));
  }
  return {std::move(bucket), std::move(key)};
}

}  // namespace

// The state behind one provider and the handlers that work on it. The HTTP server calls handle for
// each exchange; handle checks the request, lets a scripted answer go first, and then passes on to
// the bucket or object handlers, which read and change the store. Each handler answers its
// exchange and returns a bool that travels back to the server; in get_object it is false when the
// connection is to close or a write failed.
struct S3Provider::Impl {
  S3ProviderOptions options;
  provider::Account account;
  provider::Store store;
  provider::Script script;
  provider::HttpServer http;  // last: its connections use everything above

  // Members are initialised in the order they are declared, so options already holds the moved
  // values when account and store read them. Moving options further down would break this.
  explicit Impl(S3ProviderOptions o)
      : options(std::move(o)),
        account{options.access_key, options.secret, options.region, options.max_skew},
        store(options.min_part_size) {}

  // The buckets are made before the server starts, so the very first request finds them. The
  // handler captures this, so the Impl must stay at its address while the server runs.
  std::expected<void, std::string> open() {
    for (const auto& b : options.buckets) store.create_bucket(b);
    return http.start({options.host, options.port, options.cert_pem, options.key_pem, options.record_body_limit},
                      [this](Exchange& ex) { return handle(ex); });
  }

  bool handle(Exchange& ex) {
    const std::string_view target = ex.rec.target;
    const auto qmark = target.find('?');
    const std::string_view path = target.substr(0, qmark);
    // Path and query stay encoded as sent, since the signature check gets them in that form;
    // bucket_and_key decodes its names later.
    const auto query =
        provider::parse_query(qmark == std::string_view::npos ? std::string_view{} : target.substr(qmark + 1));

    // Bodies of unknown length are refused before anything else, as providers do.
    const bool body_method = ex.rec.method == "PUT" || ex.rec.method == "POST";
    if (body_method && !ex.length) {
      ex.leave_body();
      return ex.fail({411, "MissingContentLength", "You must provide the Content-Length HTTP header."});
    }

    Verified v;
    if (options.check_signatures) {
      auto checked = provider::verify(ex.rec, path, query, account, unix_now());
      if (!checked) return ex.fail(checked.error());
      v = std::move(*checked);
    } else {
      // A Verified is needed even with checking off, because the body readers ask it whether and
      // how the payload is framed.
      v = provider::unchecked(ex.rec);
    }

    // Scripted answers are taken after the length and signature checks, so a request refused there
    // does not use one up. They come before any lookup, so they apply whatever bucket or key is
    // named and leave the store alone.
    if (auto a = script.next()) return ex.play(std::move(*a));

    const auto named = bucket_and_key(ex.rec, path, options.domain);
    // Everything from here on works with the resolved names, including the resource quoted in
    // errors.
    const auto reached = resolve_path(named.first, named.second);
    if (!reached) return ex.fail({400, "InvalidRequest", "Invalid request path"});
    const auto& [bucket, key] = *reached;
    // Tests the bucket as it was sent, not as it resolved, so only a request that names no bucket
    // gets the list of buckets.
    if (named.first.empty()) {
      if (ex.rec.method == "GET") return list_buckets(ex);
      return ex.fail({405, "MethodNotAllowed", "The specified method is not allowed against this resource."});
    }
    const std::string resource = "/" + bucket + (key.empty() ? "" : "/" + key);
    if (key.empty()) return bucket_request(ex, v, bucket, query, resource);
    return object_request(ex, v, bucket, key, query, resource);
  }

  // The order of the tests matters: creation comes before the check that the bucket exists, and
  // the GET requests with "uploads" or "location" come before the plain GET, which would otherwise
  // answer them with an object listing.
  bool bucket_request(Exchange& ex, const Verified& v, const std::string& bucket, const std::vector<QueryPair>& query,
                      const std::string& resource) {
    const std::string& m = ex.rec.method;
    if (m == "PUT") {
      // A creation body is dropped unread, so a region asked for in it has no effect. The result
      // of create_bucket is not looked at either, and the answer is 200 in every case.
      ex.skip_body();
      store.create_bucket(bucket);
      return ex.answer(200, {{"location", "/" + bucket}}, "");
    }
    if (!store.has_bucket(bucket)) return ex.fail(provider::no_such_bucket(), resource);
    if (m == "HEAD") return ex.answer(200, {}, "");
    if (m == "DELETE") return delete_bucket(ex, bucket);
    if (m == "GET" && find_query(query, "uploads")) return list_uploads(ex, bucket, query);
    if (m == "GET" && find_query(query, "location"))
      return ex.xml_ok(std::string(kXmlDecl) + "<LocationConstraint xmlns=\"" + std::string(kNs) + "\">" +
                       options.region + "</LocationConstraint>");
    if (m == "GET") return list_objects(ex, bucket, query);
    if (m == "POST" && find_query(query, "delete")) return delete_objects(ex, v, bucket);
    return ex.fail({501, "NotImplemented", "A header you provided implies functionality that is not implemented"});
  }

  // Several operations share a method and differ only in query or header, so the narrower test has
  // to come first. A PUT with uploadId and partNumber is tested before the copy header, because a
  // part may itself be copied; the other way round it would overwrite the whole object.
  bool object_request(Exchange& ex, const Verified& v, const std::string& bucket, const std::string& key,
                      const std::vector<QueryPair>& query, const std::string& resource) {
    if (!store.has_bucket(bucket)) {
      ex.skip_body();
      return ex.fail(provider::no_such_bucket(), resource);
    }
    const std::string& m = ex.rec.method;
    const QueryPair* upload_id = find_query(query, "uploadId");
    const auto copy_source = ex.rec.header("x-amz-copy-source");
    if (m == "PUT" && upload_id && find_query(query, "partNumber"))
      return upload_part(ex, v, bucket, key, upload_id->value, query_value(query, "partNumber"), copy_source);
    if (m == "PUT" && copy_source) return copy_object(ex, bucket, key, *copy_source);
    if (m == "PUT") return put_object(ex, v, bucket, key);
    if (m == "POST" && find_query(query, "uploads")) return create_upload(ex, bucket, key);
    if (m == "POST" && upload_id) return complete_upload(ex, v, bucket, key, upload_id->value);
    if (m == "GET" && upload_id) return list_parts(ex, bucket, key, upload_id->value);
    if (m == "DELETE" && upload_id) return abort_upload(ex, upload_id->value, resource);
    // By now a GET with an uploadId has gone to list_parts, so what remains asks for the object
    // itself.
    if (m == "GET" || m == "HEAD") return get_object(ex, bucket, key, resource);
    if (m == "DELETE") {
      // The span views the one key in place, without building a vector. Whether the key existed is
      // not asked: the answer is 204 either way.
      store.erase(bucket, std::span(&key, 1));
      return ex.answer(204, {}, "");
    }
    return ex.fail({405, "MethodNotAllowed", "The specified method is not allowed against this resource."});
  }

  // ---- buckets ----

  bool list_buckets(Exchange& ex) {
    std::string doc(kXmlDecl);
    doc += "<ListAllMyBucketsResult xmlns=\"" + std::string(kNs) +
           "\"><Owner><ID>fixture</ID><DisplayName>fixture</DisplayName></Owner><Buckets>";
    for (const auto& [name, created] : store.buckets())
      doc += "<Bucket><Name>" + xml_escape(name) + "</Name><CreationDate>" + provider::iso_time(created) +
             "</CreationDate></Bucket>";
    doc += "</Buckets></ListAllMyBucketsResult>";
    return ex.xml_ok(std::move(doc));
  }

  bool delete_bucket(Exchange& ex, const std::string& bucket) {
    // bucket_request has already found the bucket, so a refusal here is answered as one that still
    // holds something.
    if (!store.delete_bucket(bucket))
      return ex.fail({409, "BucketNotEmpty", "The bucket you tried to delete is not empty"}, "/" + bucket);
    return ex.answer(204, {}, "");
  }

  // Serves both listing versions from one store query. They differ in where the start position
  // comes from (start-after and a token, or marker) and in how the next one is handed back;
  // version 2 is chosen by list-type=2 and anything else gets version 1.
  bool list_objects(Exchange& ex, const std::string& bucket, const std::vector<QueryPair>& query) {
    const bool v2 = query_value(query, "list-type") == "2";
    provider::ListParams params;
    params.prefix = query_value(query, "prefix");
    params.delimiter = query_value(query, "delimiter");
    const bool url = query_value(query, "encoding-type") == "url";
    // Percent-encoding goes first and XML escaping last, so the parsed document gives the client
    // the encoded name. Used for keys and for the echoed prefix, delimiter and markers alike.
    const auto enc = [&](std::string_view s) { return xml_escape(url ? uri_encode(s, true) : std::string(s)); };
    if (const QueryPair* mk = find_query(query, "max-keys")) {
      const auto n = provider::parse_u64(mk->value);
      if (!n) return ex.fail({400, "InvalidArgument", "Provided max-keys not an integer or within integer range"});
      // Larger values are cut rather than refused: max-keys=5000 lists up to 1000, and MaxKeys in
      // the answer then says 1000.
      params.max_keys = std::min<std::uint64_t>(*n, 1000);
    }
    if (v2) {
      params.after = query_value(query, "start-after");
      if (const QueryPair* token = find_query(query, "continuation-token")) {
        const auto decoded = base64_decode(token->value);
        if (!decoded) return ex.fail({400, "InvalidArgument", "The continuation token provided is incorrect"});
        // When both are sent, the later position wins, so a client that repeats start-after with
        // each page does not fall back: start-after "b" with a token for "m" goes on after "m".
        params.after = std::max(params.after, *decoded);
      }
    } else {
      params.after = query_value(query, "marker");
    }

    const provider::Listing page = store.list(bucket, params);
    std::string doc(kXmlDecl);
    doc += "<ListBucketResult xmlns=\"" + std::string(kNs) + "\"><Name>" + xml_escape(bucket) + "</Name><Prefix>" +
           enc(params.prefix) + "</Prefix>";
    if (v2) {
      // Rolled-up prefixes count as well: 3 keys and 2 common prefixes give 5.
      doc += "<KeyCount>" + std::to_string(page.contents.size() + page.prefixes.size()) + "</KeyCount>";
      if (const QueryPair* token = find_query(query, "continuation-token"))
        doc += "<ContinuationToken>" + xml_escape(token->value) + "</ContinuationToken>";
      if (find_query(query, "start-after"))
        doc += "<StartAfter>" + enc(query_value(query, "start-after")) + "</StartAfter>";
      // The token is the store's next position in base64, the reverse of the decoding above, so
      // paging needs no state on the server. The cast is there because the encoder takes bytes,
      // not chars.
      if (page.truncated)
        doc += "<NextContinuationToken>" +
               xml_escape(base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(page.next_after.data()),
                                                  page.next_after.size()))) +
               "</NextContinuationToken>";
    } else {
      doc += "<Marker>" + enc(params.after) + "</Marker>";
      // Version 1 names a next marker only when a delimiter is used. Without one, the client
      // continues from the last key it was given.
      if (page.truncated && !params.delimiter.empty()) doc += "<NextMarker>" + enc(page.last) + "</NextMarker>";
    }
    doc += "<MaxKeys>" + std::to_string(params.max_keys) + "</MaxKeys>";
    if (!params.delimiter.empty()) doc += "<Delimiter>" + enc(params.delimiter) + "</Delimiter>";
    if (url) doc += "<EncodingType>url</EncodingType>";
    doc += std::string("<IsTruncated>") + (page.truncated ? "true" : "false") + "</IsTruncated>";
    for (const auto& o : page.contents)
      doc += "<Contents><Key>" + enc(o.key) + "</Key><LastModified>" + provider::iso_time(o.modified) +
             "</LastModified><ETag>" + xml_escape(o.etag) + "</ETag><Size>" + std::to_string(o.size) +
             "</Size><StorageClass>STANDARD</StorageClass></Contents>";
    for (const auto& p : page.prefixes) doc += "<CommonPrefixes><Prefix>" + enc(p) + "</Prefix></CommonPrefixes>";
    doc += "</ListBucketResult>";
    return ex.xml_ok(std::move(doc));
  }

  // The digest is checked over the raw document before it is parsed, so nothing is erased when it
  // does not match. Content-MD5 is compared if sent; failing that, a checksum header has to be
  // there, but its value is not compared here.
  bool delete_objects(Exchange& ex, const Verified& v, const std::string& bucket) {
    auto doc = provider::read_document(ex, v);
    if (!doc) return ex.fail(doc.error());
    if (const auto declared = ex.rec.header("content-md5")) {
      if (*declared != base64_encode(md5(*doc)))
        return ex.fail({400, "BadDigest", "The Content-MD5 you specified did not match what we received."});
    } else if (!has_checksum_header(ex.rec)) {
      return ex.fail({400, "InvalidRequest", "Missing required header for this request: Content-MD5"});
    }
    pugi::xml_document x;
    // A document that does not parse and one with another root both end as a null node, so one
    // test below answers both.
    const pugi::xml_node root = x.load_buffer(doc->data(), doc->size()) ? x.child("Delete") : pugi::xml_node();
    if (!root) return ex.fail(provider::malformed_xml());
    // pugixml returns an empty string for a missing child, so without a Quiet element the deleted
    // keys are listed.
    const bool quiet = std::string_view(root.child_value("Quiet")) == "true";
    std::vector<std::string> keys;
    for (const auto& o : root.children("Object")) {
      // A server that keeps objects as files trims the key text before it resolves the path.
      keys.emplace_back(trim(o.child_value("Key")));
      // Each key is resolved from the request's bucket and may end up in another one. The answer
      // lists the trimmed names as sent, so a key that resolves to nothing is skipped here but
      // still reported.
      if (const auto reached = resolve_path(bucket, keys.back())) store.erase(reached->first, std::span(&reached->second, 1));
    }
    std::string out(kXmlDecl);
    out += "<DeleteResult xmlns=\"" + std::string(kNs) + "\">";
    if (!quiet)
      for (const auto& key : keys) out += "<Deleted><Key>" + xml_escape(key) + "</Key></Deleted>";
    out += "</DeleteResult>";
    return ex.xml_ok(std::move(out));
  }

  bool list_uploads(Exchange& ex, const std::string& bucket, const std::vector<QueryPair>& query) {
    const std::string prefix = query_value(query, "prefix");
    std::string doc(kXmlDecl);
    // All matching uploads go into one page, which is why the markers are empty and IsTruncated is
    // fixed at false; of the query only the prefix is used.
    doc += "<ListMultipartUploadsResult xmlns=\"" + std::string(kNs) + "\"><Bucket>" + xml_escape(bucket) +
           "</Bucket><KeyMarker></KeyMarker><UploadIdMarker></UploadIdMarker><Prefix>" + xml_escape(prefix) +
           "</Prefix><MaxUploads>1000</MaxUploads><IsTruncated>false</IsTruncated>";
    for (const auto& [id, u] : store.uploads(bucket, prefix))
      doc += "<Upload><Key>" + xml_escape(u.key) + "</Key><UploadId>" + id + "</UploadId><Initiated>" +
             provider::iso_time(u.initiated) + "</Initiated><StorageClass>STANDARD</StorageClass></Upload>";
    doc += "</ListMultipartUploadsResult>";
    return ex.xml_ok(std::move(doc));
  }

  // ---- objects ----

  // The body's data and MD5; objects above `keep_data_up_to` keep only their size.
  std::expected<std::pair<Data, Md5Digest>, Failure> read_data(Exchange& ex, const Verified& v) {
    // The decoded length decides, not the length on the wire: chunk framing adds bytes, and a
    // framed body just under the limit would otherwise be judged by its padded size.
    const std::uint64_t expected = provider::decoded_length(ex.rec, v, ex.length.value_or(0));
    provider::Collector c(expected <= options.keep_data_up_to);
    // Unframed, the raw bytes are the data: one digest serves the record and the ETag.
    ex.hash_raw = v.framed();
    auto failed = provider::read_payload(ex, v, [&](std::string_view p) { c.add(p); });
    // Finished before the failure is looked at, so that the request record still gets the digest
    // of an unframed body whose payload was refused. A broken exchange gets none, since its bytes
    // may be incomplete.
    auto done = c.finish();
    if (!v.framed() && !ex.broken) ex.rec.body_md5_hex = hex_lower(done.second);
    if (failed) return std::unexpected(*failed);
    return done;
  }

  // The whole body is read and checked before the store is touched, so a failed upload leaves an
  // existing object under that key as it was.
  bool put_object(Exchange& ex, const Verified& v, const std::string& bucket, const std::string& key) {
    auto got = read_data(ex, v);
    if (!got) return ex.fail(got.error());
    Object o;
    o.data = std::move(got->first);
    // The quotes are part of the stored ETag, so get_object can compare it directly with the
    // quoted values in If-Match and If-None-Match.
    o.etag = "\"" + hex_lower(got->second) + "\"";
    o.content_type = std::string(ex.rec.header("content-type").value_or("binary/octet-stream"));
    o.meta = meta_of(ex.rec);
    o.modified = unix_now();
    // Copied out first, because o is moved into the store before the answer is written.
    const std::string etag = o.etag;
    // object_request saw the bucket before the body was read; it can be gone by the time the
    // object is stored.
    if (!store.put(bucket, key, std::move(o))) return ex.fail(provider::no_such_bucket());
    return ex.answer(200, {{"etag", etag}}, "");
  }

  // Separates a source that cannot be parsed (400) from one the store does not have, whose failure
  // is passed on as it is.
  std::expected<Object, Failure> source_object(std::string_view source) {
    const auto parsed = parse_copy_source(source);
    if (!parsed)
      return std::unexpected(Failure{400, "InvalidArgument",
                                     "Copy Source must mention the source bucket and key: sourcebucket/sourcekey"});
    return store.object(parsed->first, parsed->second);
  }

  bool copy_object(Exchange& ex, const std::string& bucket, const std::string& key, std::string_view source) {
    ex.skip_body();
    auto src = source_object(source);
    if (!src) return ex.fail(src.error());
    // Data, ETag, content type and metadata are taken over from the source; only the modification
    // time is always new.
    Object o = std::move(*src);
    // Only REPLACE takes metadata and content type from this request, and then both together: a
    // header left out is not filled in from the source. A missing or different directive means
    // copy.
    if (iequals_ascii(ex.rec.header("x-amz-metadata-directive").value_or(""), "REPLACE")) {
      o.meta = meta_of(ex.rec);
      o.content_type = std::string(ex.rec.header("content-type").value_or("binary/octet-stream"));
    }
    o.modified = unix_now();
    // Built while o still has its ETag and time; the next statement moves it away.
    const std::string doc = std::string(kXmlDecl) + "<CopyObjectResult><LastModified>" +
                            provider::iso_time(o.modified) + "</LastModified><ETag>" + xml_escape(o.etag) +
                            "</ETag></CopyObjectResult>";
    store.put_creating(bucket, key, std::move(o));
    return ex.xml_ok(doc);
  }

  // Serves GET and HEAD. The conditions are tested before the range, so a 304 or 412 wins over a
  // 206 or 416, and If-None-Match is tested before If-Match.
  bool get_object(Exchange& ex, const std::string& bucket, const std::string& key, const std::string& resource) {
    auto found = store.object(bucket, key);
    if (!found) return ex.fail(provider::no_such_key(), resource);
    const Object& o = *found;
    const bool head = ex.rec.method == "HEAD";
    HeaderList h = {{"etag", o.etag},
                    {"last-modified", provider::http_time(o.modified)},
                    {"content-type", o.content_type},
                    {"accept-ranges", "bytes"}};
    for (const auto& kv : o.meta) h.push_back(kv);
    // The whole header value is compared, so a list of tags or "*" does not match here and the
    // object is sent.
    if (const auto inm = ex.rec.header("if-none-match"); inm && *inm == o.etag)
      return ex.answer(304, {{"etag", o.etag}}, "", true);
    if (const auto im = ex.rec.header("if-match"); im && *im != o.etag && *im != "*")
      return ex.fail({412, "PreconditionFailed", "At least one of the pre-conditions you specified did not hold"});
    ByteRange r{0, o.data.size};
    unsigned status = 200;
    if (const auto rh = ex.rec.header("range")) {
      switch (parse_range(*rh, o.data.size, r)) {
        case RangeResult::Whole:
          r = {0, o.data.size};
          break;
        case RangeResult::Part:
          status = 206;
          // The header names the last byte, not the count: first 100 with length 50 of 1000 bytes
          // gives "bytes 100-149/1000". A Part holds at least one byte, so the subtraction cannot
          // wrap.
          h.emplace_back("content-range", "bytes " + std::to_string(r.first) + "-" +
                                              std::to_string(r.first + r.length - 1) + "/" +
                                              std::to_string(o.data.size));
          break;
        case RangeResult::Unsatisfiable: {
          const std::string id = provider::request_id();
          // No range can be named here, so "*" stands in its place and the size after it tells the
          // client what it could ask for.
          return ex.answer(416,
                           {{"content-type", "application/xml"},
                            {"content-range", "bytes */" + std::to_string(o.data.size)}},
                           provider::error_xml("InvalidRange", "The requested range is not satisfiable", resource, id),
                           head);
        }
      }
    }
    // A GET may carry a body too; it has to be off the connection before another request can be
    // read from it.
    ex.skip_body();
    h.emplace_back("x-amz-request-id", provider::request_id());
    h.emplace_back("date", provider::http_time(unix_now()));
    const bool close = ex.closing();
    // The head and data are written by hand from here on, so that a large object goes out in
    // pieces. The request is recorded before the first byte leaves, not after the last.
    ex.record(status);
    if (!ex.write_all(provider::head_of(status, h, r.length, close))) return false;
    // A HEAD answer has announced the same length as the GET would, but sends no data.
    if (head) return !close;
    bool ok = true;
    // The assignment is meant: the outcome of each write is handed back to read and also kept, so
    // that a failed write ends the connection below.
    o.data.read(r.first, r.length, [&](std::string_view piece) { return ok = ex.write_all(piece); });
    return ok && !close;
  }

  // ---- multipart uploads ----

  bool create_upload(Exchange& ex, const std::string& bucket, const std::string& key) {
    ex.skip_body();
    provider::Upload u;
    u.bucket = bucket;
    u.key = key;
    u.content_type = std::string(ex.rec.header("content-type").value_or("binary/octet-stream"));
    u.meta = meta_of(ex.rec);
    u.initiated = unix_now();
    const std::string id = store.create_upload(std::move(u));
    return ex.xml_ok(std::string(kXmlDecl) + "<InitiateMultipartUploadResult xmlns=\"" + std::string(kNs) +
                     "\"><Bucket>" + xml_escape(bucket) + "</Bucket><Key>" + xml_escape(key) + "</Key><UploadId>" +
                     id + "</UploadId></InitiateMultipartUploadResult>");
  }

  // A part's data comes either from the request body or from a range of a stored object. Both ways
  // fill the same Part and meet at put_part; they differ in the answer, which has the ETag in a
  // document for a copy and in a header for an upload.
  bool upload_part(Exchange& ex, const Verified& v, const std::string& bucket, const std::string& key,
                   const std::string& upload_id, const std::string& number_text,
                   std::optional<std::string_view> copy_source) {
    // A provider that keeps parts as files at "{bucket}/{key}/{upload id}/{part number}" writes
    // where a climbing upload id or part number leads it, before it looks at either.
    const auto reached = resolve_path(bucket, key + "/" + upload_id + "/" + number_text);
    // Applies only if the path ends in another bucket. One that stays inside, or reaches nothing,
    // goes on to the normal checks of number and id.
    if (!copy_source && reached && reached->first != bucket) {
      auto got = read_data(ex, v);
      if (!got) return ex.fail(got.error());
      Object o;
      o.data = std::move(got->first);
      o.etag = "\"" + hex_lower(got->second) + "\"";
      o.modified = unix_now();
      const std::string etag = o.etag;
      if (!store.put(reached->first, reached->second, std::move(o))) return ex.fail(provider::no_such_upload());
      return ex.answer(200, {{"etag", etag}}, "");
    }
    const auto number = provider::parse_u64(number_text);
    if (!number || *number < 1 || *number > 10000) {
      ex.skip_body();
      return ex.fail({400, "InvalidArgument", "Part number must be an integer between 1 and 10000, inclusive"});
    }
    // Asked before the body is read, so that data for an unknown upload is skipped and not
    // collected. put_part can still refuse later, as the upload may be completed or aborted while
    // the body comes in.
    if (!store.upload_of(upload_id, bucket, key)) {
      ex.skip_body();
      return ex.fail(provider::no_such_upload());
    }
    provider::Part p;
    p.modified = unix_now();
    std::string doc;
    if (copy_source) {
      ex.skip_body();
      auto src = source_object(*copy_source);
      if (!src) return ex.fail(src.error());
      ByteRange r{0, src->data.size};
      if (const auto cr = ex.rec.header("x-amz-copy-source-range")) {
        // Stricter than a GET: a range that parse_range would ignore, such as a reversed one, is
        // refused here too, because copying the whole source instead would give a part of the
        // wrong size.
        if (parse_range(*cr, src->data.size, r) != RangeResult::Part)
          return ex.fail({416, "InvalidRange", "The requested range is not satisfiable"});
      }
      // The MD5 has to be computed anew, since the source's ETag stands for the entire object and
      // not for the copied range. The bytes are kept whatever keep_data_up_to says.
      provider::Collector c(true);
      src->data.read(r.first, r.length, [&](std::string_view piece) {
        c.add(piece);
        return true;
      });
      std::tie(p.data, p.md5) = c.finish();
      p.etag = "\"" + hex_lower(p.md5) + "\"";
      doc = std::string(kXmlDecl) + "<CopyPartResult><LastModified>" + provider::iso_time(p.modified) +
            "</LastModified><ETag>" + xml_escape(p.etag) + "</ETag></CopyPartResult>";
    } else {
      auto got = read_data(ex, v);
      if (!got) return ex.fail(got.error());
      std::tie(p.data, p.md5) = std::move(*got);
      p.etag = "\"" + hex_lower(p.md5) + "\"";
    }
    // Like the copy document above, taken before p is moved into the store.
    const std::string etag = p.etag;
    // The number was checked to lie between 1 and 10000, so the cast to int loses nothing.
    if (!store.put_part(upload_id, static_cast<int>(*number), std::move(p))) return ex.fail(provider::no_such_upload());
    if (copy_source) return ex.xml_ok(doc);
    return ex.answer(200, {{"etag", etag}}, "");
  }

  // Turns the client's document into a list of part numbers and ETags and leaves the judgement to
  // the store. Order, duplicates and ETag text are passed on exactly as sent.
  bool complete_upload(Exchange& ex, const Verified& v, const std::string& bucket, const std::string& key,
                       const std::string& upload_id) {
    auto doc = provider::read_document(ex, v);
    if (!doc) return ex.fail(doc.error());
    pugi::xml_document x;
    if (!x.load_buffer(doc->data(), doc->size())) return ex.fail(provider::malformed_xml());
    std::vector<std::pair<int, std::string>> asked;
    for (const auto& part : x.child("CompleteMultipartUpload").children("Part")) {
      const auto n = provider::parse_u64(part.child_value("PartNumber"));
      if (!n || *n < 1 || *n > 10000) return ex.fail(provider::malformed_xml());
      asked.emplace_back(static_cast<int>(*n), part.child_value("ETag"));
    }
    // Also catches a document with another root element: pugixml then yields a null node without
    // children, and the loop above never runs.
    if (asked.empty()) return ex.fail(provider::malformed_xml());
    auto etag = store.complete(upload_id, bucket, key, asked);
    if (!etag) return ex.fail(etag.error());
    return ex.xml_ok(std::string(kXmlDecl) + "<CompleteMultipartUploadResult xmlns=\"" + std::string(kNs) +
                     "\"><Location>" + xml_escape(http.endpoint() + "/" + bucket + "/" + key) + "</Location><Bucket>" +
                     xml_escape(bucket) + "</Bucket><Key>" + xml_escape(key) + "</Key><ETag>" + xml_escape(*etag) +
                     "</ETag></CompleteMultipartUploadResult>");
  }

  bool abort_upload(Exchange& ex, const std::string& upload_id, const std::string& resource) {
    if (!store.abort(upload_id)) return ex.fail(provider::no_such_upload(), resource);
    return ex.answer(204, {}, "");
  }

  bool list_parts(Exchange& ex, const std::string& bucket, const std::string& key, const std::string& upload_id) {
    const auto upload = store.upload(upload_id);
    if (!upload) return ex.fail(provider::no_such_upload());
    std::string doc(kXmlDecl);
    // All parts are listed in one page, so the marker, the maximum and IsTruncated are fixed text.
    doc += "<ListPartsResult xmlns=\"" + std::string(kNs) + "\"><Bucket>" + xml_escape(bucket) + "</Bucket><Key>" +
           xml_escape(key) + "</Key><UploadId>" + upload_id +
           "</UploadId><PartNumberMarker>0</PartNumberMarker><MaxParts>1000</MaxParts><IsTruncated>false</"
           "IsTruncated>";
    // The size comes from the data's own count and not from its bytes, so it is right even for
    // parts too large to be kept.
    for (const auto& [n, p] : upload->parts)
      doc += "<Part><PartNumber>" + std::to_string(n) + "</PartNumber><LastModified>" +
             provider::iso_time(p.modified) + "</LastModified><ETag>" + xml_escape(p.etag) + "</ETag><Size>" +
             std::to_string(p.data.size) + "</Size></Part>";
    doc += "</ListPartsResult>";
    return ex.xml_ok(std::move(doc));
  }
};

// The result views the text held in headers, so it must not outlive the request or a change to its
// headers.
std::optional<std::string_view> ProviderRequest::header(std::string_view name) const {
  return provider::find_header(headers, name);
}

ProviderAnswer ProviderAnswer::xml(unsigned status, std::string document) {
  ProviderAnswer a;
  a.status = status;
  a.headers = {{"content-type", "application/xml"}};
  a.body = std::move(document);
  return a;
}

// The resource is left empty because the answer is made before any request has asked for it. Each
// call draws a new request id.
ProviderAnswer ProviderAnswer::error(unsigned status, std::string_view code, std::string_view message) {
  return xml(status, provider::error_xml(code, message, "", provider::request_id()));
}

ProviderAnswer ProviderAnswer::redirect(unsigned status, std::string location) {
  ProviderAnswer a;
  a.status = status;
  a.headers = {{"location", std::move(location)}};
  return a;
}

// The Impl lives on the heap because the server's handler keeps a pointer to it; handing over the
// unique_ptr leaves that address unchanged. If the server cannot start, the Impl is destroyed here
// and only the message is returned.
std::expected<std::unique_ptr<S3Provider>, std::string> S3Provider::start(S3ProviderOptions options) {
  auto impl = std::make_unique<Impl>(std::move(options));
  if (auto opened = impl->open(); !opened) return std::unexpected(opened.error());
  return std::unique_ptr<S3Provider>(new S3Provider(std::move(impl)));
}

S3Provider::S3Provider(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The server is stopped while the store, script and account still exist, as its handlers use all
// three.
S3Provider::~S3Provider() { impl_->http.stop(); }

std::uint16_t S3Provider::port() const { return impl_->http.port(); }
std::string S3Provider::endpoint() const { return impl_->http.endpoint(); }
const S3ProviderOptions& S3Provider::options() const { return impl_->options; }

// Empty for an object that does not exist and also for one whose data is marked generated, so
// nullopt alone does not prove the key is absent.
std::optional<std::string> S3Provider::object(std::string_view bucket, std::string_view key) const {
  const auto o = impl_->store.object(std::string(bucket), std::string(key));
  if (!o || o->data.generated) return std::nullopt;
  return o->data.slice(0, o->data.size);
}

void S3Provider::put_object(std::string_view bucket, std::string_view key, std::string data) {
  Object o;
  // Digest and size are taken before data is moved into its segment; afterwards the string can no
  // longer be relied on.
  o.etag = "\"" + hex_lower(md5(data)) + "\"";
  o.data.size = data.size();
  // An empty object has size 0 and no segment at all, rather than one empty segment.
  if (!data.empty()) o.data.segments.push_back(std::make_shared<const std::string>(std::move(data)));
  o.content_type = "binary/octet-stream";
  o.modified = unix_now();
  impl_->store.put_creating(std::string(bucket), std::string(key), std::move(o));
}

// Answers are taken out by handle, one for each request that passes its checks, and not at the
// time of the push.
void S3Provider::push(ProviderAnswer answer) { impl_->script.push(std::move(answer)); }
void S3Provider::clear_scripts() { impl_->script.clear(); }

std::size_t S3Provider::held() const { return impl_->http.gate().held(); }
bool S3Provider::wait_held(std::size_t n, std::chrono::milliseconds timeout) const {
  return impl_->http.gate().wait_held(n, timeout);
}
void S3Provider::release() { impl_->http.gate().release(); }

// Returned by value, so requests that arrive later do not show up in a list already fetched.
std::vector<ProviderRequest> S3Provider::requests() const { return impl_->http.log().all(); }
void S3Provider::clear_requests() { impl_->http.log().clear(); }
std::uint64_t S3Provider::connections() const { return impl_->http.connections(); }
std::size_t S3Provider::open_connections() const { return impl_->http.open_connections(); }

// The destructor stops the server again, so stopping has to be harmless the second time.
void S3Provider::stop() { impl_->http.stop(); }

// Makes a valid, empty listing of an exact byte size by filling an XML comment with "x", which a
// parser reads through but does not report as content. If the fixed text takes 300 bytes, a size
// of 1000 gets 700 of them.
std::string listing_of_size(std::string_view bucket, std::size_t size) {
  const std::string head = std::string(kXmlDecl) + "<ListBucketResult xmlns=\"" + std::string(kNs) + "\"><Name>" +
                           xml_escape(bucket) +
                           "</Name><Prefix></Prefix><KeyCount>0</KeyCount><MaxKeys>1000</MaxKeys>"
                           "<IsTruncated>false</IsTruncated><!--";
  const std::string tail = "--></ListBucketResult>";
  // A size below the fixed text gives the shortest document, which is then longer than asked; the
  // subtraction below would wrap around otherwise. The bucket name counts in its escaped form.
  if (size < head.size() + tail.size()) return head + tail;
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

}  // namespace quorv::testing
