// Seeded deterministic simulation of a Raft group: the real core on every node, in-memory
// storage that keeps only what was durably written, and a network that drops, delays,
// duplicates, reorders and partitions. Safety is checked after every step, liveness after the
// network heals. A seed replays exactly.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ruvel::raft::sim {

// Faults beyond drops, delays, duplicates, symmetric partitions and crashes; all on by default.
struct FaultModel {
  bool one_way = true;              // links cut in one direction only
  bool late_delivery = true;        // requests of abandoned calls still arrive, late
  bool stale_leader_writes = true;  // clients write to any node that believes it leads
  bool slow_disk = true;            // log writes and applies that take hundreds of ms
  bool slow_install = true;         // snapshot restores that outlast the chunk bound
  bool long_partitions = true;      // partitions of seconds
  static FaultModel none() { return {false, false, false, false, false, false}; }
};

// A scripted fault on a formed group, with a liveness bound instead of random faults.
enum class Scenario : std::uint8_t {
  Random,            // random faults only
  OneWayIntoLeader,  // nothing reaches the leader: another node must lead
  FollowerRestart,   // a follower crashes and restarts: the leader must stay
  RemovedVoter,      // a removed voter keeps running: the leader must stay
  SlowFlush,         // every log flush takes 240 to 440 ms: the leader must stay and commit
};

struct SimOptions {
  std::uint64_t seed = 1;
  int nodes = 3;
  std::uint64_t chaos_ms = 4000;   // faults happen before this
  std::uint64_t settle_ms = 20000; // after the heal, everything must converge within this
  FaultModel faults;
  Scenario scenario = Scenario::Random;
  bool verbose = false;            // print the trace as it goes
};

struct SimResult {
  bool ok = true;
  std::string failure;             // what broke, when not ok
  std::vector<std::string> trace;  // the last events before the end
  std::uint64_t acked_writes = 0;
  std::uint64_t reads = 0;  // linearizable reads confirmed
  std::uint64_t events = 0;
  std::uint64_t elections = 0;
  std::uint64_t snapshots_installed = 0;
  std::uint64_t crashes = 0;
  std::uint64_t membership_steps = 0;
  // Of a scripted scenario's window: writes acknowledged and leadership changes in it.
  std::uint64_t window_acked = 0;
  std::uint64_t window_leader_changes = 0;
  std::uint64_t window_terms = 0;  // how far the highest term climbed in the window

  // "seed N (k nodes): failure" and the trace, one line each.
  std::string report(const SimOptions& o) const;
};

SimResult run_sim(const SimOptions& options);

}  // namespace ruvel::raft::sim
