/*
 * Runs a group of Raft cores in one process on simulated time and checks safety rules after each
 * event. Events wait in a queue ordered by time; an event feeds one or more cores, and process()
 * then carries out the actions a core hands back: log writes, applies, messages and client
 * answers, most of them as further events. Disks, the network, crashes and clients are modelled
 * here with delays and faults drawn from one seeded generator, so a seed names a run. A run ends
 * when the group has converged after the faults stop, when a check fails, or when simulated time
 * runs out; the result carries the last trace lines and some counters.
 */
#include "raft_sim.h"

#include <deque>
#include <functional>
#include <iostream>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <queue>
#include <set>

#include <fmt/format.h>

#include "raft/engine/core.h"

namespace ruvel::raft::sim {

using namespace engine;

namespace {

// The whole state is one 64-bit counter, so the sequence of draws follows from the starting value
// alone. One instance serves the whole simulation.
struct Rng {
  std::uint64_t s;
  std::uint64_t next() {
    std::uint64_t z = (s += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  // A zero bound gives 0 instead of dividing by zero.
  std::uint64_t below(std::uint64_t n) { return n ? next() % n : 0; }
  // Both ends are included: range(5, 40) takes one of 36 values. The caller keeps lo no greater
  // than hi.
  std::uint64_t range(std::uint64_t lo, std::uint64_t hi) { return lo + below(hi - lo + 1); }
  // The top 53 bits divided by 2 to the 53rd give a double from 0 up to but not including 1, so
  // chance(0) never holds and chance(1) always does.
  bool chance(double p) { return static_cast<double>(next() >> 11) / 9007199254740992.0 < p; }
};

// When a scripted fault starts (the group has formed) and how many of the longest election
// timeouts the group gets to show the expected leadership.
constexpr Millis kScenarioAt = 1000;
constexpr Millis kLivenessTimeouts = 9;
// Writes that a group with slow flushes must acknowledge in its window: about one write in
// twenty of what the clients send then.
constexpr std::uint64_t kSlowFlushMinAcked = 10;

// Low byte first: write id 258 becomes the bytes 2, 1 and six zeros. decode_u64() reads the same
// order, and the two have to change together.
SharedBytes encode_write(std::uint64_t w) {
  std::vector<std::byte> b(8);
  for (int i = 0; i < 8; ++i) b[i] = std::byte((w >> (8 * i)) & 0xff);
  return SharedBytes(std::move(b));
}

// Reads eight bytes from offset `at` without a bounds check, so the caller makes sure that they
// are there.
std::uint64_t decode_u64(std::span<const std::byte> b, std::size_t at = 0) {
  std::uint64_t w = 0;
  for (int i = 0; i < 8; ++i) w |= std::uint64_t(b[at + i]) << (8 * i);
  return w;
}

// Snapshot data is the write ids back to back, eight bytes each, in the order applied and with no
// count in front; the installing side derives the count from the size. Three writes give 24 bytes.
SharedBytes encode_writes(const std::vector<std::uint64_t>& ws) {
  std::vector<std::byte> b;
  for (auto w : ws)
    for (int i = 0; i < 8; ++i) b.push_back(std::byte((w >> (8 * i)) & 0xff));
  return SharedBytes(std::move(b));
}

// Builds a membership with a single voter set. Ids in `all` that are not in `voters` get an
// address but no vote.
Membership members(const std::set<NodeId>& voters, const std::set<NodeId>& all) {
  Membership m;
  m.configs.push_back(voters);
  for (auto id : all) m.nodes[id] = AddressRecord{"10.0.0." + std::to_string(id) + ":7000"};
  return m;
}

// One scripted membership change. `learner` has meaning for AddLearner alone and `voters` for
// Change alone; the other field stays at its default.
struct Step {
  enum Kind { AddLearner, Change } kind;
  NodeId learner = 0;
  std::set<NodeId> voters;
};

}  // namespace

// The trace holds at most the last 400 lines, so the report of a long run starts in the middle of
// it.
std::string SimResult::report(const SimOptions& o) const {
  std::string out = fmt::format("seed {} ({} nodes): {}\n", o.seed, o.nodes,
                                ok ? "ok" : failure);
  for (const auto& line : trace) out += "  " + line + "\n";
  return out;
}

class Sim {
 public:
  // The multiplier is odd, so different seeds always give different generator states, and the
  // added constant keeps seed 0 from starting at state 0.
  explicit Sim(const SimOptions& o) : o_(o), rng_{o.seed * 0x2545F4914F6CDD1DULL + 17} {
    cfg_.heartbeat_ms = 50;
    cfg_.election_min_ms = 150;
    cfg_.election_max_ms = 300;
    // The limits are far below the number of writes a run sends, so that snapshots, purges and
    // installs come up within a few simulated seconds. At eight bytes per write id, twelve writes
    // already make 96 bytes of snapshot data.
    cfg_.snapshot_logs_since_last = 40;
    cfg_.max_in_snapshot_log_to_keep = 10;
    cfg_.max_payload_entries = 16;
    cfg_.snapshot_max_chunk_size = 96;
    cfg_.replication_lag_threshold = 50;
    if (o_.scenario == Scenario::SlowFlush) {
      // The node's own timing, against which the flush times below were seen.
      cfg_.heartbeat_ms = 100;
      cfg_.election_min_ms = 300;
      cfg_.election_max_ms = 600;
    }
  }

  // The nodes start empty, then plan_membership() initialises node 1, and only then are the
  // recurring events queued. The clients, the membership script and the liveness check each queue
  // their own next event, so the loop needs no knowledge of them.
  SimResult run() {
    for (NodeId id = 1; id <= NodeId(o_.nodes); ++id) {
      nodes_[id].id = id;
      start_node(nodes_[id]);
    }
    // Comes after the nodes have started, since it hands work to node 1's core, and before the
    // first membership_tick(), which reads the steps planned here.
    plan_membership();
    if (o_.scenario == Scenario::Random) {
      schedule_faults();
    } else if (o_.nodes >= 3) {
      // The group forms undisturbed; the scripted fault is the one under test.
      scripted_ = true;
      at(scenario_at(), [this] { scenario_start(); });
    }
    at(rng_.range(5, 40), [this] { client_tick(); });
    at(0, [this] { membership_tick(); });
    at(o_.chaos_ms, [this] { heal(); });
    // Convergence is first looked for 200 ms after the heal and then every 100 ms, until it is
    // reached or the settle time is over.
    at(o_.chaos_ms + 200, [this] { liveness_tick(); });

    const Millis end = o_.chaos_ms + o_.settle_ms;
    while (!q_.empty() && !done_ && failure_.empty()) {
      Ev ev = q_.top();
      q_.pop();
      // An event past the end is not run. Leaving here with neither done_ nor a failure set is
      // what reports the missing convergence below.
      if (ev.at > end) break;
      now_ = ev.at;
      // Each live core gets the new time before the event runs, because an event may touch several
      // nodes and the checks read them all.
      for (auto& [id, n] : nodes_)
        if (n.up) n.core->set_now(now_);
      ev.fn();
      ++result_.events;
      // Checking after every single event pins a violation to the event that caused it, before
      // later events can hide it.
      check_step();
    }
    if (failure_.empty() && !done_)
      fail(fmt::format("no convergence within {} ms after the heal", o_.settle_ms));
    if (failure_.empty()) check_log_matching();
    result_.ok = failure_.empty();
    result_.failure = failure_;
    result_.trace.assign(trace_.begin(), trace_.end());
    result_.acked_writes = acked_.size();
    return result_;
  }

