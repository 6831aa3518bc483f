/*
 * Turns the alternatives of RuvelError's variant case_ into text in two forms, and wraps
 * lower-level failures as RuvelError values. to_string gives a readable message, while debug gives
 * the alternative's name with its fields. Both visit the variant with one lambda per alternative
 * and no catch-all, so a new alternative does not compile until both handle it. The helpers at the
 * end keep only a message string, not the error object they were given.
 */
#include "ruvel/error.h"

#include <fmt/format.h>

#include "base/json_strict.h"
#include "base/overload.h"
#include "ruvel/serial.h"

namespace ruvel {

namespace {

using quorv::Overload;

// Rust-like quoting for diagnostics only.
std::string q(std::string_view s) { return fmt::format("{:?}", s); }

}  // namespace

// std::visit needs one result type for all lambdas, which is why the fixed texts are wrapped in
// std::string. Field text goes in unquoted and unescaped, so a line break in a message stays a
// line break in the result.
std::string RuvelError::to_string() const {
  using E = RuvelError;
  return std::visit(
      Overload{
          [](const E::UnknownTable& e) { return fmt::format("unknown table: {}", e.table); },
          [](const E::UnknownColumn& e) {
            return fmt::format("unknown column {} in table {}", e.column, e.table);
          },
          [](const E::TypeMismatch& e) {
            return fmt::format("type mismatch for column {}: expected {}, got {}", e.column,
                               e.expected, e.got);
          },
          [](const E::NotNull& e) { return fmt::format("column {} must not be NULL", e.column); },
          [](const E::DuplicateKey& e) {
            return fmt::format("primary key collision in table {}", e.table);
          },
          [](const E::ConstraintViolation& e) {
            return fmt::format("constraint violated: {}", e.message);
          },
          [](const E::NulInText&) { return std::string("TEXT value contains forbidden NUL byte"); },
          [](const E::Codec& e) { return fmt::format("codec error: {}", e.message); },
          [](const E::Kv& e) { return fmt::format("{}: {}", kKvPrefix, e.message); },
          [](const E::Serialization& e) { return fmt::format("serialization: {}", e.message); },
          [](const E::Raft& e) { return fmt::format("raft: {}", e.message); },
          [](const E::NotLeader& e) {
            // Without a known address the parenthesised part is dropped. The leader field is not
            // mentioned even when set; only debug prints it.
            return e.leader_addr ? fmt::format("not leader (leader at {})", *e.leader_addr)
                                 : std::string("not leader");
          },
          [](const E::Timeout& e) { return fmt::format("timeout: {}", e.message); },
          [](const E::Shutdown& e) { return fmt::format("shutdown: {}", e.message); },
          [](const E::RaftStoreInconsistent& e) {
            return fmt::format("raft storage inconsistent: {}", e.message);
          },
          [](const E::Io& e) { return fmt::format("io: {}", e.message); },
      },
      case_);
}

// Strings pass through q, so an empty name shows as "" and control characters appear escaped,
// which the plain form would hide.
std::string RuvelError::debug() const {
  using E = RuvelError;
  return std::visit(
      Overload{
          [](const E::UnknownTable& e) { return fmt::format("UnknownTable({})", q(e.table)); },
          [](const E::UnknownColumn& e) {
            // Doubled braces are the format string's escape for a literal brace: table t and
            // column c give UnknownColumn { table: "t", column: "c" }.
            return fmt::format("UnknownColumn {{ table: {}, column: {} }}", q(e.table),
                               q(e.column));
          },
          [](const E::TypeMismatch& e) {
            return fmt::format("TypeMismatch {{ column: {}, expected: {}, got: {} }}", q(e.column),
                               q(e.expected), q(e.got));
          },
          [](const E::NotNull& e) { return fmt::format("NotNull({})", q(e.column)); },
          [](const E::DuplicateKey& e) { return fmt::format("DuplicateKey({})", q(e.table)); },
          [](const E::ConstraintViolation& e) {
            return fmt::format("ConstraintViolation({})", q(e.message));
          },
          [](const E::NulInText&) { return std::string("NulInText"); },
          [](const E::Codec& e) { return fmt::format("Codec({})", q(e.message)); },
          [](const E::Kv& e) { return fmt::format("Kv({})", q(e.message)); },
          [](const E::Serialization& e) { return fmt::format("Serialization({})", q(e.message)); },
          [](const E::Raft& e) { return fmt::format("Raft({})", q(e.message)); },
          [](const E::NotLeader& e) {
            // Each optional is rendered on its own: a leader that formats as 3 with no address
            // gives NotLeader { leader: Some(3), leader_addr: None }. The leader is printed bare,
            // the address quoted.
            return fmt::format("NotLeader {{ leader: {}, leader_addr: {} }}",
                               e.leader ? fmt::format("Some({})", *e.leader) : "None",
                               e.leader_addr ? fmt::format("Some({})", q(*e.leader_addr)) : "None");
          },
          [](const E::Timeout& e) { return fmt::format("Timeout({})", q(e.message)); },
          [](const E::Shutdown& e) { return fmt::format("Shutdown({})", q(e.message)); },
          [](const E::RaftStoreInconsistent& e) {
            return fmt::format("RaftStoreInconsistent({})", q(e.message));
          },
          [](const E::Io& e) { return fmt::format("Io({})", q(e.message)); },
      },
      case_);
}

// Both overloads end in the same alternative, so a caller can tell a SerialError from a JsonError
// only by the message text.
RuvelError serialization_error(const SerialError& e) {
  return RuvelError::Serialization{e.to_string()};
}

RuvelError serialization_error(const quorv::JsonError& e) {
  return RuvelError::Serialization{e.display()};
}

RuvelError io_error(std::string message) { return RuvelError::Io{std::move(message)}; }

RuvelError kv_error(std::string message) { return RuvelError::Kv{std::move(message)}; }

}  // namespace ruvel
