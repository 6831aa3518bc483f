/*
 * Turns the outcome of a forwarded request into the client's answer, putting tenant names in place
 * of the provider's in XML documents and the Location header. relay sorts outcomes in order:
 * transport failures and redirects become 502 errors, statuses 400 to 599 are rebuilt as neutral
 * error documents, the listed XML operations are read whole and rewritten, and the rest is
 * streamed. The in-flight permit stays in the RelayContext while a body is read here and moves
 * into the PermitBody when it is streamed, so the slot stays taken while the provider's body is in
 * use.
 */
#include "proxy/relay.h"

#include "proxy/rewrite.h"

#include "base/encoding.h"
#include "base/log.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace quorv::proxy {

namespace {

constexpr std::string_view kTarget = "quorv_s3_proxy::proxy";

// 304 is not in the list, so relay does not turn a not-modified answer into a 502.
bool is_redirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Operations whose clients read a 2xx answer as success whatever its document says: an
// unreadable result must not reach them under a success status.
bool success_hides_error(Operation op) {
  switch (op) {
    case Operation::ListObjects:
    case Operation::ListParts:
    case Operation::ListMultipartUploads:
    case Operation::DeleteObjects:
    case Operation::CreateMultipartUpload:
      return true;
    default:
      return false;
  }
}

S3Error internal_error(std::string message) { return S3Error(502, "InternalError", std::move(message)); }

// The cut counts bytes and can fall inside a multi-byte character, so the conversion to UTF-8 has
// to come after it.
std::string excerpt(std::string_view body) { return utf8_lossy(body.substr(0, std::min(body.size(), kErrorExcerpt))); }

// At most `cap` + 1 bytes of a body, so that a longer one is recognised without being read whole.
Task<std::expected<std::string, StreamError>> read_capped(BoxedStream body, std::size_t cap) {
  std::string out;
  if (!body) co_return out;
  // With a cap of 10 and pieces of 8 bytes, the second piece adds only 3, out reaches 11 and the
  // loop ends. A caller sees the overrun as size() > cap; one that doesn't test for it gets a
  // truncated body.
  while (out.size() <= cap) {
    StreamItem item = co_await body->next();
    if (!item) co_return std::unexpected(std::move(item.error()));
    if (!*item) co_return out;
    const std::string& piece = **item;
    out.append(piece, 0, std::min(piece.size(), cap + 1 - out.size()));
  }
  co_return out;
}

// The provider's body, then the end; the permit goes back as soon as the body ends, fails or is
// dropped.
class PermitBody final : public ByteStream {
 public:
  PermitBody(BoxedStream inner, std::optional<InFlightCap::Permit> permit)
      : inner_(std::move(inner)), permit_(std::move(permit)) {}

  Task<StreamItem> next() override {
    if (!inner_) co_return std::nullopt;
    StreamItem item = co_await inner_->next();
    // An item without a value is a failure and an empty optional inside it is the end. Both drop
    // the provider's stream first and then free the slot; later calls find inner_ null and report
    // the end again.
    if (!item || !*item) {
      inner_.reset();
      permit_.reset();
    }
    co_return item;
  }

  void give_back(std::string spent) override {
    if (inner_) inner_->give_back(std::move(spent));
  }

  bool sends_to_socket() const override { return inner_ && inner_->sends_to_socket(); }

  Task<std::expected<std::uint64_t, StreamError>> send_to(boost::asio::ip::tcp::socket& to, std::uint64_t max,
                                                          std::chrono::steady_clock::duration write_timeout) override {
    if (!inner_) co_return 0;
    auto moved = co_await inner_->send_to(to, max, write_timeout);
    // A failed send finishes the body just as a failed next() does, without waiting for this
    // object to be destroyed.
    if (!moved) {
      inner_.reset();
      permit_.reset();
    }
    co_return moved;
  }

