// A temporary directory owned by whoever holds it: removed with everything in it when released,
// unless marked as kept.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "ruvel/error.h"

namespace ruvel {

class TempDir {
 public:
  // A new directory under the system's temporary directory, named "{prefix}XXXXXX".
  static std::expected<TempDir, RuvelError> create(std::string_view prefix = "ruvel-");

  TempDir(TempDir&& o) noexcept : path_(std::move(o.path_)), keep_(o.keep_) { o.path_.clear(); }
  TempDir& operator=(TempDir&& o) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() { release(); }

  const std::filesystem::path& path() const { return path_; }
  void keep() { keep_ = true; }

 private:
  explicit TempDir(std::filesystem::path p) : path_(std::move(p)) {}
  void release();

  std::filesystem::path path_;
  bool keep_ = false;
};

}  // namespace ruvel
