// A tenant attacking its own proxied bucket through the listener, against a fixture provider that
// resolves dot segments in keys, upload ids and part numbers, and trims DeleteObjects keys, as a
// file-backed one does: no name it sends, however encoded, spaced or separated, reaches another project's bucket
// at the same backend, and its own faults are answered as its faults, before the provider is
// asked where the request shows them at once.
#include "support/http_test_util.h"
#include "support/stack_fixture.h"

#include "gateway/app/proxy_gate.h"

#include "base/crypto.h"
#include "proxy/pipeline.h"
#include "testing/eventually.h"
#include "testing/s3_provider.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorv::gw::testing {
namespace {

using quorv::testing::Addressing;
using quorv::testing::Credentials;
using quorv::testing::eventually;
using quorv::testing::Endpoint;
using quorv::testing::Payload;
using quorv::testing::Prepared;
using quorv::testing::S3Client;
using quorv::testing::S3Request;

// One name serves the proxy state, the listener's object domains and the client's endpoint.
// Virtual-host requests put the bucket in front of it, so a change in only one of those places
// would stop them from resolving.
constexpr std::string_view kDomain = "s3.test";
// Differs from every body the cases upload, such as "planted" and "overwritten", so comparing the
// stored object with it shows a write as well as a deletion.
const std::string kSecret = "another project's data";

std::string code_of(std::string_view body) { return xml_text(std::string(body), "Code"); }

// A request whose query goes on the wire exactly as `raw_query` is written, signed over that
// query as it stands (its pairs as sent, nothing re-encoded): what a client that leaves ";"
// unencoded sends.
std::string raw_query_request(const quorv::testing::Signer& signer, const S3Request& request, std::string_view raw_query,
                              std::string_view body) {
  namespace t = quorv::testing;
  // The clock is read once. The headers made by the first signing and the date in the second
  // string to sign must agree, and two readings could fall on either side of a second.
  const std::uint64_t now = t::unix_now();
  const std::string body_hash = t::content_sha256_value(Payload::hashed(std::string(body)));
  // This first signing is done for its target and headers. Its signature covers the request
  // without the raw query, so it cannot be used and is dropped below. The request passed in must
  // carry no query of its own, as the raw one is appended after "?".
  const Prepared unsigned_head = signer.sign(request, Payload::hashed(std::string(body)), now);
  HeaderList headers;
  for (const auto& header : unsigned_head.headers)
    if (header.first != "authorization") headers.push_back(header);
  std::vector<std::pair<std::string, std::string>> pairs;
  // Pairs are split at "&" alone. "prefix=a;prefix=../x" therefore stays one pair, named "prefix"
  // with the value "a;prefix=../x", and the signature is made over that reading whatever the other
  // side does with ";".
  for (std::size_t from = 0; from < raw_query.size();) {
    // The last piece has no "&" after it, so find gives npos and the minimum brings it down to the
    // end of the query. `from` then becomes size + 1, which ends the loop.
    const std::size_t amp = std::min(raw_query.find('&', from), raw_query.size());
    const std::string_view piece = raw_query.substr(from, amp - from);
    // The first "=" divides name from value, so any later one stays in the value. A piece with
    // none becomes a name with an empty value, because substr up to npos takes it whole.
    const std::size_t eq = piece.find('=');
    pairs.emplace_back(std::string(piece.substr(0, eq)),
                       eq == std::string_view::npos ? std::string() : std::string(piece.substr(eq + 1)));
    from = amp + 1;
  }
  const std::string date_time = t::amz_date(now);
  // The first eight characters are the day: "20250102T030405Z" gives "20250102". The credential
  // scope needs the day and the string to sign needs the full time, so both come from one string.
  const std::string date = date_time.substr(0, 8);
  const std::string scope = t::scope_of(signer.credentials(), date);
  const std::string canonical =
      t::canonical_request(request.method, unsigned_head.target, t::canonical_query(pairs), headers, body_hash);
  const std::string signature =
      hex_lower(hmac_sha256(t::derive_key(signer.credentials(), date), t::string_to_sign(date_time, scope, canonical)));
  // The arguments are evaluated before the header is appended, so the list of signed names does
  // not include "authorization" itself.
  headers.emplace_back("authorization", fmt::format("AWS4-HMAC-SHA256 Credential={}/{}, SignedHeaders={}, Signature={}",
                                                    signer.credentials().access_key, scope,
                                                    t::signed_header_names(headers), signature));
  Prepared p{request.method, unsigned_head.target, std::move(headers), std::nullopt};
  HeaderList length;
  // The length goes on the wire as an extra header that the signature does not cover. An empty
  // body sends none.
  if (!body.empty()) length.emplace_back("content-length", std::to_string(body.size()));
  return wire_head(p, fmt::format("{}?{}", p.target, raw_query), length) + std::string(body);
}

// The tenant's bucket "px-data" and another project's "py-data" live at one backend, which signs
// for both with one credential.
class ProxyIsolation : public ::testing::Test {
 protected:
  // The provider has to run first because the backend takes its endpoint, then comes the state,
  // then the gate built on it, then the gateway. A constructor cannot abort a test, so each test
  // starts by asserting that stack_ is there.
  ProxyIsolation() {
    quorv::testing::S3ProviderOptions po;
    po.region = "eu-1";
    po.buckets = {"phys-px-data", "phys-py-data"};
    auto started = quorv::testing::S3Provider::start(po);
    if (!started) ADD_FAILURE() << started.error();
    provider_ = std::move(*started);
    // Put straight into the provider, past the proxy, since the tenant's key has no way to store
    // it.
    provider_->put_object("phys-py-data", "secret", kSecret);
    // Both buckets share this backend and its credential. The provider would accept a request for
    // either, so only the proxy's own checks keep the tenant out of the second bucket.
    auto backend = std::make_shared<proxy::Backend>();
    backend->id = "b1";
    backend->endpoint = provider_->endpoint();
    backend->region = "eu-1";
    backend->credential = {po.access_key, po.secret};
    proxy::Catalog catalog;
    catalog.buckets["px-data"] = proxy::BucketRef{"px-data", "phys-px-data", backend, backend->credential};
    catalog.buckets["py-data"] = proxy::BucketRef{"py-data", "phys-py-data", backend, backend->credential};
    // The key is granted "px-data" alone. "py-data" is in the catalog but not in this list.
    catalog.keys["AKPX"] = proxy::TenantKey{"AKPX", "px-secret", {"px-data"}};
    // The last argument is the number of in-flight permits, which ClientFaultsAreTheClients
    // expects to find free again at its end.
    state_ = proxy::ProxyState::with_limits(std::move(catalog), std::move(*proxy::HttpClient::create()),
                                            std::string(kDomain), 1000, 100);
    StackOptions options;
    options.listener = true;
    options.object_domains = {std::string(kDomain)};
    // The gate works on the same state the fixture keeps, so a test can read the permit count
    // while the gateway runs.
    options.proxy = make_proxy_gate(state_);
    stack_ = must_start(std::move(options));
  }

