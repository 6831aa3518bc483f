// The tree's own rules, as checks over source texts: includes that reach into another
// component's tests, functions declared in a header that nothing defines, comments that number
// their steps after an outside list, and warning switches outside the one list of them. Heuristics over text, not a compiler: a rule may miss
// a case, but what it reports is worth a look. HACKING.md says why each rule exists.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorv::tidy {

// A file of the tree: its path relative to the root, '/'-separated, and its whole text.
struct Source {
  std::string path;
  std::string text;
};

struct Finding {
  std::string path;
  int line = 0;
  std::string what;
};

// "path:line: what", one per line.
std::string format(std::span<const Finding> findings);

// The top-level folder of a relative path; empty for a file at the root.
std::string component_of(std::string_view path);

// Includes of a C++ file, and paths in a CMake file, that name the tests/ folder of another of
// `components`. A component's tests are its own: what others need belongs in testing/.
std::vector<Finding> tests_reach(const Source& file, const std::set<std::string>& components);

// Functions declared at namespace or class scope in the headers among `files` whose name no file
// defines. By name: an overload with a body elsewhere counts, so this misses some, never invents.
std::vector<Finding> undefined_functions(std::span<const Source> files);

// Comments that number steps after a list kept elsewhere: opening with a number or a range and a
// full stop, or naming a numbered step. Such numbers go stale as soon as either list changes.
std::vector<Finding> numbered_steps(const Source& file);

// Warning switches outside cmake/Warnings.cmake: a diagnostic pragma in a C++ file, a -Wno-
// option in a CMake file. Every exception to the warning set lives in that one list, each with
// the compiler fault it answers.
std::vector<Finding> warning_switches(const Source& file);

enum class ReadError : std::uint8_t { not_a_tree, unreadable };

// Every C++ and CMake file under `root`, except build trees and hidden folders.
std::expected<std::vector<Source>, ReadError> read_tree(const std::filesystem::path& root);

}  // namespace quorv::tidy