 private:
  // What applying the log yields: the position reached, the last membership seen and the write ids
  // in the order applied.
  struct SmState {
    OptLogId applied;
    StoredMembership membership;
    std::vector<std::uint64_t> writes;
  };
  // Holds a node's simulated disk together with its running parts. A crash destroys the core and
  // empties the queues, while the vote, the log, the purge position and sm_durable stay for the
  // next start.
  struct Node {
    NodeId id = 0;
    bool up = true;
    // Goes up at each crash and at each start. Callbacks capture its value when they are queued
    // and do nothing if it has moved on, so work begun before a crash cannot reach the core of the
    // next start.
    std::uint64_t epoch = 0;
    std::unique_ptr<Core> core;
    ServerState seen = ServerState::Learner;
    std::uint64_t seen_term = 0;
    // durable log
    std::optional<Vote> vote;
    OptLogId committed;
    // A committed log id saved without a flush: the next durable write takes it to the disk.
    std::optional<OptLogId> committed_unsynced;
    OptLogId purged;
    // Keyed by index and free of entries at or below `purged`, once a purge has run up to there.
    std::map<std::uint64_t, Entry> log;
    // state machine: volatile, and what a crash leaves of it
    SmState sm, sm_durable;
    OptLogId durable_applied;
    std::uint64_t snap_counter = 0;
    // Two separate pipelines, each running one step at a time in order. A slow log write therefore
    // holds up what waits in log_q but not the applies in sm_q, and the other way round.
    std::deque<Action> log_q, sm_q;
    bool log_busy = false, sm_busy = false;
    // The deadline for which a timer event is queued, or the maximum if there is none. A timer
    // event whose deadline no longer matches is out of date and is skipped.
    Millis tick_at = std::numeric_limits<Millis>::max();
  };
  struct Ev {
    Millis at;
    std::uint64_t seq;
    std::function<void()> fn;
  };
  // The comparison is reversed because std::priority_queue hands out its largest element first.
  // Events due in the same millisecond run in the order they were queued, which keeps a run
  // repeatable.
  struct Later {
    bool operator()(const Ev& a, const Ev& b) const {
      return a.at != b.at ? a.at > b.at : a.seq > b.seq;
    }
  };
  // A request as its caller sees it. It stays in calls_ until the first answer, refusal or
  // time-out takes it out.
  struct Call {
    NodeId from, to;
    std::uint64_t from_epoch;
    Stream stream;
    std::uint64_t tag;
  };
  // Leads from a request id given to the receiving core back to the call it belongs to. Duplicated
  // deliveries of one call each have a route of their own.
  struct Route {
    std::uint64_t call;
    NodeId node;
    std::uint64_t epoch;
  };
  struct Pending {
    enum Kind { Write, Membership, Read } kind;
    std::uint64_t wid = 0;          // Write: the write id
    std::uint64_t must_cover = 0;   // Read: the highest index acknowledged before the read began
    std::uint64_t seen_before = 0;  // Read: the most any read answered before it began observed
  };

  // ---- plumbing ----

  void at(Millis t, std::function<void()> f) { q_.push(Ev{t, ++seq_, std::move(f)}); }
  void later(Millis d, std::function<void()> f) { at(now_ + d, std::move(f)); }

  void note(std::string line) {
    line = fmt::format("{:>6}ms {}", now_, line);
    if (o_.verbose) std::cout << line << "\n";
    trace_.push_back(std::move(line));
    if (trace_.size() > 400) trace_.pop_front();
  }

  // Only the first failure is kept, as later ones may just follow from it. The current event still
  // runs to its end; the loop in run() stops after it.
  void fail(std::string why) {
    if (!failure_.empty()) return;
    failure_ = fmt::format("at {} ms: {}", now_, why);
    note("FAILED: " + why);
  }

  bool chaos() const { return now_ < o_.chaos_ms; }
  // Messages are lost, duplicated and delayed at random, except while a scenario is checked.
  bool lossy() const { return chaos() && !scripted_; }
  // Whether a message from `a` gets to `b`.
  bool reachable(NodeId a, NodeId b) const {
    // Cuts have a direction: {2, 1} stops messages from 2 to 1, while 1 still reaches 2.
    if (cut_.contains({a, b})) return false;
    // With side_ = {1, 2}, nodes 1 and 2 reach each other, and so do 3, 4 and 5, but nothing
    // crosses between the groups in either direction.
    return side_.empty() || side_.contains(a) == side_.contains(b);
  }
  Millis delay() { return lossy() ? rng_.range(1, 20) : rng_.range(1, 5); }

  // ---- nodes ----

  void start_node(Node& n) {
    n.up = true;
    ++n.epoch;
    n.log_q.clear();
    n.sm_q.clear();
    n.log_busy = n.sm_busy = false;
    n.tick_at = std::numeric_limits<Millis>::max();
    n.sm = n.sm_durable;  // what the store file kept
    n.durable_applied = n.sm_durable.applied;
    // The core gets its own seed from the simulation's generator, so its random choices repeat
    // with the run too.
    n.core = std::make_unique<Core>(n.id, cfg_, rng_.next());
    BootState st;
    st.vote = n.vote;
    st.committed = n.committed;
    st.log_state.last_purged = n.purged;
    // With an empty log the last position is the purge boundary; otherwise a node whose log was
    // wholly purged would boot as if it had never held an entry.
    st.log_state.last_log_id = n.log.empty() ? n.purged : n.log.rbegin()->second.log_id;
    for (auto& [i, e] : n.log) st.entries.push_back(e);
    st.applied = AppliedState{n.sm.applied, n.sm.membership};
    n.core->boot(std::move(st), now_);
    // A first node whose initialisation never reached its disk is initialised again, as the
    // operator's start-up would do.
    if (n.id == 1 && initial_ && n.log.empty() && !n.purged && !n.vote)
      n.core->initialize(++req_seq_, *initial_);
    n.seen = n.core->state();
    process(n);
  }

  // Leaves the disk fields in place, apart from the committed position, whose survival is drawn
  // below. Calls the node had open stay in calls_, but finish() drops their answers because the
  // epoch has changed.
  void crash(Node& n) {
    n.up = false;
    ++n.epoch;
    // The committed log id saved without a flush may or may not have reached the disk; now and
    // then even the flushed one is taken, as after a log reset: a start must cope with either.
    if (n.committed_unsynced && rng_.chance(0.5)) n.committed = *n.committed_unsynced;
    n.committed_unsynced.reset();
    if (rng_.chance(0.1)) n.committed.reset();
    n.core.reset();
    n.log_q.clear();
    n.sm_q.clear();
    ++result_.crashes;
    note(fmt::format("node {} crashes", n.id));
  }

