// Seeded mutations of well-formed inputs for the parsers of outside input: bit flips, inserted
// bytes and tokens, cuts, deletions and repeats. The same seed gives the same inputs.
#pragma once

#include <cstddef>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorv::testing {

class Mutator {
 public:
  // `tokens` are pieces of the input's grammar, inserted whole now and then.
  Mutator(std::uint64_t seed, std::vector<std::string_view> tokens) : rng_(seed), tokens_(std::move(tokens)) {}

  std::string mutate(std::string s) {
    const int n = pick(1, 4);
    for (int i = 0; i < n; ++i) {
      const std::size_t at = s.empty() ? 0 : static_cast<std::size_t>(pick(0, static_cast<int>(s.size())));
      switch (pick(0, 6)) {
        case 0:
          if (at < s.size()) s[at] = static_cast<char>(s[at] ^ (1 << pick(0, 7)));
          break;
        case 1: s.insert(at, 1, static_cast<char>(pick(0, 255))); break;
        case 2:
          if (!tokens_.empty())
            s.insert(at, tokens_[static_cast<std::size_t>(pick(0, static_cast<int>(tokens_.size()) - 1))]);
          break;
        case 3: s.erase(at, static_cast<std::size_t>(pick(1, 16))); break;
        case 4: s.resize(at); break;
        case 5:
          if (at < s.size()) s.insert(at, s.substr(at, static_cast<std::size_t>(pick(1, 64))));
          break;
        default:
          if (at < s.size()) s[at] = static_cast<char>(pick(0, 255));
          break;
      }
    }
    return s;
  }

  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

 private:
  std::mt19937_64 rng_;
  std::vector<std::string_view> tokens_;
};

}  // namespace quorv::testing
