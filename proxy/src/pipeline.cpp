#include "proxy/pipeline.h"

#include "proxy/delete_document.h"
#include "proxy/names.h"
#include "proxy/ops.h"
#include "proxy/relay.h"
#include "proxy/shaping.h"
#include "proxy/sigv4.h"

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/log.h"

#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <variant>

namespace quorv::proxy {

namespace {

namespace asio = boost::asio;
constexpr std::string_view kTarget = "quorv_s3_proxy::proxy";

bool is_presigned(std::string_view query) {
  for (std::size_t from = 0; from <= query.size();) {
    const std::size_t amp = std::min(query.find('&', from), query.size());
    if (query.substr(from, amp - from).starts_with("X-Amz-Signature=")) return true;
    from = amp + 1;
  }
  return false;
}

// "gzip, aws-chunked" travels as "gzip"; the aws-chunked coding is undone here.
std::optional<std::string> forwarded_content_encoding(std::string_view value) {
  std::vector<std::string_view> kept;
  for (std::size_t from = 0; from <= value.size();) {
    const std::size_t comma = std::min(value.find(',', from), value.size());
    std::string_view piece = value.substr(from, comma - from);
    while (!piece.empty() && is_ascii_space(piece.front())) piece.remove_prefix(1);
    while (!piece.empty() && is_ascii_space(piece.back())) piece.remove_suffix(1);
    if (!iequals_ascii(piece, "aws-chunked")) kept.push_back(piece);
    from = comma + 1;
  }
  if (kept.empty()) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += ", ";
    out += kept[i];
  }
  return out;
}

std::string joined_names(const HeaderPairs& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out += ',';
    out += name;
  }
  return out;
}

// The request taken apart. Every phase reads this copy of the headers, through `header`, which
// looks into `headers`: an Incoming stays where it was built.
struct Incoming {
  explicit Incoming(ProxyRequest& request)
      : method(request.method),
        path(request.path.empty() ? std::string("/") : request.path),
        raw_query(request.raw_query),
        headers(std::move(request.headers)),
        header(lookup_in(headers)) {}
  Incoming(const Incoming&) = delete;
  Incoming& operator=(const Incoming&) = delete;

  std::string method;
  std::string path;
  std::string raw_query;
  HeaderPairs headers;
  HeaderLookup header;
};

// Who the request says sent it, before anything is verified.
struct Claim {
  bool presigned = false;
  std::string access_key;
  std::string authorization;  // header-signed only
};

// A presigned request wins over an Authorization header.
std::expected<Claim, S3Error> identify(const Incoming& in) {
  Claim claim;
  claim.presigned = is_presigned(in.raw_query);
  if (claim.presigned) {
    auto key = sigv4::presigned_access_key(in.raw_query);
    if (!key) return std::unexpected(S3Error::access_denied("malformed X-Amz-Credential"));
    claim.access_key = std::move(*key);
    return claim;
  }
  const auto authorization = in.header("authorization");
  if (!authorization)
    return std::unexpected(S3Error::access_denied("an AWS4-HMAC-SHA256 Authorization header is required"));
  claim.authorization = std::string(*authorization);
  auto key = sigv4::access_key_of(claim.authorization);
  if (!key) return std::unexpected(S3Error::access_denied("malformed Authorization header"));
  claim.access_key = std::move(*key);
  return claim;
}

struct Tenant {
  TenantKey key;
  Authenticated auth;
};

// The claimed key, from a catalog snapshot released at once, and the signature made with it.
std::expected<Tenant, S3Error> authenticate(const ProxyState& state, const Incoming& in, const Claim& claim) {
  Tenant tenant;
  {
    const auto catalog = state.snapshot();
    const TenantKey* found = catalog->key(claim.access_key);
    if (!found) return std::unexpected(S3Error(403, "InvalidAccessKeyId", "unknown access key"));
    tenant.key = *found;
  }
  const InboundRequest inbound{in.method, in.path, in.raw_query, in.header};
  const SecretLookup secret_for = [&key = tenant.key](std::string_view access_key) -> std::optional<std::string> {
    if (access_key == key.access_key) return key.secret;
    return std::nullopt;
  };
  const std::uint64_t now = sigv4::now_unix();
  auto verified = claim.presigned ? sigv4::verify_presigned(inbound, now, secret_for)
                                  : sigv4::verify_inbound(inbound, now, secret_for);
  if (!verified) return std::unexpected(auth_error_to_s3(verified.error()));
  tenant.auth = std::move(*verified);
  return tenant;
}

