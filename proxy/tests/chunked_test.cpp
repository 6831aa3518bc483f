#include "proxy/chunked.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <map>
#include <sstream>

#include "test_streams.h"
#include "testing/aws_chunked.h"

namespace quorv::proxy {
namespace {

constexpr std::string_view kSecret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";

Authenticated streaming_auth(PayloadHash::Kind kind = PayloadHash::Kind::StreamingSigned) {
  return Authenticated{"AKIAIOSFODNN7EXAMPLE", std::string(64, 'a'),
                       "20130524T000000Z",     "20130524/us-east-1/s3/aws4_request",
                       PayloadHash{kind, {}},  sigv4::signing_key(kSecret, "20130524", "us-east-1", "s3")};
}

// Frames signed by the project's independent chunk signer.
struct Frames {
  std::vector<std::string> data;
  std::string tail = "\r\n";                      // after the zero-size frame's header line
  std::map<std::size_t, std::string> signatures;  // replaces the signature of the frame with that index
};

std::string signed_body(const Authenticated& a, const Frames& f, std::string_view seed = {}) {
  testing::ChunkSigner signer(
      testing::ChunkSeed{seed.empty() ? a.seed_signature : std::string(seed), a.amz_date, a.scope, a.signing_key});
  std::string body;
  for (std::size_t i = 0; i <= f.data.size(); ++i) {
    const std::string data = i < f.data.size() ? f.data[i] : "";
    std::string sig = signer.next(data);
    if (auto s = f.signatures.find(i); s != f.signatures.end()) sig = s->second;
    body += fmt::format("{:x};chunk-signature={}\r\n", data.size(), sig) + data + (i < f.data.size() ? "\r\n" : f.tail);
  }
  return body;
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

ChunkError err(ChunkErrorKind kind, std::uint64_t size = 0) { return ChunkError{kind, size, {}}; }

struct Outcome {
  std::string bytes;
  std::optional<ChunkError> error;
};

Outcome run(const std::string& body, bool signed_stream, std::uint64_t declared, std::size_t piece) {
  const Authenticated a =
      streaming_auth(signed_stream ? PayloadHash::Kind::StreamingSigned : PayloadHash::Kind::StreamingUnsignedTrailer);
  auto stream = deframe(test::scripted(test::pieces(body, piece)), a, declared);
  const test::Drained d = test::drain(*stream);
  EXPECT_EQ(d.error.has_value(), stream->error().has_value());
  if (d.error && stream->error()) {
    EXPECT_EQ(*d.error, to_string(*stream->error()));
  }
  return Outcome{d.bytes(), stream->error()};
}

TEST(Deframe, Table) {
  const Authenticated a = streaming_auth();
  const std::string k1(1024, 'k');
  const std::string hello = "hello";
  const std::string big(8388608, 'b');
  const std::string seven(7, 's');
  struct Case {
    std::string name;
    std::string body;
    bool signed_stream;
    std::uint64_t declared;
    std::string want_bytes;  // yielded before the end or the error
    std::optional<ChunkError> want_error;
  };
  const std::vector<Case> cases = {
      {"one signed frame; trailing headers ignored",
       signed_body(a, {{k1}, "\r\nx-amz-checksum-crc32c:AAAAAA==\r\nx-amz-trailer-signature:zz\r\n\r\n"}),
       true,
       1024,
       k1,
       {}},
      {"several signed frames", signed_body(a, {{"hello ", "world", "!"}}), true, 12, "hello world!", {}},
      {"empty body, only the zero-size frame", signed_body(a, {{}}), true, 0, "", {}},
      {"unsigned trailer body", "5\r\nhello\r\n0\r\nx-amz-checksum-crc32c:mnG7TA==\r\n\r\n", false, 5, hello, {}},
      {"nothing after the zero-size header line is needed", "5\r\nhello\r\n0\r\n", false, 5, hello, {}},
      {"size text in capitals",
       "3E8\r\n" + std::string(1000, 'x') + "\r\n0\r\n",
       false,
       1000,
       std::string(1000, 'x'),
       {}},
      {"size text with a plus and blanks",
       " +3e8 ;x=y\r\n" + std::string(1000, 'x') + "\r\n0\r\n",
       false,
       1000,
       std::string(1000, 'x'),
       {}},
      {"size text -1", "-1\r\nx\r\n0\r\n", false, 1, "", err(ChunkErrorKind::Malformed)},
      {"size text a lone plus", "+\r\nx\r\n0\r\n", false, 1, "", err(ChunkErrorKind::Malformed)},
      {"size text 0x10", "0x10\r\n" + std::string(16, 'x') + "\r\n0\r\n", false, 16, "",
       err(ChunkErrorKind::Malformed)},
      {"size text empty", ";chunk-signature=x\r\nx\r\n0\r\n", false, 1, "", err(ChunkErrorKind::Malformed)},
      {"size beyond 64 bits", "10000000000000000\r\n", false, 1, "", err(ChunkErrorKind::Malformed)},
      {"largest 64-bit size", "ffffffffffffffff\r\n", false, 1, "",
       err(ChunkErrorKind::ChunkTooLarge, 0xffffffffffffffffull)},
      {"frame of exactly the limit", signed_body(a, {{big}}), true, big.size(), big, {}},
      {"frame one byte over the limit", "800001\r\n", false, 8388609, "", err(ChunkErrorKind::ChunkTooLarge, 8388609)},
      {"signature not the first extension, signed",
       "400;a=b;chunk-signature=" + std::string(64, '0') + "\r\n" + k1 + "\r\n0\r\n", true, 1024, "",
       err(ChunkErrorKind::Malformed)},
      {"signature not the first extension, unsigned",
       "400;a=b;chunk-signature=x\r\n" + k1 + "\r\n0\r\n",
       false,
       1024,
       k1,
       {}},
      {"signed frame without a signature", "5\r\nhello\r\n0\r\n", true, 5, "", err(ChunkErrorKind::Malformed)},
      {"data not followed by CR LF", "5\r\nhelloXY0\r\n", false, 5, hello, err(ChunkErrorKind::Malformed)},
      {"ends after a complete frame", "5\r\nhello\r\n", false, 5, hello, err(ChunkErrorKind::Truncated)},
      {"ends inside frame data", "a\r\nhello", false, 10, hello, err(ChunkErrorKind::Truncated)},
      {"ends inside a header line", "5\r\nhello\r\n0;chunk-sig", false, 5, hello, err(ChunkErrorKind::Truncated)},
      {"ends before the frame's CR LF", "5\r\nhello\r", false, 5, hello, err(ChunkErrorKind::Truncated)},
      {"empty input", "", false, 0, "", err(ChunkErrorKind::Truncated)},
      {"signature in capitals",
       signed_body(
           a, {{hello},
               "\r\n",
               {{0, upper(testing::ChunkSigner({a.seed_signature, a.amz_date, a.scope, a.signing_key}).next(hello))}}}),
       true, 5, "", err(ChunkErrorKind::SignatureMismatch)},
      {"chain from the wrong previous signature", signed_body(a, {{hello, "world"}}, std::string(64, 'b')), true, 10,
       "", err(ChunkErrorKind::SignatureMismatch)},
      {"second frame's data changed",
       [&] {
         std::string b = signed_body(a, {{hello, "world"}});
         b[b.find("world")] = 'W';
         return b;
       }(),
       true, 10, hello, err(ChunkErrorKind::SignatureMismatch)},
      {"zero-size frame signed wrongly", signed_body(a, {{hello}, "\r\n", {{1, std::string(64, 'c')}}}), true, 5, hello,
       err(ChunkErrorKind::SignatureMismatch)},
      {"header line not UTF-8", "5;x=\xff\r\nhello\r\n0\r\n", false, 5, "", err(ChunkErrorKind::Malformed)},
      // The declared length is held against the frames.
      {"body longer than declared fails before the excess frame", "5\r\nhello\r\n3\r\nabc\r\n0\r\n", false, 7, hello,
       err(ChunkErrorKind::LengthMismatch, 7)},
      {"first frame already too long", signed_body(a, {{hello}}), true, 4, "", err(ChunkErrorKind::LengthMismatch, 4)},
      {"body shorter than declared fails at the zero-size frame", signed_body(a, {{hello}}), true, 6, hello,
       err(ChunkErrorKind::LengthMismatch, 6)},
      {"zero declared, one byte sent", "1\r\nx\r\n0\r\n", false, 0, "", err(ChunkErrorKind::LengthMismatch, 0)},
      // A frame header line is bounded.
      {"header line at the bound",
       "7;" + std::string(kMaxFrameHeaderBytes - 2, 'e') + "\r\n" + seven + "\r\n0\r\n",
       false,
       7,
       seven,
       {}},
      {"header line over the bound", "7;" + std::string(kMaxFrameHeaderBytes - 1, 'e') + "\r\n" + seven + "\r\n0\r\n",
       false, 7, "", err(ChunkErrorKind::Malformed)},
      {"no line end in sight", std::string(3 * kMaxFrameHeaderBytes, '1'), false, 1, "",
       err(ChunkErrorKind::Malformed)},
  };
  for (const Case& c : cases) {
    // The same body whole, and cut at every byte and at odd places, must decode the same.
    std::vector<std::size_t> cuts = {c.body.size() + 1, 65536};
    if (c.body.size() < 100000) cuts.insert(cuts.end(), {1, 2, 7});
    for (std::size_t piece : cuts) {
      const Outcome out = run(c.body, c.signed_stream, c.declared, piece);
      EXPECT_EQ(out.bytes, c.want_bytes) << c.name << " (pieces of " << piece << ")";
      EXPECT_EQ(out.error, c.want_error) << c.name << " (pieces of " << piece << ")";
    }
  }
}

TEST(Deframe, ErrorTexts) {
  const std::pair<ChunkError, std::string_view> cases[] = {
      {err(ChunkErrorKind::Malformed), "malformed aws-chunked framing"},
      {err(ChunkErrorKind::Truncated), "aws-chunked body ended mid-frame"},
      {err(ChunkErrorKind::SignatureMismatch),
       "chunk signature mismatch (the body does not match what the client signed)"},
      {err(ChunkErrorKind::ChunkTooLarge, 8388609),
       "aws-chunked frame of 8388609 bytes exceeds the 8388608-byte limit"},
      {ChunkError{ChunkErrorKind::Upstream, 0, "connection reset"},
       "reading the request body failed: connection reset"},
      {err(ChunkErrorKind::LengthMismatch, 66560),
       "aws-chunked body does not decode to its x-amz-decoded-content-length of 66560 bytes"},
      {err(ChunkErrorKind::NoRoom), "no memory for the aws-chunked frame right now"}};
  for (const auto& [e, text] : cases) EXPECT_EQ(to_string(e), text);
  std::ostringstream debug;
  debug << err(ChunkErrorKind::ChunkTooLarge, 9) << ' ' << err(ChunkErrorKind::Truncated);
  EXPECT_EQ(debug.str(), "ChunkTooLarge(9) Truncated");
}

TEST(Deframe, SignedFramesGoOnWholeAndOnlyWhenVerified) {
  const Authenticated a = streaming_auth();
  const std::string first(3000, '1'), second(5000, '2');
  const std::string body = signed_body(a, {{first, second}});
  auto stream = deframe(test::scripted(test::pieces(body, 100)), a, 8000);
  const test::Drained d = test::drain(*stream);
  EXPECT_EQ(d.error, std::nullopt);
  EXPECT_EQ(d.items, (std::vector<std::string>{first, second}));
}

TEST(Deframe, ReadsNoFurtherThanTheZeroSizeFrame) {
  const Authenticated a = streaming_auth();
  // Several frames in one item are decoded without another read; the item after the end is never asked for.
  auto input = std::make_unique<test::ScriptedStream>(
      std::vector<std::string>{signed_body(a, {{"ab", "cd", "ef"}}, {}), "never read"});
  test::ScriptedStream& script = *input;
  auto stream = deframe(std::move(input), a, 6);
  const test::Drained d = test::drain(*stream);
  EXPECT_EQ(d.error, std::nullopt);
  EXPECT_EQ(d.bytes(), "abcdef");
  EXPECT_EQ(script.polls(), 1);
}

// The first frame's header is read on its own, so that a fault there is known before anything is
// sent on; the data that follows it comes from next() as if open() had not been called.
TEST(Deframe, OpenReadsOnlyTheFirstHeader) {
  const Authenticated a = streaming_auth(PayloadHash::Kind::StreamingUnsignedTrailer);
  struct Case {
    std::string body;
    std::optional<ChunkError> opened;
    std::string bytes;  // drained after a successful open
  };
  const std::vector<Case> cases = {
      {"5\r\nhello\r\n0\r\n\r\n", std::nullopt, "hello"},
      {"0\r\n\r\n", std::nullopt, ""},
      {"800001\r\n", err(ChunkErrorKind::ChunkTooLarge, 0x800001), ""},
      {"ffffffffffffffff\r\n", err(ChunkErrorKind::ChunkTooLarge, 0xffffffffffffffff), ""},
      {"6\r\n", err(ChunkErrorKind::LengthMismatch, 5), ""},
      {"zz\r\n", err(ChunkErrorKind::Malformed), ""},
      {"5", err(ChunkErrorKind::Truncated), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto stream = deframe(test::scripted(test::pieces(c.body, 2)), a, c.body.starts_with('0') ? 0 : 5);
    const auto opened = quorv::testing::run_sync(stream->open());
    EXPECT_EQ(opened ? std::nullopt : std::optional<ChunkError>(opened.error()), c.opened);
    const test::Drained d = test::drain(*stream);
    EXPECT_EQ(d.bytes(), c.bytes);
    EXPECT_EQ(d.error, std::nullopt);
  }
}

// Feeds scripted items and notes, at each read, the room the budget has handed out.
class MeteredStream final : public ByteStream {
 public:
  MeteredStream(std::vector<std::string> items, std::shared_ptr<MemoryBudget> budget)
      : script_(std::move(items)), budget_(std::move(budget)) {}
  Task<StreamItem> next() override {
    in_use.push_back(budget_->stats().in_use);
    StreamItem item = co_await script_.next();
    fed.push_back(item && *item ? (*item)->size() : 0);
    co_return item;
  }
  std::vector<std::uint64_t> in_use;  // before each read
  std::vector<std::size_t> fed;       // what each read yielded

 private:
  test::ScriptedStream script_;
  std::shared_ptr<MemoryBudget> budget_;
};

// A signed frame held whole takes its room as its bytes arrive, a window ahead at most, and gives
// it back once yielded; a budget without room fails the frame rather than let it grow unbounded.
TEST(Deframe, SignedFramesHoldRoomFollowingTheirBytes) {
  constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
  const Authenticated a = streaming_auth();
  const std::string first(4 * kMiB, '1'), second(3 * kMiB, '2');
  const std::string body = signed_body(a, {{first, second}});
  auto budget = MemoryBudget::create(16 * kMiB, std::chrono::milliseconds(10'000));
  auto input = std::make_unique<MeteredStream>(test::pieces(body, 256 * 1024), budget);
  MeteredStream& meter = *input;
  auto stream = deframe(std::move(input), a, first.size() + second.size(), budget);
  const test::Drained d = test::drain(*stream);
  EXPECT_EQ(d.error, std::nullopt);
  EXPECT_EQ(d.items, (std::vector<std::string>{first, second}));
  std::uint64_t sent = 0;
  std::uint64_t peak = 0;
  for (std::size_t i = 0; i < meter.in_use.size(); ++i) {
    EXPECT_LE(meter.in_use[i], sent + kMiB) << "read " << i;
    peak = std::max(peak, meter.in_use[i]);
    if (i < meter.fed.size()) sent += meter.fed[i];
  }
  EXPECT_GE(peak, 3 * kMiB) << "the frame's bytes are counted";
  EXPECT_LE(peak, 5 * kMiB) << "one frame at a time";
  EXPECT_EQ(budget->stats().in_use, 0u);

  auto full = MemoryBudget::create(4 * kMiB, std::chrono::milliseconds(20));
  auto others = full->try_take(7 * kMiB / 2);
  ASSERT_TRUE(others);
  auto refused = deframe(test::scripted(test::pieces(body, 256 * 1024)), a, first.size() + second.size(), full);
  const test::Drained r = test::drain(*refused);
  EXPECT_TRUE(r.items.empty());
  EXPECT_EQ(refused->error(), err(ChunkErrorKind::NoRoom));
  refused.reset();
  EXPECT_EQ(full->stats().in_use, 7 * kMiB / 2);
}

// Frames are windows of larger bodies: they stay out of the room kept for small requests, so that
// many slow bodies cannot keep small requests waiting. A small request still finds its room.
TEST(Deframe, SignedFramesLeaveTheSmallReserveAlone) {
  constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
  const Authenticated a = streaming_auth();
  const std::string frame(kMiB, 'f');
  const std::string body = signed_body(a, {{frame}});
  auto budget = MemoryBudget::create(128 * kMiB, std::chrono::milliseconds(20));
  auto large = budget->try_take(budget->limit() - budget->limit() / 8);
  ASSERT_TRUE(large) << "large takes may use all but the small reserve";
  auto stream = deframe(test::scripted(test::pieces(body, 256 * 1024)), a, frame.size(), budget, "10.0.0.1");
  const test::Drained d = test::drain(*stream);
  EXPECT_TRUE(d.items.empty());
  EXPECT_EQ(stream->error(), err(ChunkErrorKind::NoRoom));
  EXPECT_TRUE(budget->try_take(kMiB, "10.0.0.2"));
}

TEST(Deframe, UpstreamErrorAndAfterTheEnd) {
  const Authenticated a = streaming_auth(PayloadHash::Kind::StreamingUnsignedTrailer);
  auto stream = deframe(test::scripted({"5\r\nhel"}, "connection reset"), a, 5);
  const test::Drained d = test::drain(*stream);
  EXPECT_EQ(d.bytes(), "hel");  // unsigned frames go on as they arrive
  EXPECT_EQ(d.error, "reading the request body failed: connection reset");
  EXPECT_EQ(stream->error(), (ChunkError{ChunkErrorKind::Upstream, 0, "connection reset"}));
  // After its error the stream only reports its end.
  EXPECT_TRUE(test::drain(*stream).items.empty());
  EXPECT_EQ(test::drain(*stream).error, std::nullopt);
}

}  // namespace
}  // namespace quorv::proxy
