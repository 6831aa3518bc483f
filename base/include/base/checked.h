// Overflow-aware integer arithmetic. Signed overflow is undefined behaviour, so every sum or
// product of sizes, quotas and times that outside input can drive goes through these.
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <utility>

namespace quorv {

// The exact result, or none when it does not fit in T.
template <std::integral T>
constexpr std::optional<T> checked_add(T a, T b) {
  T r{};
  if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
  return r;
}

template <std::integral T>
constexpr std::optional<T> checked_sub(T a, T b) {
  T r{};
  if (__builtin_sub_overflow(a, b, &r)) return std::nullopt;
  return r;
}

template <std::integral T>
constexpr std::optional<T> checked_mul(T a, T b) {
  T r{};
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}

// The value as To, or none when it is out of To's range.
template <std::integral To, std::integral From>
constexpr std::optional<To> checked_cast(From v) {
  if (!std::in_range<To>(v)) return std::nullopt;
  return static_cast<To>(v);
}

// The exact result, or the bound of T on the side the true result lies.
template <std::integral T>
constexpr T saturating_add(T a, T b) {
  if (auto r = checked_add(a, b)) return *r;
  if constexpr (std::is_signed_v<T>) {
    return b < 0 ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max();
  } else {
    return std::numeric_limits<T>::max();
  }
}

template <std::integral T>
constexpr T saturating_sub(T a, T b) {
  if (auto r = checked_sub(a, b)) return *r;
  if constexpr (std::is_signed_v<T>) {
    return b > 0 ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max();
  } else {
    return 0;
  }
}

template <std::integral T>
constexpr T saturating_mul(T a, T b) {
  if (auto r = checked_mul(a, b)) return *r;
  if constexpr (std::is_signed_v<T>) {
    return (a < 0) != (b < 0) ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max();
  } else {
    return std::numeric_limits<T>::max();
  }
}

// The sum of all values, or none as soon as a partial sum leaves T's range.
template <std::integral T>
constexpr std::optional<T> checked_sum(std::span<const T> values) {
  T total{};
  for (T v : values) {
    auto next = checked_add(total, v);
    if (!next) return std::nullopt;
    total = *next;
  }
  return total;
}

}  // namespace quorv