  // Has to follow each input to a core, since the actions it produced are carried out here.
  // Nothing in the loop calls back into the core: messages and snapshot builds are queued as later
  // events, and client answers only touch the client's records.
  void process(Node& n) {
    if (!n.up) return;
    for (auto& a : n.core->take_actions()) {
      if (o_.verbose) note(fmt::format("node {}: {}", n.id, describe(a)));
      // Ordered actions wait their turn behind the log writes queued before them. An answer that
      // promises a saved vote or entry thus leaves after the write it depends on.
      if (is_ordered(a)) {
        n.log_q.push_back(std::move(a));
      } else if (std::holds_alternative<action::Apply>(a) ||
                 std::holds_alternative<action::InstallSnapshot>(a)) {
        n.sm_q.push_back(std::move(a));
      } else if (std::holds_alternative<action::BuildSnapshot>(a)) {
        later(rng_.range(1, 8), [this, id = n.id, ep = n.epoch] { build(id, ep); });
      } else if (auto* c = std::get_if<action::ClientReply>(&a)) {
        client_done(n, c->request, std::move(c->outcome));
      } else if (auto* s = std::get_if<action::Send>(&a)) {
        send(n, std::move(*s));  // waits for no log write
      } else if (auto* r = std::get_if<action::Reply>(&a)) {
        reply(n, r->rpc, std::move(r->result));
      } else if (!o_.verbose) {
        note(fmt::format("node {}: {}", n.id, describe(a)));  // leadership news
      }
    }
    kick(n);
    observe(n);
    // The core's next timer.
    const Millis d = n.core->next_deadline();
    // An unchanged deadline already has its event, so another is not queued. When the deadline
    // moves, the old event stays in the queue and finds that tick_at differs from its own d.
    if (d != std::numeric_limits<Millis>::max() && d != n.tick_at) {
      n.tick_at = d;
      // A deadline already past runs at the current time, so that simulated time never goes
      // backwards.
      at(std::max(d, now_), [this, id = n.id, ep = n.epoch, d] {
        Node& x = nodes_[id];
        if (!x.up || x.epoch != ep || x.tick_at != d) return;
        x.tick_at = std::numeric_limits<Millis>::max();
        x.core->tick(now_);
        // A deadline still due after the tick would queue a timer for this same millisecond again
        // and again, and simulated time would stand still. It is reported as a failure instead.
        if (x.core->next_deadline() <= now_)
          return fail(fmt::format("node {}: a timer stays due after it ran", id));
        process(x);
      });
    }
  }

  // How long one step of a node's storage takes: now and then a log write or an apply stalls
  // for a while (and whatever waits behind it in the pipeline with it).
  Millis disk_time(const Action& a) {
    // In the slow-flush window each flush takes 240 to 440 ms, while the shortest election timeout
    // in that scenario is 300 ms, so one flush alone can outlast it.
    if (slow_flush_ && is_flush(a)) return rng_.range(240, 440);
    const bool write = std::holds_alternative<action::AppendLog>(a) ||
                       std::holds_alternative<action::Apply>(a);
    if (write && o_.faults.slow_disk && lossy() && rng_.chance(0.02)) return rng_.range(50, 400);
    return rng_.range(0, 3);
  }

  // A log write that reaches the disk before it completes.
  static bool is_flush(const Action& a) {
    return std::holds_alternative<action::SaveVote>(a) ||
           std::holds_alternative<action::AppendLog>(a) ||
           std::holds_alternative<action::TruncateLog>(a);
  }

  // Starts the front step of each idle pipeline. The duration is drawn now and the effect takes
  // place when the step ends, so a crash in between loses the step entirely.
  void kick(Node& n) {
    if (!n.log_busy && !n.log_q.empty()) {
      n.log_busy = true;
      later(disk_time(n.log_q.front()), [this, id = n.id, ep = n.epoch] { log_step(id, ep); });
    }
    if (!n.sm_busy && !n.sm_q.empty()) {
      n.sm_busy = true;
      later(disk_time(n.sm_q.front()), [this, id = n.id, ep = n.epoch] { sm_step(id, ep); });
    }
  }

  // Compares the core's state with the one seen last time to notice changes. The election count
  // and the completeness check thus run once per leadership, not after every input.
  void observe(Node& n) {
    if (!n.up) return;
    auto st = n.core->state();
    auto term = n.core->vote().leader_id.term;
    if (st == ServerState::Leader) {
      // The first leader seen in a term owns that term for the rest of the run, even across
      // crashes. emplace() leaves an existing owner in place, and a different id is then a second
      // leader.
      auto [it, fresh] = leaders_.emplace(term, n.id);
      if (it->second != n.id)
        fail(fmt::format("two leaders in term {}: {} and {}", term, it->second, n.id));
      // A new term counts as a new election even if the same node led at the last look.
      if (n.seen != ServerState::Leader || n.seen_term != term) {
        ++result_.elections;
        if (in_window_) ++result_.window_leader_changes;
        note(fmt::format("node {} leads term {} (last log {}, committed {})", n.id, term,
                         to_string(n.core->last_log_id()), to_string(n.core->committed())));
        check_leader_completeness(n);
      }
    }
    if (st != n.seen && st != ServerState::Leader)
      note(fmt::format("node {} is {} in term {}", n.id, to_string(st), term));
    if (auto& f = n.core->fatal(); f && st == ServerState::Shutdown && n.seen != st)
      fail(fmt::format("node {} stopped: {}", n.id, f->to_string()));
    n.seen = st;
    n.seen_term = term;
  }

  // ---- storage ----

  void purge_log(Node& n, const LogId& upto) {
    if (n.purged && n.purged->index >= upto.index) return;
    n.log.erase(n.log.begin(), n.log.upper_bound(upto.index));
    n.purged = upto;
  }

