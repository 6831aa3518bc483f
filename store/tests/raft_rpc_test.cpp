// The Raft peer service and its client, over loopback: known answers of the service, its status
// codes, a client generated from the service description, the peer client's error classes, and
// the mesh's mutual TLS with peer authorisation.
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <filesystem>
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

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl.hpp>
#include <grpcpp/create_channel_posix.h>

#include "base/log.h"
#include "ruvel/node_test_util.h"
#include "proto/raft_api.grpc.pb.h"
#include "raft/rpc/grpc_runtime.h"
#include "raft/rpc/peer_authz.h"
#include "raft/rpc/tls_pipe.h"
#include "raft_test_util.h"
#include "testing/certs.h"
#include "testing/closed_port.h"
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

// Field 1 of the envelope carries the data as length-delimited bytes. Empty data encodes to no
// bytes at all, so an empty message and a message without the field mean the same thing, as the
// first case below checks in the other direction.
TEST(RaftRpcEnvelope, ReadsAndWritesField1) {
  EXPECT_EQ(encode_envelope({}), "");
  // The key byte 0a is field 1 with wire type 2 (1 * 8 + 2), then comes the length 02, then the
  // two data bytes: four bytes in all.
  EXPECT_EQ(encode_envelope(hex("01 02")), std::string("\x0a\x02\x01\x02", 4));

  struct Case {
    const char* name;
    std::string message;  // hex
    std::optional<std::string> data;  // hex; none: an error
  };
  // The skipped fields cover the other wire types in use: 10 05 is field 2 as a varint, 1a 01 ff
  // is field 3 with one byte, and 25 with four zero bytes is field 4 as a fixed 32-bit value.
  // Among the errors, 0a 05 01 announces five bytes with one left, and 80 has its continuation bit
  // set with no byte after it.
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
      // The assertion has to come before the dereference below, since a failed decode holds an
      // error and no data.
      ASSERT_TRUE(got) << c.name << ": " << got.error();
      EXPECT_EQ(*got, hex(*c.data)) << c.name;
    }
  }
}

// One unary call on `channel`, waited for: its status and the reply's bytes.
std::pair<grpc::Status, std::string> unary_call(std::shared_ptr<grpc::Channel> channel,
                                                const std::string& path,
                                                const std::string& message) {
  grpc::GenericStub stub(channel);
  // No deadline is set, so the wait below lasts until the server or the transport ends the call.
  grpc::ClientContext ctx;
  const grpc::Slice slice(message.data(), message.size());
  grpc::ByteBuffer request(&slice, 1), reply;
  std::promise<grpc::Status> done;
  // The callback runs on a gRPC thread and refers to locals of this function. That holds because
  // the function does not return before the promise is set; the context, request and reply have to
  // live that long too.
  stub.UnaryCall(&ctx, path, grpc::StubOptions(), &request, &reply,
                 [&](grpc::Status st) { done.set_value(std::move(st)); });
  auto status = done.get_future().get();
  // The reply is flattened only for an OK status; a failed call gives an empty string, so callers
  // compare the body only after checking the status.
  return {status, status.ok() ? as_string(flatten(reply)) : std::string()};
}

