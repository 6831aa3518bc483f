// The one error type of the relational store and the database node.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

namespace quorv {
struct JsonError;
}

namespace ruvel {

struct SerialError;

class RuvelError {
 public:
  // The cases, in case-number order. Texts are inserted unchanged into the display texts.
  struct UnknownTable {
    std::string table;
    bool operator==(const UnknownTable&) const = default;
  };
  struct UnknownColumn {
    std::string table;
    std::string column;
    bool operator==(const UnknownColumn&) const = default;
  };
  struct TypeMismatch {  // `expected` and `got` are the fixed type names ("NULL", "INT", ...)
    std::string column;
    std::string_view expected;
    std::string_view got;
    bool operator==(const TypeMismatch&) const = default;
  };
  struct NotNull {
    std::string column;
    bool operator==(const NotNull&) const = default;
  };
  struct DuplicateKey {
    std::string table;
    bool operator==(const DuplicateKey&) const = default;
  };
  struct ConstraintViolation {
    std::string message;
    bool operator==(const ConstraintViolation&) const = default;
  };
  struct NulInText {
    bool operator==(const NulInText&) const = default;
  };
  struct Codec {
    std::string message;
    bool operator==(const Codec&) const = default;
  };
  struct Kv {
    std::string message;
    bool operator==(const Kv&) const = default;
  };
  struct Serialization {
    std::string message;
    bool operator==(const Serialization&) const = default;
  };
  struct Raft {
    std::string message;
    bool operator==(const Raft&) const = default;
  };
  struct NotLeader {
    std::optional<std::uint64_t> leader;
    std::optional<std::string> leader_addr;
    bool operator==(const NotLeader&) const = default;
  };
  struct Timeout {
    std::string message;
    bool operator==(const Timeout&) const = default;
  };
  struct Shutdown {
    std::string message;
    bool operator==(const Shutdown&) const = default;
  };
  struct RaftStoreInconsistent {
    std::string message;
    bool operator==(const RaftStoreInconsistent&) const = default;
  };
  struct Io {
    std::string message;
    bool operator==(const Io&) const = default;
  };

  using Case = std::variant<UnknownTable, UnknownColumn, TypeMismatch, NotNull, DuplicateKey,
                            ConstraintViolation, NulInText, Codec, Kv, Serialization, Raft,
                            NotLeader, Timeout, Shutdown, RaftStoreInconsistent, Io>;

  // Implicit from any case, so `return std::unexpected(RuvelError::Codec{"..."});` works.
  template <class C>
  requires std::is_constructible_v<Case, C&&> &&
      (!std::is_same_v<std::remove_cvref_t<C>, RuvelError>)RuvelError(C&& c)
      : case_(std::forward<C>(c)) {}

  const Case& get() const noexcept { return case_; }
  // The case number (0 UnknownTable ... 15 Io).
  std::size_t index() const noexcept { return case_.index(); }
  template <class C>
  bool is() const noexcept {
    return std::holds_alternative<C>(case_);
  }
  template <class C>
  const C* as() const noexcept {
    return std::get_if<C>(&case_);
  }

  // The display text, for logs and error answers.
  std::string to_string() const;
  // The case name and its fields, for diagnostics ("Codec { message: \"x\" }").
  std::string debug() const;

  bool operator==(const RuvelError&) const = default;

 private:
  Case case_;
};

// The display prefix of Kv texts, naming the key-value store.
inline constexpr std::string_view kKvPrefix = "sqlite";

// Conversions of platform errors; each keeps only the message text.
RuvelError serialization_error(const SerialError& e);
RuvelError serialization_error(const quorv::JsonError& e);
RuvelError io_error(std::string message);
RuvelError kv_error(std::string message);

}  // namespace ruvel
