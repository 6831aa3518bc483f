// Small text helpers shared by the request-frame parsers.
#pragma once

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

}  // namespace quorv::gw::detail