// A node's engine on real storage, served on a loopback port, with the executor on its own
// thread.
class RaftRpc : public ::testing::Test {
 protected:
  // The runner thread must exist before the engine is made: make_engine blocks on a future whose
  // coroutine runs on io_. The work guard keeps run() from returning while nothing is queued yet.
  void SetUp() override {
    runner_ = std::thread([this] { io_.run(); });
    // The served engine is node 2, the id for which the mesh tests issue the server certificate
    // and look up the peer name.
    raft_ = make_engine(2);
    start_serving(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  }

  // Order matters here. Serving ends first because its coroutine was given a reference to the
  // engine. The shutdown still needs the running executor, so the work guard is released only
  // afterwards, and then run() can return and the thread can be joined. Tests that called
  // stop_engine shut the engine down a second time here.
  void TearDown() override {
    stop_serving();
    asio::co_spawn(io_, raft_->shutdown(), asio::use_future).get();
    raft_.reset();
    work_.reset();
    runner_.join();
  }

  // Builds the engine from files in the scratch directory. The applied position is read from the
  // store first, and that one value is given to both the log and the state machine, so the two
  // start out agreeing on what has been applied.
  std::optional<Raft> make_engine(NodeId id) {
    auto store = test::must(Store::open(dir_.file("store.db")));
    auto log = test::must(LogStore::open(dir_.file("raft.db")));
    DurableApplied durable(test::must(read_applied(store)));
    log.set_durable(durable);
    auto sm = test::must(StateMachine::create(
        store, std::make_shared<std::atomic<std::uint64_t>>(0), durable, log));
    auto ex = io_.get_executor();
    auto sm_ptr = std::make_shared<StateMachine>(std::move(sm));
    // The coroutine captures locals by reference, which holds only because get() blocks this
    // thread until it has finished. For the same reason this must not be called from the runner
    // thread, which would then wait for itself.
    auto created = *asio::co_spawn(
                        io_,
                        [&]() -> asio::awaitable<std::optional<std::expected<Raft, std::string>>> {
                          // Named arguments, for GCC 12.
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
      // An ASSERT macro cannot be used in a function that returns a value, so the failure is
      // recorded here and an empty optional is returned.
      ADD_FAILURE() << created.error();
      return std::nullopt;
    }
    return std::move(*created);
  }

  void start_serving(const asio::ip::tcp::endpoint& at,
                     std::optional<MeshListener> mesh = std::nullopt) {
    // The acceptor's constructor binds and listens at once, so a client may connect before the
    // serving coroutine first runs; the connection waits in the backlog. The constructor also sets
    // address reuse by default, which lets a test bind the same port again after stop_serving.
    asio::ip::tcp::acceptor listener(io_, at);
    // With port 0 the kernel picks the port, so it has to be read here, before the listener is
    // moved into the coroutine.
    port_ = listener.local_endpoint().port();
    // One stop channel and one future belong to each serving run. Starting again replaces both, so
    // an earlier run must have been ended by stop_serving first.
    auto [tx, rx] = quorv::async::make_oneshot<StopServing>();
    stop_ = std::move(tx);
    served_ = asio::co_spawn(
        io_, serve_raft_rpc(std::move(listener), *raft_, std::move(rx), std::move(mesh)),
        asio::use_future);
  }

  // Serves again, over the mesh's TLS with `tls` as the node's settings.
  void serve_mesh(const RaftTls& tls, std::chrono::milliseconds handshake_timeout =
                                          kTlsHandshakeLimit) {
    // The plain listener from SetUp is stopped before the TLS one takes its place. The new
    // listener gets a fresh port, so target() must be read after this call, not before.
    stop_serving();
    auto config = tls.server_acceptor_config();
    // On failure the assertion returns from here with nothing being served. TearDown copes with
    // that, because stop_serving does nothing when there is no run to end.
    ASSERT_TRUE(config) << config.error();
    start_serving(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0),
                  MeshListener{*config, tls, handshake_timeout});
  }

  void stop_serving() {
    // A future is no longer valid after get(), so a second call returns here. That allows a test
    // to stop serving itself and TearDown to call this again.
    if (!served_.valid()) return;
    stop_.send(StopServing{});
    // Waits until the serving coroutine has ended, and rethrows an exception that escaped from it.
    served_.get();
  }

  std::string target() const { return "127.0.0.1:" + std::to_string(port_); }

  // A raw call through a generic stub: status and reply bytes.
  std::pair<grpc::Status, std::string> raw_call(const std::string& path,
                                                const std::string& message) {
    return unary_call(grpc::CreateChannel(target(), grpc::InsecureChannelCredentials()), path,
                      message);
  }

  // A peer-client call, waited for.
  template <class Response, class Request>
  std::expected<Response, RpcError> peer_call(RaftNetwork& net, Request req) {
    // The callback may run on another thread and refers to this local promise, so the wait below
    // must stay. Only the two request types tested here start a call; another type would need its
    // own branch, as otherwise nothing sets the promise and the wait never ends.
    std::promise<std::expected<Response, RpcError>> done;
    auto cb = [&](std::expected<Response, RpcError> r) { done.set_value(std::move(r)); };
    if constexpr (std::is_same_v<Request, VoteRequest>) net.vote(std::move(req), cb);
    if constexpr (std::is_same_v<Request, AppendEntriesRequest>)
      net.append_entries(std::move(req), cb);
    return done.get_future().get();
  }

  // Stops the engine but leaves the listener serving. Calls still get through and are answered
  // with the engine's stopped error, which gives the tests a reply that proves the service was
  // reached.
  void stop_engine() { asio::co_spawn(io_, raft_->shutdown(), asio::use_future).get(); }

  // Declared first and so destroyed last, after the members whose files lie in it.
  ScratchDir dir_;
  // Declared before the members that refer to it, so that it outlives the work guard, the engine
  // and the stop channel.
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::thread runner_;
  // Optional because the engine is created only once the runner thread is up, and is destroyed in
  // TearDown while that thread still runs.
  std::optional<Raft> raft_;
  std::uint16_t port_ = 0;
  quorv::async::OneshotSender<StopServing> stop_;
  std::future<void> served_;
};


// A stand-in peer that answers every call with a fixed status or reply `data`, and notes which
// connection each call came on.
class FakePeer final : public grpc::CallbackGenericService {
 public:
  // Starts serving within the constructor: after BuildAndStart the peer may be called at once, so
  // the members used by its reactors must be initialised before the body. The port chosen by the
  // kernel is written to port_ by then.
  FakePeer(grpc::Status status, Bytes data) : status_(std::move(status)), data_(std::move(data)) {
    grpc::ServerBuilder builder;
    // gRPC turns on SO_REUSEPORT by default where the system has it, which could let another
    // server share this port and receive some of its connections.
    builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    builder.RegisterCallbackGenericService(this);
    server_ = builder.BuildAndStart();
  }
  // Shutdown without a deadline waits for the calls in progress. Each call here ends by itself
  // after one read, so the wait is short, and no reactor is left holding a reference to this
  // object when its members go.
  ~FakePeer() override { server_->Shutdown(); }

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::set<std::string> peers() const {
    // Calls are noted on gRPC threads while the test thread reads, so both sides take the lock and
    // the reader gets a copy of the set.
    std::lock_guard lock(mu_);
    return peers_;
  }

  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override {
    {
      std::lock_guard lock(mu_);
      // The peer string holds the client's address and port, so two calls on one connection add
      // one entry while a second connection adds another. The size of the set is therefore the
      // number of connections seen.
      peers_.insert(ctx->peer());
    }
    class Reactor : public grpc::ServerGenericBidiReactor {
     public:
      // Starts the only read of the call; the answer is sent from the read's completion.
      explicit Reactor(FakePeer& p) : p_(p) { StartRead(&in_); }
      void OnReadDone(bool) override {
        // A status other than OK ends the call without a reply message, so data_ matters only when
        // the status is OK.
        if (!p_.status_.ok()) {
          Finish(p_.status_);
          return;
        }
        const std::string body = encode_envelope(p_.data_);
        const grpc::Slice slice(body.data(), body.size());
        // The buffer is a member because the write goes on after this function has returned, and
        // gRPC reads from it until then.
        out_ = grpc::ByteBuffer(&slice, 1);
        StartWriteAndFinish(&out_, grpc::WriteOptions(), grpc::Status::OK);
      }
      // gRPC calls OnDone last, after all other callbacks of the call, so this is the one place
      // where the reactor can delete itself.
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

// The answers fall into two error classes: a reply that came but could not be decoded is a network
// failure, while a call that ended with a refusing status counts as unreachable.
TEST(RaftPeerClient, ErrorClassesOfFakePeerAnswers) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  GrpcNetworkFactory factory(io.get_executor());
  {
    // A vote reply starts with 00 for a result or 01 for an error, as the replies checked further
    // down show. The byte 02 is neither, so the envelope opens properly and the decoding of its
    // data fails.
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
    // Three calls, one peer string: the client kept its connection open between them.
    EXPECT_EQ(accepting.peers().size(), 1u);
    auto other = factory.new_client(4, AddressRecord{accepting.address()});
    ASSERT_TRUE(call_peer<AppendEntriesResponse>(*other));
    EXPECT_EQ(accepting.peers().size(), 2u);
  }
  // With the guard gone, run() returns once the remaining handlers are done, and only then can the
  // join finish.
  work.reset();
  runner.join();
}

// Both ask for a vote in term 3 with an empty log; they differ in the candidate, node 2 here and
// node 1 below. The candidate matters over the mesh, where the request has to speak for the node
// that the client's certificate names.
const Bytes kVoteRequest = encode_vote_request(VoteRequest{Vote{{3, 2}, false}, std::nullopt});
const Bytes kVoteRequest_1 = encode_vote_request(VoteRequest{Vote{{3, 1}, false}, std::nullopt});

// Shows that the service can be called by a client generated from the service description, not
// just by the hand-written envelope code. The second half sends the same request through that
// envelope code and expects the same data back.
TEST_F(RaftRpc, GeneratedClientGetsTheStoppedEngineAnswer) {
  stop_engine();
  auto channel = grpc::CreateChannel(target(), grpc::InsecureChannelCredentials());
  auto stub = ruvel::raft::RaftApi::NewStub(channel);
  ruvel::raft::RaftRequest request;
  request.set_data(as_string(kVoteRequest));
  ruvel::raft::RaftReply reply;
  grpc::ClientContext ctx;
  const grpc::Status status = stub->Vote(&ctx, request, &reply);
  // An engine error is not a gRPC error: the status is OK and the error travels in the reply's
  // data.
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
  // Read byte by byte: 00 a result, 03 01 00 the vote now held (term 3, node 1, flag false), 01
  // granted, 00 no last log id.
  EXPECT_EQ(vote, encode_envelope(hex("00 03 01 00 01 00")));
  // An append without a previous entry, new entries or a commit position, sent for the same term
  // and node that just got the vote. Its flag is true, as for a leader, and an engine with an
  // empty log can accept it in full.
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
  // One byte over the limit: 4 * 1024 * 1024 + 1 = 4194305, the number expected in the error text.
  // The size is judged before the content, so zeros that would make no valid envelope still give
  // OUT_OF_RANGE.
  const std::string too_large(4 * 1024 * 1024 + 1, '\x00');
  // Far over the limit: refused by the transport before it is held whole.
  const std::string huge(8 * 1024 * 1024 + 1, '\x00');
  // An empty message is a valid envelope with empty data, so the empty cases fail one step later,
  // when the request itself is decoded. In 03 01 02 00 the term and node are read first, and the
  // 02 stands where the vote's flag must be 0 or 1. The unknown method carries a valid vote, which
  // shows that its path alone decides.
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
    // Each call makes its own channel, so a case that upsets the connection cannot affect the next
    // one.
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

  // The id 1 is what the caller says about this address, though node 2 answers there. Over a plain
  // connection that goes unnoticed, and the id comes back as the target of the error.
  auto net = factory.new_client(1, AddressRecord{target()});
  auto remote = peer_call<VoteResponse>(*net, VoteRequest{Vote{{3, 2}, false}, std::nullopt});
  ASSERT_FALSE(remote);
  auto* err = std::get_if<RpcRemoteError>(&remote.error());
  // A pointer check rather than a plain expectation, because the two lines below read through it.
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->target, 1u);
  EXPECT_EQ(err->error, (RaftError{Fatal{Stopped{}}}));

  // The space before the colon makes this an address no connection can come of. The outcome is the
  // same class as for a peer that is down, not an exception or a hang.
  auto bad = factory.new_client(2, AddressRecord{"127.0.0.1 :1"});
  auto refused = peer_call<VoteResponse>(*bad, VoteRequest{});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(std::holds_alternative<RpcUnreachable>(refused.error()));
}

TEST_F(RaftRpc, PeerClientReconnectsWhenTheListenerIsBack) {
  stop_engine();
  GrpcNetworkFactory factory(io_.get_executor());
  auto net = factory.new_client(1, AddressRecord{target()});
  // The port is kept from before the stop, because the client goes on using the address it was
  // made with and the listener has to come back on exactly that port.
  const auto at = asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_);
  // The engine is stopped, so an error is expected even while the peer is reachable; what matters
  // is that it is not the unreachable one. This first call also leaves a kept connection for the
  // next steps.
  ASSERT_FALSE(std::holds_alternative<RpcUnreachable>(
      peer_call<VoteResponse>(*net, VoteRequest{}).error()));

