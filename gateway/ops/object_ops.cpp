#include "ops/object_ops.h"

#include "base/async/unless.h"
#include "base/decimal.h"
#include "base/encoding.h"
#include "base/log.h"
#include "blob/object_stream.h"
#include "blob/stripe_writer.h"
#include "s3/errors.h"
#include "gateway/route/authenticate.h"
#include "gateway/route/router.h"
#include "gateway/index/index_store.h"
#include "gateway/ops/list_objects.h"
#include "gateway/ops/put_plan.h"
#include "ops/complete_upload.h"
#include "ops/list_buckets.h"
#include "ops/list_uploads.h"
#include "ops/object_read.h"
#include "ops/result_xml.h"
#include "ops/write_frame.h"

#include <algorithm>
#include <optional>

namespace quorv::gw {
namespace {

constexpr std::string_view kTarget = "quorv_s3::handlers";

ObjectHead head_of(const S3Object& row) {
  ObjectHead h;
  h.etag = row.etag;
  h.content_type = row.content_type;
  h.size = row.size;
  h.created_at = row.created_at;
  return h;
}


S3Object object_row(const BucketKey& target, const StripedData& data, std::string content_type) {
  return S3Object::written_now(target.bucket, target.key, static_cast<std::int64_t>(data.size), data.etag,
                               std::move(content_type), data.manifest);
}

Response etag_answer(std::string_view etag) {
  Response r;
  r.status = 200;
  r.headers.emplace_back("etag", quoted_etag(etag));
  return r;
}

// Built outside coroutine bodies, for GCC 12.
BucketSummary bucket_summary(const BucketEntry& b) { return BucketSummary{b.name, b.created_at}; }
PartSummary part_summary(const S3MultipartPart& p) { return PartSummary{p.part_number, p.etag, p.size}; }
UploadSummary upload_summary(const S3MultipartUpload& u) { return UploadSummary{u.key, u.id, u.created_at}; }


// The rows of a bucket read page by page from the object index.
class IndexPages final : public ObjectPageSource {
 public:
  IndexPages(const IndexStore& index, std::string_view bucket) : index_(index), bucket_(bucket) {}
  std::expected<std::vector<ListedObject>, ObjectPageError> page(std::string_view prefix,
                                                                 std::optional<std::string_view> start_after,
                                                                 std::size_t limit) override {
    auto rows = index_.list_objects_page(bucket_, prefix, start_after, limit);
    if (!rows) return std::unexpected(ObjectPageError{rows.error().to_string()});
    std::vector<ListedObject> out;
    out.reserve(rows->size());
    for (auto& row : *rows) {
      ListedObject o;
      o.key = std::move(row.key);
      o.etag = std::move(row.etag);
      o.size = row.size;
      o.created_at = row.created_at;
      out.push_back(std::move(o));
    }
    return out;
  }

 private:
  const IndexStore& index_;
  std::string_view bucket_;
};

// A listing's answer, built where it owns everything it reads: it may run on another thread after
// its request has gone.
struct ListingBuild {
  std::shared_ptr<const IndexStore> index;
  std::string bucket;
  QueryMap query;