  // Carries out the front of log_q once its time is over. The disk fields change here and not when
  // the action was queued, so a crash before this point leaves the disk as it was.
  void log_step(NodeId id, std::uint64_t ep) {
    Node& n = nodes_[id];
    if (!n.up || n.epoch != ep) return;
    n.log_busy = false;
    Action a = std::move(n.log_q.front());
    n.log_q.pop_front();
    // As the driver does, adjacent appends go to the disk in one write.
    if (auto* ap = std::get_if<action::AppendLog>(&a)) {
      // The whole batch costs just the time drawn for its first append. Only neighbouring appends
      // are joined; a vote or a truncation between them ends the batch, as their order matters.
      while (!n.log_q.empty() && std::holds_alternative<action::AppendLog>(n.log_q.front())) {
        auto& more = std::get<action::AppendLog>(n.log_q.front()).entries;
        ap->entries.insert(ap->entries.end(), more.begin(), more.end());
        n.log_q.pop_front();
      }
    }
    if (o_.verbose) note(fmt::format("node {} carries out: {}", n.id, describe(a)));
    // A flush of any kind takes the waiting committed position along, so from here on it survives
    // a crash like the flushed data.
    if (is_flush(a) && n.committed_unsynced) {
      n.committed = *n.committed_unsynced;
      n.committed_unsynced.reset();
    }
    if (auto* v = std::get_if<action::SaveVote>(&a)) {
      n.vote = v->vote;
    } else if (auto* ap = std::get_if<action::AppendLog>(&a)) {
      // An entry at an index already present replaces the old one.
      for (auto& e : ap->entries) n.log.insert_or_assign(e.log_id.index, e);
      // Reported once the entries are in the durable log, since check_flushed_is_durable()
      // compares this position with the log. An append always carries at least one entry.
      n.core->log_flushed(ap->entries.back().log_id);
    } else if (auto* t = std::get_if<action::TruncateLog>(&a)) {
      // The entry at `since` goes too, with everything after it.
      n.log.erase(n.log.lower_bound(t->since.index), n.log.end());
    } else if (auto* p = std::get_if<action::PurgeLog>(&a)) {
      // As the real log store: never beyond what the state machine has on disk.
      if (n.durable_applied) {
        // With entry 20 on the state machine's disk and a purge wanted up to 30, only entries up
        // to 20 go. Entries 21 to 30 are still needed to rebuild the state after a crash.
        purge_log(n, n.durable_applied->index >= p->upto.index ? p->upto : *n.durable_applied);
      }
    } else if (auto* c = std::get_if<action::SaveCommitted>(&a)) {
      n.committed_unsynced = c->committed;
    } else if (auto* s = std::get_if<action::Send>(&a)) {
      send(n, std::move(*s));
    } else if (auto* r = std::get_if<action::Reply>(&a)) {
      reply(n, r->rpc, std::move(r->result));
    } else if (auto* c = std::get_if<action::ClientReply>(&a)) {
      client_done(n, c->request, std::move(c->outcome));
    }
    process(n);
  }

  // Carries out the front of sm_q, either an apply or a snapshot install. Applied entries change
  // the volatile state alone; an install also replaces the durable one.
  void sm_step(NodeId id, std::uint64_t ep) {
    Node& n = nodes_[id];
    if (!n.up || n.epoch != ep) return;
    n.sm_busy = false;
    Action a = std::move(n.sm_q.front());
    n.sm_q.pop_front();
    if (auto* ap = std::get_if<action::Apply>(&a)) {
      std::vector<ApplyReply> replies;
      for (const auto& e : ap->entries) {
        // Indexes must follow one another without a gap or a repeat. A node with nothing applied
        // yet may start at any index.
        if (n.sm.applied && e.log_id.index != n.sm.applied->index + 1)
          fail(fmt::format("node {} applies {} after {}", n.id, to_string(e.log_id),
                           to_string(n.sm.applied)));
        std::optional<std::uint64_t> wid;
        if (auto* np = std::get_if<NormalPayload>(&e.payload)) wid = decode_u64(np->write_set.view());
        // The first node to apply an index fixes what belongs there, and every later apply of it
        // must carry the same log id. This also covers a node that applies entries again after a
        // restart.
        auto [it, fresh] = applied_.emplace(e.log_id.index, std::make_pair(e.log_id, wid));
        if (it->second.first != e.log_id)
          fail(fmt::format("node {} applies {} where {} was applied", n.id, to_string(e.log_id),
                           to_string(it->second.first)));
        if (wid) n.sm.writes.push_back(*wid);
        if (const Membership* m = e.membership()) n.sm.membership = {e.log_id, *m};
        n.sm.applied = e.log_id;
        // One reply per entry, in the same order as the entries: 1 for a write, 0 for anything
        // else.
        replies.push_back(wid ? 1 : 0);
      }
      n.core->applied(ap->entries.back().log_id, std::move(replies));
    } else if (auto* in = std::get_if<action::InstallSnapshot>(&a)) {
      const LogId last = *in->meta.last_log_id;
      std::vector<std::uint64_t> writes;
      auto v = in->data.view();
      for (std::size_t i = 0; i + 8 <= v.size(); i += 8) writes.push_back(decode_u64(v, i));
      // The snapshot must be exactly what was applied up to its last entry.
      std::vector<std::uint64_t> expect;
      for (auto& [idx, rec] : applied_) {
        // applied_ is ordered by index, so the walk can stop at the first index past the snapshot.
        // Entries without a write id take up an index but add nothing to the data.
        if (idx > last.index) break;
        if (rec.second) expect.push_back(*rec.second);
      }
      if (writes != expect) fail(fmt::format("node {} got a snapshot at {} that differs from "
                                             "what was applied", n.id, to_string(last)));
      // The store is restored durably first; the log's purge boundary follows in a step of
      // its own, so a crash may fall between the two.
      n.sm = SmState{last, in->meta.last_membership, std::move(writes)};
      n.sm_durable = n.sm;
      if (!n.durable_applied || n.durable_applied->index < last.index) n.durable_applied = last;
      ++result_.snapshots_installed;
      note(fmt::format("node {} installs snapshot {}", n.id, to_string(last)));
      // Keeps later applies in sm_q until the restore is over. The log pipeline and the network go
      // on meanwhile, and the core hears of the install only in the event below.
      n.sm_busy = true;
      // A large restore outlasts the bound of the chunk that started it.
      const Millis restore = o_.faults.slow_install && rng_.chance(0.5) ? rng_.range(100, 1500)
                                                                        : rng_.range(0, 3);
      later(restore, [this, id, ep, meta = in->meta, last] {
        Node& x = nodes_[id];
        if (!x.up || x.epoch != ep) return;
        x.sm_busy = false;
        // The log is cut before the core is told, so that the purge boundary is in place on disk
        // when the core acts on the install.
        purge_log(x, last);
        x.core->snapshot_installed(meta);
        process(x);
      });
      return;
    }
    process(n);
  }

  // Takes the state as it stands when the event runs, which may include entries applied after the
  // core asked for the snapshot.
  void build(NodeId id, std::uint64_t ep) {
    Node& n = nodes_[id];
    if (!n.up || n.epoch != ep) return;
    n.sm_durable = n.sm;  // the checkpoint
    // The durable position only moves forward. It is what lets log_step() purge the entries that
    // this checkpoint covers.
    if (n.sm.applied && (!n.durable_applied || n.durable_applied->index < n.sm.applied->index))
      n.durable_applied = n.sm.applied;
    // The counter is part of the node and survives restarts, so two snapshots by one node at the
    // same index still get different ids, such as 40-3 and 40-4.
    ++n.snap_counter;
    Snapshot s{SnapshotMeta{n.sm.applied, n.sm.membership,
                            fmt::format("{}-{}", index_of(n.sm.applied), n.snap_counter)},
               encode_writes(n.sm.writes)};
    n.core->snapshot_built(std::move(s));
    process(n);
  }

