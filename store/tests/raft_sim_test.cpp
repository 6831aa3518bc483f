// A bounded set of seeds of the Raft simulation, with every fault of the model on; the runner
// (raft_sim_runner) takes long runs with the same switches.
#include <gtest/gtest.h>

#include "raft_sim.h"

namespace ruvel::raft::sim {
namespace {

void run_seeds(int nodes, std::uint64_t first, std::uint64_t count,
               Scenario scenario = Scenario::Random) {
  for (std::uint64_t s = first; s < first + count; ++s) {
    SimOptions o;
    o.seed = s;
    o.nodes = nodes;
    o.scenario = scenario;
    auto r = run_sim(o);
    // The report carries the seed and the trace; rerun it with raft_sim_runner --first <seed>
    // --seeds 1 --nodes <n> [--scenario <name>] --verbose.
    ASSERT_TRUE(r.ok) << r.report(o);
    EXPECT_GT(r.acked_writes, 0u) << "seed " << s;
  }
}

TEST(RaftSim, OneNode) { run_seeds(1, 1, 100); }
TEST(RaftSim, ThreeNodesA) { run_seeds(3, 1, 100); }
TEST(RaftSim, ThreeNodesB) { run_seeds(3, 101, 100); }
TEST(RaftSim, FiveNodesA) { run_seeds(5, 1, 100); }
TEST(RaftSim, FiveNodesB) { run_seeds(5, 101, 100); }

// Scripted faults with liveness bounds, on three and five nodes.
TEST(RaftSim, OneWayCutIntoTheLeaderElectsAnother) {
  run_seeds(3, 1, 40, Scenario::OneWayIntoLeader);
  run_seeds(5, 1, 40, Scenario::OneWayIntoLeader);
}
TEST(RaftSim, RestartedFollowerLeavesTheLeaderInPlace) {
  run_seeds(3, 1, 40, Scenario::FollowerRestart);
  run_seeds(5, 1, 40, Scenario::FollowerRestart);
}
TEST(RaftSim, RemovedVoterThatKeepsRunningLeavesTheLeaderInPlace) {
  run_seeds(3, 1, 40, Scenario::RemovedVoter);
  run_seeds(5, 1, 40, Scenario::RemovedVoter);
}

// Every log flush takes 240 to 440 ms at the node's own timing: the leader stays and commits.
TEST(RaftSim, SlowFlushesKeepTheLeaderAndItsWrites) {
  run_seeds(3, 1, 20, Scenario::SlowFlush);
  run_seeds(5, 1, 10, Scenario::SlowFlush);
}

TEST(RaftSim, SameSeedSameRun) {
  SimOptions o;
  o.seed = 77;
  o.nodes = 5;
  auto a = run_sim(o);
  auto b = run_sim(o);
  EXPECT_EQ(a.events, b.events);
  EXPECT_EQ(a.acked_writes, b.acked_writes);
  EXPECT_EQ(a.trace, b.trace);
}

}  // namespace
}  // namespace ruvel::raft::sim
