// Files for store tests: a temporary directory, file modes, and a look at a store file with
// plain SQLite (integrity check, the key-value tables it holds).
#pragma once

#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <system_error>

#include "testing/temp_dir.h"

namespace ruvel::test {

// A test's directory, whose file() is the store file unless named otherwise.
class TempDir : public quorv::testing::TempDir {
 public:
  TempDir() : quorv::testing::TempDir("ruvel-") {}
  std::filesystem::path file(std::string_view name = "store.db") const { return path() / name; }
};

inline int file_mode(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 0777);
}

// Runs the SQL on the closed file; the first column of every result row, joined by "\n".
inline std::string raw_query(const std::filesystem::path& p, const char* sql) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(p.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  std::string result;
  sqlite3_exec(
      db, sql,
      [](void* out, int, char** values, char**) {
        auto& s = *static_cast<std::string*>(out);
        if (!s.empty()) s += "\n";
        s += values[0] ? values[0] : "";
        return 0;
      },
      &result, nullptr);
  sqlite3_close(db);
  return result;
}

inline std::string integrity_check(const std::filesystem::path& p) {
  return raw_query(p, "PRAGMA integrity_check");
}

// The key-value tables in the closed file: name -> 'p' (plain) or 'm' (multimap).
inline std::map<std::string, char> kv_tables(const std::filesystem::path& p) {
  std::map<std::string, char> out;
  const std::string names = raw_query(p, "SELECT name FROM sqlite_schema WHERE type='table'");
  std::size_t start = 0;
  while (start < names.size()) {
    std::size_t end = names.find('\n', start);
    if (end == std::string::npos) end = names.size();
    const std::string ident = names.substr(start, end - start);
    start = end + 1;
    if (ident.size() < 4 || ident.rfind("kv", 0) != 0) continue;
    std::string name;
    for (std::size_t i = 4; i + 1 < ident.size(); i += 2)
      name.push_back(static_cast<char>(std::stoi(ident.substr(i, 2), nullptr, 16)));
    out[name] = ident[2];
  }
  return out;
}

}  // namespace ruvel::test
