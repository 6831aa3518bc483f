// Small text helpers shared by the request-frame parsers.
#pragma once

#include <algorithm>
#include <string_view>

namespace quorv::gw::detail {

// Calls f on every piece of `text` cut at `sep`, empty pieces included.
template <class F>
void split_each(std::string_view text, char sep, F&& f) {
  while (true) {
    const std::size_t cut = text.find(sep);
    f(text.substr(0, cut));
    if (cut == std::string_view::npos) return;
    text.remove_prefix(cut + 1);
  }
}

// A header value the frame will read: only tab and visible ASCII (0x20-0x7E).
inline bool usable_header_value(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u <= 0x7E);
  });
}

}  // namespace quorv::gw::detail