  // Returns once serving has ended, so the next call meets a peer that is really down.
  stop_serving();
  auto down = peer_call<VoteResponse>(*net, VoteRequest{});
  ASSERT_FALSE(down);
  EXPECT_TRUE(std::holds_alternative<RpcUnreachable>(down.error()));

  start_serving(at);
  auto back = peer_call<VoteResponse>(*net, VoteRequest{});
  ASSERT_FALSE(back);
  // A remote error can only come from the engine behind the service, so it proves that the client
  // connected again.
  EXPECT_TRUE(std::holds_alternative<RpcRemoteError>(back.error()));

  // The peer restarts between two calls: the kept connection closed while idle, and the next
  // call goes through a new one rather than fail.
  stop_serving();
  start_serving(at);
  auto restarted = peer_call<VoteResponse>(*net, VoteRequest{});
  ASSERT_FALSE(restarted);
  EXPECT_TRUE(std::holds_alternative<RpcRemoteError>(restarted.error()));
}


// ---- the mesh: mutual TLS with peer authorisation ----

namespace mesh {

using quorv::testing::Issued;
using quorv::testing::TestCa;
using quorv::testing::Issued;
namespace qlog = quorv::log;

// A function-local static is made on first use and then kept, so all certificates issued through
// here chain to the same CA within one run of the tests.
const TestCa& ca() {
  static const TestCa c("mesh CA");
  return c;
}
// Node 2 serves; its certificate names it both ways a peer may know it.
const Issued& server_leaf() {
  static const Issued l = ca().issue("node 2", {"node2.mesh", "127.0.0.1"});
  return l;
}
// The client leaf carries only its name in the mesh. That name is what the server looks for when a
// request speaks for node 1.
const Issued& client_leaf() {
  static const Issued l = ca().issue("node 1", {"node1.mesh"});
  return l;
}

// Node 2 is known by `node2_name`, every other node by its name in the mesh.
RaftTls node_tls(const Issued& leaf, std::string node2_name = "127.0.0.1",
                 AuthorizerFn authorizer = nullptr, std::string ca_pem = ca().cert_pem()) {
  // Both ends take their settings from here. The lookup turns a node id into the name its
  // certificate must carry: id 9 gives node9.mesh, id 2 gives node2_name. A client uses it for the
  // server it connects to, and a server for the node a request speaks for.
  return RaftTls::make(
      std::move(ca_pem), leaf.cert_pem, leaf.key_pem,
      [node2_name](std::uint64_t id) {
        return id == 2 ? node2_name : "node" + std::to_string(id) + ".mesh";
      },
      std::move(authorizer));
}

// Waits for an event with that message (the accept side logs on its own threads).
std::optional<qlog::Event> await_event(const qlog::Capture& cap, std::string_view message,
                                       std::chrono::seconds limit = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  // Polls every 10 ms until the limit, on a clock that does not jump. It gives the first matching
  // event, or nothing at the limit, so callers assert before reading the result.
  while (std::chrono::steady_clock::now() < until) {
    auto found = cap.find(message);
    if (!found.empty()) return found.front();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

// The three escaped bytes are a dash in UTF-8. The space after them is needed in another way too:
// a hex escape takes in every hex digit that follows, so the letter c of the next word must not
// come directly after it.
constexpr std::string_view kHandshakeFailed = "raft: mTLS handshake failed \xE2\x80\x94 closing the connection";

}  // namespace mesh

TEST_F(RaftRpc, MeshHandshakeLoggedOnBothSidesAndAVerifiedVoteReachesTheEngine) {
  serve_mesh(mesh::node_tls(mesh::server_leaf()));
  // The peer known by its IP address (no SNI), then by its DNS name; a name its certificate
  // does not carry fails the handshake.
  const std::pair<const char*, bool> names[] = {
      {"127.0.0.1", true}, {"node2.mesh", true}, {"node7.mesh", false}};
  // Each name that works uses a new term, 3 and then 4, so the engine's metrics show that this
  // very vote arrived and not the one before.
  std::uint64_t term = 3;
  for (const auto& [name, ok] : names) {
    // The capture and the factory are new for each name. The events counted below therefore belong
    // to this name's handshake, and no connection from the round before is used again.
    quorv::log::Capture cap;
    GrpcNetworkFactory factory(io_.get_executor(), mesh::node_tls(mesh::client_leaf(), name));
    auto net = factory.new_client(2, AddressRecord{target()});
    auto got = peer_call<VoteResponse>(*net, VoteRequest{Vote{{term, 1}, false}, std::nullopt});
    if (!ok) {
      ASSERT_FALSE(got) << name;
      // The client itself refuses the certificate when the name does not match, so no call is made
      // and the term stays as it was.
      EXPECT_TRUE(std::holds_alternative<RpcUnreachable>(got.error())) << name;
      continue;
    }
    ASSERT_TRUE(got) << name;
    EXPECT_TRUE(got->granted) << name;
    EXPECT_EQ(raft_->metrics().vote.leader_id.term, term) << "the vote reached the engine";
    ++term;
    auto server = mesh::await_event(cap, "TLS handshake negotiated");
    ASSERT_TRUE(server);
    const auto events = cap.find("TLS handshake negotiated");
    ASSERT_EQ(events.size(), 2u) << name;
    // Two events whose roles form a set of two must be one from each side; a side that logged
    // twice would leave the set one short.
    std::set<std::string> roles;
    for (const auto& e : events) {
      roles.insert(*e.field("role"));
      EXPECT_EQ(e.target, "quorv_tls");
      EXPECT_EQ(e.field("purpose"), "raft-mesh");
      EXPECT_EQ(e.field("version"), "TLSv1_3");
      EXPECT_EQ(e.field("kx_group"), "X25519");
      EXPECT_EQ(e.field("pq_hybrid"), "false");
    }
    EXPECT_EQ(roles, (std::set<std::string>{"client", "server"})) << name;
  }
}

// A TLS client of its own configuration; true once its handshake and one read succeeded.
bool tls_probe(asio::io_context& io, std::uint16_t port, std::shared_ptr<asio::ssl::context> ctx) {
  // Runs on the io thread while the caller blocks, so it must be called from another thread. The
  // coroutine shares ownership of the TLS context, which keeps the context alive as long as the
  // stream that uses it.
  return asio::co_spawn(
             io,
             [&io, port, ctx]() -> asio::awaitable<bool> {
               TlsStream stream(io, *ctx);
               // With this token a failed step gives back its error code instead of throwing, so
               // each step can end the probe with false.
               const auto tuple = asio::as_tuple(asio::use_awaitable);
               auto [cec] = co_await stream.lowest_layer().async_connect(
                   {asio::ip::make_address("127.0.0.1"), port}, tuple);
               if (cec) co_return false;
               auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::client, tuple);
               if (hec) co_return false;
               char byte;
               // In TLS 1.3 a client finishes its handshake before the server has judged the
               // client's certificate, so a refusal may show only at the next read. On a
               // connection that is served the read succeeds, because an HTTP/2 server sends its
               // settings first.
               auto [rec, n] = co_await stream.async_read_some(asio::buffer(&byte, 1), tuple);
               co_return !rec;
             },
             asio::use_future)
      .get();
}

TEST_F(RaftRpc, MeshClosesHandshakesThatFailWithAWarning) {
  serve_mesh(mesh::node_tls(mesh::server_leaf()));
  // This CA issues a certificate with the right name, and the mesh CA issues one with the right
  // name that has expired. Each case is thus wrong in one respect only, and the warning must name
  // that one.
  const quorv::testing::TestCa foreign("foreign CA");
  const mesh::Issued stranger = foreign.issue("stranger", {"node1.mesh"});
  const mesh::Issued expired = mesh::ca().issue_expired("node 1", {"node1.mesh"});
  // This context has no certificate of its own, and a new Asio context does not verify the peer by
  // default. A failure of this handshake is therefore the server's refusal, not the client's.
  auto no_cert = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  struct Case {
    const char* name;
    std::shared_ptr<asio::ssl::context> client;
    std::string error;  // the WARN's error field, or a part of it
  };
  // A refused certificate's warning says why it did not verify.
  const Case cases[] = {
      {"certificate of another CA",
       mesh::node_tls(stranger).client_connector_config(2)->config,
       "certificate verify failed (SSL routines); verify result: unable to get local issuer "
       "certificate"},
      {"expired certificate of the mesh CA",
       mesh::node_tls(expired).client_connector_config(2)->config,
       "certificate verify failed (SSL routines); verify result: certificate has expired"},
      {"no certificate", no_cert, "certificate"},
      {"closed without a handshake", nullptr, "tls handshake eof"},
  };
  // The capture is new for each case, so the warning found belongs to this client and not to an
  // earlier one.
  for (const auto& c : cases) {
    quorv::log::Capture cap;
    if (c.client) {
      EXPECT_FALSE(tls_probe(io_, port_, c.client)) << c.name;
    } else {
      // Connects and closes at once without sending a byte, so the server's handshake meets the
      // end of the stream.
      asio::ip::tcp::socket s(io_);
      s.connect({asio::ip::make_address("127.0.0.1"), port_});
      s.close();
    }
    // The warning is logged by the server in its own time, after the client may already have seen
    // the close, so it has to be waited for.
    auto warn = mesh::await_event(cap, mesh::kHandshakeFailed);
    ASSERT_TRUE(warn) << c.name;
    EXPECT_EQ(warn->level, quorv::log::Level::warn);
    EXPECT_EQ(warn->target, "ruvel::raft::grpc");
    if (c.client) {
      // Only a part is compared for the TLS clients, as the library's text may have more around
      // it; the early close below is compared in full.
      EXPECT_NE(warn->field("error")->find(c.error), std::string::npos) << *warn->field("error");
    } else {
      EXPECT_EQ(warn->field("error"), c.error);
    }
    EXPECT_TRUE(cap.find("TLS handshake negotiated").size() <= 1u) << "never on the server side";
  }
}

TEST_F(RaftRpc, SilentHandshakeHoldsUpNoOtherConnection) {
  // Long enough for the call below to be served before the silent handshake times out, even
  // on a loaded machine.
  serve_mesh(mesh::node_tls(mesh::server_leaf()), std::chrono::milliseconds(5000));
  quorv::log::Capture cap;
  // Connected and then left silent: the server is waiting for the first handshake message when the
  // member below connects.
  asio::ip::tcp::socket silent(io_);
  silent.connect({asio::ip::make_address("127.0.0.1"), port_});
  GrpcNetworkFactory factory(io_.get_executor(), mesh::node_tls(mesh::client_leaf()));
  auto net = factory.new_client(2, AddressRecord{target()});
  auto got = peer_call<VoteResponse>(*net, VoteRequest{Vote{{3, 1}, false}, std::nullopt});
  ASSERT_TRUE(got) << "served while the silent handshake is pending";
  // No failure is logged yet, so the member was served during the silent handshake and not after
  // it ran out.
  EXPECT_TRUE(cap.find(mesh::kHandshakeFailed).empty());
  // The default wait of 10 seconds is longer than the 5 seconds the handshake is allowed, so the
  // time-out falls within it.
  auto warn = mesh::await_event(cap, mesh::kHandshakeFailed);
  ASSERT_TRUE(warn);
  EXPECT_EQ(warn->field("error"), "tls handshake timed out");
  // The server has closed the silent connection.
  char byte;
  boost::system::error_code ec;
  // A blocking read on a socket the server has closed returns with an error, either end of stream
  // or a reset.
  silent.read_some(asio::buffer(&byte, 1), ec);
  EXPECT_TRUE(ec);
}

// Whether the server has closed `s` within `wait`: end of stream, or a reset.
bool closed_by_server(asio::ip::tcp::socket& s, std::chrono::milliseconds wait) {
  pollfd p{s.native_handle(), POLLIN, 0};
  // Nothing to read within the wait counts as still open, and so does a failed poll. A wait of 0
  // looks at the present state without waiting.
  if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
  char byte;
  // Readable can mean data as well as a close, so one byte is peeked at: more than 0 means data
  // and an open connection, 0 means end of stream, and below 0 a reset. Peeking leaves the data in
  // the socket for a later read.
  return ::recv(s.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
}

TEST_F(RaftRpc, IdleConnectionsGiveWayToAMembersHandshake) {
  // No handshake is cut by time here: only newcomers make room.
  serve_mesh(mesh::node_tls(mesh::server_leaf()), std::chrono::minutes(10));
  quorv::log::Capture cap;
  // The sums of this test: 70 connections for 64 slots push out the oldest 6, indexes 0 to 5, and
  // keep 6 to 69. The member's handshake then pushes out index 6, which makes 7 displaced in all.
  // The second constant has to equal the number of handshakes the server lets wait at once.
  constexpr std::size_t kIdle = 70;
  constexpr std::size_t kPendingSlots = 64;
  std::vector<asio::ip::tcp::socket> idle;
  for (std::size_t i = 0; i < kIdle; ++i) {
    idle.emplace_back(io_);
    idle.back().connect({asio::ip::make_address("127.0.0.1"), port_});
  }
  // The listener takes them in order: the oldest give way to the last ones, which are kept.
  for (std::size_t i = 0; i < kIdle - kPendingSlots; ++i)
    EXPECT_TRUE(closed_by_server(idle[i], std::chrono::seconds(30))) << "idle connection " << i;
  // No wait is needed here: the loop above returned only when the six oldest were closed, so the
  // listener had by then taken in all 70.
  for (std::size_t i = kIdle - kPendingSlots; i < kIdle; ++i)
    EXPECT_FALSE(closed_by_server(idle[i], std::chrono::milliseconds(0))) << "idle connection " << i;

  GrpcNetworkFactory factory(io_.get_executor(), mesh::node_tls(mesh::client_leaf()));
  auto net = factory.new_client(2, AddressRecord{target()});
  auto got = peer_call<VoteResponse>(*net, VoteRequest{Vote{{3, 1}, false}, std::nullopt});
  ASSERT_TRUE(got) << "a member's handshake finds a slot while the idle connections are held";
  EXPECT_TRUE(got->granted);
  // Index 6, the oldest of those still held when the member came.
  EXPECT_TRUE(closed_by_server(idle[kIdle - kPendingSlots], std::chrono::seconds(30)))
      << "the oldest idle connection gave way to it";
  // Each displaced handshake warns once its task has seen the socket closed.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Waits for all 7 warnings or 30 seconds, whichever comes first. The count is then compared for
  // equality, so one warning too many fails as well.
  while (cap.find(mesh::kHandshakeFailed).size() < kIdle - kPendingSlots + 1 &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const auto warns = cap.find(mesh::kHandshakeFailed);
  EXPECT_EQ(warns.size(), kIdle - kPendingSlots + 1);
  for (const auto& w : warns)
    EXPECT_EQ(w.field("error"), "tls handshake cut off for a newer connection: too many in progress");
}

TEST_F(RaftRpc, StalledHandshakeIsCutWithinAboutASecond) {
  // No time-out is given, so the default handshake limit applies; that default is what this test
  // measures.
  serve_mesh(mesh::node_tls(mesh::server_leaf()));
  asio::ip::tcp::socket silent(io_);
  silent.connect({asio::ip::make_address("127.0.0.1"), port_});
  const auto t0 = std::chrono::steady_clock::now();
  // The wait is much longer than the limit tested below. A close that comes late then fails with
  // the time it took, and only one that does not come within a minute fails here.
  ASSERT_TRUE(closed_by_server(silent, std::chrono::seconds(60)));
  // Loopback handshakes take milliseconds; a stalled one holds a slot for about a second.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
}

// A raw unary call over the mesh through a connector of `tls`.
std::pair<grpc::Status, std::string> mesh_call(asio::io_context& io, const RaftTls& tls,
                                               const std::string& addr, const std::string& path,
                                               const std::string& message) {
  // Goes around the peer client so that a test can send paths and bytes which that client would
  // not. The settings are those for reaching node 2, and the TLS handshake is complete before gRPC
  // sees the connection. It blocks on io, so another thread must be running it.
  auto settings = tls.client_connector_config(2);
  EXPECT_TRUE(settings);
  RaftTlsConnector connector{addr, settings->server_name, settings->config};
  auto stream = asio::co_spawn(io, connector.connect(), asio::use_future).get();
  EXPECT_TRUE(stream) << stream.error();
  // The TLS stream is handed over to a pipe whose other end is a plain descriptor. gRPC speaks
  // unencrypted HTTP/2 on that descriptor, which is why the channel below is an insecure one
  // although the bytes on the network are encrypted.
  auto end = pipe_tls(std::move(*stream));
  EXPECT_TRUE(end);
  // gRPC takes over the descriptor, and the address only serves as the channel's target name.
  // `end` stays in scope until the call has been waited for.
  return unary_call(grpc::CreateInsecureChannelFromFd(addr, end->grpc_fd), path, message);
}

TEST(RaftTlsConnector, FailuresOfEachStep) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  // A listener that accepts and never speaks, and a closed port.
  asio::ip::tcp::acceptor silent(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket held(io);
  // The accepted socket is kept in `held`, so the client meets silence and not a close. One accept
  // is enough, as a single case connects to this port.
  silent.async_accept(held, [](boost::system::error_code) {});
  const quorv::testing::ClosedPort closed;
  auto settings = mesh::node_tls(mesh::client_leaf()).client_connector_config(2);
  ASSERT_TRUE(settings);
  struct Case {
    std::string addr;
    std::string error;
  };
  // Each case stops at a different step: the handshake after a successful connect, the connect
  // itself, and the reading of an address that has no port.
  const Case cases[] = {
      {"127.0.0.1:" + std::to_string(silent.local_endpoint().port()), "tls handshake timed out"},
      {closed.address(), "Connection refused"},
      {"127.0.0.1", "invalid socket address 127.0.0.1"},
  };
  for (const auto& c : cases) {
    quorv::log::Capture cap;
    // The short limit of 300 ms applies to the silent listener; the other two cases fail without
    // waiting for it.
    RaftTlsConnector connector{c.addr, settings->server_name, settings->config,
                               std::chrono::milliseconds(300)};
    auto got = asio::co_spawn(io, connector.connect(), asio::use_future).get();
    ASSERT_FALSE(got) << c.addr;
    EXPECT_EQ(got.error(), c.error);
    EXPECT_TRUE(cap.events().empty()) << "a failed connect logs nothing";
  }
  // The two sockets are closed on the thread that runs their handlers. Posting before the guard is
  // released ensures that this runs, and the closing also ends an accept that is still pending, so
  // run() can return.
  asio::post(io, [&] {
    silent.close();
    held.close();
  });
  work.reset();
  runner.join();
}

TEST_F(RaftRpc, MeshAuthorisesEveryCallBeforeAnythingElse) {
  const std::string allowed = mesh::client_leaf().cert_der;
  // The authoriser gets the leaf certificate as DER bytes and compares them whole. Another
  // certificate of the same CA therefore does not pass, even with valid names.
  AuthorizerFn authorizer = [allowed](ByteView leaf) -> std::expected<void, std::string> {
    if (as_chars(leaf) == allowed) return {};
    return std::unexpected(std::string("peer is not a member of this mesh"));
  };
  serve_mesh(mesh::node_tls(mesh::server_leaf(), "127.0.0.1", authorizer));
  // Issued by the mesh CA under a proper node name, so the handshake succeeds and it is the
  // authoriser that refuses each call.
  const mesh::Issued other = mesh::ca().issue("node 9", {"node9.mesh"});
  const RaftTls refused = mesh::node_tls(other);
  struct Case {
    const char* name;
    std::string path;
    std::string message;
  };
  // Without the refusal these would end in four different ways: a granted vote, UNIMPLEMENTED,
  // INTERNAL and OUT_OF_RANGE. One common answer shows that the authorisation comes before the
  // path, the decoding and the size limit.
  const Case cases[] = {
      {"valid vote", std::string(kVotePath), encode_envelope(kVoteRequest_1)},
      {"unknown method", "/ruvel.raft.RaftApi/Heartbeat", ""},
      {"undecodable vote", std::string(kVotePath), encode_envelope(hex("03 01 02 00"))},
      {"over 4 MiB", std::string(kVotePath), std::string(4 * 1024 * 1024 + 1, '\0')},
  };
  for (const auto& c : cases) {
    quorv::log::Capture cap;
    auto [status, body] = mesh_call(io_, refused, target(), c.path, c.message);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::PERMISSION_DENIED) << c.name;
    EXPECT_EQ(status.error_message(), "peer is not a member of this mesh") << c.name;
    const auto warns = cap.find("raft: refusing an RPC from an unauthorized peer");
    ASSERT_EQ(warns.size(), 1u) << c.name;
    EXPECT_EQ(warns[0].field("reason"), "peer is not a member of this mesh");
  }
  EXPECT_EQ(raft_->metrics().vote.leader_id.term, 0u) << "no refused call reached the engine";

  // The listed certificate sends the same vote that was refused above and is granted it, so the
  // refusals came from the certificate and not from the request.
  auto [status, body] = mesh_call(io_, mesh::node_tls(mesh::client_leaf()), target(),
                                  std::string(kVotePath), encode_envelope(kVoteRequest_1));
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(to_hex(*decode_envelope(as_bytes(body))), "00 03 01 00 01 00");
}

TEST_F(RaftRpc, MeshRefusesAMemberCertificateSpeakingForAnotherNode) {
  // No authoriser is set here, so the refusals below come only from comparing the certificate's
  // names with the node a request speaks for.
  serve_mesh(mesh::node_tls(mesh::server_leaf()));
  // Node 1's certificate, valid in the mesh, in requests that speak for node 9.
  const RaftTls member = mesh::node_tls(mesh::client_leaf());
  // Term 1001 is far above the engine's own, so a request that got through would move the vote and
  // show in the metrics at the end.
  const Vote nine{{1001, 9}, true};
  const LogId entry_id{{1001, 9}, 1};
  // A snapshot request speaks for a node through its vote, just as an append does. This one is
  // marked as the last chunk and carries no data.
  InstallSnapshotRequest chunk;
  chunk.vote = nine;
  chunk.meta.last_log_id = entry_id;
  chunk.meta.snapshot_id = "s9";
  chunk.done = true;
  struct Case {
    const char* name;
    std::string path;
    Bytes request;
  };
  const Case cases[] = {
      {"vote", std::string(kVotePath),
       encode_vote_request(VoteRequest{Vote{{1001, 9}, false}, entry_id})},
      {"append with an entry", std::string(kAppendEntriesPath),
       encode_append_entries_request(AppendEntriesRequest{
           nine, std::nullopt, {Entry{entry_id, BlankPayload{}}}, entry_id})},
      {"snapshot chunk", std::string(kInstallSnapshotPath),
       encode_install_snapshot_request(chunk)},
  };
  // The name in brackets comes from the lookup in node_tls, which gives node9.mesh for id 9. The
  // certificate used carries node1.mesh only.
  const std::string refusal = "peer certificate does not name node 9 (node9.mesh)";
  for (const auto& c : cases) {
    quorv::log::Capture cap;
    auto [status, body] = mesh_call(io_, member, target(), c.path, encode_envelope(c.request));
    EXPECT_EQ(status.error_code(), grpc::StatusCode::PERMISSION_DENIED) << c.name;
    EXPECT_EQ(status.error_message(), refusal) << c.name;
    const auto warns = cap.find("raft: refusing an RPC from an unauthorized peer");
    ASSERT_EQ(warns.size(), 1u) << c.name;
    EXPECT_EQ(warns[0].field("reason"), refusal) << c.name;
  }
  const auto m = raft_->metrics();
  // Compared with a default vote, which is what the engine still has when no request has reached
  // it.
  EXPECT_EQ(m.vote, Vote{}) << "no term or vote moved";
  EXPECT_EQ(m.last_log_id, std::nullopt) << "nothing reached the log";
  EXPECT_EQ(m.fatal, std::nullopt);

  // The same certificate speaking for its own node is heard.
  auto [status, body] = mesh_call(io_, member, target(), std::string(kVotePath),
                                  encode_envelope(kVoteRequest_1));
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(to_hex(*decode_envelope(as_bytes(body))), "00 03 01 00 01 00");
}

TEST(RaftPeerAuthz, RefusesCallsWithoutAChain) {
  // The check is called directly here, without a server or a connection, because a real handshake
  // would not let these cases come about.
  const PeerAuthz authz = peer_authz_interceptor(mesh::node_tls(mesh::server_leaf()));
  struct Case {
    const char* name;
    std::optional<RaftConnectInfo> info;
    std::optional<std::string> warning;  // none: passed on
  };
  // Three ways of having no certificate are kept apart: no connection info at all, info without a
  // chain, and a chain with nothing in it. The bytes 1, 2 of the last case are no certificate, so
  // its passing shows that without an authoriser only the presence of a chain counts at this
  // point.
  const Case cases[] = {
      {"no connection info", std::nullopt,
       "raft: refusing an RPC that arrived without a peer certificate"},
      {"no chain", RaftConnectInfo{}, "raft: refusing an RPC that arrived without a peer certificate"},
      {"empty chain", RaftConnectInfo{std::vector<Bytes>{}},
       "raft: refusing an RPC whose peer presented an empty chain"},
      {"a chain, no authoriser", RaftConnectInfo{std::vector<Bytes>{Bytes{1, 2}}}, std::nullopt},
  };
  for (const auto& c : cases) {
    quorv::log::Capture cap;
    auto refusal = authz.refusal(c.info ? &*c.info : nullptr);
    if (!c.warning) {
      EXPECT_FALSE(refusal) << c.name;
      EXPECT_TRUE(cap.events().empty()) << c.name;
      continue;
    }
    // The caller gets the same text in all refused cases; only the log tells them apart.
    EXPECT_EQ(refusal, "raft peer certificate required") << c.name;
    ASSERT_EQ(cap.find(*c.warning).size(), 1u) << c.name;
  }
}

TEST(RaftMeshNode, BadSettingsFailTheBuild) {
  test::ScratchDir dir;
  ruvel::test::Runner r;
  auto config = ruvel::test::node_config(r.io(), 1, dir.file("n1"));
  // The last argument leaves out the CA certificate, so there is nothing to verify clients
  // against. The node must then fail while it is being built, not at its first handshake.
  config.tls = mesh::node_tls(mesh::server_leaf(), "127.0.0.1", nullptr, "");
  auto built = ruvel::test::build_node(r, std::move(config));
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().to_string(),
            "raft: raft mTLS listener could not be built: client verifier: no root trust anchors "
            "were provided");
}

// A peer that takes calls and never answers them; it notes every call that ends.
class SilentPeer final : public grpc::CallbackGenericService {
 public:
  SilentPeer() {
    grpc::ServerBuilder builder;
    builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    builder.RegisterCallbackGenericService(this);
    server_ = builder.BuildAndStart();
  }
  // The calls here do not end by themselves, so a shutdown without a deadline would wait for them
  // without end. A deadline of now cancels them, which leads to OnCancel and from there to OnDone.
  ~SilentPeer() override { server_->Shutdown(std::chrono::system_clock::now()); }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  int started() const { return started_.load(); }
  int ended() const { return ended_.load(); }

  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext*) override {
    // Counted when a call arrives, before anything is read from it. Calls arrive on gRPC threads
    // while the test reads the counter, hence the atomic.
    ++started_;
    struct Reactor : grpc::ServerGenericBidiReactor {
      explicit Reactor(SilentPeer& p) : p_(p) { StartRead(&in_); }
      // Does nothing on purpose: without a Finish the call stays open until the client or the
      // shutdown cancels it.
      void OnReadDone(bool) override {}
      // A cancelled call still has to be finished by the server; without this OnDone would not
      // run, the call would not be counted as ended and the reactor would stay allocated.
      void OnCancel() override { Finish(grpc::Status::CANCELLED); }
      void OnDone() override {
        // Counted before the delete, since p_ is a member of the object that goes away on the next
        // line.
        ++p_.ended_;
        delete this;
      }
      SilentPeer& p_;
      grpc::ByteBuffer in_;
    };
    return new Reactor(*this);
  }

