// What the hardware allows, measured on this machine in the same run as the figures compared
// with it: single-core digests, a loopback TCP copy and durable SQLite inserts. Other load on the
// machine only ever lowers a ceiling, so each is the best of a few short tries.
#pragma once

#include <string_view>

namespace quorv::bench {

// MiB/s of one core hashing `data` over and over, fed in 1 MiB pieces, per second of the
// thread's own CPU time (time the thread waited for a core does not count).
double md5_mib_per_s(std::string_view data);
double sha256_mib_per_s(std::string_view data);

// MiB/s of one loopback TCP stream carrying `data` in 1 MiB sends to a reader that discards it.
double loopback_mib_per_s(std::string_view data);

// Rows per second into a plain SQLite table shaped like the object index (a text key of about
// 60 bytes, one secondary index, about 200 bytes a row), 256 rows per durable WAL transaction,
// in a scratch file under `dir`. Negative when SQLite failed.
double sqlite_rows_per_s(std::string_view dir);

}  // namespace quorv::bench
