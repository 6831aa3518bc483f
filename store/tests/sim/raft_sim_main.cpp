// Runs the Raft simulation over many seeds, for long runs outside CI:
//   raft_sim_runner [--seeds N] [--first S] [--nodes 1|3|5] [--verbose]
// Without --nodes every seed runs with 1, 3 and 5 nodes. A failing seed prints its report and
// the runner exits 1 after the run.
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "raft_sim.h"

int main(int argc, char** argv) {
  std::uint64_t seeds = 1000, first = 1;
  int nodes = 0;
  bool verbose = false;
  for (int i = 1; i < argc; ++i) {
    auto arg = [&](const char* name) { return std::strcmp(argv[i], name) == 0 && i + 1 < argc; };
    if (arg("--seeds")) {
      seeds = std::strtoull(argv[++i], nullptr, 10);
    } else if (arg("--first")) {
      first = std::strtoull(argv[++i], nullptr, 10);
    } else if (arg("--nodes")) {
      nodes = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--verbose") == 0) {
      verbose = true;
    } else {
      std::cerr << "usage: raft_sim_runner [--seeds N] [--first S] [--nodes 1|3|5] [--verbose]\n";
      return 2;
    }
  }
  int failures = 0;
  std::uint64_t acked = 0, reads = 0, elections = 0, installs = 0, crashes = 0, steps = 0, events = 0;
  for (std::uint64_t s = first; s < first + seeds; ++s) {
    for (int n : {1, 3, 5}) {
      if (nodes && n != nodes) continue;
      ruvel::raft::sim::SimOptions o;
      o.seed = s;
      o.nodes = n;
      o.verbose = verbose;
      auto r = ruvel::raft::sim::run_sim(o);
      acked += r.acked_writes;
      reads += r.reads;
      elections += r.elections;
      installs += r.snapshots_installed;
      crashes += r.crashes;
      steps += r.membership_steps;
      events += r.events;
      if (!r.ok) {
        ++failures;
        std::cout << r.report(o);
      }
    }
    if ((s - first + 1) % 100 == 0)
      std::cout << (s - first + 1) << " seeds, " << failures << " failures" << std::endl;
  }
  std::cout << "done: " << seeds << " seeds, " << failures << " failures; " << events
            << " events, " << acked << " acknowledged writes, " << reads << " linearizable reads, " << elections << " elections, "
            << crashes << " crashes, " << installs << " snapshot installs, " << steps
            << " membership steps\n";
  return failures ? 1 : 0;
}