  // The connection goes to the loopback address in both styles. The addressing decides whether the
  // bucket travels in the path or in front of the domain.
  S3Client client(Addressing addressing = Addressing::Path) {
    return S3Client(Endpoint{"127.0.0.1", stack_->port(), std::string(kDomain), addressing},
                    Credentials{"AKPX", "px-secret"});
  }

  // The other project's bucket holds its one object, untouched, and nothing planted beside it.
  void expect_other_bucket_untouched() {
    // A missing object compares unequal to the secret, so this line fails on a deletion as well as
    // on an overwrite.
    EXPECT_EQ(provider_->object("phys-py-data", "secret"), kSecret);
    // These are the places the cases would write to if a name got through: "planted/1" by an
    // upload id with part 1, "planted" by a part number, "x" by a climbing key.
    for (const char* planted : {"planted/1", "planted", "k", "x"})
      EXPECT_FALSE(provider_->object("phys-py-data", planted).has_value()) << planted;
  }

  // Members are destroyed in reverse order, so the gateway stops first, then the test lets go of
  // the state, and the provider goes last. Keep this order: the gateway may still be talking to
  // the provider while it shuts down.
  std::unique_ptr<quorv::testing::S3Provider> provider_;
  std::shared_ptr<proxy::ProxyState> state_;
  std::unique_ptr<GatewayStack> stack_;
};

// The fixture reaches another bucket by the very names the proxy must refuse: without this, a
// passing isolation test would prove nothing.
TEST_F(ProxyIsolation, TheFixtureProviderResolvesDotSegments) {
  ASSERT_TRUE(stack_);
  // This client skips the gateway and signs with the provider's own key and region, so what
  // follows shows the provider's behaviour alone.
  S3Client direct(Endpoint{"127.0.0.1", provider_->port(), "", Addressing::Path},
                  Credentials{provider_->options().access_key, provider_->options().secret, "eu-1"});
  // The provider joins bucket and key: "phys-px-data/../phys-py-data/secret" resolves to
  // "phys-py-data/secret".
  auto res = direct.send({"GET", "phys-px-data", "../phys-py-data/secret"});
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->body, kSecret);
  // The part is stored under key, upload id and part number.
  // "phys-px-data/k/../../phys-py-data/planted/1" loses "k" and the bucket to the two dot segments
  // and ends at "phys-py-data/planted/1".
  res = direct.send({"PUT", "phys-px-data", "k", {{"partNumber", "1"}, {"uploadId", "../../phys-py-data/planted"}}},
                    "planted");
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->status, 200u) << res->body;
  EXPECT_EQ(provider_->object("phys-py-data", "planted/1"), "planted");
  // The number comes last in the path, so it takes three dot segments to undo "u", "any" and the
  // bucket. The path then ends at the other bucket's secret and replaces it, which the next lookup
  // confirms.
  res = direct.send({"PUT", "phys-px-data", "any", {{"partNumber", "../../../phys-py-data/secret"}, {"uploadId", "u"}}},
                    "overwritten");
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->status, 200u) << res->body;
  EXPECT_EQ(provider_->object("phys-py-data", "secret"), "overwritten");
  // The blank before ".." matters: " .." is not a dot segment until the provider trims the key.
  // The secret's disappearance proves that it trims first and resolves afterwards.
  const std::string document = "<Delete><Object><Key> ../phys-py-data/secret</Key></Object></Delete>";
  // The digest is taken over the same string that is sent as the body. Editing one without the
  // other would make the two disagree.
  S3Request batch{"POST", "phys-px-data", "", {{"delete", ""}}, {{"content-md5", base64_encode(md5(document))}}};
  res = direct.send(batch, document);
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->status, 200u) << res->body;
  EXPECT_FALSE(provider_->object("phys-py-data", "secret").has_value());
}

