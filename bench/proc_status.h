// Memory figures of a process from /proc: its resident size and the kernel's high-water mark of
// it (VmHWM), which can be reset so that each phase of a run measures its own peak. `process` is
// "self" or a process id.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

namespace quorv::bench {

// The field `name` (e.g. "VmRSS:") of /proc/<process>/status in KiB; 0 when absent.
inline std::uint64_t status_kib(std::string_view process, std::string_view name) {
  std::ifstream in("/proc/" + std::string(process) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(name)) return std::strtoull(line.c_str() + name.size(), nullptr, 10);
  return 0;
}

// The peak resident size in KiB since the process started or since the last reset; 0 when unknown.
inline std::uint64_t peak_rss_kib(std::string_view process = "self") { return status_kib(process, "VmHWM:"); }

// Starts a new peak; false where the kernel does not let us.
inline bool reset_peak_rss(std::string_view process = "self") {
  std::ofstream reset("/proc/" + std::string(process) + "/clear_refs");
  reset << "5" << std::flush;
  return reset.good();
}

}  // namespace quorv::bench