// The bucket, if the tenant may use it and the catalog knows where it lives.
std::expected<BucketRef, S3Error> bucket_for(const Catalog& catalog, const TenantKey& tenant, const Target& where) {
  if (std::find(tenant.buckets.begin(), tenant.buckets.end(), where.bucket) == tenant.buckets.end()) {
    S3Error e = S3Error::access_denied("this access key is not authorised for the requested bucket");
    e.resource = fmt::format("/{}", where.bucket);
    return std::unexpected(std::move(e));
  }
  const BucketRef* found = catalog.bucket(where.bucket);
  if (!found) return std::unexpected(S3Error::no_such_bucket(where.bucket));
  return *found;
}

// A DeleteObjects document names keys the provider deletes. It is read whole (it is small), held
// to the digests the tenant declared for it, and its names checked; the provider gets a document
// written from what was read, never the tenant's spelling of it.
Task<std::expected<std::string, S3Error>> rewritten_delete_document(OutboundBody& body, const Authenticated& auth,
                                                                    const HeaderLookup& header,
                                                                    std::string_view resource) {
  using Err = std::unexpected<S3Error>;
  if (body.length.value_or(0) > kMaxDeleteDocument) {
    S3Error e(400, "MalformedXML", fmt::format("a DeleteObjects document is limited to {} bytes", kMaxDeleteDocument));
    e.resource = std::string(resource);
    co_return Err(std::move(e));
  }
  std::string document;
  while (body.stream) {
    StreamItem item = co_await body.stream->next();
    if (!item) {
      const auto fault = body.deframed ? *body.deframed->fault() : std::nullopt;
      co_return Err(fault.value_or(S3Error(400, "InvalidRequest", item.error().text)));
    }
    if (!*item) break;
    if (document.size() + (*item)->size() > kMaxDeleteDocument)
      co_return Err(S3Error(400, "IncompleteBody", "the body is longer than its declared length"));
    document += **item;
  }
  body.stream.reset();
  if (auth.payload_hash.kind == PayloadHash::Kind::Sha256 && sigv4::sha256_hex(document) != auth.payload_hash.sha256)
    co_return Err(S3Error(400, "XAmzContentSHA256Mismatch",
                          "The provided 'x-amz-content-sha256' header does not match what was computed."));
  const Md5Digest md5_digest = md5(document);
  if (const auto declared = header("content-md5"); declared && *declared != base64_encode(md5_digest))
    co_return Err(S3Error(400, "BadDigest", "The Content-MD5 you specified did not match what we received."));
  auto read = read_delete_document(document, resource);
  if (!read) co_return Err(std::move(read.error()));
  co_return write_delete_document(*read);
}

// The written document goes with digests of its own: the tenant's digests, checksums and content
// coding describe the tenant's bytes, not these.
void send_document(OutboundBody& body, HeaderPairs& forwarded, std::string document) {
  std::erase_if(forwarded, [](const auto& h) {
    return iequals_ascii(h.first, "content-md5") || iequals_ascii(h.first, "content-encoding") ||
           h.first.starts_with("x-amz-checksum-");
  });
  forwarded.emplace_back("content-md5", base64_encode(md5(document)));
  body.kind = OutboundBody::Kind::Plain;
  body.length = document.size();
  body.stream = std::make_unique<TextStream>(std::move(document));
  body.deframed = nullptr;
}

// What is asked, and whether the proxy carries it. `query` is the one the provider gets.
std::expected<Operation, S3Error> admit(const Incoming& in, const Target& where, const Query& query) {
  const auto classified = classify(in.method, where.key, query, in.header("x-amz-copy-source").has_value());
  if (const auto* refusal = std::get_if<Refusal>(&classified))
    return std::unexpected(refusal_to_s3(*refusal, where.bucket));
  const Operation op = std::get<Operation>(classified);
  if (op == Operation::CreateBucket || op == Operation::DeleteBucket) {
    S3Error e(405, "MethodNotAllowed", "bucket lifecycle is managed through the quorv API, not the S3 endpoint");
    e.resource = fmt::format("/{}", where.bucket);
    return std::unexpected(std::move(e));
  }
  return op;
}