  // ---- network ----

  void send(Node& from, action::Send s) {
    const auto cid = ++call_seq_;
    const Call call{from.id, s.to, from.epoch, s.stream, s.tag};
    calls_[cid] = call;
    later(s.timeout_ms, [this, cid] { finish(cid, std::nullopt); });
    if (!reachable(from.id, s.to) || !nodes_[s.to].up) {
      // Half of the calls to a node that is down or cut off are refused after 1 ms; the rest hear
      // nothing and run into their time-out. The caller's core has to cope with both.
      if (rng_.chance(0.5)) later(1, [this, cid] { finish(cid, std::nullopt, true); });
      return;
    }
    if (lossy() && rng_.chance(0.05)) return;
    int copies = lossy() && rng_.chance(0.05) ? 2 : 1;
    for (int i = 0; i < copies; ++i) {
      // A request held up past its caller's bound still arrives: abandoning a call does not
      // take back what is already on the wire.
      const Millis d = o_.faults.late_delivery && lossy() && rng_.chance(0.03)
                           ? rng_.range(s.timeout_ms, s.timeout_ms + 500)
                           : delay();
      // The message is copied into each event, as two copies may be delivered at different times.
      later(d, [this, cid, call, msg = s.message] { deliver_request(cid, call, msg); });
    }
  }

  void deliver_request(std::uint64_t cid, const Call& c, const OutMessage& msg) {
    // Without late delivery, a request whose call is already over is dropped on arrival.
    if (!o_.faults.late_delivery && !calls_.contains(cid)) return;
    Node& t = nodes_[c.to];
    // Looked at again on arrival, because a crash or a cut may have come while the message was on
    // its way.
    if (!t.up || !reachable(c.from, c.to)) return;
    // A duplicate gets an id of its own, so the receiving core handles it as a separate request
    // and answers it separately. finish() then uses whichever answer comes first.
    const RpcId rpc = ++rpc_seq_;
    routes_[rpc] = Route{cid, t.id, t.epoch};
    std::visit(
        [&](const auto& req) {
          using R = std::decay_t<decltype(req)>;
          if constexpr (std::is_same_v<R, VoteRequest>) {
            t.core->vote_request(rpc, req);
          } else if constexpr (std::is_same_v<R, AppendEntriesRequest>) {
            t.core->append_request(rpc, req);
          } else {
            t.core->snapshot_chunk(rpc, req);
          }
        },
        msg);
    process(t);
  }

  // Sends an answer back along the route of its request. The route is removed at once, so one
  // request id is answered at most once.
  void reply(Node& n, RpcId rpc, RpcReply result) {
    auto it = routes_.find(rpc);
    if (it == routes_.end()) return;
    const Route r = it->second;
    routes_.erase(it);
    // The request came in before a restart of this node, so its answer is no longer valid.
    if (r.epoch != n.epoch) return;
    auto cit = calls_.find(r.call);
    if (cit == calls_.end()) return;
    // The way back is tested on its own: under a one-way cut a request can arrive while its answer
    // cannot return.
    if (!reachable(n.id, cit->second.from)) return;
    if (chaos() && rng_.chance(0.05)) return;
    int copies = chaos() && rng_.chance(0.05) ? 2 : 1;
    for (int i = 0; i < copies; ++i) {
      later(delay(), [this, cid = r.call, result] { finish(cid, result); });
    }
  }

  // Delivers the answer of a call, or its failure (time-out, or unreachable); the first wins.
  void finish(std::uint64_t cid, std::optional<RpcReply> result, bool unreachable = false) {
    auto it = calls_.find(cid);
    if (it == calls_.end()) return;
    const Call c = it->second;
    // Removed before anything else, so that the time-out and any second copy of the answer find no
    // call and do nothing.
    calls_.erase(it);
    Node& n = nodes_[c.from];
    if (!n.up || n.epoch != c.from_epoch) return;
    RpcError err = unreachable ? RpcError(RpcUnreachable{}) : RpcError(RpcTimeout{});
    // An error answer from the other node's core is wrapped with that node's id, which sets it
    // apart from a call that got no answer.
    auto remote = [&](const RaftError& e) { return RpcError(RpcRemoteError{c.to, e}); };
    if (!result) {
      switch (c.stream) {
        case Stream::Vote: n.core->vote_response(c.to, c.tag, std::unexpected(err)); break;
        case Stream::Snapshot: n.core->snapshot_response(c.to, c.tag, std::unexpected(err)); break;
        default: n.core->append_response(c.to, c.stream, c.tag, std::unexpected(err)); break;
      }
    } else if (auto* v = std::get_if<RpcResult<VoteResponse>>(&*result)) {
      n.core->vote_response(c.to, c.tag, *v ? std::expected<VoteResponse, RpcError>(**v)
                                            : std::unexpected(remote(v->error())));
    } else if (auto* a = std::get_if<RpcResult<AppendEntriesResponse>>(&*result)) {
      n.core->append_response(c.to, c.stream, c.tag,
                              *a ? std::expected<AppendEntriesResponse, RpcError>(**a)
                                 : std::unexpected(remote(a->error())));
    } else if (auto* s = std::get_if<RpcResult<InstallSnapshotResponse>>(&*result)) {
      n.core->snapshot_response(c.to, c.tag,
                                *s ? std::expected<InstallSnapshotResponse, RpcError>(**s)
                                   : std::unexpected(remote(s->error())));
    }
    process(n);
  }

  // ---- faults ----

  void schedule_faults() {
    at(rng_.range(100, 400), [this] { fault_tick(); });
  }

