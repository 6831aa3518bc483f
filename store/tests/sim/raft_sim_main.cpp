// Runs the Raft simulation over many seeds, for long runs outside CI:
//   raft_sim_runner [--seeds N] [--first S] [--nodes 1|3|5] [--scenario NAME] [--no FAULT]...
//                   [--verbose]
// Without --nodes every seed runs with 1, 3 and 5 nodes. Every fault of the model is on unless
// a --no switch turns it off (FAULT: one-way, late, stale-writes, slow-disk, slow-install,
// long-partitions, all). NAME: random (the default), one-way-into-leader, follower-restart,
// removed-voter, slow-flush. A failing seed prints its report and the runner exits 1 after the run.
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string_view>

#include "raft_sim.h"

int main(int argc, char** argv) {
  std::uint64_t seeds = 1000, first = 1;
  // Zero means no filter, so the loop below runs the three cluster sizes.
  int nodes = 0;
  bool verbose = false;
  ruvel::raft::sim::FaultModel faults;
  auto scenario = ruvel::raft::sim::Scenario::Random;
  using ruvel::raft::sim::Scenario;
  auto usage = [] {
    std::cerr << "usage: raft_sim_runner [--seeds N] [--first S] [--nodes 1|3|5] [--scenario "
                 "random|one-way-into-leader|follower-restart|removed-voter|slow-flush] [--no one-way|late|"
                 "stale-writes|slow-disk|slow-install|long-partitions|all]... [--verbose]\n";
    // Status 2 keeps a bad command line apart from 1, which reports failed simulations.
    return 2;
  };
  for (int i = 1; i < argc; ++i) {
    // Matches just when a value follows, so a switch given last without one falls through to
    // usage(). It does not move i; the branch that matched takes the value with argv[++i].
    auto arg = [&](const char* name) { return std::strcmp(argv[i], name) == 0 && i + 1 < argc; };
    if (arg("--seeds")) {
      seeds = std::strtoull(argv[++i], nullptr, 10);
    } else if (arg("--first")) {
      first = std::strtoull(argv[++i], nullptr, 10);
    } else if (arg("--nodes")) {
      nodes = std::atoi(argv[++i]);
    } else if (arg("--scenario")) {
      // A string_view makes the comparisons below compare text; comparing the char pointers would
      // compare addresses.
      const std::string_view v = argv[++i];
      if (v == "random") {
        scenario = Scenario::Random;
      } else if (v == "one-way-into-leader") {
        scenario = Scenario::OneWayIntoLeader;
      } else if (v == "follower-restart") {
        scenario = Scenario::FollowerRestart;
      } else if (v == "removed-voter") {
        scenario = Scenario::RemovedVoter;
      } else if (v == "slow-flush") {
        scenario = Scenario::SlowFlush;
      } else {
        return usage();
      }
    } else if (arg("--no")) {
      // The switches add up: each use clears one flag in the same model, so several --no arguments
      // can be combined in one run.
      const std::string_view v = argv[++i];
      if (v == "one-way") {
        faults.one_way = false;
      } else if (v == "late") {
        faults.late_delivery = false;
      } else if (v == "stale-writes") {
        faults.stale_leader_writes = false;
      } else if (v == "slow-disk") {
        faults.slow_disk = false;
      } else if (v == "slow-install") {
        faults.slow_install = false;
      } else if (v == "long-partitions") {
        faults.long_partitions = false;
      } else if (v == "all") {
        faults = ruvel::raft::sim::FaultModel::none();
      } else {
        return usage();
      }
    } else if (std::strcmp(argv[i], "--verbose") == 0) {
      verbose = true;
    } else {
      return usage();
    }
  }
  // Counts failed runs, not seeds: without --nodes one seed can add up to three.
  int failures = 0;
  std::uint64_t acked = 0, reads = 0, elections = 0, installs = 0, crashes = 0, steps = 0, events = 0;
  std::uint64_t window_acked = 0, window_changes = 0, window_terms = 0;
  // The range is half open: --first 5 --seeds 3 runs the seeds 5, 6 and 7.
  for (std::uint64_t s = first; s < first + seeds; ++s) {
    for (int n : {1, 3, 5}) {
      if (nodes && n != nodes) continue;
      // Options are built afresh for each run, so the sizes share the seed and the faults but no
      // other state from here.
      ruvel::raft::sim::SimOptions o;
      o.seed = s;
      o.nodes = n;
      o.verbose = verbose;
      o.faults = faults;
      o.scenario = scenario;
      auto r = ruvel::raft::sim::run_sim(o);
      // Totals are added before the result is checked, so failed runs count in the summary too.
      acked += r.acked_writes;
      reads += r.reads;
      elections += r.elections;
      installs += r.snapshots_installed;
      crashes += r.crashes;
      steps += r.membership_steps;
      events += r.events;
      window_acked += r.window_acked;
      window_changes += r.window_leader_changes;
      window_terms += r.window_terms;
      // A failure does not stop the loop. The report gets the options of this run, since the
      // result is printed together with what produced it.
      if (!r.ok) {
        ++failures;
        std::cout << r.report(o);
      }
    }
    // s - first + 1 is the number of seeds finished, whatever the first seed was. std::endl
    // flushes, so progress shows during a long run even when the output goes to a pipe.
    if ((s - first + 1) % 100 == 0)
      std::cout << (s - first + 1) << " seeds, " << failures << " failures" << std::endl;
  }
  std::cout << "done: " << seeds << " seeds, " << failures << " failures; " << events
            << " events, " << acked << " acknowledged writes, " << reads << " linearizable reads, " << elections << " elections, "
            << crashes << " crashes, " << installs << " snapshot installs, " << steps
            << " membership steps\n";
  // The window counters are summed in every scenario but printed for this one alone.
  if (scenario == Scenario::SlowFlush)
    std::cout << "slow windows: " << window_acked << " writes acknowledged, " << window_changes
              << " leadership changes, " << window_terms << " terms started\n";
  // The count itself is not returned because an exit status keeps only its low eight bits: 256
  // failures would look like success.
  return failures ? 1 : 0;
}