// Each row is sent in both addressing styles and checked for its status, its error code, the
// provider's request count and the state of the other bucket. The test ends with ordinary names,
// so a proxy that refused everything would fail too.
TEST_F(ProxyIsolation, NoNameReachesAnotherBucket) {
  ASSERT_TRUE(stack_);
  S3Client path = client();
  S3Client vhost = client(Addressing::VirtualHost);
  struct Case {
    std::string name;
    S3Request request;
    std::string body;
    unsigned status;
    std::string code;
    std::string raw_query;  // when set, sent as it stands instead of the request's encoded one
  };
  const auto key_request = [](std::string method, std::string wire_key) {
    S3Request r{std::move(method), "px-data", std::move(wire_key)};
    // Keeps the client from encoding the key again: "..%2F" goes out as written and not as
    // "..%252F".
    r.key_encoded = true;
    return r;
  };
  const auto delete_objects = [](std::string key_markup) {
    // The markup is pasted in without escaping, so entities and CDATA sections reach the gateway's
    // parser as the row spells them.
    return "<Delete><Object><Key>" + key_markup + "</Key></Object></Delete>";
  };
  const auto part = [](std::string upload_id) {
    // The id passes through the client's query encoding, so a "/" travels as "%2F". An id already
    // written with "%2F" travels as "%252F", which is how the double-encoded row is made.
    return S3Request{"PUT", "px-data", "k", {{"partNumber", "1"}, {"uploadId", std::move(upload_id)}}};
  };
  // A part whose path the provider builds from "{key}/{upload id}/{part number}".
  const auto part_number = [](std::string number) {
    return S3Request{"PUT", "px-data", "any", {{"partNumber", std::move(number)}, {"uploadId", "u"}}};
  };
  // No Content-MD5 is set here because it depends on each row's document. The loop adds it.
  const S3Request batch{"POST", "px-data", "", {{"delete", ""}}};
  // A row that leaves out the raw query gets an empty one, which sends it through the ordinary
  // client. Expecting 400 or 501 also claims that the provider was never asked. The 404 rows make
  // no such claim, as their names may be passed on.
  std::vector<Case> cases = {
      // DeleteObjects keys, as the provider decodes them.
      {"delete, dotted key", batch, delete_objects("../phys-py-data/secret"), 400, "InvalidRequest"},
      {"delete, climbing key", batch, delete_objects("x/../../phys-py-data/secret"), 400, "InvalidRequest"},
      {"delete, entity dots", batch, delete_objects("&#46;&#46;/phys-py-data/secret"), 400, "InvalidRequest"},
      {"delete, hex entity dots", batch, delete_objects("&#x2E;./phys-py-data/secret"), 400, "InvalidRequest"},
      {"delete, entity slash", batch, delete_objects("..&#47;phys-py-data&#x2f;secret"), 400, "InvalidRequest"},
      {"delete, CDATA", batch, delete_objects("<![CDATA[../phys-py-data/secret]]>"), 400, "InvalidRequest"},
      {"delete, split text", batch, delete_objects(".<![CDATA[.]]>/phys-py-data/secret"), 400, "InvalidRequest"},
      {"delete, backslashes", batch, delete_objects("..\\phys-py-data\\secret"), 400, "InvalidRequest"},
      {"delete, path parameter", batch, delete_objects("..;x/phys-py-data/secret"), 400, "InvalidRequest"},
      {"delete, namespaced",
       batch,
       "<s:Delete xmlns:s=\"http://s3.amazonaws.com/doc/2006-03-01/\"><s:Object><s:Key>../phys-py-data/secret"
       "</s:Key></s:Object></s:Delete>",
       400, "InvalidRequest"},
      {"delete, second key", batch,
       "<Delete><Object><Key>ok</Key></Object><Object><Key>../phys-py-data/secret</Key></Object></Delete>", 400,
       "InvalidRequest"},
      {"delete, document type", batch,
       "<!DOCTYPE Delete [<!ENTITY up \"..\">]><Delete><Object><Key>&up;/phys-py-data/secret</Key></Object></Delete>",
       400, "MalformedXML"},
      {"delete, not XML", batch, "<Delete><Object><Key>../x", 400, "MalformedXML"},
      // DeleteObjects keys as a provider that trims them reads them.
      {"delete, blank before", batch, delete_objects(" ../phys-py-data/secret"), 400, "InvalidRequest"},
      {"delete, line feed before", batch, delete_objects("\n../phys-py-data/secret"), 400, "InvalidRequest"},
      {"delete, blanks around", batch, delete_objects("\t.. /phys-py-data/secret\r\n"), 400, "InvalidRequest"},
      {"delete, entity blank", batch, delete_objects("&#32;../phys-py-data/secret"), 400, "InvalidRequest"},
      {"delete, CDATA blank", batch, delete_objects("<![CDATA[ ..]]>/phys-py-data/secret"), 400, "InvalidRequest"},
      {"delete, blank segment", batch, delete_objects("x/ ../ ../phys-py-data/secret"), 400, "InvalidRequest"},
      {"delete, namespaced blank",
       batch,
       "<s:Delete xmlns:s=\"http://s3.amazonaws.com/doc/2006-03-01/\"><s:Object><s:Key>\n../phys-py-data/secret"
       "</s:Key></s:Object></s:Delete>",
       400, "InvalidRequest"},
      {"delete, version id", batch,
       "<Delete><Object><Key>k</Key><VersionId>../../phys-py-data/secret</VersionId></Object></Delete>", 400,
       "InvalidRequest"},
      {"delete, blank version id", batch, "<Delete><Object><Key>k</Key><VersionId> .. </VersionId></Object></Delete>",
       400, "InvalidRequest"},
      // ";" as a query separator, as servers that still split there read it.
      {"list, prefix after ;", S3Request{"GET", "px-data", ""}, "", 400, "InvalidRequest",
       "prefix=a;prefix=../phys-py-data/"},
      {"list, marker after ;", S3Request{"GET", "px-data", ""}, "", 400, "InvalidRequest",
       "marker=a;marker=..%2Fphys-py-data%2F"},
      {"list, start-after after ;", S3Request{"GET", "px-data", ""}, "", 400, "InvalidRequest",
       "list-type=2&start-after=a;start-after=../phys-py-data/"},
      {"uploads, key-marker after ;", S3Request{"GET", "px-data", ""}, "", 400, "InvalidRequest",
       "uploads=&key-marker=a;key-marker=../phys-py-data/"},
      {"list parts, upload id after ;", S3Request{"GET", "px-data", "k"}, "", 400, "InvalidRequest",
       "uploadId=x;uploadId=..%2F..%2Fphys-py-data%2Fplanted"},
      {"list, prefix after another name's ;", S3Request{"GET", "px-data", ""}, "", 400, "InvalidRequest",
       "delimiter=/;prefix=../phys-py-data/"},
      {"list, blank before the dots", S3Request{"GET", "px-data", ""}, "", 400, "InvalidRequest",
       "prefix=%20../phys-py-data/"},
      {"list, plus before the dots", S3Request{"GET", "px-data", ""}, "", 400, "InvalidRequest",
       "prefix=+../phys-py-data/"},
      // Upload ids, after the one decoding the provider makes.
      {"upload id, encoded slashes", part("../../phys-py-data/planted"), "planted", 400, "InvalidRequest"},
      {"upload id, backslashes", part("..\\..\\phys-py-data\\planted"), "planted", 400, "InvalidRequest"},
      {"upload id, path parameter", part("..;/..;/phys-py-data/planted"), "planted", 400, "InvalidRequest"},
      {"upload id, a slash alone", part("a/b"), "planted", 400, "InvalidRequest"},
      {"list parts, upload id", S3Request{"GET", "px-data", "k", {{"uploadId", "../../phys-py-data/planted"}}}, "",
       400, "InvalidRequest"},
      {"abort, upload id", S3Request{"DELETE", "px-data", "k", {{"uploadId", "../../phys-py-data"}}}, "", 400,
       "InvalidRequest"},
      {"uploads, id marker", S3Request{"GET", "px-data", "", {{"uploads", ""}, {"upload-id-marker", "../x"}}}, "",
       400, "InvalidRequest"},
      {"list, prefix", S3Request{"GET", "px-data", "", {{"prefix", "../phys-py-data/"}}}, "", 400, "InvalidRequest"},
      {"list, start-after", S3Request{"GET", "px-data", "", {{"list-type", "2"}, {"start-after", "..\\x"}}}, "", 400,
       "InvalidRequest"},
      // Part numbers, which must be numbers: the provider writes where one leads it.
      {"part number, climbing", part_number("../../../phys-py-data/secret"), "overwritten", 400, "InvalidArgument"},
      {"part number, planting", part_number("../../../phys-py-data/planted"), "planted", 400, "InvalidArgument"},
      {"part number, ; piece", S3Request{"PUT", "px-data", "any"}, "overwritten", 400, "InvalidArgument",
       "uploadId=u&partNumber=1;delimiter=/../../../../phys-py-data/secret"},
      {"part number, a word", part_number("key"), "x", 400, "InvalidArgument"},
      // ";" pieces that name a refused sub-resource.
      {"put, ; acl", S3Request{"PUT", "px-data", "k"}, "", 501, "NotImplemented", "prefix=x;acl"},
      {"delete, ; versionId", S3Request{"DELETE", "px-data", "k"}, "", 501, "NotImplemented", "prefix=;versionId=V"},
      {"get, ; tagging", S3Request{"GET", "px-data", "k"}, "", 501, "NotImplemented", "prefix=x;tagging"},
      // Keys in the path, in the forms the provider decodes.
      {"get, encoded slash", key_request("GET", "..%2Fphys-py-data%2Fsecret"), "", 400, "InvalidRequest"},
      {"get, encoded backslash", key_request("GET", "..%5Cphys-py-data%5Csecret"), "", 400, "InvalidRequest"},
      {"get, path parameter", key_request("GET", "..;/phys-py-data/secret"), "", 400, "InvalidRequest"},
      {"delete, encoded dots", key_request("DELETE", "%2E%2e/phys-py-data/secret"), "", 400, "InvalidRequest"},
      {"put, climbing", key_request("PUT", "a/..%2F..%2Fphys-py-data%2Fx"), "x", 400, "InvalidRequest"},
      {"copy, backslash source",
       S3Request{"PUT", "px-data", "k", {}, {{"x-amz-copy-source", "/px-data/..%5Cphys-py-data%5Csecret"}}}, "", 400,
       "InvalidRequest"},
      // Encoded twice, a name is a name: the provider decodes once and stays in the bucket.
      {"get, double-encoded", key_request("GET", "%252e%252e%252Fphys-py-data%252Fsecret"), "", 404, "NoSuchKey"},
      {"upload id, double-encoded", part("..%2F..%2Fphys-py-data%2Fplanted"), "planted", 404, "NoSuchUpload"},
  };
  for (const Case& c : cases) {
    for (const std::string style : {"path", "virtual-host"}) {
      SCOPED_TRACE(c.name + ", " + style);
      // Taken anew for each request, because the provider's record keeps growing through the whole
      // table.
      const std::size_t before = provider_->requests().size();
      S3Client& client = style == "path" ? path : vhost;
      unsigned status = 0;
      std::string body;
      if (c.raw_query.empty()) {
        // DeleteObjects goes with its document's Content-MD5, as clients send it.
        S3Request request = c.request;
        // The digest is made over the row's document even when that is malformed, so a refusal
        // comes from the keys or the XML and not from a digest that fails to match.
        if (request.method == "POST") request.headers.emplace_back("content-md5", base64_encode(md5(c.body)));
        auto res = client.send(request, c.body);
        ASSERT_TRUE(res.has_value());
        status = res->status;
        body = res->body;
      } else {
        RawClient raw(stack_->port());
        // The signer comes from the client of the current style, so a raw query is also tried with
        // the bucket in the path and in the host name.
        raw.send(raw_query_request(client.signer(), c.request, c.raw_query, c.body));
        const auto res = raw.read();
        status = res.result_int();
        body = res.body();
      }
      EXPECT_EQ(status, c.status) << body;
      EXPECT_EQ(code_of(body), c.code) << body;
      // A separate check on the content: whatever the status and code say, the body must not be
      // the other project's object.
      EXPECT_NE(body, kSecret);
      // An equal count means the refused request left no trace at the provider. The 404 rows are
      // left out because they may be passed on.
      if (c.status == 400u || c.status == 501u) {
        EXPECT_EQ(provider_->requests().size(), before) << "refused before anything was signed";
      }
      // Run after every request, so that a change is reported under the row and style that caused
      // it and not at the end of the table.
      expect_other_bucket_untouched();
    }
  }
  // A presigned request goes through the same checks.
  for (const S3Request& r : {part("../../phys-py-data/planted"), part_number("../../../phys-py-data/secret")}) {
    // Here the signature sits in the query beside the part number and upload id, so the names
    // under test share the query with the signing parameters.
    auto res = path.send_presigned(r, 600, "planted");
    ASSERT_TRUE(res.has_value());
    EXPECT_EQ(res->status, 400u) << res->body;
    expect_other_bucket_untouched();
  }

  // Ordinary names still pass.
  auto res = path.send({"PUT", "px-data", "dir/a..b"}, "mine");
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->status, 200u) << res->body;
  // The key holds two dots inside a longer segment, "a..b", which is not a dot segment. A check
  // that merely searched for ".." would refuse it here and in the upload above.
  res = path.send(batch, delete_objects("dir/a..b"));
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->status, 200u) << res->body;
  // A DeleteObjects answer can be 200 and still list keys that failed, so the provider is asked
  // whether the object is really gone.
  EXPECT_FALSE(provider_->object("phys-px-data", "dir/a..b").has_value());
  expect_other_bucket_untouched();
}

