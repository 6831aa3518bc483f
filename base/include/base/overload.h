// One visitor out of several lambdas, for std::visit over a variant: Overload{[](A&) {...}, [](B&) {...}}.
#pragma once

namespace quorv {

template <class... F>
struct Overload : F... {
  using F::operator()...;
};

}  // namespace quorv