  // Queues itself again every 100 to 400 ms and ends for good at the first tick after the chaos
  // period. A crash, a partition and a one-way cut are drawn separately, so they can overlap.
  void fault_tick() {
    if (!chaos()) return;
    std::vector<NodeId> up, down;
    for (auto& [id, n] : nodes_) (n.up ? up : down).push_back(id);
    if (!up.empty() && rng_.chance(0.35)) {
      NodeId id = up[rng_.below(up.size())];
      crash(nodes_[id]);
      later(rng_.range(50, 900), [this, id] {
        Node& n = nodes_[id];
        // heal() may have started the node already, and a second start would throw away its
        // running core.
        if (n.up) return;
        note(fmt::format("node {} restarts", id));
        start_node(n);
      });
    }
    if (o_.nodes > 1 && side_.empty() && rng_.chance(0.35)) {
      // Each node joins the side by a coin toss. The side may come out empty or hold all nodes,
      // and then nothing is separated.
      for (auto& [id, n] : nodes_)
        if (rng_.chance(0.5)) side_.insert(id);
      std::string s;
      for (auto id : side_) s += std::to_string(id) + " ";
      note("partition: {" + s + "} against the rest");
      const Millis lasts = o_.faults.long_partitions && rng_.chance(0.2) ? rng_.range(2000, 5000)
                                                                         : rng_.range(100, 1200);
      later(lasts, [this] {
        if (side_.empty()) return;
        side_.clear();
        note("partition heals");
      });
    }
    if (o_.faults.one_way && o_.nodes > 1 && cut_.empty() && rng_.chance(0.25)) {
      // Everything into one node, or one single direction.
      const NodeId into = 1 + rng_.below(o_.nodes);
      if (rng_.chance(0.5)) {
        for (NodeId from = 1; from <= NodeId(o_.nodes); ++from)
          if (from != into) cut_.insert({from, into});
        note(fmt::format("one-way cut: nothing reaches node {}", into));
      } else {
        NodeId from = 1 + rng_.below(o_.nodes);
        // Moves on to the next id, since a node cannot be cut off from itself. With five nodes, 3
        // becomes 4 and 5 wraps round to 1.
        if (from == into) from = from % o_.nodes + 1;
        cut_.insert({from, into});
        note(fmt::format("one-way cut: {} no longer reaches {}", from, into));
      }
      later(rng_.range(100, 2000), [this] {
        if (cut_.empty()) return;
        cut_.clear();
        note("one-way cut heals");
      });
    }
    later(rng_.range(100, 400), [this] { fault_tick(); });
  }

  // Opens the settling period: with the faults gone, the group has settle_ms to converge. Restarts
  // and heals still in the queue find their work done and return.
  void heal() {
    note("heal: faults stop, every node up");
    side_.clear();
    cut_.clear();
    for (auto& [id, n] : nodes_)
      if (!n.up) start_node(n);
  }

  // ---- clients ----

  Node* leader_node() {
    Node* best = nullptr;
    for (auto& [id, n] : nodes_) {
      if (!n.up || n.core->state() != ServerState::Leader) continue;
      if (!best || n.core->vote().leader_id.term > best->core->vote().leader_id.term) best = &n;
    }
    return best;
  }

  // Mostly picks the current leader, but at times any live node, so that followers and learners
  // get client requests as well.
  Node& pick_target() {
    if (o_.faults.stale_leader_writes && rng_.chance(0.3)) {
      // Clients that still believe an old leader: every node that thinks it leads takes writes.
      std::vector<NodeId> leading;
      for (auto& [id, n] : nodes_)
        if (n.up && n.core->state() == ServerState::Leader) leading.push_back(id);
      if (!leading.empty()) return nodes_[leading[rng_.below(leading.size())]];
    }
    if (Node* l = leader_node(); l && rng_.chance(0.85)) return *l;
    std::vector<NodeId> up;
    for (auto& [id, n] : nodes_)
      if (n.up) up.push_back(id);
    // With every node down this returns one that is down, so callers test `up` before they use its
    // core.
    if (up.empty()) return nodes_.begin()->second;
    return nodes_[up[rng_.below(up.size())]];
  }

  void client_tick() {
    // Writes go on for a second after the heal, or longer if a scenario asks for it. After that
    // the tick does not queue itself again and the clients are silent.
    if (now_ < std::max(o_.chaos_ms + 1000, writes_until_)) {
      Node& n = pick_target();
      if (n.up) {
        const auto req = ++req_seq_;
        const auto wid = ++write_seq_;
        // Recorded before process() runs, as an answer ready at once would otherwise find no
        // request.
        pending_[req] = Pending{Pending::Write, wid};
        n.core->client_write(req, NormalPayload{encode_write(wid)});
        process(n);
        if (rng_.chance(0.2)) {
          Node& r = pick_target();
          if (r.up) {
            const auto rreq = ++req_seq_;
            // The two limits are fixed as the read starts. Writes acknowledged while it is under
            // way may be missing from its answer without breaking linearizability.
            pending_[rreq] = Pending{Pending::Read, 0, max_acked_, max_read_seen_};
            r.core->ensure_linearizable(rreq);
            process(r);
          }
        }
      }
      later(rng_.range(5, 40), [this] { client_tick(); });
    }
  }

  // Matches an answer to its request and checks what it promises. The record is removed first, so
  // a second answer to the same request is ignored.
  void client_done(Node& n, RequestId req, const ClientOutcome& out) {
    auto it = pending_.find(req);
    if (it == pending_.end()) return;
    Pending p = it->second;
    pending_.erase(it);
    if (p.kind == Pending::Membership) return membership_done(req, out);
    if (p.kind == Pending::Read) {
      // A refused or failed read promises nothing, so there is nothing to check.
      if (!out) return;
      // A linearizable read sees every write acknowledged before it began.
      const auto* at = std::get_if<OptLogId>(&*out);
      if (!at) return fail("read answered without a log id");
      // The read's index must reach the last acknowledged write, and the answering node must have
      // applied that far. For a read at 12, an acknowledged index of 13 or a node applied only up
      // to 11 is a failure.
      if (index_of(*at) < p.must_cover || next_index(n.sm.applied) <= index_of(*at))
        return fail(fmt::format("read at {} on node {} misses acknowledged index {} (applied {})",
                                to_string(*at), n.id, p.must_cover, to_string(n.sm.applied)));
      // Nor less than an earlier read observed: what that read saw was committed.
      if (index_of(*at) < p.seen_before)
        return fail(fmt::format("read at {} on node {} observes less than an earlier read ({})",
                                to_string(*at), n.id, p.seen_before));
      // Remembers what the node had applied, which may lie beyond the index of the read, because
      // that is the state the client saw.
      max_read_seen_ = std::max(max_read_seen_, index_of(n.sm.applied));
      ++result_.reads;
      return;
    }
    // A failed write proves nothing either way: it may still be committed later. It stays out of
    // acked_, so convergence does not wait for it.
    if (!out) return;
    const auto* resp = std::get_if<ClientWriteResponse>(&*out);
    if (!resp) return fail("write answered without a log id");
    // An acknowledged write must already have been applied by some node, at the index given and
    // with the same log id and write id.
    auto ait = applied_.find(resp->log_id.index);
    if (ait == applied_.end() || ait->second.first != resp->log_id ||
        ait->second.second != p.wid)
      return fail(fmt::format("write {} acknowledged at {} by node {} but not applied there",
                              p.wid, to_string(resp->log_id), n.id));
    acked_[p.wid] = resp->log_id;
    max_acked_ = std::max(max_acked_, resp->log_id.index);
    if (in_window_) ++result_.window_acked;
  }

  // ---- membership script ----