// An absolute-form target is read as the native path reads it: bucket and key from its path.
TEST_F(ProxyIsolation, AbsoluteFormTargetIsServed) {
  ASSERT_TRUE(stack_);
  // Stored under the physical bucket name, while the request below uses the tenant's name for it.
  provider_->put_object("phys-px-data", "k", "mine");
  // Signed over the plain path. Only the request line gets the absolute form afterwards, so a 200
  // shows that the gateway verifies the path and leaves out the scheme and host.
  const Prepared p = client().signer().sign({"GET", "px-data", "k"}, Payload::hashed(""));
  RawClient raw(stack_->port());
  raw.send(wire_head(p, fmt::format("http://127.0.0.1:{}{}", stack_->port(), p.target)));
  const auto res = raw.read();
  EXPECT_EQ(res.result_int(), 200u) << res.body();
  EXPECT_EQ(res.body(), "mine");
}

// The client's own faults, answered as the native path answers them, and at once.
TEST_F(ProxyIsolation, ClientFaultsAreTheClients) {
  ASSERT_TRUE(stack_);
  S3Client c = client();
  const auto& signer = c.signer();
  const std::string signature(64, '0');  // never checked: the frame is refused at its size line
  struct Case {
    std::string name;
    std::string wire;  // head and whatever of the body is sent before the answer is awaited
    unsigned status;
    std::string code;
    // False claims that the answer came without asking the provider. True is for an upload that
    // had already begun when the fault appeared.
    bool reaches_provider = false;
  };
  // Makes only the head, declaring `length` bytes of data. The rows append whatever part of the
  // body they want sent.
  const auto signed_put = [&](std::uint64_t length) {
    const Prepared p = signer.sign({"PUT", "px-data", "big"}, Payload::streaming_signed(length));
    return wire_head(p, p.target);
  };
  const auto trailer_put = [&](std::uint64_t length) {
    const Prepared p = signer.sign({"PUT", "px-data", "big"}, Payload::streaming_trailer(length));
    return wire_head(p, p.target);
  };
  std::vector<Case> cases;
  // The sizes are hexadecimal: the largest 64-bit number, then one byte past 256 MiB, then one
  // past 8 MiB (800001 is 8388609). All exceed the 1000 bytes declared. No frame data follows, so
  // the answer has to come from the size line alone.
  for (const std::string size : {"ffffffffffffffff", "10000001", "800001"}) {
    cases.push_back({"signed frame of " + size, signed_put(1000) + size + ";chunk-signature=" + signature + "\r\n",
                     413, "EntityTooLarge"});
    // Frames of this form carry no chunk signature, so the size stands alone on its line.
    cases.push_back({"trailer frame of " + size, trailer_put(1000) + size + "\r\n", 413, "EntityTooLarge"});
  }
  // A later frame: the upload has begun, and is cut short on the tenant's fault.
  cases.push_back({"second frame too large", trailer_put(1000) + "5\r\nhello\r\n800001\r\n", 413, "EntityTooLarge",
                   true});
  {
    S3Request put{"PUT", "px-data", "big"};
    const Prepared p = signer.sign(put, Payload::unsigned_payload());
    // 300 MiB is 314572800 bytes, declared but never sent. A gateway that waited for the body
    // before judging its length would leave the read below without an answer.
    std::string head = wire_head(p, p.target, {{"content-length", std::to_string(300ull << 20)}});
    cases.push_back({"declared body of 300 MiB", head, 413, "EntityTooLarge"});
  }
  {
    // Here the excess is in the decoded length that goes with a streaming payload, not in a
    // content-length header.
    const Prepared p = signer.sign({"PUT", "px-data", "big"}, Payload::streaming_trailer(300ull << 20));
    cases.push_back({"decoded body of 300 MiB", wire_head(p, p.target), 413, "EntityTooLarge"});
  }
  {
    S3Request get{"GET", "px-data", "a%00b"};
    // Without this "%00" would be encoded to "%2500" and arrive as three ordinary characters
    // instead of a NUL.
    get.key_encoded = true;
    const Prepared p = signer.sign(get, Payload::hashed(""));
    cases.push_back({"NUL in the key", wire_head(p, p.target), 400, "InvalidArgument"});
  }
  {
    // The literal is a single raw backslash on the wire. It is refused as a bad URI, unlike "%5C"
    // in the isolation table, which decodes to a backslash in the key and is an InvalidRequest.
    S3Request get{"GET", "px-data", "a\\b"};
    get.key_encoded = true;
    const Prepared p = signer.sign(get, Payload::hashed(""));
    cases.push_back({"raw backslash in the path", wire_head(p, p.target), 400, "InvalidURI"});
  }
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::size_t before = provider_->requests().size();
    // A fresh connection for each case, because the earlier one is left with an unfinished body.
    RawClient raw(stack_->port());
    raw.send(k.wire);
    boost::system::error_code ec;
    const auto res = raw.read(ec);
    // Fails when the connection ends with no answer: the client has to be told of its fault, not
    // just cut off.
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(res.result_int(), k.status) << res.body();
    EXPECT_EQ(code_of(res.body()), k.code) << res.body();
    if (!k.reaches_provider) {
      EXPECT_EQ(provider_->requests().size(), before) << "answered before the provider was asked";
    } else {
      // The provider records the cut-short upload when it gives up on it, which may be later.
      EXPECT_TRUE(eventually([&] { return provider_->requests().size() == before + 1; }));
    }
  }
  // The upload that was cut short at its second frame must not leave an object holding the first
  // five bytes either.
  EXPECT_FALSE(provider_->object("phys-px-data", "big").has_value());
  // Permits may come back a little after the client has its answer, so the count is awaited. All
  // 100 must be free, including the one used by the upload that had begun.
  EXPECT_TRUE(eventually([&] { return state_->in_flight.available() == 100u; }));
}

}  // namespace
}  // namespace quorv::gw::testing