// The headers that travel: the signed ones worth forwarding, the copy source naming the
// provider's bucket, and the content coding without aws-chunked.
std::expected<HeaderPairs, S3Error> travelling_headers(const Incoming& in, const Claim& claim,
                                                       const TenantKey& tenant, const BucketRef& bucket,
                                                       const Catalog& catalog) {
  std::optional<std::string> translated_source;
  if (const auto copy_source = in.header("x-amz-copy-source")) {
    auto translated = translate_copy_source(*copy_source, tenant.buckets, bucket, catalog);
    if (!translated) return std::unexpected(std::move(translated.error()));
    translated_source = std::move(*translated);
  }
  const std::vector<std::string> signed_names = claim.presigned ? sigv4::presigned_signed_headers(in.raw_query)
                                                                : sigv4::signed_header_names(claim.authorization);
  HeaderPairs forwarded;
  for (const std::string& name : signed_names) {
    if (!is_forwardable(name)) continue;
    if (auto value = in.header(name)) forwarded.emplace_back(name, std::string(*value));
  }
  if (translated_source) forwarded.emplace_back("x-amz-copy-source", std::move(*translated_source));
  if (auto coding = in.header("content-encoding")) {
    if (auto kept = forwarded_content_encoding(*coding)) forwarded.emplace_back("content-encoding", std::move(*kept));
  }
  return forwarded;
}

std::string outbound_payload_hash(const Authenticated& auth) {
  return auth.payload_hash.kind == PayloadHash::Kind::Sha256 ? auth.payload_hash.sha256 : "UNSIGNED-PAYLOAD";
}

// The request for the provider, signed with the bucket's credential.
ClientRequest resigned(const Incoming& in, std::string_view query, const HeaderPairs& forwarded,
                       std::string_view payload_hash, const BucketRef& bucket, std::string_view key,
                       OutboundBody body) {
  const Backend& backend = *bucket.backend;
  const std::string host = backend.host_for(bucket.physical_name);
  const std::string path = backend.path_for(bucket.physical_name, key);
  const OutboundRequest outbound{forwarded, in.method, host, path, query, payload_hash, backend.region, "s3"};
  const std::string_view endpoint = backend.endpoint;
  const std::string_view scheme = endpoint.substr(0, endpoint.find("://"));
  ClientRequest out;
  out.method = in.method;
  out.url = query.empty() ? fmt::format("{}://{}{}", scheme, host, path)
                          : fmt::format("{}://{}{}?{}", scheme, host, path, query);
  out.headers =
      sigv4::sign_outbound(outbound, bucket.credential.access_key, bucket.credential.secret, sigv4::now_unix());
  out.content_length = body.length;
  out.body = std::move(body.stream);
  return out;
}

void log_forwarding(const std::string& request_id, const ClientRequest& out, const BucketRef& bucket,
                    std::string_view payload_hash) {
  if (!log::enabled(log::Level::debug, kTarget)) return;
  log::debug(kTarget, "forwarding",
             {{"request_id", request_id},
              {"method", out.method},
              {"url", out.url},
              {"host", bucket.backend->host_for(bucket.physical_name)},
              {"payload", std::string(payload_hash)},
              {"content_length", out.content_length ? std::to_string(*out.content_length) : "none"},
              {"signed", joined_names(out.headers)}});
}

}  // namespace

ProxyResponse ProxyResponse::from(BufferedResponse r) {
  ProxyResponse out;
  out.status = r.status;
  out.headers = std::move(r.headers);
  out.body = std::move(r.body);
  return out;
}

ProxyState::ProxyState(Catalog initial, HttpClient client_, std::string public_host_, std::uint32_t rate,
                       std::size_t max_in_flight)
    : public_host(std::move(public_host_)),
      catalog(std::make_shared<CatalogHandle>(std::move(initial))),
      client(std::move(client_)),
      in_flight(max_in_flight),
      limiter(rate) {}