 private:
  BoxedStream inner_;
  std::optional<InFlightCap::Permit> permit_;
};

Task<ForwardResult> provider_error(ClientResponse response, RelayContext& ctx) {
  const auto status = static_cast<std::uint16_t>(response.status());
  std::string body;
  // A read that fails without breaking the limits is tolerated: body stays empty, no provider code
  // is found, and the client still gets an error carrying the provider's status. A body over the
  // cap is used truncated.
  auto read = co_await read_capped(response.take_body(), kErrorBodyCap);
  if (read) {
    body = std::move(*read);
  } else if (read.error().broke_limits) {
    // A provider whose answer breaks the limits is broken, whatever status it claimed.
    log::warn(kTarget, "reading the provider response failed", {{"request_id", ctx.request_id}, {"error", read.error().text}});
    co_return std::unexpected(internal_error("the storage backend could not be read"));
  }
  const auto codes = xml_texts(body, "Code");
  const std::string provider_code = codes.empty() ? std::string() : codes.front();
  log::warn(kTarget, "provider refused the forwarded request",
            {{"request_id", ctx.request_id},
             {"status", status},
             {"provider_code", provider_code},
             {"provider_body", excerpt(body)}});
  // The provider's own message goes to the log only. The client sees the sanitized code and a
  // neutral text chosen from that code.
  std::string code = sanitize_code(provider_code, status);
  S3Error error(status, code, std::string(neutral_message(code)));
  // The resource is spelled with the tenant's bucket name, so bucket photos and key a.txt give
  // /photos/a.txt, and an empty key gives /photos.
  error.resource = ctx.key.empty() ? fmt::format("/{}", ctx.bucket.tenant_name)
                                   : fmt::format("/{}/{}", ctx.bucket.tenant_name, ctx.key);
  error.request_id = ctx.request_id;
  co_return ProxyResponse::from(std::move(error).into_response());
}

Task<ForwardResult> buffered(ClientResponse response, RelayContext& ctx, HeaderPairs headers,
                             std::string_view endpoint_host) {
  const auto status = static_cast<std::uint16_t>(response.status());
  const auto oversized = [] { return internal_error("the storage backend answered with an oversized document"); };
  // A declared length past the cap is refused unread; the connection is dropped with the body.
  if (response.content_length().value_or(0) > kRewriteLimit) co_return std::unexpected(oversized());
  auto read = co_await read_capped(response.take_body(), kRewriteLimit);
  if (!read) {
    log::warn(kTarget, "reading the provider response failed", {{"request_id", ctx.request_id}, {"error", read.error().text}});
    co_return std::unexpected(internal_error("the storage backend could not be read"));
  }
  // Catches a body that declared no length, or too small a one; read_capped stops one byte past
  // the limit, which is enough to tell.
  if (read->size() > kRewriteLimit) co_return std::unexpected(oversized());

  const RewriteNames names{ctx.bucket.physical_name, ctx.bucket.tenant_name, endpoint_host, ctx.public_host};
  auto rewritten = rewrite_xml(*read, names);
  std::string document;
  if (rewritten) {
    document = std::move(*rewritten);
  } else {
    log::warn(kTarget, "provider document not rewritable; replacing it",
              {{"request_id", ctx.request_id}, {"error", to_string(rewritten.error())}});
    // CopyObject, UploadPartCopy and CompleteMultipartUpload keep the provider's status and carry
    // this error as their document. The other buffered operations fail with 502 instead.
    S3Error unreadable(status, "InternalError", "the storage backend answered with an unreadable document");
    if (success_hides_error(ctx.op)) {
      unreadable.status = 502;
      co_return std::unexpected(std::move(unreadable));
    }
    document = unreadable.to_xml();
  }
  read->clear();

  // Renaming changes the size, so the provider's length no longer holds: replacing a 14-byte
  // bucket name with a 6-byte one shortens the document by 8 bytes per occurrence.
  std::erase_if(headers, [](const auto& h) { return h.first == "content-length"; });
  headers.emplace_back("content-length", std::to_string(document.size()));
  if (std::none_of(headers.begin(), headers.end(), [](const auto& h) { return h.first == "content-type"; }))
    headers.emplace_back("content-type", "application/xml");
  ProxyResponse out;
  out.status = status;
  out.headers = std::move(headers);
  out.body = std::move(document);
  co_return out;
}

ProxyResponse streamed(ClientResponse response, RelayContext& ctx, HeaderPairs headers, std::string_view endpoint_host) {
  std::erase_if(headers, [](const auto& h) { return h.first == "location"; });
  // Location is taken from the raw response because scrubbing does not keep it. A value with bytes
  // outside tab and printable ASCII is dropped rather than passed on.
  if (auto location = response.header("location"); location && std::all_of(location->begin(), location->end(), [](char c) {
        return c == '\t' || (c >= 0x20 && c <= 0x7E);
      })) {
    std::string renamed(*location);
    rename_in_text(renamed, RewriteNames{ctx.bucket.physical_name, ctx.bucket.tenant_name, endpoint_host, ctx.public_host});
    // Checked again after renaming, since the tenant name and public host are now part of the
    // value.
    if (valid_header_value(renamed)) headers.emplace_back("location", std::move(renamed));
  }
  ProxyResponse out;
  out.status = static_cast<std::uint16_t>(response.status());
  out.headers = std::move(headers);
  BoxedStream body = response.take_body();
  // A response without a body still gets a stream, so the permit has an owner and is freed when
  // that stream ends or is dropped.
  if (!body) body = std::make_unique<EmptyStream>();
  out.stream = std::make_unique<PermitBody>(std::move(body), std::move(ctx.permit));
  return out;
}

}  // namespace

// Decides between buffered and streamed. An operation missing here has its body passed through
// without any renaming.
bool is_buffered(Operation op) {
  switch (op) {
    case Operation::ListObjects:
    case Operation::ListMultipartUploads:
    case Operation::CopyObject:
    case Operation::DeleteObjects:
    case Operation::CreateMultipartUpload:
    case Operation::UploadPartCopy:
    case Operation::CompleteMultipartUpload:
    case Operation::ListParts:
      return true;
    default:
      return false;
  }
}

Task<ForwardResult> relay(std::expected<ClientResponse, ClientError> outcome, RelayContext ctx) {
  if (!outcome) {
    log::warn(kTarget, "forwarded request failed", {{"request_id", ctx.request_id}, {"error", outcome.error().message}});
    co_return std::unexpected(internal_error("the storage backend could not be reached"));
  }
  // Refers into the by-value parameter, which lives in the coroutine frame and so stays valid
  // across the awaits below.
  ClientResponse& response = *outcome;
  const unsigned status = response.status();
  if (is_redirect(status)) {
    log::warn(kTarget, "provider answered with a redirect; not relaying it",
              {{"request_id", ctx.request_id}, {"status", static_cast<std::uint16_t>(status)}});
    co_return std::unexpected(internal_error("the storage backend answered unexpectedly"));
  }
  // Without a backend the host is empty, and rename_in_text then replaces no host.
  const std::string_view endpoint_host = ctx.bucket.backend ? ctx.bucket.backend->endpoint_host() : std::string_view();
  // Must be built before response is moved into one of the handlers below.
  HeaderPairs headers = scrub_response_headers(response.headers(), ctx.request_id);
  if (status >= 400 && status <= 599) co_return co_await provider_error(std::move(response), ctx);
  if (is_buffered(ctx.op)) co_return co_await buffered(std::move(response), ctx, std::move(headers), endpoint_host);
  co_return streamed(std::move(response), ctx, std::move(headers), endpoint_host);
}

}  // namespace quorv::proxy
