// A plain body passed on while its SHA-256 is taken, for providers that do not check the declared
// x-amz-content-sha256 themselves. The last 1024 bytes are held back until the digest is known,
// so a body that does not match never reaches the provider whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "proxy/body_stream.h"

namespace quorv::proxy {

inline constexpr std::size_t kHoldBackBytes = 1024;

enum class BodyHashErrorKind : std::uint8_t {
  Upstream,  // `upstream` is the input's error text
  Mismatch,
};

struct BodyHashError {
  BodyHashErrorKind kind;
  std::string upstream;

  friend bool operator==(const BodyHashError&, const BodyHashError&) = default;
};

std::string to_string(const BodyHashError& e);
// The debug form: "Mismatch", or "Upstream(...)" with the input's error text.
std::ostream& operator<<(std::ostream& os, const BodyHashError& e);

class VerifyingStream final : public ByteStream {
 public:
  VerifyingStream(BoxedStream input, std::string_view expected_hex);
  ~VerifyingStream() override;

  Task<StreamItem> next() override;
  // Why the stream failed, once it has yielded its error item.
  const std::optional<BodyHashError>& error() const;

 private:
  struct Verifier;
  std::unique_ptr<Verifier> v_;
};

// `expected_hex` is the declared digest in hex of either case.
std::unique_ptr<VerifyingStream> verifying(BoxedStream input, std::string_view expected_hex);

}  // namespace quorv::proxy