 private:
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
  std::atomic<int> started_{0};
  std::atomic<int> ended_{0};
};

TEST(RaftPeerClient, CallsAreCancelledOnceTheEnginesBoundHasPassed) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  {
    SilentPeer peer;
    GrpcNetworkFactory factory(io.get_executor());
    auto net = factory.new_client(4, AddressRecord{peer.address()});
    // A call given up before it got to the peer leaves it nothing to end (a loaded machine may
    // take longer than the bound to connect): the bound grows until a call gets there.
    int reached = 0;
    // The bounds run 100 ms, 200 ms, 400 ms and so on up to 25.6 s, as the next doubling would
    // pass 30 s: at most nine calls. The loop ends with the first one that got to the peer.
    for (CallBound bound(100); reached == 0 && bound <= std::chrono::seconds(30); bound *= 2) {
      std::promise<std::expected<VoteResponse, RpcError>> done;
      net->vote(VoteRequest{}, bound,
                [&](std::expected<VoteResponse, RpcError> r) { done.set_value(std::move(r)); });
      auto got = done.get_future().get();
      EXPECT_FALSE(got);
      // An answer from a peer that does not answer has already failed the test; leaving here
      // avoids reading an error that is not there.
      if (got) break;
      EXPECT_TRUE(std::holds_alternative<RpcUnreachable>(got.error()));
      reached = peer.started();
    }
    EXPECT_GT(reached, 0) << "no call reached the peer";
    // The peer sees every call it got end: it no longer holds them.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The caller gets its error as soon as the bound has passed, but the cancellation still has to
    // travel to the peer, so the end of the calls is waited for.
    while (peer.ended() < reached && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // At least as many, not exactly as many: a call that arrives after the counter was read is
    // also counted when it ends.
    EXPECT_GE(peer.ended(), reached);
  }
  work.reset();
  runner.join();
}

// A loopback port whose connection attempts never complete: its listener never accepts and
// its backlog is full, so the kernel drops every further SYN.
class BlackHole {
 public:
  // The order is fixed: the port is known after the bind, and the connect needs a listening
  // socket. All steps are blocking ones, so the object works whether or not the io context is
  // being run.
  explicit BlackHole(asio::io_context& io) : listener_(io), filler_(io) {
    listener_.open(asio::ip::tcp::v4());
    listener_.bind({asio::ip::make_address("127.0.0.1"), 0});
    // On Linux a backlog of 0 still lets one connection wait. The filler takes that place and
    // keeps it for the life of this object, since nothing accepts it.
    listener_.listen(0);
    filler_.connect(listener_.local_endpoint());  // the one place of the backlog
  }
  std::string address() const {
    return "127.0.0.1:" + std::to_string(listener_.local_endpoint().port());
  }

