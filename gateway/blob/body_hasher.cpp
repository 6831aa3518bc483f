#include "blob/body_hasher.h"

#include "base/async/strand.h"

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>

namespace quorv::gw {

namespace asio = boost::asio;

namespace {
// Below this, with nothing queued, hashing at once beats a hand-over to another thread.
constexpr std::size_t kInlineBytes = 256 * 1024;
}  // namespace

struct BodyHasher::State {
  Md5 md5;
  std::optional<Sha256> sha256;
  // Hand-overs to the strands not yet done (one per digest and piece). Zero means the strands
  // touch nothing, so the caller may hash in place (acquire pairs with the strands' release).
  std::atomic<std::size_t> queued{0};

  void hash(std::span<const std::uint8_t> piece) {
    md5.update(piece);
    if (sha256) sha256->update(piece);
  }
};

BodyHasher::BodyHasher(const asio::any_io_executor& executor, bool sha256)
    : state_(std::make_shared<State>()), strand_(async::fresh_strand(executor)) {
  if (sha256) {
    state_->sha256.emplace();
    // Each digest on a strand of its own: one after the other, MD5 and SHA-256 would cap an
    // upload at about two thirds of MD5's speed.
    sha256_strand_ = async::fresh_strand(executor);
  }
}

void BodyHasher::add(std::shared_ptr<const void> owner, std::span<const std::uint8_t> piece) {
  if (piece.empty()) return;
  if (piece.size() < kInlineBytes && state_->queued.load(std::memory_order_acquire) == 0) {
    state_->hash(piece);
    return;
  }
  if (!state_->sha256) {
    state_->queued.fetch_add(1, std::memory_order_relaxed);
    asio::post(strand_, [state = state_, owner = std::move(owner), piece] {
      state->md5.update(piece);
      state->queued.fetch_sub(1, std::memory_order_release);
    });
    return;
  }
  state_->queued.fetch_add(2, std::memory_order_relaxed);
  asio::post(strand_, [state = state_, owner, piece] {
    state->md5.update(piece);
    state->queued.fetch_sub(1, std::memory_order_release);
  });
  asio::post(sha256_strand_, [state = state_, owner = std::move(owner), piece] {
    state->sha256->update(piece);
    state->queued.fetch_sub(1, std::memory_order_release);
  });
}

Task<void> BodyHasher::drain() {
  if (state_->queued.load(std::memory_order_acquire) == 0) co_return;
  // A strand runs its work in order: once these run, every piece before them has been hashed.
  co_await asio::post(strand_, asio::use_awaitable);
  if (state_->sha256) co_await asio::post(sha256_strand_, asio::use_awaitable);
}

Md5Digest BodyHasher::md5() { return state_->md5.finish(); }

std::optional<Sha256Digest> BodyHasher::sha256() {
  if (!state_->sha256) return std::nullopt;
  return state_->sha256->finish();
}

}  // namespace quorv::gw
