#include "proxy/pipeline.h"

#include "proxy/ops.h"
#include "proxy/relay.h"
#include "proxy/shaping.h"
#include "proxy/sigv4.h"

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

Task<ForwardResult> serve_virtual_host(std::shared_ptr<ProxyState> state, ProxyRequest request, std::string bucket) {
  co_return co_await forward(std::move(state), std::move(request), std::move(bucket));
}

Task<ForwardResult> forward(std::shared_ptr<ProxyState> state, ProxyRequest request,
                            std::optional<std::string> virtual_host_bucket) {
  using Err = std::unexpected<S3Error>;

  // 1. The request taken apart; every later step reads this copy of the headers.
  const std::string method = request.method;
  const std::string_view target = request.target;
  const std::size_t qmark = target.find('?');
  std::string path(target.substr(0, qmark));
  if (path.empty()) path = "/";
  const std::string raw_query(qmark == std::string_view::npos ? std::string_view() : target.substr(qmark + 1));
  const HeaderPairs headers = std::move(request.headers);
  const HeaderLookup header = lookup_in(headers);

  // 2-3. Whose request: presigned wins over an Authorization header.
  const bool presigned = is_presigned(raw_query);
  std::optional<std::string> access_key;
  std::optional<std::string> authorization;
  if (presigned) {
    access_key = sigv4::presigned_access_key(raw_query);
    if (!access_key) co_return Err(S3Error::access_denied("malformed X-Amz-Credential"));
  } else {
    if (auto value = header("authorization")) authorization = std::string(*value);
    if (!authorization)
      co_return Err(S3Error::access_denied("an AWS4-HMAC-SHA256 Authorization header is required"));
    access_key = sigv4::access_key_of(*authorization);
    if (!access_key) co_return Err(S3Error::access_denied("malformed Authorization header"));
  }

  // 4. The tenant key, from a snapshot released at once.
  TenantKey tenant;
  {
    const auto catalog = state->snapshot();
    const TenantKey* found = catalog->key(*access_key);
    if (!found) co_return Err(S3Error(403, "InvalidAccessKeyId", "unknown access key"));
    tenant = *found;
  }

  // 5. The signature.
  const InboundRequest inbound{method, path, raw_query, header};
  const SecretLookup secret_for = [&tenant](std::string_view key) -> std::optional<std::string> {
    if (key == tenant.access_key) return tenant.secret;
    return std::nullopt;
  };
  const std::uint64_t now = sigv4::now_unix();
  auto verified = presigned ? sigv4::verify_presigned(inbound, now, secret_for)
                            : sigv4::verify_inbound(inbound, now, secret_for);
  if (!verified) co_return Err(auth_error_to_s3(verified.error()));
  const Authenticated auth = std::move(*verified);

  // 6. What the provider is asked: the presign parameters are ours, not its.
  const std::string forwarded_query = presigned ? sigv4::strip_presign_params(raw_query) : raw_query;

  // 7. The rate, only for requests that proved who sent them.
  if (!state->limiter.try_consume(*access_key))
    co_return Err(S3Error(503, "SlowDown", "this client is exceeding its request rate; slow down"));

  // 8. Bucket and key, under a snapshot held to the end.
  const std::shared_ptr<const Catalog> catalog = state->snapshot();
  Target where;
  if (virtual_host_bucket) {
    where.bucket = std::move(*virtual_host_bucket);
    std::string_view key = path;
    while (key.starts_with('/')) key.remove_prefix(1);
    where.key = std::string(key);
  } else {
    where = split_target(path);
  }
  if (where.bucket.empty()) co_return ProxyResponse::from(list_buckets(catalog->buckets, tenant));

  // 9-10. The key's bucket, and where it lives.
  const auto bucket_resource = fmt::format("/{}", where.bucket);
  if (std::find(tenant.buckets.begin(), tenant.buckets.end(), where.bucket) == tenant.buckets.end()) {
    S3Error e = S3Error::access_denied("this access key is not authorised for the requested bucket");
    e.resource = bucket_resource;
    co_return Err(std::move(e));
  }
  const BucketRef* found_bucket = catalog->bucket(where.bucket);
  if (!found_bucket) co_return Err(S3Error::no_such_bucket(where.bucket));
  const BucketRef bucket = *found_bucket;
  const Backend& backend = *bucket.backend;

  // The provider's credential signs for every bucket of the backend: a key must not climb out.
  if (has_dot_segment(where.key))
    co_return Err(dot_segment_refusal(fmt::format("/{}/{}", where.bucket, where.key)));

  // 11-12. What is asked, and whether the proxy carries it.
  const Query query = Query::parse(forwarded_query);
  const auto copy_source = header("x-amz-copy-source");
  const auto classified = classify(method, where.key, query, copy_source.has_value());
  if (const auto* refusal = std::get_if<Refusal>(&classified)) co_return Err(refusal_to_s3(*refusal, where.bucket));
  const Operation op = std::get<Operation>(classified);
  if (op == Operation::CreateBucket || op == Operation::DeleteBucket) {
    S3Error e(405, "MethodNotAllowed", "bucket lifecycle is managed through the quorv API, not the S3 endpoint");
    e.resource = bucket_resource;
    co_return Err(std::move(e));
  }

  // 13. A copy source names the provider's bucket.
  std::optional<std::string> translated_source;
  if (copy_source) {
    auto translated = translate_copy_source(*copy_source, tenant.buckets, bucket, *catalog);
    if (!translated) co_return Err(std::move(translated.error()));
    translated_source = std::move(*translated);
  }

  // 14-15. The headers that travel: signed ones worth forwarding, the translated copy source and
  // the content coding without aws-chunked.
  const std::vector<std::string> signed_names =
      presigned ? sigv4::presigned_signed_headers(raw_query) : sigv4::signed_header_names(*authorization);
  HeaderPairs forwarded;
  for (const std::string& name : signed_names) {
    if (!is_forwardable(name)) continue;
    if (auto value = header(name)) forwarded.emplace_back(name, std::string(*value));
  }
  if (translated_source) forwarded.emplace_back("x-amz-copy-source", std::move(*translated_source));
  if (auto coding = header("content-encoding")) {
    if (auto kept = forwarded_content_encoding(*coding)) forwarded.emplace_back("content-encoding", std::move(*kept));
  }

  // 16. The body, streamed through its checks.
  BoxedStream incoming = request.body ? std::move(request.body) : std::make_unique<EmptyStream>();
  auto body = build_body(std::move(incoming), auth, header, op, backend.verifies_payload_hash);
  if (!body) co_return Err(std::move(body.error()));

  // 17-19. Re-signed for the provider.
  const std::string payload_hash =
      auth.payload_hash.kind == PayloadHash::Kind::Sha256 ? auth.payload_hash.sha256 : "UNSIGNED-PAYLOAD";
  const std::string host = backend.host_for(bucket.physical_name);
  const std::string out_path = backend.path_for(bucket.physical_name, where.key);
  const OutboundRequest outbound{forwarded, method, host, out_path, forwarded_query, payload_hash, backend.region, "s3"};
  HeaderPairs signed_pairs =
      sigv4::sign_outbound(outbound, bucket.credential.access_key, bucket.credential.secret, sigv4::now_unix());

  // 20. The request on the shared client.
  const std::string_view endpoint = backend.endpoint;
  const std::string_view scheme = endpoint.substr(0, endpoint.find("://"));
  ClientRequest out;
  out.method = method;
  out.url = forwarded_query.empty() ? fmt::format("{}://{}{}", scheme, host, out_path)
                                    : fmt::format("{}://{}{}?{}", scheme, host, out_path, forwarded_query);
  out.headers = std::move(signed_pairs);
  out.content_length = body->length;
  out.body = std::move(body->stream);

  // 21-22. An id for this forward, and a place among those in flight.
  std::string request_id = mint_request_id();
  auto permit = state->in_flight.try_acquire();
  if (!permit) co_return Err(S3Error(503, "SlowDown", "the storage backend is saturated; slow down"));

  if (log::enabled(log::Level::debug, kTarget)) {
    log::debug(kTarget, "forwarding",
               {{"request_id", request_id},
                {"method", method},
                {"url", out.url},
                {"host", host},
                {"payload", payload_hash},
                {"content_length", out.content_length ? std::to_string(*out.content_length) : "none"},
                {"signed", joined_names(out.headers)}});
  }

  // 23-24. Send, and make the tenant's answer of what comes back.
  auto outcome = co_await state->client.send(std::move(out));
  // A tenant that went away cancelled us: nobody reads the answer, and the provider did not fail.
  if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
    co_return Err(S3Error(499, "RequestCancelled", "the client went away"));
  RelayContext ctx{std::move(request_id), std::move(permit), op, std::move(where.key), bucket, state->public_host};
  co_return co_await relay(std::move(outcome), std::move(ctx));
}

}  // namespace quorv::proxy