  void plan_membership() {
    const int n = o_.nodes;
    std::set<NodeId> all;
    for (NodeId id = 1; id <= NodeId(n); ++id) all.insert(id);
    // Some groups start whole, others grow from a single voter.
    grow_ = n > 1 && (o_.seed % 3 != 0);
    Node& first = nodes_[1];
    if (o_.scenario != Scenario::Random) {
      // Scenarios run on a group formed whole; the removed voter's scenario removes it later.
      initial_ = members(all, all);
      first.core->initialize(++req_seq_, *initial_);
      return process(first);
    }
    if (!grow_) {
      initial_ = members(all, all);
      first.core->initialize(++req_seq_, *initial_);
    } else {
      initial_ = members({1}, {1});
      first.core->initialize(++req_seq_, *initial_);
      // Nodes join as learners before any of them gets a vote. With five nodes the script is
      // learners 2 to 5, voters 1 to 3, then all five, and last one voter leaving: seven steps.
      for (NodeId id = 2; id <= NodeId(n); ++id) steps_.push_back({Step::AddLearner, id, {}});
      if (n == 3) {
        steps_.push_back({Step::Change, 0, {1, 2, 3}});
      } else {
        steps_.push_back({Step::Change, 0, {1, 2, 3}});
        steps_.push_back({Step::Change, 0, all});
      }
    }
    if (n > 1) {
      // Then one voter leaves (at times the leader itself).
      std::set<NodeId> less = all;
      less.erase(1 + rng_.below(n));
      steps_.push_back({Step::Change, 0, less});
    }
    process(first);
  }

  // Works through steps_ one at a time and has at most one request open. A step that failed, or
  // got no answer within 3 seconds, is sent again to whichever node leads then.
  void membership_tick() {
    if (step_ >= steps_.size()) return;
    if (step_req_ && now_ < step_deadline_) return later(100, [this] { membership_tick(); });
    // The request is given up, so a late answer to it is ignored and cannot advance the script
    // twice.
    if (step_req_) pending_.erase(step_req_);
    step_req_ = 0;
    if (Node* l = leader_node()) {
      const Step& s = steps_[step_];
      step_req_ = ++req_seq_;
      step_deadline_ = now_ + 3000;
      pending_[step_req_] = Pending{Pending::Membership};
      if (s.kind == Step::AddLearner) {
        l->core->add_learner(step_req_, s.learner,
                             AddressRecord{"10.0.0." + std::to_string(s.learner) + ":7000"}, true);
      } else {
        l->core->change_membership(step_req_, s.voters);
      }
      process(*l);
    }
    later(100, [this] { membership_tick(); });
  }

  // Success moves on to the next step. A failure only clears the open request, and
  // membership_tick() then tries the same step again.
  void membership_done(RequestId req, const ClientOutcome& out) {
    if (req != step_req_) return;
    step_req_ = 0;
    if (!out) return;
    const Step& s = steps_[step_];
    note(s.kind == Step::AddLearner ? fmt::format("learner {} added", s.learner)
                                    : fmt::format("voters changed ({} of {})", step_ + 1,
                                                  steps_.size()));
    ++result_.membership_steps;
    ++step_;
  }

  // ---- scenarios ----

  Millis scenario_at() const {
    // At the node's timing the group takes longer to form.
    return o_.scenario == Scenario::SlowFlush ? 2 * kScenarioAt : kScenarioAt;
  }

  // Sets the fault of the chosen scenario in motion and queues the verdict for `bound` ms later.
  // The leader and term noted here are what the verdict compares against.
  void scenario_start() {
    Node* l = leader_node();
    if (!l) return fail("no leader when the scenario starts");
    scripted_ = true;
    const NodeId leader = l->id;
    const std::uint64_t term = l->core->vote().leader_id.term;
    NodeId follower = 0;
    for (auto& [id, n] : nodes_)
      if (id != leader && n.up && !follower) follower = id;
    // Nine of the longest election timeouts: 2700 ms at the usual timing, 5400 ms in the
    // slow-flush scenario.
    const Millis bound = kLivenessTimeouts * cfg_.election_max_ms;
    switch (o_.scenario) {
      case Scenario::OneWayIntoLeader:
        // Only the way in is cut. The leader's own messages still get out, so the others go on
        // hearing from a leader that gets no answers.
        for (auto& [id, n] : nodes_)
          if (id != leader) cut_.insert({id, leader});
        note(fmt::format("scenario: nothing reaches leader {} any more", leader));
        later(bound, [this, leader, bound] {
          // Another node leads, and a quorum has confirmed it by committing its term's entry.
          bool led = false;
          for (auto& [id, n] : nodes_) {
            const Core* c = n.up ? n.core.get() : nullptr;
            led = led || (c && id != leader && c->state() == ServerState::Leader &&
                          c->committed() && c->committed()->leader_id == c->vote().leader_id);
          }
          if (!led) fail(fmt::format("no other leader {} ms after the cut into leader {}", bound,
                                     leader));
          cut_.clear();
          // liveness_tick() accepts no convergence while this is set, so a run cannot end before
          // its scenario has been judged.
          scripted_ = false;
        });
        break;
      case Scenario::FollowerRestart:
        crash(nodes_[follower]);
        later(rng_.range(50, 400), [this, follower] {
          note(fmt::format("node {} restarts", follower));
          start_node(nodes_[follower]);
        });
        later(bound, [this, leader, term] { expect_leader_kept(leader, term); });
        break;
      case Scenario::RemovedVoter: {
        std::set<NodeId> rest;
        for (auto& [id, n] : nodes_)
          if (id != follower) rest.insert(id);
        note(fmt::format("scenario: voter {} is removed and keeps running", follower));
        steps_.push_back({Step::Change, 0, rest});
        // The script had no steps at the start, so its first tick ended without queuing another.
        // This call sets it going again for the step just added.
        membership_tick();
        later(bound, [this, leader, term] {
          if (step_ < steps_.size()) return fail("the voter's removal did not complete");
          expect_leader_kept(leader, term);
        });
        break;
      }
      case Scenario::SlowFlush:
        note("scenario: every log flush takes 240 to 440 ms");
        slow_flush_ = true;
        in_window_ = true;
        // Keeps the clients writing through the whole window even if it reaches past their usual
        // end.
        writes_until_ = now_ + bound;
        later(bound, [this, leader, term] {
          in_window_ = false;
          slow_flush_ = false;
          std::uint64_t top = term;
          for (auto& [id, n] : nodes_)
            if (n.up) top = std::max(top, n.core->vote().leader_id.term);
          // How far terms rose during the window, judged by the highest vote of any live node. If
          // the leader's term was 3 and some node has voted in term 5, this is 2.
          result_.window_terms = top - term;
          // Writes kept coming at the leader all along: a group that keeps its leader commits
          // them, a flush or two behind.
          if (result_.window_acked < kSlowFlushMinAcked)
            fail(fmt::format("only {} writes acknowledged while every flush was slow",
                             result_.window_acked));
          expect_leader_kept(leader, term);
        });
        break;
      case Scenario::Random:
        break;
    }
  }

  // Nothing may depose a healthy leader that a quorum hears.
  void expect_leader_kept(NodeId leader, std::uint64_t term) {
    const Node& n = nodes_[leader];
    if (!n.up || n.core->state() != ServerState::Leader ||
        n.core->vote().leader_id.term != term)
      fail(fmt::format("leader {} of term {} was deposed", leader, term));
    scripted_ = false;
  }

