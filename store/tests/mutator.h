// Inputs for decoder fuzzing: now and then plain random bytes, otherwise a seed with a few byte
// changes, flips, insertions, deletions and cuts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <random>
#include <span>
#include <utility>
#include <vector>

#include "test_util.h"

namespace ruvel::test {

class Mutator {
 public:
  // One round in `random_every` (and every round without seeds) is plain random bytes;
  // `interesting` are the byte values favoured when bytes are written.
  Mutator(std::uint64_t seed, std::vector<Bytes> seeds, int random_every = 2,
          std::vector<std::uint8_t> interesting = {0x00, 0x01, 0x02, 0x05, 0x7f, 0x80, 0xff, 0xc3, 0x3a})
      : rng_(seed), seeds_(std::move(seeds)), random_every_(random_every), values_(std::move(interesting)) {}

  Bytes next(int round) {
    if (round % random_every_ == 0 || seeds_.empty()) {
      Bytes b(rng_() % 48);
      for (auto& x : b) x = interesting();
      return b;
    }
    Bytes b = seeds_[rng_() % seeds_.size()];
    const int edits = 1 + static_cast<int>(rng_() % 4);
    for (int e = 0; e < edits; ++e) {
      const std::size_t at = b.empty() ? 0 : rng_() % b.size();
      switch (rng_() % 5) {
        case 0:
          if (!b.empty()) b[at] = interesting();
          break;
        case 1:
          if (!b.empty()) b[at] ^= static_cast<std::uint8_t>(1u << (rng_() % 8));
          break;
        case 2: b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), interesting()); break;
        case 3:
          if (!b.empty()) b.erase(b.begin() + static_cast<std::ptrdiff_t>(at));
          break;
        default: b.resize(at); break;
      }
    }
    return b;
  }

 private:
  std::uint8_t interesting() {
    return rng_() % 2 ? values_[rng_() % values_.size()] : static_cast<std::uint8_t>(rng_());
  }

  std::mt19937_64 rng_;
  std::vector<Bytes> seeds_;
  int random_every_;
  std::vector<std::uint8_t> values_;
};

}  // namespace ruvel::test
