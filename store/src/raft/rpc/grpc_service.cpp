#include "ruvel/raft/grpc_service.h"

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/server_posix.h>
#include <grpcpp/support/byte_buffer.h>

#include "ruvel/raft/messages.h"
#include "ruvel/raft/rpc_envelope.h"
#include "raft/rpc/grpc_runtime.h"

namespace ruvel::raft {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kDrainTime = std::chrono::milliseconds(500);

enum class Method { Vote, AppendEntries, InstallSnapshot, Unknown };

Method method_of(const std::string& path) {
  if (path == kVotePath) return Method::Vote;
  if (path == kAppendEntriesPath) return Method::AppendEntries;
  if (path == kInstallSnapshotPath) return Method::InstallSnapshot;
  return Method::Unknown;
}

std::string too_large_text(std::size_t found) {
  return "Error, decoded message length too large: found " + std::to_string(found) +
         " bytes, the limit is: " + std::to_string(kMaxRpcMessageBytes) + " bytes";
}

// Decodes, calls the engine, encodes: the reply envelope, or the status to answer instead.
template <class Request, class Result>
asio::awaitable<std::expected<std::string, grpc::Status>> dispatch(
    const Bytes& data, Decoded<Request> (*decode)(ByteView),
    asio::awaitable<Result> (Raft::*call)(Request), Bytes (*encode)(const Result&), Raft raft) {
  auto request = decode(data);
  if (!request)
    co_return std::unexpected(
        grpc::Status(grpc::StatusCode::INTERNAL, "decode: " + wire_error_text(request.error())));
  Result result = co_await (raft.*call)(std::move(*request));
  co_return encode_envelope(encode(result));
}

// One call: reads the one request message, runs it on the engine's executor, writes the reply.
class Call final : public grpc::ServerGenericBidiReactor {
 public:
  Call(Method method, asio::any_io_executor executor, Raft raft)
      : method_(method), executor_(std::move(executor)), raft_(std::move(raft)) {
    if (method_ == Method::Unknown) {
      Finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, ""));
      return;
    }
    StartRead(&request_);
  }

  void OnReadDone(bool ok) override {
    if (!ok) {
      Finish(grpc::Status(grpc::StatusCode::INTERNAL, "missing request message"));
      return;
    }
    if (request_.Length() > kMaxRpcMessageBytes) {
      Finish(grpc::Status(grpc::StatusCode::OUT_OF_RANGE, too_large_text(request_.Length())));
      return;
    }
    const Bytes message = flatten(request_);
    request_.Clear();
    auto data = decode_envelope(message);
    if (!data) {
      Finish(grpc::Status(grpc::StatusCode::INTERNAL,
                          "failed to decode RaftRequest: " + data.error()));
      return;
    }
    asio::co_spawn(executor_, run(std::move(*data)), asio::detached);
  }

  void OnDone() override { delete this; }

 private:
  asio::awaitable<void> run(Bytes data) {
    std::expected<std::string, grpc::Status> out;
    switch (method_) {
      case Method::Vote:
        out = co_await dispatch(data, &decode_vote_request, &Raft::vote, &encode_vote_result,
                                raft_);
        break;
      case Method::AppendEntries:
        out = co_await dispatch(data, &decode_append_entries_request, &Raft::append_entries,
                                &encode_append_entries_result, raft_);
        break;
      case Method::InstallSnapshot:
        out = co_await dispatch(data, &decode_install_snapshot_request, &Raft::install_snapshot,
                                &encode_install_snapshot_result, raft_);
        break;
      case Method::Unknown:
        break;
    }
    if (!out) {
      Finish(out.error());
      co_return;
    }
    const grpc::Slice slice(out->data(), out->size());
    reply_ = grpc::ByteBuffer(&slice, 1);
    StartWriteAndFinish(&reply_, grpc::WriteOptions(), grpc::Status::OK);
  }

  Method method_;
  asio::any_io_executor executor_;
  Raft raft_;
  grpc::ByteBuffer request_;
  grpc::ByteBuffer reply_;
};

class Service final : public grpc::CallbackGenericService {
 public:
  Service(asio::any_io_executor executor, Raft raft)
      : executor_(std::move(executor)), raft_(std::move(raft)) {}

  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override {
    return new Call(method_of(ctx->method()), executor_, raft_);
  }

 private:
  asio::any_io_executor executor_;
  Raft raft_;
};

}  // namespace

asio::awaitable<void> serve_raft_rpc(asio::ip::tcp::acceptor listener, Raft raft,
                                     quorv::async::OneshotReceiver<StopServing> stop) {
  hold_grpc_runtime();
  auto executor = co_await asio::this_coro::executor;
  auto service = std::make_shared<Service>(executor, raft);
  grpc::ServerBuilder builder;
  builder.RegisterCallbackGenericService(service.get());
  // The size limit is ours to answer with its own status and text, so gRPC's own stands well
  // above it; it still bounds what one call can make the server hold (compressed or not).
  builder.SetMaxReceiveMessageSize(static_cast<int>(2 * kMaxRpcMessageBytes));
  std::shared_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server) co_return;

  for (;;) {
    auto next = co_await (listener.async_accept(asio::as_tuple(asio::use_awaitable)) ||
                          stop.async_receive(asio::use_awaitable));
    if (next.index() == 1) break;
    auto [ec, socket] = std::get<0>(std::move(next));
    if (ec) {
      if (ec == asio::error::operation_aborted || !listener.is_open()) break;
      continue;  // a failed accept costs only that connection
    }
    boost::system::error_code ignored;
    socket.non_blocking(true, ignored);
    if (ignored) continue;
    grpc::AddInsecureChannelFromFd(server.get(), socket.release());
  }
  boost::system::error_code ignored;
  listener.close(ignored);

  // Shutdown waits for open calls, which finish on this executor: wait for it elsewhere.
  auto [done_tx, done_rx] = quorv::async::make_oneshot<bool>();
  std::thread([server, service, tx = std::move(done_tx)]() mutable {
    // Open calls get a moment to finish; a call stalled on a peer that stopped reading would
    // otherwise hold the shutdown for good.
    server->Shutdown(std::chrono::system_clock::now() + kDrainTime);
    server->Wait();
    server.reset();
    service.reset();
    tx.send(true);
  }).detach();
  co_await done_rx.async_receive(asio::use_awaitable);
}

}  // namespace ruvel::raft