std::shared_ptr<ProxyState> ProxyState::with_limits(Catalog initial, HttpClient client, std::string public_host,
                                                    std::uint32_t rate, std::size_t max_in_flight) {
  return std::make_shared<ProxyState>(std::move(initial), std::move(client), std::move(public_host), rate,
                                      max_in_flight);
}

Task<ForwardResult> forward(std::shared_ptr<ProxyState> state, ProxyRequest request) {
  using Err = std::unexpected<S3Error>;
  const Incoming in(request);

  auto claim = identify(in);
  if (!claim) co_return Err(std::move(claim.error()));
  auto tenant = authenticate(*state, in, *claim);
  if (!tenant) co_return Err(std::move(tenant.error()));
  // The rate, only for requests that proved who sent them.
  if (!state->limiter.try_consume(claim->access_key))
    co_return Err(S3Error(503, "SlowDown", "this client is exceeding its request rate; slow down"));

  // Bucket and key, under a snapshot held to the end.
  const std::shared_ptr<const Catalog> catalog = state->snapshot();
  Target where = std::move(request.where);
  if (where.bucket.empty()) co_return ProxyResponse::from(list_buckets(catalog->buckets, tenant->key));
  auto bucket = bucket_for(*catalog, tenant->key, where);
  if (!bucket) co_return Err(std::move(bucket.error()));

  // What the provider is asked: the presign parameters are ours, not its.
  const std::string query = claim->presigned ? sigv4::strip_presign_params(in.raw_query) : in.raw_query;
  const std::string resource =
      where.key.empty() ? fmt::format("/{}", where.bucket) : fmt::format("/{}/{}", where.bucket, where.key);
  // The provider's credential signs for every bucket of the backend: no name may climb out, and
  // no value reaches it that does not fit its parameter. One reading of the query for both.
  const Query parsed = Query::parse(query);
  if (auto named = check_names(where.key, query, parsed, resource); !named)
    co_return Err(std::move(named.error()));
  auto op = admit(in, where, parsed);
  if (!op) co_return Err(std::move(op.error()));
  auto forwarded = travelling_headers(in, *claim, tenant->key, *bucket, *catalog);
  if (!forwarded) co_return Err(std::move(forwarded.error()));
  BoxedStream incoming = request.body ? std::move(request.body) : std::make_unique<EmptyStream>();
  // A DeleteObjects document is read whole and its digest checked on the way, whoever else would.
  const bool digest_checked_elsewhere = bucket->backend->verifies_payload_hash || *op == Operation::DeleteObjects;
  auto body = build_body(std::move(incoming), tenant->auth, in.header, *op, digest_checked_elsewhere, state->memory,
                         request.client);
  if (!body) co_return Err(std::move(body.error()));
  if (body->deframed) {
    std::optional<S3Error> bad_frame = co_await body->deframed->check_first_frame();
    if (bad_frame) co_return Err(std::move(*bad_frame));
  }
  std::string payload_hash = outbound_payload_hash(tenant->auth);
  if (*op == Operation::DeleteObjects) {
    auto document = co_await rewritten_delete_document(*body, tenant->auth, in.header, resource);
    if (!document) co_return Err(std::move(document.error()));
    payload_hash = sigv4::sha256_hex(*document);
    send_document(*body, *forwarded, std::move(*document));
  }
  // The tenant's framing, if it fails on the way, is owed the answer, not the provider's view.
  const auto client_fault = body->deframed ? body->deframed->fault() : nullptr;
  ClientRequest out = resigned(in, query, *forwarded, payload_hash, *bucket, where.key, std::move(*body));

  std::string request_id = mint_request_id();
  auto permit = state->in_flight.try_acquire();
  if (!permit) co_return Err(S3Error(503, "SlowDown", "the storage backend is saturated; slow down"));
  log_forwarding(request_id, out, *bucket, payload_hash);

  auto outcome = co_await state->client.send(std::move(out));
  // A tenant that went away cancelled us: nobody reads the answer, and the provider did not fail.
  if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
    co_return Err(S3Error(499, "RequestCancelled", "the client went away"));
  if (client_fault && *client_fault) co_return Err(**client_fault);
  RelayContext ctx{std::move(request_id), std::move(permit), *op, std::move(where.key), *bucket, state->public_host};
  co_return co_await relay(std::move(outcome), std::move(ctx));
}

}  // namespace quorv::proxy