  // ---- checks ----

  void check_step() {
    check_log_matching();
    check_flushed_is_durable();
  }

  // What the core counts as written must be in the log file: a leader counts its own vote with
  // it, so a position beyond the durable log could commit what only a minority holds.
  void check_flushed_is_durable() {
    for (auto& [id, n] : nodes_) {
      if (!n.up) continue;
      const OptLogId f = n.core->flushed();
      // A core that has flushed nothing makes no claim to check.
      if (!f) continue;
      auto it = n.log.find(f->index);
      if (it != n.log.end() && it->second.log_id == *f) continue;
      // Or below what the store file holds (a snapshot install, a boot behind the store).
      const OptLogId& stored = n.durable_applied;
      if (stored && (f->index < stored->index || *f == *stored)) continue;
      if (n.purged && (f->index < n.purged->index || *f == *n.purged)) continue;
      return fail(fmt::format("node {}: flushed {} is not in its durable log (last {}, purged {})",
                              id, to_string(f),
                              n.log.empty() ? std::string("none")
                                            : to_string(n.log.rbegin()->second.log_id),
                              to_string(n.purged)));
    }
  }

  // Each entry in applied_ was applied by some node and therefore counts as committed, so a new
  // leader must hold it with the same log id.
  void check_leader_completeness(Node& l) {
    const Core& c = *l.core;
    for (auto& [idx, rec] : applied_) {
      // Purged entries can no longer be looked up in the log, so they are left out.
      if (c.purged() && idx <= c.purged()->index) continue;
      auto mine = c.log_id_at(idx);
      if (!mine || *mine != rec.first) {
        return fail(fmt::format("leader {} of term {} lacks committed entry {}", l.id,
                                c.vote().leader_id.term, to_string(rec.first)));
      }
    }
  }

  // Compares each pair of live nodes. If two logs agree at one index, they must agree at each
  // index before it that both still hold.
  void check_log_matching() {
    std::vector<Node*> up;
    for (auto& [id, n] : nodes_)
      if (n.up) up.push_back(&n);
    for (std::size_t i = 0; i < up.size(); ++i) {
      for (std::size_t j = i + 1; j < up.size(); ++j) {
        const Core& a = *up[i]->core;
        const Core& b = *up[j]->core;
        // The highest index both hold with the same log id: everything below must agree.
        std::uint64_t lo = std::max(next_index(a.purged()), next_index(b.purged()));
        // One past the last index that both can hold. If one log covers 6 to 12 and the other 4 to
        // 10, lo is 6 and hi is 11, and the search runs from 10 down to 6.
        std::uint64_t hi = std::min(next_index(a.last_log_id()), next_index(b.last_log_id()));
        std::optional<std::uint64_t> top;
        // Using k - 1 while k is above lo keeps the unsigned counter from wrapping when lo is 0.
        for (std::uint64_t k = hi; k > lo; --k) {
          if (a.log_id_at(k - 1) == b.log_id_at(k - 1)) {
            top = k - 1;
            break;
          }
        }
        // No common entry means nothing to compare, as with logs that differ throughout or do not
        // overlap.
        if (!top) continue;
        for (std::uint64_t k = lo; k <= *top; ++k) {
          if (a.log_id_at(k) != b.log_id_at(k))
            return fail(fmt::format("logs of {} and {} agree at {} but differ at {}", up[i]->id,
                                    up[j]->id, *top, k));
        }
      }
    }
  }

  // Converged means that there is a leader, the membership script is done, no scenario is open,
  // and each node in the leader's membership is up and has applied every acknowledged write.
  void liveness_tick() {
    Node* l = leader_node();
    if (l && step_ >= steps_.size() && !scripted_) {
      // The leader's view decides which nodes are asked, so a node that has left the membership
      // does not hold up the end of the run.
      const Membership& m = l->core->membership().membership;
      bool all = true;
      for (const auto& [id, rec] : m.nodes) {
        Node& n = nodes_[id];
        if (!n.up) {
          all = false;
          break;
        }
        std::set<std::uint64_t> have(n.sm.writes.begin(), n.sm.writes.end());
        for (auto& [w, lid] : acked_) {
          if (!have.contains(w)) {
            all = false;
            break;
          }
        }
        if (!all) break;
      }
      if (all) {
        note(fmt::format("converged: leader {}, {} acknowledged writes everywhere", l->id,
                         acked_.size()));
        done_ = true;
        return;
      }
    }
    later(100, [this] { liveness_tick(); });
  }

  SimOptions o_;
  // The single source of chance for faults, delays and clients. One more or one fewer draw
  // anywhere shifts all those after it, and known seeds then play out differently.
  Rng rng_;
  Config cfg_;
  Millis now_ = 0;
  std::uint64_t seq_ = 0;
  std::priority_queue<Ev, std::vector<Ev>, Later> q_;
  // A std::map keeps references to its nodes valid while it grows and is walked in id order, so
  // loops that draw random numbers do so in a fixed order.
  std::map<NodeId, Node> nodes_;
  std::set<NodeId> side_;  // a partition: these against the rest
  std::set<std::pair<NodeId, NodeId>> cut_;  // (from, to): one-way cuts
  bool scripted_ = false;  // a scenario is being checked: no random message loss
  bool slow_flush_ = false;  // every log flush is slow
  bool in_window_ = false;   // a scenario's window is open
  Millis writes_until_ = 0;  // clients keep writing at least until then
  std::uint64_t call_seq_ = 0, rpc_seq_ = 0, req_seq_ = 0, write_seq_ = 0;
  std::map<std::uint64_t, Call> calls_;
  std::map<RpcId, Route> routes_;
  std::map<RequestId, Pending> pending_;
  // Write id to log id for the writes reported as successful to a client; convergence requires
  // them on every member.
  std::map<std::uint64_t, LogId> acked_;
  std::uint64_t max_acked_ = 0;
  std::uint64_t max_read_seen_ = 0;
  // Every entry any node applied, by index: the log id and, for writes, the write id.
  std::map<std::uint64_t, std::pair<LogId, std::optional<std::uint64_t>>> applied_;
  // The first node seen leading each term.
  std::map<std::uint64_t, NodeId> leaders_;
  bool grow_ = false;
  // Kept after the start so that start_node() can initialise node 1 again if nothing of it reached
  // the disk.
  std::optional<Membership> initial_;
  std::vector<Step> steps_;
  // The step being worked on; equal to steps_.size() once the script is finished.
  std::size_t step_ = 0;
  // Zero means that no request is open. Request ids are counted from 1, so zero is never a real
  // one.
  RequestId step_req_ = 0;
  Millis step_deadline_ = 0;
  bool done_ = false;
  std::string failure_;
  std::deque<std::string> trace_;
  SimResult result_;
};

// Each call builds its own simulation, so runs share no state with one another.
SimResult run_sim(const SimOptions& options) { return Sim(options).run(); }

}  // namespace ruvel::raft::sim