  Response operator()() const {
    IndexPages pages(*index, bucket);
    return list_objects_answer(bucket, query, pages);
  }
};

// Quota in force and the bucket's usage, when a quota applies. Lookup failures let the write on.
struct QuotaView {
  std::int64_t quota = 0;
  std::optional<std::int64_t> usage;
};

Task<std::optional<QuotaView>> quota_view(const AppState& state, std::string project, std::string bucket) {
  auto quota = co_await state.bucket_resolver->quota_bytes(std::move(project), bucket);
  if (!quota) {
    // A refusal at the cap on control-plane calls is logged once per spell by the cap.
    if (!quota.error().busy)
      log::warn(kTarget, "bucket quota check skipped (fail-open)",
                {{"error", quota.error().message}, {"bucket", bucket}});
    co_return std::nullopt;
  }
  if (!*quota) co_return std::nullopt;
  QuotaView view;
  view.quota = **quota;
  // A usage that cannot be read counts as none.
  auto usage = state.index_store->bucket_usage(bucket);
  view.usage = usage ? *usage : std::optional<std::int64_t>(0);
  co_return view;
}

}  // namespace

Task<Response> head_bucket(std::shared_ptr<const AppState> state, Request& req, const RequestView& view) {
  std::optional<std::string> bucket = view.target->bucket;
  auto caller = co_await read_frame(*state, req, std::move(bucket));
  if (!caller) co_return std::move(caller.error());
  co_return Response{};
}

Task<Response> read_object(std::shared_ptr<const AppState> state, Request& req, const RequestView& view,
                           bool with_body) {
  auto target = view.object();
  if (!target) co_return std::move(target.error());
  const std::string_view query = view.raw_query;

  if (read_access(query, req.header("authorization").has_value(), req.header("x-quorv-internal").has_value()) ==
      ReadAccess::Authenticated) {
    auto caller = co_await read_frame(*state, req, target->bucket);
    if (!caller) co_return std::move(caller.error());
  } else {
    std::string client = req.client;  // named: GCC 12
    const auto owner = co_await state->bucket_resolver->public_project(target->bucket, std::move(client));
    // Refused at the cap: nothing is known about the bucket, so "retry", never "denied".
    if (!owner) co_return bucket_lookup_busy();
    if (!*owner) co_return anonymous_read_denied();
  }

  auto row = state->index_store->get(target->bucket, target->key);
  if (!row) {
    log::error(kTarget, "index get failed", {{"error", row.error().to_string()}});
    co_return object_lookup_failed();
  }
  if (!*row) co_return no_such_key();

  const ReadPlan plan = plan_object_read(head_of(**row), req.header("range"), query, with_body);
  Response res = bodiless_response(plan);
  if (plan.stream) {
    const std::uint64_t size = (*row)->size < 0 ? 0 : static_cast<std::uint64_t>((*row)->size);
    auto stream =
        co_await stream_object(state->blob_store, (*row)->manifest(), size, plan.start, plan.end, state->memory,
                               req.client_gone, req.client);
    if (!stream) co_return memory_busy();
    res.stream = std::move(*stream);
  }
  co_return res;
}

Task<Response> put_buffered(std::shared_ptr<const AppState> state, Request& req, const RequestView& view) {
  auto body = co_await take_write_body(*state, req);
  if (!body) co_return std::move(body.error());
  auto frame = co_await write_frame(*state, req, view, body->whole, body->digest_later);
  if (!frame) co_return std::move(frame.error());
  const auto decoding = write_body_decoding(*body, req, frame->caller);
  if (!decoding) co_return std::move(decoding.error());
  const BucketKey& target = frame->target;

  // The quota is weighed before anything is stored when the data's length is known up front and
  // the payload rule can no longer refuse it. An aws-chunked body's claimed decoded length and a
  // body that may fail its declared digest wait for the length actually stored.
  std::optional<std::uint64_t> length;
  if (body->buffered) {
    length = body->whole.size();
  } else if (!body->streaming && !body->digest_later) {
    length = req.body->declared_length();
  }
  const auto quota = co_await quota_view(*state, frame->caller.project, target.bucket);
  if (quota && length && quota_exceeded(quota->usage, *length, quota->quota)) {
    co_return quota_exceeded_response();
  }

  auto stored = co_await store_write_body(*state, req, *body, *decoding, "failed to store object data");
  if (!stored) co_return std::move(stored.error());
  if (quota && quota_exceeded(quota->usage, stored->size, quota->quota)) {
    stored->registration.settle();
    co_return quota_exceeded_response();
  }

  const S3Object row = object_row(target, *stored, put_content_type(req.header("content-type")));
  auto recorded = co_await state->index_store->put(row);
  if (!recorded) {
    // A timed-out write may still land: its blobs stay protected for a while.
    stored->registration.settle_uncertain();
    co_return write_fault(write_failure(recorded.error()), "failed to record object");
  }
  stored->registration.settle();
  co_return etag_answer(row.etag);
}

Task<Response> list_buckets(std::shared_ptr<const AppState> state, Request& req) {
  auto caller = co_await read_frame(*state, req, std::nullopt);
  if (!caller) co_return std::move(caller.error());
  auto buckets = co_await state->bucket_resolver->list(caller->project);
  if (!buckets) co_return bucket_lookup_fault(buckets.error(), "listing buckets failed", "failed to list buckets");
  std::vector<BucketSummary> summaries;
  summaries.reserve(buckets->size());
  for (const auto& b : *buckets) summaries.push_back(bucket_summary(b));
  co_return xml_ok(list_buckets_document(caller->project, summaries));
}

Task<Response> list_objects(std::shared_ptr<const AppState> state, Request& req, const RequestView& view) {
  const std::string& bucket = view.target->bucket;
  auto caller = co_await read_frame(*state, req, bucket);
  if (!caller) co_return std::move(caller.error());
  // The page is built whole and held until its client has taken it: room for the largest it may
  // be comes first, and what it does not need goes back once it is built.
  const std::uint64_t bound = list_page_bound(list_objects_params(view.query).max_keys);
  // An address whose clients leave what they are sent untaken waits behind those that take it.
  const bool vouched = !state->blob_store || state->blob_store->read_credit().vouches(req.client, bound);
  auto taking = state->memory->take(bound, req.client, vouched);  // named: GCC 12
  auto room = co_await take_unless_gone(std::move(taking), req.client_gone);
  if (!room) co_return memory_busy();
  Response res;
  if (state->page_builders) {
    // A page of megabytes takes a worker's tenth of a second, which every connection it serves
    // would wait out.
    auto building = state->page_builders->run(req.client, ListingBuild{state->index_store, bucket, view.query});
    auto built = co_await async::unless(std::move(building), req.client_gone);  // named: GCC 12
    // Its client has gone, or the build failed (it logs its own faults).
    if (!built || !*built) co_return s3_error(500, "InternalError", "failed to list objects");
    res = std::move(**built);
  } else {
    IndexPages pages(*state->index_store, bucket);
    res = list_objects_answer(bucket, view.query, pages);
  }
  room->shrink_to(res.body.size());
  res.room = std::make_shared<MemoryBudget::Hold>(std::move(*room));
  co_return res;
}

Task<Response> list_parts(std::shared_ptr<const AppState> state, Request& req, const RequestView& view) {
  // Authenticated before the target is checked, unlike the object reads.
  auto caller = co_await read_frame(*state, req, std::nullopt);
  if (!caller) co_return std::move(caller.error());
  auto target = view.object();
  if (!target) co_return std::move(target.error());
  if (auto refused = co_await require_bucket(*state, caller->project, target->bucket)) {
    co_return std::move(*refused);
  }
  const QueryMap& query = view.query;
  const auto id = query.find("uploadId");
  const std::string upload_id = id == query.end() ? std::string() : id->second;
  if (!indexable_text(upload_id)) co_return nul_refused("upload id");
  const auto upload = state->index_store->get_upload(upload_id);
  if (auto refused = upload_refusal(upload_lookup(upload), *target, UploadUse::Part)) co_return std::move(*refused);
  auto parts = state->index_store->list_parts(upload_id);
  if (!parts) co_return list_parts_failed(parts.error().to_string());
  std::vector<PartSummary> summaries;
  summaries.reserve(parts->size());
  for (const auto& p : *parts) summaries.push_back(part_summary(p));
  co_return xml_ok(
      list_parts_document(target->bucket, target->key, upload_id, list_parts_params(query), summaries));
}

Task<Response> list_multipart_uploads(std::shared_ptr<const AppState> state, Request& req, const RequestView& view) {
  const std::string& bucket = view.target->bucket;
  auto caller = co_await read_frame(*state, req, bucket);
  if (!caller) co_return std::move(caller.error());
  const QueryMap& query = view.query;
  const auto prefix_it = query.find("prefix");
  const std::string prefix = prefix_it == query.end() ? std::string() : prefix_it->second;
  auto uploads = state->index_store->list_uploads(bucket);
  if (!uploads) {
    log::error(kTarget, "list_uploads failed", {{"error", uploads.error().to_string()}});
    co_return s3_error(500, "InternalError", "failed to list uploads");
  }
  std::vector<UploadSummary> summaries;
  for (const auto& u : *uploads) {
    if (u.key.starts_with(prefix)) summaries.push_back(upload_summary(u));
  }
  co_return xml_ok(list_uploads_document(bucket, prefix, summaries));
}

}  // namespace quorv::gw
