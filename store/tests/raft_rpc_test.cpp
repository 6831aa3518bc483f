// The Raft peer service and its client, over loopback: known answers of the service, its status
// codes, a client generated from the service description, and the peer client's error classes.
#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/server_builder.h>
#include <mutex>
#include <set>
#include <gtest/gtest.h>

#include "proto/raft_api.grpc.pb.h"
#include "raft_test_util.h"
#include "ruvel/raft/grpc_network.h"
#include "ruvel/raft/grpc_service.h"
#include "ruvel/raft/log_store.h"
#include "ruvel/raft/messages.h"
#include "ruvel/raft/raft.h"
#include "ruvel/raft/rpc_envelope.h"
#include "ruvel/raft/state_machine.h"
#include "test_util.h"

namespace ruvel::raft {
namespace {

namespace asio = boost::asio;
using test::ScratchDir;

std::string as_string(const Bytes& b) { return std::string(as_chars(b)); }

TEST(RaftRpcEnvelope, ReadsAndWritesField1) {
  EXPECT_EQ(encode_envelope({}), "");
  EXPECT_EQ(encode_envelope(hex("01 02")), std::string("\x0a\x02\x01\x02", 4));

  struct Case {
    const char* name;
    std::string message;  // hex
    std::optional<std::string> data;  // hex; none: an error
  };
  const Case cases[] = {
      {"empty message", "", ""},
      {"one field", "0a 02 01 02", "01 02"},
      {"last occurrence wins", "0a 01 07 0a 02 08 09", "08 09"},
      {"other fields skipped", "10 05 0a 01 07 1a 01 ff 25 00 00 00 00", "07"},
      {"field 1 as varint", "08 01", std::nullopt},
      {"truncated length", "0a 05 01", std::nullopt},
      {"truncated key", "80", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = decode_envelope(hex(c.message));
    if (!c.data) {
      EXPECT_FALSE(got) << c.name;
    } else {
      ASSERT_TRUE(got) << c.name << ": " << got.error();
      EXPECT_EQ(*got, hex(*c.data)) << c.name;
    }
  }
}

// A node's engine on real storage, served on a loopback port, with the executor on its own
// thread.
class RaftRpc : public ::testing::Test {
 protected:
  void SetUp() override {
    runner_ = std::thread([this] { io_.run(); });
    raft_ = make_engine(2);
    start_serving(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  }

  void TearDown() override {
    stop_serving();
    asio::co_spawn(io_, raft_->shutdown(), asio::use_future).get();
    raft_.reset();
    work_.reset();
    runner_.join();
  }

  std::optional<Raft> make_engine(NodeId id) {
    auto store = test::must(Store::open(dir_.file("store.db")));
    auto log = test::must(LogStore::open(dir_.file("raft.db")));
    DurableApplied durable(test::must(read_applied(store)));
    log.set_durable(durable);
    auto sm = test::must(StateMachine::create(
        store, std::make_shared<std::atomic<std::uint64_t>>(0), durable, log));
    auto ex = io_.get_executor();
    auto sm_ptr = std::make_shared<StateMachine>(std::move(sm));
    auto created = *asio::co_spawn(
                        io_,
                        [&]() -> asio::awaitable<std::optional<std::expected<Raft, std::string>>> {
                          // Named arguments: GCC 12 mishandles temporaries in co_await.
                          Config config;
                          std::shared_ptr<RaftNetworkFactory> net =
                              std::make_shared<GrpcNetworkFactory>(ex);
                          std::shared_ptr<RaftLogStorage> log_ptr = std::make_shared<LogStore>(log);
                          co_return co_await Raft::create(ex, id, std::move(config),
                                                          std::move(net), std::move(log_ptr),
                                                          sm_ptr);
                        },
                        asio::use_future)
                        .get();
    if (!created) {
      ADD_FAILURE() << created.error();
      return std::nullopt;
    }
    return std::move(*created);
  }

  void start_serving(const asio::ip::tcp::endpoint& at) {
    asio::ip::tcp::acceptor listener(io_, at);
    port_ = listener.local_endpoint().port();
    auto [tx, rx] = quorv::async::make_oneshot<StopServing>();
    stop_ = std::move(tx);
    served_ = asio::co_spawn(io_, serve_raft_rpc(std::move(listener), *raft_, std::move(rx)),
                             asio::use_future);
  }

  void stop_serving() {
    if (!served_.valid()) return;
    stop_.send(StopServing{});
    served_.get();
  }

  std::string target() const { return "127.0.0.1:" + std::to_string(port_); }

  // A raw call through a generic stub: status and reply bytes.
  std::pair<grpc::Status, std::string> raw_call(const std::string& path,
                                                const std::string& message) {
    auto channel = grpc::CreateChannel(target(), grpc::InsecureChannelCredentials());
    grpc::GenericStub stub(channel);
    grpc::ClientContext ctx;
    const grpc::Slice slice(message.data(), message.size());
    grpc::ByteBuffer request(&slice, 1), reply;
    std::promise<grpc::Status> done;
    stub.UnaryCall(&ctx, path, grpc::StubOptions(), &request, &reply,
                   [&](grpc::Status s) { done.set_value(std::move(s)); });
    auto status = done.get_future().get();
    std::vector<grpc::Slice> slices;
    std::string out;
    if (status.ok() && reply.Dump(&slices).ok())
      for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
    return {status, out};
  }

  // A peer-client call, waited for.
  template <class Response, class Request>
  std::expected<Response, RpcError> peer_call(RaftNetwork& net, Request req) {
    std::promise<std::expected<Response, RpcError>> done;
    auto cb = [&](std::expected<Response, RpcError> r) { done.set_value(std::move(r)); };
    if constexpr (std::is_same_v<Request, VoteRequest>) net.vote(std::move(req), cb);
    if constexpr (std::is_same_v<Request, AppendEntriesRequest>)
      net.append_entries(std::move(req), cb);
    return done.get_future().get();
  }

  void stop_engine() { asio::co_spawn(io_, raft_->shutdown(), asio::use_future).get(); }

  ScratchDir dir_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::thread runner_;
  std::optional<Raft> raft_;
  std::uint16_t port_ = 0;
  quorv::async::OneshotSender<StopServing> stop_;
  std::future<void> served_;
};


// A stand-in peer that answers every call with a fixed status or reply `data`, and notes which
// connection each call came on.
class FakePeer final : public grpc::CallbackGenericService {
 public:
  FakePeer(grpc::Status status, Bytes data) : status_(std::move(status)), data_(std::move(data)) {
    grpc::ServerBuilder builder;
    builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    builder.RegisterCallbackGenericService(this);
    server_ = builder.BuildAndStart();
  }
  ~FakePeer() override { server_->Shutdown(); }

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::set<std::string> peers() const {
    std::lock_guard lock(mu_);
    return peers_;
  }

  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override {
    {
      std::lock_guard lock(mu_);
      peers_.insert(ctx->peer());
    }
    class Reactor : public grpc::ServerGenericBidiReactor {
     public:
      explicit Reactor(FakePeer& p) : p_(p) { StartRead(&in_); }
      void OnReadDone(bool) override {
        if (!p_.status_.ok()) {
          Finish(p_.status_);
          return;
        }
        const std::string body = encode_envelope(p_.data_);
        const grpc::Slice slice(body.data(), body.size());
        out_ = grpc::ByteBuffer(&slice, 1);
        StartWriteAndFinish(&out_, grpc::WriteOptions(), grpc::Status::OK);
      }
      void OnDone() override { delete this; }

     private:
      FakePeer& p_;
      grpc::ByteBuffer in_, out_;
    };
    return new Reactor(*this);
  }

 private:
  grpc::Status status_;
  Bytes data_;
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
  mutable std::mutex mu_;
  std::set<std::string> peers_;
};

// Runs one peer-client call and waits for its answer.
template <class Response>
std::expected<Response, RpcError> call_peer(RaftNetwork& net) {
  std::promise<std::expected<Response, RpcError>> done;
  auto cb = [&](std::expected<Response, RpcError> r) { done.set_value(std::move(r)); };
  if constexpr (std::is_same_v<Response, VoteResponse>) net.vote(VoteRequest{}, cb);
  if constexpr (std::is_same_v<Response, AppendEntriesResponse>)
    net.append_entries(AppendEntriesRequest{}, cb);
  return done.get_future().get();
}

TEST(RaftPeerClient, ErrorClassesOfFakePeerAnswers) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  GrpcNetworkFactory factory(io.get_executor());
  {
    FakePeer not_decodable(grpc::Status::OK, hex("02"));
    auto net = factory.new_client(4, AddressRecord{not_decodable.address()});
    auto r = call_peer<VoteResponse>(*net);
    ASSERT_FALSE(r);
    EXPECT_TRUE(std::holds_alternative<RpcNetworkFailure>(r.error()));
  }
  {
    FakePeer refusing(grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "raft peer certificate required"), {});
    auto net = factory.new_client(4, AddressRecord{refusing.address()});
    auto r = call_peer<VoteResponse>(*net);
    ASSERT_FALSE(r);
    EXPECT_TRUE(std::holds_alternative<RpcUnreachable>(r.error()));
  }
  {
    // Append accepted in full: 00 00. Calls through one client share one connection; another
    // client opens its own.
    FakePeer accepting(grpc::Status::OK, hex("00 00"));
    auto net = factory.new_client(4, AddressRecord{accepting.address()});
    for (int i = 0; i < 3; ++i) {
      auto r = call_peer<AppendEntriesResponse>(*net);
      ASSERT_TRUE(r);
      EXPECT_TRUE(std::holds_alternative<AppendSuccess>(*r));
    }
    EXPECT_EQ(accepting.peers().size(), 1u);
    auto other = factory.new_client(4, AddressRecord{accepting.address()});
    ASSERT_TRUE(call_peer<AppendEntriesResponse>(*other));
    EXPECT_EQ(accepting.peers().size(), 2u);
  }
  work.reset();
  runner.join();
}

const Bytes kVoteRequest = encode_vote_request(VoteRequest{Vote{{3, 2}, false}, std::nullopt});
const Bytes kVoteRequest_1 = encode_vote_request(VoteRequest{Vote{{3, 1}, false}, std::nullopt});

TEST_F(RaftRpc, GeneratedClientGetsTheStoppedEngineAnswer) {
  stop_engine();
  auto channel = grpc::CreateChannel(target(), grpc::InsecureChannelCredentials());
  auto stub = ruvel::raft::RaftApi::NewStub(channel);
  ruvel::raft::RaftRequest request;
  request.set_data(as_string(kVoteRequest));
  ruvel::raft::RaftReply reply;
  grpc::ClientContext ctx;
  const grpc::Status status = stub->Vote(&ctx, request, &reply);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(to_hex(as_bytes(reply.data())), "01 01 02");  // error, fatal, stopped

  // Bytes after a complete request are ignored.
  std::string longer = as_string(kVoteRequest) + "\x07\x07";
  auto [st, body] = raw_call(std::string(kVotePath), encode_envelope(as_bytes(longer)));
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(body, encode_envelope(hex("01 01 02")));
}

TEST_F(RaftRpc, GrantsAVoteAndAcceptsAnAppendInFull) {
  // Node 2, empty log, no vote: grants node 1's vote for term 3.
  auto [vs, vote] = raw_call(std::string(kVotePath), encode_envelope(kVoteRequest_1));
  ASSERT_TRUE(vs.ok()) << vs.error_message();
  EXPECT_EQ(vote, encode_envelope(hex("00 03 01 00 01 00")));
  AppendEntriesRequest append{Vote{{3, 1}, true}, std::nullopt, {}, std::nullopt};
  auto [as, accepted] =
      raw_call(std::string(kAppendEntriesPath), encode_envelope(encode_append_entries_request(append)));
  ASSERT_TRUE(as.ok()) << as.error_message();
  EXPECT_EQ(accepted, encode_envelope(hex("00 00")));
}

TEST_F(RaftRpc, AnswersStatusCodesWithTheirTexts) {
  struct Case {
    const char* name;
    std::string path;
    std::string message;
    grpc::StatusCode code;
    std::string text;  // empty: not checked
  };
  const std::string too_large(4 * 1024 * 1024 + 1, '\x00');
  // Far over the limit: refused by the transport before it is held whole.
  const std::string huge(8 * 1024 * 1024 + 1, '\x00');
  const Case cases[] = {
      {"empty vote", std::string(kVotePath), "", grpc::StatusCode::INTERNAL,
       "decode: Hit the end of buffer, expected more data"},
      {"empty append", std::string(kAppendEntriesPath), encode_envelope({}),
       grpc::StatusCode::INTERNAL, "decode: Hit the end of buffer, expected more data"},
      {"empty snapshot chunk", std::string(kInstallSnapshotPath), "", grpc::StatusCode::INTERNAL,
       "decode: Hit the end of buffer, expected more data"},
      {"bool byte 2", std::string(kVotePath), encode_envelope(hex("03 01 02 00")),
       grpc::StatusCode::INTERNAL, "decode: Found a bool that wasn't 0 or 1"},
      {"bad envelope", std::string(kVotePath), std::string("\x08\x01", 2),
       grpc::StatusCode::INTERNAL, ""},
      {"unknown method", "/ruvel.raft.RaftApi/Heartbeat", encode_envelope(kVoteRequest),
       grpc::StatusCode::UNIMPLEMENTED, ""},
      {"over 4 MiB", std::string(kVotePath), too_large, grpc::StatusCode::OUT_OF_RANGE,
       "Error, decoded message length too large: found 4194305 bytes, the limit is: 4194304 "
       "bytes"},
      {"over 8 MiB", std::string(kVotePath), huge, grpc::StatusCode::RESOURCE_EXHAUSTED, ""},
  };
  for (const auto& c : cases) {
    auto [status, body] = raw_call(c.path, c.message);
    EXPECT_EQ(status.error_code(), c.code) << c.name << ": " << status.error_message();
    if (!c.text.empty()) {
      EXPECT_EQ(status.error_message(), c.text) << c.name;
    }
  }
}

TEST_F(RaftRpc, PeerClientSortsOutcomesIntoErrorClasses) {
  stop_engine();
  GrpcNetworkFactory factory(io_.get_executor());

  auto net = factory.new_client(1, AddressRecord{target()});
  auto remote = peer_call<VoteResponse>(*net, VoteRequest{Vote{{3, 2}, false}, std::nullopt});
  ASSERT_FALSE(remote);
  auto* err = std::get_if<RpcRemoteError>(&remote.error());
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->target, 1u);
  EXPECT_EQ(err->error, (RaftError{Fatal{Stopped{}}}));

  auto bad = factory.new_client(2, AddressRecord{"127.0.0.1 :1"});
  auto refused = peer_call<VoteResponse>(*bad, VoteRequest{});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(std::holds_alternative<RpcUnreachable>(refused.error()));
}

TEST_F(RaftRpc, PeerClientReconnectsWhenTheListenerIsBack) {
  stop_engine();
  GrpcNetworkFactory factory(io_.get_executor());
  auto net = factory.new_client(1, AddressRecord{target()});
  const auto at = asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_);
  ASSERT_FALSE(std::holds_alternative<RpcUnreachable>(
      peer_call<VoteResponse>(*net, VoteRequest{}).error()));

  stop_serving();
  auto down = peer_call<VoteResponse>(*net, VoteRequest{});
  ASSERT_FALSE(down);
  EXPECT_TRUE(std::holds_alternative<RpcUnreachable>(down.error()));

  start_serving(at);
  auto back = peer_call<VoteResponse>(*net, VoteRequest{});
  ASSERT_FALSE(back);
  EXPECT_TRUE(std::holds_alternative<RpcRemoteError>(back.error()));
}

}  // namespace
}  // namespace ruvel::raft