 private:
  asio::ip::tcp::acceptor listener_;
  asio::ip::tcp::socket filler_;
};

std::size_t open_descriptors() {
  std::size_t n = 0;
  // Listing the directory opens a descriptor that is counted too. It is there in each count, so it
  // drops out when two counts are compared.
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST(RaftPeerClient, ConnectEndsAtTheCallsBoundAndCallsDoNotQueueBehindIt) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  // Stopped rather than drained, also when an assertion leaves early: a call the kernel still
  // connects for would hold the runner for minutes.
  struct Stop {
    asio::io_context& io;
    std::thread& runner;
    // Stopping makes run() return even with work pending. The join has to come before the thread
    // object is destroyed, because destroying a joinable thread ends the program.
    ~Stop() {
      io.stop();
      runner.join();
    }
  } stop{io, runner};
  const BlackHole hole(io);
  struct Case {
    const char* name;
    std::optional<RaftTls> tls;
  };
  // The TCP connect does not complete in either case, so the mesh case does not get as far as its
  // handshake, and both must give the same errors.
  const Case cases[] = {{"plain", std::nullopt}, {"mesh", mesh::node_tls(mesh::client_leaf())}};
  using Answer = std::expected<VoteResponse, RpcError>;
  // Gives the text of an unreachable error. Callers must have checked that the answer is an error,
  // as it is read without a test here.
  auto message = [](const Answer& a) {
    const auto* u = std::get_if<RpcUnreachable>(&a.error());
    return u ? u->error.message : std::string("not unreachable");
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GrpcNetworkFactory factory(io.get_executor(), c.tls);
    auto net = factory.new_client(2, AddressRecord{hole.address()});
    // The promise is shared with the callback because an assertion may leave the test while a call
    // is still open; the callback then still has a promise to set.
    auto vote_within = [&](CallBound bound) {
      auto done = std::make_shared<std::promise<Answer>>();
      net->vote(VoteRequest{}, bound, [done](Answer a) { done->set_value(std::move(a)); });
      return done->get_future();
    };
    const std::size_t before = open_descriptors();
    // The calls come one after another on one client. Each must time out by itself; an attempt
    // left over from the call before would give the other message, checked below, instead.
    for (int i = 0; i < 10; ++i) {
      auto answer = vote_within(CallBound(100));
      // Not minutes later, when the kernel gives up the connect.
      ASSERT_EQ(answer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
      auto got = answer.get();
      ASSERT_FALSE(got);
      EXPECT_TRUE(message(got).ends_with(": connect timed out")) << message(got);
    }
    // Ten attempts that each left a socket behind would raise the count by ten. The margin of two
    // leaves room for descriptors that have nothing to do with the calls.
    EXPECT_LE(open_descriptors(), before + 2) << "no connecting socket outlives its call";

    // The first call starts a connection attempt and holds it for up to 2 seconds; the second is
    // made right after it, while that attempt is under way.
    auto first = vote_within(CallBound(2000));
    auto second = vote_within(CallBound(2000));
    ASSERT_EQ(second.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    auto queued = second.get();
    ASSERT_FALSE(queued);
    // The second call is turned away with its own error and does not wait for the first one's
    // connect. The first one then runs to its own bound, as the last check shows.
    EXPECT_TRUE(message(queued).ends_with("a connection attempt is still under way"))
        << message(queued);
    ASSERT_EQ(first.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    auto waited = first.get();
    ASSERT_FALSE(waited);
    EXPECT_TRUE(message(waited).ends_with(": connect timed out")) << message(waited);
  }
}

}  // namespace
}  // namespace ruvel::raft
