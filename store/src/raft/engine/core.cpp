/*
 * Decides everything a Raft node does without doing any of it: inputs change the state in memory
 * and queue Actions, which the caller collects with take_actions and carries out. boot comes
 * first; after it come ticks, peer requests and responses, client requests, and reports of
 * finished work through log_flushed, applied, snapshot_built and snapshot_installed. An entry
 * travels from leader_append through replicate and append_response to advance_commit, then through
 * maybe_apply to applied, where its client is answered. Time is whatever boot and tick last passed
 * in. The first fatal error or a shutdown ends all of this for good, and waiting clients get that
 * error.
 */
#include "raft/engine/core.h"

#include <algorithm>
#include <limits>
#include <utility>

#include <fmt/format.h>

namespace ruvel::raft::engine {

namespace {

// Stands for no deadline. It is also the largest value, so it drops out of each std::min and sorts
// first in quorum_lapses_at.
constexpr Millis kNever = std::numeric_limits<Millis>::max();
// A leader steps down when no quorum answered it for this many of the longest election
// timeouts. One would do in theory, but a follower answers only after its log writes before
// the answer are durable: a slow disk must not cost a leader the quorum that still follows it.
constexpr Millis kQuorumWindows = 4;
// The least an append request may shrink to after time-outs; a first entry always goes.
constexpr std::uint64_t kMinWindowBytes = 64 * 1024;
// Time-outs in a row after which an entry that alone outgrows the window goes by snapshot.
constexpr std::uint64_t kTimeoutsBeforeSnapshot = 3;

// The SplitMix64 generator: advances the state it is given and returns a mixed value. It spreads
// election timeouts and is no source of secrets.
std::uint64_t splitmix(std::uint64_t& s) {
  std::uint64_t z = (s += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// An estimate for keeping requests within their byte budget, not the encoded length. A membership
// with one configuration of three voters and three nodes with 10-byte addresses counts 32 + 40 + 3
// * 30 = 162.
std::uint64_t approx_size(const Entry& e) {
  return std::visit(
      [](const auto& p) -> std::uint64_t {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, NormalPayload>) {
          return kEntryOverheadBytes + p.write_set.size();
        } else if constexpr (std::is_same_v<P, MembershipPayload>) {
          std::uint64_t n = 32;
          for (const auto& c : p.membership.configs) n += 10 + 10 * c.size();
          for (const auto& [id, rec] : p.membership.nodes) n += 20 + rec.address.size();
          return n;
        } else {
          return 32;
        }
      },
      e.payload);
}

// Compares by index alone and ignores the term. An absent id counts as next index 0 and so sorts
// below an entry at index 0, which a plain comparison of indexes could not express.
bool opt_lt(const OptLogId& a, const OptLogId& b) { return next_index(a) < next_index(b); }

}  // namespace

// The last chunk is answered only after the follower has restored the whole snapshot, so its bound
// grows with the full size: one second per started 64 MiB, at least one. A snapshot of 130 MiB
// gets the normal bound plus 3000 ms.
Millis last_chunk_timeout_ms(const Config& c, std::uint64_t size) {
  constexpr std::uint64_t kPerSecond = 64ULL * 1024 * 1024;
  const std::uint64_t seconds = std::max<std::uint64_t>(1, (size + kPerSecond - 1) / kPerSecond);
  return c.install_snapshot_timeout_ms + 1000 * seconds;
}

// Two votes of the same term for different nodes are not greater than each other unless just one
// is committed. Callers step down only for a greater vote, so rival candidates of one term leave
// each other alone.
bool vote_greater(const Vote& a, const Vote& b) {
  if (a.leader_id.term != b.leader_id.term) return a.leader_id.term > b.leader_id.term;
  return a.committed && !b.committed;
}

// Requires a majority in every configuration, which is what makes a joint membership safe to pass
// through. Of four voters two do not suffice, since 2 * 2 <= 4; three do. A membership without
// voters has no quorum.
bool is_quorum(const Membership& m, const std::set<NodeId>& ids) {
  if (m.configs.empty()) return false;
  for (const auto& c : m.configs) {
    if (c.empty()) return false;
    std::size_t n = 0;
    for (auto id : c) n += ids.contains(id) ? 1 : 0;
    if (n * 2 <= c.size()) return false;
  }
  return true;
}

// Finds the highest index that a majority of every configuration holds. The minimum over the
// configurations is what a joint membership has agreed on; a voter missing from the map counts as
// holding nothing.
std::optional<std::uint64_t> quorum_index(const Membership& m,
                                          const std::map<NodeId, OptLogId>& matched) {
  if (m.configs.empty()) return std::nullopt;
  std::uint64_t result = std::numeric_limits<std::uint64_t>::max();
  for (const auto& c : m.configs) {
    if (c.empty()) return std::nullopt;
    std::vector<std::uint64_t> v;  // next indexes: 0 means nothing matched
    for (auto id : c) {
      auto it = matched.find(id);
      v.push_back(it == matched.end() ? 0 : next_index(it->second));
    }
    // Sorted from high to low, position size / 2 is the value that a majority reaches. Next
    // indexes 8, 6, 3 give position 1, thus 6, and the result is index 5. With four voters
    // position 2 is used, which three of them reach.
    std::sort(v.begin(), v.end(), std::greater<>());
    result = std::min(result, v[c.size() / 2]);
  }
  if (result == 0) return std::nullopt;
  return result - 1;
}

// Tells which actions must be carried out in the order they were queued: the writes of vote and
// log, and the messages that vouch for such writes. Sending one of those early would promise
// something that a crash could still undo. The rest may overtake them.
bool is_ordered(const Action& a) {
  return std::holds_alternative<action::SaveVote>(a) ||
         std::holds_alternative<action::AppendLog>(a) ||
         std::holds_alternative<action::TruncateLog>(a) ||
         std::holds_alternative<action::PurgeLog>(a) ||
         std::holds_alternative<action::SaveCommitted>(a) ||
         (std::holds_alternative<action::Send>(a) && std::get<action::Send>(a).after_log) ||
         (std::holds_alternative<action::Reply>(a) && std::get<action::Reply>(a).after_log) ||
         (std::holds_alternative<action::ClientReply>(a) &&
          std::get<action::ClientReply>(a).after_log);
}

std::string_view to_string(action::Leadership::Kind k) {
  switch (k) {
    case action::Leadership::Kind::ElectionStarted: return "election started";
    case action::Leadership::Kind::Elected: return "became leader";
    case action::Leadership::Kind::SteppedDown: return "stepped down as leader";
  }
  return "?";
}

namespace {
std::string describe_msg(const OutMessage& m) {
  return std::visit(
      [](const auto& r) -> std::string {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, VoteRequest>) {
          return fmt::format("vote{{{} last={}}}", to_string(r.vote), to_string(r.last_log_id));
        } else if constexpr (std::is_same_v<R, AppendEntriesRequest>) {
          return fmt::format("append{{{} prev={} n={} commit={}}}", to_string(r.vote),
                             to_string(r.prev_log_id), r.entries.size(),
                             to_string(r.leader_commit));
        } else {
          return fmt::format("chunk{{{} id={} off={} len={} done={}}}", to_string(r.vote),
                             r.meta.snapshot_id, r.offset, r.data.size(), r.done);
        }
      },
      m);
}
}  // namespace

// The log ranges use front() and back(), so AppendLog and Apply must hold at least one entry; the
// code that emits them keeps to that.
std::string describe(const Action& a) {
  return std::visit(
      [](const auto& x) -> std::string {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, action::SaveVote>) {
          return "save-vote " + to_string(x.vote);
        } else if constexpr (std::is_same_v<X, action::AppendLog>) {
          return fmt::format("append-log {}..{}", to_string(x.entries.front().log_id),
                             to_string(x.entries.back().log_id));
        } else if constexpr (std::is_same_v<X, action::TruncateLog>) {
          return "truncate-log since " + to_string(x.since);
        } else if constexpr (std::is_same_v<X, action::PurgeLog>) {
          return "purge-log upto " + to_string(x.upto);
        } else if constexpr (std::is_same_v<X, action::SaveCommitted>) {
          return "save-committed " + to_string(x.committed);
        } else if constexpr (std::is_same_v<X, action::Send>) {
          return fmt::format("send to {} #{} {}{}", x.to, x.tag, describe_msg(x.message),
                             x.after_log ? "" : " at once");
        } else if constexpr (std::is_same_v<X, action::Reply>) {
          return fmt::format("reply rpc {}{}", x.rpc, x.after_log ? "" : " at once");
        } else if constexpr (std::is_same_v<X, action::Leadership>) {
          return fmt::format("{} term {}: {}", to_string(x.kind), x.term, x.reason);
        } else if constexpr (std::is_same_v<X, action::ClientReply>) {
          return fmt::format("client-reply {} {}", x.request,
                             x.outcome ? "ok" : x.outcome.error().to_string());
        } else if constexpr (std::is_same_v<X, action::Apply>) {
          return fmt::format("apply {}..{}", to_string(x.entries.front().log_id),
                             to_string(x.entries.back().log_id));
        } else if constexpr (std::is_same_v<X, action::BuildSnapshot>) {
          return "build-snapshot";
        } else {
          return "install-snapshot " + to_string(x.meta.last_log_id);
        }
      },
      a);
}

// ---------------------------------------------------------------------------------------------

Core::Core(NodeId id, Config config, std::uint64_t seed)
    : id_(id), cfg_(std::move(config)), rng_(seed ^ (id * 0x9e3779b97f4a7c15ULL)) {}

// Leaves the queue empty and hands over the actions in the order they arose.
std::vector<Action> Core::take_actions() {
  std::vector<Action> out;
  out.swap(actions_);
  return out;
}

// Draws from election_min_ms up to but not including election_max_ms; equal settings give the
// minimum. With 150 and 300 the result lies in 150..299. The spread keeps voters from standing at
// the same moment again and again and splitting the votes.
std::uint64_t Core::random_timeout() {
  auto span = cfg_.election_max_ms - cfg_.election_min_ms;
  return cfg_.election_min_ms + (span ? splitmix(rng_) % span : 0);
}

void Core::reset_election_timer() { election_deadline_ = now_ + random_timeout(); }

// The newest membership in the log counts from the moment it is appended, committed or not, as
// Raft demands. If that entry is truncated, the one before it is in force again.
const StoredMembership& Core::membership() const {
  return log_memberships_.empty() ? base_membership_ : log_memberships_.back();
}

bool Core::is_voter() const { return membership().membership.is_voter(id_); }

std::optional<AddressRecord> Core::node_record(NodeId id) const {
  const auto& nodes = membership().membership.nodes;
  auto it = nodes.find(id);
  if (it == nodes.end()) return std::nullopt;
  return it->second;
}

// Names the leader only if one is known and it is not this node; otherwise the client gets the
// error without a hint. Callers that change leader_ must do so before they fail their waiters.
ClientError Core::forward() const {
  ForwardToLeader f;
  if (leader_ && *leader_ != id_) {
    f.leader_id = leader_;
    f.leader_node = node_record(*leader_);
  }
  return ClientError{f};
}

// True means the client already has its answer and the caller must return at once.
bool Core::refuse_if_stopped(RequestId req) {
  if (!fatal_) return false;
  client_reply(req, std::unexpected(ClientError{*fatal_}));
  return true;
}

// ---- log in memory ----

OptLogId Core::last_log_id() const { return log_.empty() ? purged_ : log_.back().log_id; }

// Null for an entry that is purged or not yet there. The lower bound is tested first, because
// index - first would wrap around otherwise. The pointer is good only until the log changes.
const Entry* Core::entry_at(std::uint64_t index) const {
  auto first = first_index();
  if (index < first || index - first >= log_.size()) return nullptr;
  return &log_[index - first];
}

// Also knows the id of the purge marker, whose entry is gone. Without it a request that continues
// right after the purged part would fail the check of its previous entry.
std::optional<LogId> Core::log_id_at(std::uint64_t index) const {
  if (purged_ && purged_->index == index) return purged_;
  if (const Entry* e = entry_at(index)) return e->log_id;
  return std::nullopt;
}

// Changes memory only: the caller queues the matching AppendLog. A membership takes effect here,
// so the leader adjusts its follower list at once and a learner that has become a voter starts its
// election timer.
void Core::append_local(Entry e) {
  if (const Membership* m = e.membership()) {
    log_memberships_.push_back(StoredMembership{e.log_id, *m});
  }
  bool member_change = e.membership() != nullptr;
  log_.push_back(std::move(e));
  if (member_change) {
    if (state_ == ServerState::Leader) sync_progress();
    if (state_ == ServerState::Learner && is_voter()) {
      state_ = ServerState::Follower;
      reset_election_timer();
    }
  }
}

// Drops the entries from index on together with the memberships they brought in. With entries up
// to 9 flushed, truncating from 8 takes the flushed mark back to 7; otherwise it would vouch for
// whatever is written at 8 and 9 next. The caller queues the TruncateLog.
void Core::truncate_from(std::uint64_t index) {
  while (!log_.empty() && log_.back().log_id.index >= index) log_.pop_back();
  while (!log_memberships_.empty() && log_memberships_.back().log_id->index >= index)
    log_memberships_.pop_back();
  if (flushed_ && flushed_->index >= index) flushed_ = last_log_id();
}

// The newest membership among the purged entries becomes the base, so that membership() still has
// an answer when the remaining log holds none. The log may end below upto; the marker moves there
// regardless.
void Core::purge_to(const LogId& upto) {
  while (!log_.empty() && log_.front().log_id.index <= upto.index) log_.pop_front();
  purged_ = upto;
  while (!log_memberships_.empty() && log_memberships_.front().log_id->index <= upto.index) {
    base_membership_ = log_memberships_.front();
    log_memberships_.erase(log_memberships_.begin());
  }
}

void Core::rebuild_memberships() {
  log_memberships_.clear();
  for (const auto& e : log_) {
    // The base membership already includes these entries; listing them again would put an older
    // membership on top of it.
    if (base_membership_.log_id && e.log_id.index <= base_membership_.log_id->index) continue;
    if (const Membership* m = e.membership()) log_memberships_.push_back({e.log_id, *m});
  }
}

// ---- vote and roles ----

void Core::set_vote(const Vote& v) {
  // An unchanged vote costs no disk write. append_request relies on it: a plain heartbeat of the
  // known leader queues no SaveVote and can be answered at once.
  if (v == vote_) return;
  vote_ = v;
  emit(action::SaveVote{v});
}

// Answers every client still waiting, once each, and forgets them. For a write the error does not
// mean it is lost: its entry stays in the log and may still commit under the next leader.
void Core::fail_waiters(const ClientError& e) {
  for (auto& [idx, w] : write_waiters_) client_reply(w.req, std::unexpected(e));
  write_waiters_.clear();
  for (auto& [id, c] : confirms_) client_reply(c.req, std::unexpected(e));
  confirms_.clear();
  for (auto& r : read_waiters_) client_reply(r.req, std::unexpected(e));
  read_waiters_.clear();
  // In its last step a membership change has a write waiter, which was answered above; only one
  // still in its joint step is answered here.
  if (change_ && !change_->last_step) client_reply(change_->req, std::unexpected(e));
  change_.reset();
  for (auto& [idx, w] : learner_pending_) client_reply(w.req, std::unexpected(e));
  learner_pending_.clear();
  // A blocking learner admission whose entry committed ends with its commit answer.
  for (auto& w : learner_waits_) client_reply(w.req, ClientOk{w.response});
  learner_waits_.clear();
}

// Leaves whatever role the node had. The vote and leader_ must be up to date before the call,
// since the waiting clients are sent to the leader that forward() names.
void Core::become_follower(std::string_view why) {
  const bool was_leader = state_ == ServerState::Leader;
  const bool was_candidate = state_ == ServerState::Candidate;
  if (was_leader)
    emit(action::Leadership{action::Leadership::Kind::SteppedDown, led_term_, std::string(why)});
  state_ = is_voter() ? ServerState::Follower : ServerState::Learner;
  if (was_leader || was_candidate) {
    progress_.clear();
    granted_.clear();
    fail_waiters(forward());
  }
  // A leader ran no election timer; a candidate keeps the one it has, so that merely seeing a
  // higher term never postpones the next election.
  if (was_leader) reset_election_timer();
}

void Core::step_down_to(const Vote& v) {
  set_vote(v);
  // A committed vote belongs to an elected leader and gives clients a place to go; an uncommitted
  // one only names a candidate. Nothing has been heard from either yet, so a vote request need not
  // be held off.
  leader_ = v.committed ? std::optional<NodeId>(v.leader_id.node_id) : std::nullopt;
  heard_leader_ = false;
  become_follower(fmt::format("a peer holds the newer vote {}", to_string(v)));
}

// Takes the sender of an append or snapshot request as leader, unless its term is old, it claims
// to be this node, or another leader is already known for the same term. On success the vote is
// recorded as committed, a leader or candidate here gives way, and the election timer starts anew.
bool Core::accept_leader(const Vote& lv) {
  if (lv.leader_id.term < vote_.leader_id.term) return false;
  if (lv.leader_id.node_id == id_) return false;
  if (lv.leader_id.term == vote_.leader_id.term && vote_.committed &&
      vote_.leader_id.node_id != lv.leader_id.node_id)
    return false;
  leader_ = lv.leader_id.node_id;
  set_vote(Vote{lv.leader_id, true});
  if (state_ == ServerState::Leader || state_ == ServerState::Candidate) {
    become_follower(fmt::format("node {} leads term {}", lv.leader_id.node_id, lv.leader_id.term));
  } else if (state_ != ServerState::Shutdown) {
    state_ = is_voter() ? ServerState::Follower : ServerState::Learner;
  }
  leader_contact_ = now_;
  heard_leader_ = true;
  reset_election_timer();
  return true;
}

void Core::start_election(std::string_view why) {
  // A node without a vote cannot win; rearming the timer keeps the past deadline from firing on
  // each tick.
  if (fatal_ || !is_voter()) {
    reset_election_timer();
    return;
  }
  // The number travels as the tag of the vote requests, so that vote_response can tell answers to
  // this election from late ones to an earlier one.
  ++election_seq_;
  set_vote(Vote{{vote_.leader_id.term + 1, id_}, false});
  emit(action::Leadership{action::Leadership::Kind::ElectionStarted, vote_.leader_id.term,
                          std::string(why)});
  state_ = ServerState::Candidate;
  leader_.reset();
  heard_leader_ = false;
  progress_.clear();
  // The node votes for itself; the SaveVote queued above records that vote before any request for
  // others' votes.
  granted_ = {id_};
  reset_election_timer();
  const auto& m = membership().membership;
  for (auto voter : m.voter_ids()) {
    if (voter == id_) continue;
    emit(action::Send{voter, node_record(voter).value_or(AddressRecord{}), Stream::Vote,
                      election_seq_, cfg_.election_min_ms,
                      VoteRequest{vote_, last_log_id()}});
  }
  // With a single voter its own vote is already the quorum, and no answer will ever come to
  // trigger the change.
  if (is_quorum(m, granted_)) become_leader();
}

// Turns the won vote into a committed one of the same term and takes up the leader's work. It
// needs a quorum in granted_, which both callers check.
void Core::become_leader() {
  set_vote(Vote{vote_.leader_id, true});
  led_term_ = vote_.leader_id.term;
  std::string votes;
  for (auto id : granted_) votes += (votes.empty() ? "" : ", ") + std::to_string(id);
  emit(action::Leadership{action::Leadership::Kind::Elected, led_term_,
                          granted_.size() == 1 ? std::string("the only voter")
                                               : "granted by nodes " + votes});
  state_ = ServerState::Leader;
  leader_ = id_;
  progress_.clear();
  sync_progress();  // every follower starts with a full election timeout to answer
  // Entries of earlier terms do not commit by counting, so a new leader would leave them hanging
  // until a client writes. The blank entry of its own term carries them along. It follows
  // sync_progress, so that each follower's next index points at it and the round below sends it.
  leader_append(BlankPayload{});
  heartbeat_deadline_ = now_ + cfg_.heartbeat_ms;
  replicate_all(true);
}

// Walks back from the newest entry to the oldest one of this leader. With terms 2, 2, 3, 3 and a
// vote of term 3 it returns the third entry. If the blank entry is purged, the oldest entry of the
// term still held stands in for it.
LogId Core::blank_of_term() const {
  // The first entry of the current term: the blank entry this leader appended.
  for (auto it = log_.rbegin(); it != log_.rend(); ++it) {
    if (it->log_id.leader_id != vote_.leader_id) break;
    if (std::next(it) == log_.rend() || std::next(it)->log_id.leader_id != vote_.leader_id)
      return it->log_id;
  }
  return last_log_id().value_or(LogId{});
}

// ---- boot ----

void Core::boot(BootState st, Millis now) {
  now_ = now;
  vote_ = st.vote.value_or(Vote{});
  purged_ = st.log_state.last_purged;
  // No apply is under way at start, so both marks begin at what the state machine has on disk:
  // applying_ is what was handed out, applied_ what was reported done.
  applied_ = applying_ = st.applied.last_applied;
  base_membership_ = st.applied.last_membership;
  snapshot_ = std::move(st.snapshot);

  // Ends the boot through fail(), which puts the node into Shutdown with the index it missed and,
  // if known, the one it found there.
  auto fail_boot = [&](std::uint64_t want, std::optional<std::uint64_t> got) {
    fail(Fatal{StorageError::defensive(subject::Logs{}, violation::LogIndexNotFound{want, got})});
  };

  // The log must run without gaps from the purge marker; a gap below the applied entry only
  // loses entries the state machine already has.
  bool contiguous = true;
  {
    std::uint64_t expect = next_index(purged_);
    for (const auto& e : st.entries) {
      // Entries at or below the purge marker can be left over from an unfinished purge and are
      // neither checked nor loaded. With the marker at 10, entries 9, 11, 12 are without gap,
      // while 11, 12, 14 are not.
      if (e.log_id.index < expect) continue;
      if (e.log_id.index != expect) {
        contiguous = false;
        break;
      }
      ++expect;
    }
  }
  if (contiguous) {
    for (auto& e : st.entries)
      if (e.log_id.index >= next_index(purged_)) log_.push_back(std::move(e));
  } else {
    // Only the applied state can make up for a gap. With entry 20 applied and the log holding 11,
    // 12, 15, 21, 22, the marker moves to 20 and 21 and 22 stay. If 21 were missing too, an entry
    // nobody has would be skipped, so the boot fails.
    if (!applied_) return fail_boot(next_index(purged_), std::nullopt);
    purged_ = applied_;
    std::uint64_t expect = applied_->index + 1;
    for (auto& e : st.entries) {
      if (e.log_id.index <= applied_->index) continue;
      if (e.log_id.index != expect) return fail_boot(expect, e.log_id.index);
      log_.push_back(std::move(e));
      ++expect;
    }
    emit(action::PurgeLog{*applied_});
  }

  // Entries purged beyond what was applied are in neither the log nor the state machine, so the
  // node cannot continue from here.
  if (purged_ && applied_ && purged_->index > applied_->index)
    return fail_boot(applied_->index + 1, purged_->index);
  if (purged_ && !applied_) return fail_boot(0, purged_->index);

  // The log does not hold the applied entry itself (an install of a snapshot stopped between
  // the restore and the purge): what it holds up to there is stale, and covered anyway.
  if (applied_ && !opt_lt(last_log_id(), applied_)) {
    if (auto mine = log_id_at(applied_->index); mine && *mine != *applied_) {
      purge_to(*applied_);
      emit(action::PurgeLog{*applied_});
    }
  }
  // The log ends below what the state machine applied: everything in it is covered.
  if (applied_ && opt_lt(last_log_id(), applied_)) {
    log_.clear();
    purged_ = applied_;
    emit(action::PurgeLog{*applied_});
  }

  // What was loaded came from disk and counts as flushed. The commit mark is first raised to the
  // applied entry and then cut to the end of the log; the steps above made sure that the log
  // reaches the applied entry, so the cut cannot undo the raise.
  flushed_ = last_log_id();
  committed_ = st.committed;
  if (opt_lt(committed_, applied_)) committed_ = applied_;
  if (opt_lt(last_log_id(), committed_)) committed_ = last_log_id();
  rebuild_memberships();

  state_ = is_voter() ? ServerState::Follower : ServerState::Learner;
  // A restarted node may have missed a leader that is alive: it treats the boot as having just
  // heard one, so that its first vote or term change waits one election minimum.
  heard_leader_ = true;
  leader_contact_ = now_;
  maybe_apply();
  // A sole voter has nobody to wait for or to disturb, so it stands for election at once instead
  // of sitting out a timeout.
  if (is_voter() && cfg_.enable_elect && is_quorum(membership().membership, {id_})) {
    start_election("the only voter, at start");
  } else {
    reset_election_timer();
  }
}

// ---- time ----

void Core::tick(Millis now) {
  // Time never runs backwards here, even if the caller's clock does. Election deadlines are not
  // checked during an install, because the node would stand with a log that is about to be
  // replaced.
  now_ = std::max(now_, now);
  if (fatal_) return;
  if ((state_ == ServerState::Follower || state_ == ServerState::Candidate) &&
      cfg_.enable_elect && !installing_ && now_ >= election_deadline_) {
    start_election(state_ == ServerState::Candidate ? "the last election did not finish in time"
                                                    : "no leader heard within the election timeout");
  }
  if (state_ != ServerState::Leader) return;
  // Tested before the heartbeat, so that a leader without quorum does not send another round that
  // keeps its followers quiet.
  if (now_ >= quorum_lapses_at()) {
    // Check-quorum: a leader that no quorum answers can commit nothing
    // and, while its heartbeats still arrive, keeps the others from electing anyone.
    leader_.reset();
    become_follower(fmt::format("no quorum answered within {} ms", kQuorumWindows * cfg_.election_max_ms));
    return;
  }
  if (cfg_.enable_heartbeat && now_ >= heartbeat_deadline_) {
    heartbeat_deadline_ = now_ + cfg_.heartbeat_ms;
    replicate_all(true);
  }
  // Picks up the streams that no response will move on: those whose back-off has ended, those
  // whose last request timed out, and the next chunk of each snapshot. Streams with a request
  // under way wait for its answer.
  for (auto& [to, p] : progress_) {
    if (p.snapshotting) {
      if (!p.snap_inflight && now_ >= p.snap_next_at) send_chunk(to, p);
    } else if (!p.inflight && now_ >= p.backoff_until &&
               p.next < next_index(last_log_id())) {
      replicate(to, false);
    }
  }
}

// The earliest time at which tick has something to do, or kNever. It may lie in the past. Its
// conditions must match those of tick and replicate: a deadline that tick cannot act on would come
// back at once and keep the caller spinning.
Millis Core::next_deadline() const {
  if (fatal_) return kNever;
  Millis d = kNever;
  if ((state_ == ServerState::Follower || state_ == ServerState::Candidate) &&
      cfg_.enable_elect && !installing_)
    d = std::min(d, election_deadline_);
  if (state_ == ServerState::Leader) {
    if (cfg_.enable_heartbeat) d = std::min(d, heartbeat_deadline_);
    d = std::min(d, quorum_lapses_at());
    for (const auto& [to, p] : progress_) {
      if (p.snapshotting && !p.snap_inflight) d = std::min(d, p.snap_next_at);
      // Entries wait for this follower once its back-off ends; a follower that needs a
      // snapshot still being built waits for the next heartbeat.
      if (!p.snapshotting && !p.inflight && entries_sendable(p))
        d = std::min(d, std::max(p.backoff_until, now_));
    }
  }
  return d;
}

// ---- requests from peers ----

void Core::vote_request(RpcId rpc, const VoteRequest& req) {
  if (fatal_) return reply(rpc, RpcResult<VoteResponse>(std::unexpected(RaftError{*fatal_})));
  // The vote is read when deny is called, not here, so a refusal after taking a higher term
  // reports the new vote. A refused candidate of an older term learns from it that it is behind.
  auto deny = [&] { reply(rpc, RpcResult<VoteResponse>(VoteResponse{vote_, false, last_log_id()})); };
  const auto& rv = req.vote.leader_id;
  if (rv.term < vote_.leader_id.term) return deny();
  // A live leader, and a follower that hears from one, do not help anyone depose it, nor take
  // the candidate's term: a voter that was removed and never learnt it cannot disrupt the group.
  if (rv.term > vote_.leader_id.term &&
      (state_ == ServerState::Leader ||
       (state_ == ServerState::Follower && heard_leader_ &&
        now_ < leader_contact_ + cfg_.election_min_ms)))
    return deny();
  // One vote per term: whoever has it keeps it. The same candidate asking again passes and is
  // granted again, which makes a repeated request harmless.
  if (rv.term == vote_.leader_id.term && vote_.leader_id != rv) return deny();
  // The candidate's log must be at least as up to date as ours.
  const auto mine = last_log_id();
  // An empty log here accepts any candidate, and a candidate with an empty log is refused by a
  // node that has entries. Without this rule a leader could be elected that lacks committed
  // entries.
  const bool log_ok = !(mine && (!req.last_log_id || *req.last_log_id < *mine));
  if (rv.term > vote_.leader_id.term) {
    // A higher term is taken even when the vote is refused, so that our own next election
    // outbids a candidate that cannot win. Recording that candidate as the one of this term
    // binds us no further than having voted for nobody: we vote for no one else in it.
    set_vote(Vote{rv, false});
    leader_.reset();
    heard_leader_ = false;
    become_follower(fmt::format("node {} asks for votes in term {}", rv.node_id, rv.term));
  }
  if (!log_ok) return deny();
  // Only a granted vote postpones the node's own election. A candidate that was refused must not
  // hold back others that could win.
  reset_election_timer();
  reply(rpc, RpcResult<VoteResponse>(VoteResponse{vote_, true, last_log_id()}));
}

void Core::append_request(RpcId rpc, const AppendEntriesRequest& req) {
  using R = RpcResult<AppendEntriesResponse>;
  if (fatal_) return reply(rpc, R(std::unexpected(RaftError{*fatal_})));
  // Marks where the actions of this request begin, so that the end of the method can see whether
  // it queued any write. accept_leader counts as well, since it may save a vote.
  const std::size_t actions_before = actions_.size();
  if (!accept_leader(req.vote)) return reply(rpc, R(AppendHigherVote{vote_}));
  if (installing_) return reply(rpc, R(AppendConflict{}));

  // The new entries may only be added if both logs agree on the one before them. Below the purge
  // marker there is nothing left to compare; such entries were applied here and are taken as
  // agreeing.
  if (req.prev_log_id) {
    const LogId& p = *req.prev_log_id;
    bool covered = purged_ && p.index < purged_->index;
    if (!covered) {
      auto mine = log_id_at(p.index);
      if (!mine || *mine != p) return reply(rpc, R(AppendConflict{}));
    }
  }
  std::vector<Entry> fresh;
  for (const auto& e : req.entries) {
    const auto idx = e.log_id.index;
    if (purged_ && idx <= purged_->index) continue;
    // Entries already held are skipped until the first new one; from there on all are new. With
    // 1..9 here and a request for 7..10 whose 8 differs, 7 is skipped, 8 and 9 are truncated, and
    // 8..10 are appended. Truncating on a mere repetition would lose newer entries sent since.
    if (fresh.empty()) {
      auto mine = log_id_at(idx);
      if (mine && *mine == e.log_id) continue;
      if (mine) {
        // A committed entry cannot change in Raft. A different one at that index means that the
        // logs have diverged for good, so the node stops instead of overwriting what it may have
        // applied.
        if (committed_ && idx <= committed_->index) {
          fail(Fatal{StorageError::defensive(
              subject::Log{e.log_id}, violation::ConflictWithApplied{committed_, e.log_id})});
          return reply(rpc, R(std::unexpected(RaftError{*fatal_})));
        }
        emit(action::TruncateLog{*mine});
        truncate_from(idx);
      }
      // The entry would leave a hole in the log. The conflict makes the leader step back and start
      // further down.
      if (idx != next_index(last_log_id())) {
        if (!fresh.empty()) emit(action::AppendLog{std::move(fresh)});
        return reply(rpc, R(AppendConflict{}));
      }
    }
    fresh.push_back(e);
    append_local(e);
  }
  if (!fresh.empty()) emit(action::AppendLog{std::move(fresh)});

  OptLogId matched = req.entries.empty() ? req.prev_log_id : req.entries.back().log_id;
  // A success that saved no vote, wrote nothing and vouches only for flushed entries depends on
  // no pending write: it leaves at once rather than behind the writes of earlier requests.
  bool wrote = false;
  for (std::size_t i = actions_before; i < actions_.size(); ++i) {
    const Action& a = actions_[i];
    wrote = wrote || std::holds_alternative<action::SaveVote>(a) ||
            std::holds_alternative<action::AppendLog>(a) ||
            std::holds_alternative<action::TruncateLog>(a);
  }
  const bool at_once = !wrote && !opt_lt(flushed_, matched);
  // Only what this request has proved equal may be committed. With the leader's commit at 12 and
  // the match ending at 9, the commit goes to 9: entries above 9 could be leftovers of an older
  // leader.
  if (req.leader_commit && matched) {
    auto c = std::min(req.leader_commit->index, matched->index);
    if (auto lid = log_id_at(c)) set_committed(*lid);
  }
  emit(action::Reply{rpc, R(AppendSuccess{}), !at_once});
}

void Core::snapshot_chunk(RpcId rpc, const InstallSnapshotRequest& req) {
  using R = RpcResult<InstallSnapshotResponse>;
  if (fatal_) return reply(rpc, R(std::unexpected(RaftError{*fatal_})));
  // A refused sender gets the vote held here; snapshot_response compares it and steps down if it
  // is greater.
  if (!accept_leader(req.vote)) return reply(rpc, R(InstallSnapshotResponse{vote_}));
  const auto& id = req.meta.snapshot_id;
  // The error names the snapshot and offset expected here. The leader then starts over from the
  // first chunk.
  auto mismatch = [&] {
    SnapshotSegment expected{receiving_ ? receiving_->snapshot_id : std::string(),
                             receiving_ ? receiving_->data.size() : 0};
    reply(rpc, R(std::unexpected(RaftError{SnapshotMismatch{expected, {id, req.offset}}})));
  };
  if (installing_) {
    // The leader gave up waiting for the restore and sends the last chunk again: it gets the
    // answer of the install, rather than a mismatch that would start the whole snapshot over.
    if (req.done && id == install_id_) return install_rpcs_.push_back(rpc);
    return mismatch();
  }
  // Offset 0 always begins anew and throws away a partly received snapshot. Later chunks must have
  // the same id and continue exactly where the data ends.
  if (req.offset == 0) {
    receiving_ = Receiving{id, req.data};
  } else if (receiving_ && receiving_->snapshot_id == id &&
             receiving_->data.size() == req.offset) {
    receiving_->data.insert(receiving_->data.end(), req.data.begin(), req.data.end());
  } else if (receiving_ && receiving_->snapshot_id == id && !req.done &&
             req.offset + req.data.size() == receiving_->data.size()) {
    return reply(rpc, R(InstallSnapshotResponse{vote_}));  // the last chunk again
  } else if (req.done && req.meta.last_log_id && committed_ &&
             req.meta.last_log_id->index <= committed_->index) {
    // The last chunk again, after its install: nothing is missing any more.
    return reply(rpc, R(InstallSnapshotResponse{vote_}));
  } else {
    return mismatch();
  }
  if (!req.done) return reply(rpc, R(InstallSnapshotResponse{vote_}));

  SharedBytes data(std::move(receiving_->data));
  receiving_.reset();
  const auto& last = req.meta.last_log_id;
  // A snapshot that reaches no further than the commit mark brings nothing new; restoring it would
  // take the state machine back. It is reported as received.
  if (!last || (committed_ && last->index <= committed_->index))
    return reply(rpc, R(InstallSnapshotResponse{vote_}));
  // From here until snapshot_installed nothing is appended or applied. The request gets no answer
  // yet: install_rpcs_ holds it until the restore ends or the node fails. The data is kept, since
  // it becomes this node's own snapshot afterwards.
  installing_ = true;
  install_id_ = id;
  install_rpcs_ = {rpc};
  install_data_ = data;
  emit(action::InstallSnapshot{req.meta, std::move(data)});
}

// ---- responses ----

void Core::vote_response(NodeId from, std::uint64_t tag,
                         std::expected<VoteResponse, RpcError> r) {
  // A failed request needs no handling: if too few votes arrive, the election timer starts the
  // next election.
  if (fatal_ || !r) return;
  // Checked before role and tag, because a newer vote matters even in a late answer. A grant
  // counts only for this election and this vote; granted_ is a set, so a node answering twice
  // counts once.
  if (vote_greater(r->vote, vote_)) return step_down_to(r->vote);
  if (state_ != ServerState::Candidate || tag != election_seq_) return;
  if (r->granted && r->vote.leader_id == vote_.leader_id) {
    granted_.insert(from);
    if (is_quorum(membership().membership, granted_)) become_leader();
  }
}

void Core::append_response(NodeId from, Stream stream, std::uint64_t tag,
                           std::expected<AppendEntriesResponse, RpcError> r) {
  if (fatal_ || state_ != ServerState::Leader) return;
  if (r) {
    if (auto* hv = std::get_if<AppendHigherVote>(&*r); hv && vote_greater(hv->vote, vote_))
      return step_down_to(hv->vote);
    // Any answer shows that the follower can be reached, a conflict or a late one included. The
    // check for a lost quorum goes by this time, not by how far replication has come.
    if (auto pit = progress_.find(from); pit != progress_.end()) pit->second.last_ack = now_;
  }
  // Answers to ensure_linearizable, found by their tag. Heartbeats from send_heartbeat use tag 0
  // and end here, having renewed last_ack.
  if (stream == Stream::Confirm) {
    auto it = confirms_.find(tag);
    if (it == confirms_.end()) return;
    if (r) {
      it->second.acks.insert(from);
    } else {
      it->second.fails.insert(from);
    }
    const auto& m = membership().membership;
    if (is_quorum(m, it->second.acks)) return finish_confirm(tag, it->second, true);
    // Without a quorum the round is given up only when each voter has either answered or failed;
    // until then an outstanding answer can still complete it.
    for (auto v : m.voter_ids())
      if (!it->second.acks.contains(v) && !it->second.fails.contains(v)) return;
    return finish_confirm(tag, it->second, false);
  }

  auto pit = progress_.find(from);
  if (pit == progress_.end()) return;
  Progress& p = pit->second;
  // One request per follower is under way, and its number must match. An answer to an earlier one
  // would be read against the wrong sent_prev and sent_last.
  if (!p.inflight || tag != p.seq) return;
  p.inflight = false;
  if (!r) {
    if (std::holds_alternative<RpcUnreachable>(r.error()) ||
        std::holds_alternative<RpcRemoteError>(r.error()))
      p.backoff_until = now_ + cfg_.unreachable_backoff_ms;
    // A request that outlasts its bound is sent again at once: sent whole, it would keep
    // outlasting it on a slow link, so it shrinks until it fits. Halving the window itself
    // would take dozens of rounds to go below what was sent.
    if (std::holds_alternative<RpcTimeout>(r.error())) {
      ++p.timeouts;
      // With a window of 8 MiB and 1 MiB sent, the next window is 512 KiB, not 4 MiB. It does not
      // go below 64 KiB.
      if (p.sent_bytes > 0)
        p.window_bytes =
            std::max<std::uint64_t>(std::min(p.window_bytes, p.sent_bytes) / 2, kMinWindowBytes);
      // The repetition ends at the last entry sent the first time, so it does not grow with
      // entries appended since. Further time-outs can only lower this limit; an answer lifts it.
      if (p.sent_last && p.sent_last != p.sent_prev)
        p.resend_upto = std::min(p.resend_upto.value_or(p.sent_last->index), p.sent_last->index);
    }
    return;
  }
  // Any answer proves that the link carries this size, so the window doubles again, up to
  // max_payload_bytes.
  p.timeouts = 0;
  p.resend_upto.reset();
  p.window_bytes = std::min(p.window_bytes * 2, cfg_.max_payload_bytes);
  if (auto* hv = std::get_if<AppendHigherVote>(&*r)) {
    if (vote_greater(hv->vote, vote_)) step_down_to(hv->vote);
    return;
  }
  // Steps back in growing strides to find where the logs agree. From prev 100 the next index goes
  // to 100, then to 98, then to 94, as the stride doubles from 1. Far-apart logs thus need few
  // rounds. What the follower has confirmed is the lower limit.
  if (std::holds_alternative<AppendConflict>(*r)) {
    if (!p.sent_prev) return;
    auto prev = p.sent_prev->index;
    auto next = prev + 1 >= p.stride ? prev + 1 - p.stride : 0;
    p.stride = std::min<std::uint64_t>(p.stride * 2, 1 << 20);
    p.next = std::max(next, next_index(p.matched));
    replicate(from, false);
    return;
  }
  // A plain success vouches for everything sent, and for an empty request for the previous entry,
  // which ends the probing. The match only rises, whatever order answers arrive in.
  OptLogId matched = p.sent_last;
  if (auto* ps = std::get_if<AppendPartialSuccess>(&*r)) matched = ps->matching;
  if (opt_lt(p.matched, matched)) p.matched = matched;
  p.next = std::max(p.next, next_index(p.matched));
  if (p.next > next_index(last_log_id())) p.next = next_index(last_log_id());
  p.stride = 1;
  // Committing can append a membership that drops this follower, or end in fail(), and both erase
  // from progress_. So p must not be used after this call, and replicate looks the follower up
  // again.
  advance_commit();
  check_learner_waits();
  if (state_ == ServerState::Leader) replicate(from, false);
}

void Core::snapshot_response(NodeId from, std::uint64_t tag,
                             std::expected<InstallSnapshotResponse, RpcError> r) {
  if (fatal_ || state_ != ServerState::Leader) return;
  auto pit = progress_.find(from);
  if (pit == progress_.end()) return;
  Progress& p = pit->second;
  // Only the answer to the chunk now under way counts; a stream that was restarted has a newer
  // number.
  if (!p.snapshotting || !p.snap_inflight || tag != p.snap_seq) return;
  p.snap_inflight = false;
  if (!r) {
    if (auto* re = std::get_if<RpcRemoteError>(&r.error())) {
      if (std::holds_alternative<SnapshotMismatch>(re->error.error)) {
        // A refused first chunk means the follower is still busy with an earlier install: sent
        // again at once, the whole chunk would go back and forth until that restore ends.
        p.snap_next_at = now_ + (p.snap_offset == 0 ? cfg_.install_snapshot_timeout_ms : 1);
        p.snap_offset = 0;
      } else {
        p.snap_next_at = now_ + cfg_.unreachable_backoff_ms;
      }
    } else if (std::holds_alternative<RpcUnreachable>(r.error())) {
      p.snap_next_at = now_ + cfg_.unreachable_backoff_ms;
    } else {
      // A time-out keeps the offset, so the same chunk goes out again after a millisecond; only a
      // mismatch starts the snapshot over.
      p.snap_next_at = now_ + 1;
    }
    return;
  }
  if (vote_greater(r->vote, vote_)) return step_down_to(r->vote);
  p.last_ack = now_;
  // The last chunk is confirmed after the restore, so the follower now holds everything the
  // snapshot covers and the log stream continues right after it. As in append_response, p is not
  // to be used once the commit has advanced.
  if (p.snap_offset + p.snap_len >= p.snap.data.size()) {
    p.snapshotting = false;
    if (opt_lt(p.matched, p.snap.meta.last_log_id)) p.matched = p.snap.meta.last_log_id;
    p.next = next_index(p.matched);
    p.snap = Snapshot{};
    advance_commit();
    check_learner_waits();
    if (state_ == ServerState::Leader) replicate(from, false);
    return;
  }
  p.snap_offset += p.snap_len;
  p.snap_next_at = now_ + 1;
}

// ---- leader replication ----

void Core::sync_progress() {
  // Brings the follower list in line with the membership: voters and learners without this node.
  // Those that stay keep their progress, as resetting it would lose what they confirmed.
  const auto& m = membership().membership;
  std::set<NodeId> members = m.voter_ids();
  for (const auto& [id, rec] : m.nodes) members.insert(id);
  members.erase(id_);
  for (auto it = progress_.begin(); it != progress_.end();) {
    it = members.contains(it->first) ? std::next(it) : progress_.erase(it);
  }
  for (auto id : members) {
    if (!progress_.contains(id)) {
      Progress p;
      // A newcomer starts at the end of the log, since nothing is known about its own. The first
      // request to it is a probe, and conflicts lead back from there to what it lacks.
      p.next = next_index(last_log_id());
      p.last_ack = now_;
      progress_.emplace(id, std::move(p));
    }
  }
}

// Neither call may add to or erase from progress_, since the loop is walking through it.
void Core::replicate_all(bool heartbeat) {
  const Membership& m = membership().membership;
  for (auto& [to, p] : progress_) {
    // Every voter hears each heartbeat round, whatever holds up its replication stream: a
    // follower left without one for an election timeout would depose a healthy leader.
    if (!replicate(to, heartbeat) && heartbeat && m.is_voter(to)) send_heartbeat(to, p);
  }
}

// Names as previous entry the one the follower has confirmed, so the log check does not fail. It
// carries no entries and leaves the state of the replication stream alone, so it can go out beside
// a request under way.
void Core::send_heartbeat(NodeId to, const Progress& p) {
  emit(action::Send{to, node_record(to).value_or(AddressRecord{}), Stream::Confirm, 0,
                    cfg_.heartbeat_ms, AppendEntriesRequest{vote_, p.matched, {}, committed_},
                    false});
}

// Tells whether replicate could send the next entry from the log now. Entries that need a snapshot
// are left out, or next_deadline would report work that tick cannot do.
bool Core::entries_sendable(const Progress& p) const {
  if (p.next >= next_index(last_log_id())) return false;
  if (p.next == 0 ? purged_.has_value() : !log_id_at(p.next - 1)) return false;
  const Entry* e = entry_at(p.next);
  return e && approx_size(*e) <= cfg_.max_payload_bytes;
}

// The time at which the last possible majority stops counting as alive. In each configuration the
// position is the same as in quorum_index. With a window of 1200 ms and last answers at 1000 and
// 4000, three voters give never, 5200 and 2200; the middle one, 5200, counts. A sole voter never
// lapses.
Millis Core::quorum_lapses_at() const {
  Millis at = kNever;
  for (const auto& config : membership().membership.configs) {
    if (config.empty()) continue;
    std::vector<Millis> until;
    for (auto v : config) {
      if (v == id_) {
        until.push_back(kNever);
      } else if (auto it = progress_.find(v); it != progress_.end()) {
        until.push_back(it->second.last_ack + kQuorumWindows * cfg_.election_max_ms);
      } else {
        until.push_back(0);
      }
    }
    std::sort(until.begin(), until.end(), std::greater<>());
    at = std::min(at, until[config.size() / 2]);
  }
  return at;
}

// Needs snapshot_ to be set. The follower gets its own copy of the snapshot, so a newer one built
// meanwhile cannot mix into its chunks. The first chunk leaves with a later tick.
void Core::start_snapshot_stream(Progress& p) {
  p.snapshotting = true;
  p.timeouts = 0;
  p.resend_upto.reset();
  p.snap = *snapshot_;
  p.snap_offset = 0;
  p.snap_inflight = false;
  p.snap_next_at = now_ + 1;
}

// True only if a request was queued; after a switch to a snapshot it is false as well, and
// replicate_all then sends a bare heartbeat. At most one request per follower is under way, which
// is what lets append_response judge an answer by sent_prev and sent_last.
bool Core::replicate(NodeId to, bool heartbeat) {
  auto it = progress_.find(to);
  if (it == progress_.end()) return false;
  Progress& p = it->second;
  if (p.inflight || p.snapshotting || now_ < p.backoff_until) return false;
  const auto end = next_index(last_log_id());
  // Without new entries only a heartbeat round sends something; otherwise each success would
  // trigger the next empty request without end.
  if (!heartbeat && p.next >= end) return false;
  if (p.next > end) p.next = end;

  OptLogId prev;
  bool available;
  // A request must name the entry before its first one, so that id must still be known. Starting
  // at index 0 there is none, which is right only as long as nothing was purged.
  if (p.next == 0) {
    available = !purged_;
  } else {
    prev = log_id_at(p.next - 1);
    available = prev.has_value();
  }
  // A follower lagging more than the threshold catches up from the snapshot when that covers
  // more than it has, even while the log still holds what it lacks.
  const bool far_behind = available && end - p.next > cfg_.replication_lag_threshold &&
                          snapshot_ && next_index(snapshot_->meta.last_log_id) > p.next;
  // With a threshold of 1000, a log ending at 5000, next index 3000 and a snapshot up to 4500, the
  // lag is 2001 and the snapshot brings the follower 1501 entries further.
  if (far_behind) {
    start_snapshot_stream(p);
    return false;
  }
  if (!available) {
    // The follower needs entries that are gone: send a snapshot that covers them.
    bool covers = snapshot_ && purged_ &&
                  next_index(snapshot_->meta.last_log_id) >= next_index(purged_);
    if (!covers) {
      // One build at a time, whoever asked for it. The follower is not remembered: the next
      // heartbeat round comes back here and finds the finished snapshot.
      if (!building_) {
        building_ = true;
        emit(action::BuildSnapshot{});
      }
      return false;
    }
    start_snapshot_stream(p);
    return false;
  }
  // Until the follower has confirmed `prev`, a request is a probe: it carries only what fits the
  // window, none at all when the first entry does not, so that a slow link still learns
  // where the follower's log ends.
  const bool probing = p.next != next_index(p.matched);
  const std::uint64_t budget = std::min(p.window_bytes, cfg_.max_payload_bytes);
  const Entry* first = entry_at(p.next);
  const bool covered = snapshot_ && next_index(snapshot_->meta.last_log_id) > p.next;
  const bool coverable = covered || next_index(applied_) > p.next;
  // No request can carry the entry (the peer would refuse it, every time), or the link cannot
  // carry it within the bound (it alone timed out, again and again): the follower gets it
  // inside a snapshot, whose chunks have a bound of their own. An entry too slow for the link
  // that no snapshot can hold yet is still tried.
  const bool too_large = first && approx_size(*first) > cfg_.max_payload_bytes;
  const bool too_slow = first && !probing && p.timeouts >= kTimeoutsBeforeSnapshot &&
                        approx_size(*first) > budget && coverable;
  if (too_large || too_slow) {
    if (covered) {
      start_snapshot_stream(p);
    } else if (!building_ && next_index(applied_) > p.next) {
      building_ = true;
      emit(action::BuildSnapshot{});
    }
    return false;
  }
  AppendEntriesRequest req{vote_, prev, {}, committed_};
  std::uint64_t bytes = 0;
  const std::uint64_t upto = p.resend_upto.value_or(std::numeric_limits<std::uint64_t>::max());
  // Outside a probe the first entry goes even if it exceeds the budget, or it would never get
  // through. With a budget of 100 KiB and entries of 80 and 30 KiB only the first is sent, as 110
  // is too much.
  for (auto i = p.next; i < end && i <= upto && req.entries.size() < cfg_.max_payload_entries;
       ++i) {
    const Entry* e = entry_at(i);
    auto sz = approx_size(*e);
    if ((probing || !req.entries.empty()) && bytes + sz > budget) break;
    bytes += sz;
    req.entries.push_back(*e);
  }
  p.inflight = true;
  // The number and the range sent are noted here for append_response. For an empty request the end
  // is the previous entry, so that its success confirms just that one.
  ++p.seq;
  p.sent_bytes = bytes;
  p.sent_prev = prev;
  p.sent_last = req.entries.empty() ? prev : OptLogId(req.entries.back().log_id);
  // Without entries, or with entries already on our disk, the request depends on no write of
  // ours: a heartbeat, a probe or a repetition does not wait behind the leader's own appends.
  const bool after_log =
      !req.entries.empty() && opt_lt(flushed_, OptLogId(req.entries.back().log_id));
  emit(action::Send{to, node_record(to).value_or(AddressRecord{}), Stream::Replication, p.seq,
                    cfg_.heartbeat_ms, std::move(req), after_log});
  return true;
}

void Core::send_chunk(NodeId to, Progress& p) {
  // A stream that starts over (first chunk, or a retry of it) takes the newest snapshot: one
  // taken while the follower was unreachable may have been overtaken since.
  if (p.snap_offset == 0 && snapshot_ &&
      opt_lt(p.snap.meta.last_log_id, snapshot_->meta.last_log_id))
    p.snap = *snapshot_;
  // With 10 MiB and chunks of 4 MiB the offsets are 0, 4 and 8 MiB, the last with 2 MiB and done
  // set. An empty snapshot still goes out as one empty chunk with done set, so the follower
  // installs it.
  const auto size = p.snap.data.size();
  const auto off = std::min<std::uint64_t>(p.snap_offset, size);
  const auto len = std::min<std::uint64_t>(cfg_.snapshot_max_chunk_size, size - off);
  auto bytes = p.snap.data.view().subspan(off, len);
  InstallSnapshotRequest req{vote_, p.snap.meta, off, {bytes.begin(), bytes.end()},
                             off + len >= size};
  p.snap_inflight = true;
  ++p.snap_seq;
  p.snap_len = len;
  const Millis bound =
      off + len >= size ? last_chunk_timeout_ms(cfg_, size) : cfg_.install_snapshot_timeout_ms;
  emit(action::Send{to, node_record(to).value_or(AddressRecord{}), Stream::Snapshot, p.snap_seq,
                    bound, std::move(req)});
}

void Core::advance_commit() {
  if (state_ != ServerState::Leader) return;
  const auto& m = membership().membership;
  std::map<NodeId, OptLogId> matched;
  for (auto v : m.voter_ids()) {
    if (v == id_) {
      // The leader counts itself only with what is on its disk. Counting entries that are merely
      // in memory could commit one that a crash then takes away.
      matched[v] = flushed_;
    } else if (auto it = progress_.find(v); it != progress_.end()) {
      matched[v] = it->second.matched;
    }
  }
  auto idx = quorum_index(m, matched);
  if (!idx || (committed_ && *idx <= committed_->index)) return;
  auto lid = log_id_at(*idx);
  // Only an entry of the current term commits by counting; earlier ones commit with it.
  if (lid && lid->leader_id == vote_.leader_id) set_committed(*lid);
}

void Core::set_committed(const LogId& id) {
  // The commit mark only rises; this also makes repeated calls harmless.
  if (committed_ && id.index <= committed_->index) return;
  committed_ = id;
  emit(action::SaveCommitted{committed_});
  if (state_ == ServerState::Leader && change_ && !change_->last_step &&
      change_->entry.index <= id.index) {
    // The joint configuration is committed: move to the new one alone.
    const Membership& joint = membership().membership;
    // Voters that are not in the target leave the membership entirely, while learners stay. From
    // {1,2,3} and {3,4,5} with learner 6 the result is voters {3,4,5} and nodes 3 to 6.
    Membership next;
    next.configs.push_back(change_->target);
    for (const auto& [nid, rec] : joint.nodes)
      if (change_->target.contains(nid) || !joint.is_voter(nid)) next.nodes.emplace(nid, rec);
    // Set so that the next commit does not append this entry again. The client, who had no waiter
    // during the joint step, now gets its answer once this second entry is applied.
    change_->last_step = true;
    change_->entry = leader_append(MembershipPayload{std::move(next)});
    write_waiters_[change_->entry.index] = WriteWaiter{change_->req, change_->entry, true};
    replicate_all(false);
  }
  maybe_apply();
}

// Hands out what is both committed and on this node's disk. With 12 committed, 10 flushed and 8
// handed out, entries 9 and 10 go; 11 and 12 follow when log_flushed calls again.
void Core::maybe_apply() {
  if (installing_ || fatal_) return;
  auto upto = std::min(next_index(committed_), next_index(flushed_));
  if (upto <= next_index(applying_)) return;
  action::Apply a;
  std::vector<LogId> ids;
  for (auto i = next_index(applying_); i < upto; ++i) {
    const Entry* e = entry_at(i);
    if (!e) {
      return fail(Fatal{StorageError::defensive(subject::Logs{},
                                                violation::LogIndexNotFound{i, std::nullopt})});
    }
    a.entries.push_back(*e);
    ids.push_back(e->log_id);
  }
  // applying_ runs ahead of applied_, so that no entry is handed out twice while the state machine
  // works. The ids are kept so that applied() can assign the replies.
  applying_ = ids.back();
  apply_batches_.push_back(std::move(ids));
  emit(std::move(a));
}

// Batches must be reported in the order their Apply actions were queued, because the oldest one
// noted is matched with these replies by position. A missing reply counts as 0.
void Core::applied(const LogId& last, std::vector<ApplyReply> replies) {
  if (fatal_) return;
  std::vector<LogId> batch;
  if (!apply_batches_.empty()) {
    batch = std::move(apply_batches_.front());
    apply_batches_.pop_front();
  }
  if (opt_lt(applied_, OptLogId(last))) applied_ = last;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    const LogId& lid = batch[i];
    ApplyReply rep = i < replies.size() ? replies[i] : 0;
    if (auto it = write_waiters_.find(lid.index); it != write_waiters_.end()) {
      WriteWaiter w = it->second;
      write_waiters_.erase(it);
      // Another entry took this index, so the client's own was not applied; it gets an error
      // instead of someone else's reply.
      if (w.log_id != lid) {
        client_reply(w.req, std::unexpected(forward()));
        continue;
      }
      ClientWriteResponse resp{lid, rep, std::nullopt};
      if (w.membership) {
        if (const Entry* e = entry_at(lid.index); e && e->membership())
          resp.membership = *e->membership();
      }
      // Only now, with its last entry applied, is the change over and a new one accepted.
      if (change_ && change_->req == w.req) change_.reset();
      client_reply(w.req, ClientOk{std::move(resp)});
    }
    // The admission itself is through; from here on the client waits for the learner to catch up.
    if (auto it = learner_pending_.find(lid.index); it != learner_pending_.end()) {
      learner_waits_.push_back(std::move(it->second));
      learner_pending_.erase(it);
    }
  }
  check_reads();
  check_learner_waits();
  // A leader that the committed configuration left out hands over.
  if (state_ == ServerState::Leader && !is_voter() &&
      next_index(membership().log_id) <= next_index(applied_)) {
    leader_.reset();
    become_follower("the committed membership leaves it out of the voters");
  }
  maybe_snapshot();
}

// A confirmed read may run once the state machine has reached the index noted when it came in.
// Reads already covered are answered in the same call.
void Core::check_reads() {
  for (auto it = read_waiters_.begin(); it != read_waiters_.end();) {
    if (next_index(it->read_id) <= next_index(applied_)) {
      client_reply(it->req, ClientOk{it->read_id});
      it = read_waiters_.erase(it);
    } else {
      ++it;
    }
  }
}

// Answers blocking admissions once the learner is close enough: with the log at 5000, its match at
// 4200 and a threshold of 1000, the lag of 800 will do. Waiting also ends when this node no longer
// leads or the learner has left, since neither would ever be resolved otherwise.
void Core::check_learner_waits() {
  for (auto it = learner_waits_.begin(); it != learner_waits_.end();) {
    bool done = state_ != ServerState::Leader ||
                !membership().membership.nodes.contains(it->learner);
    if (!done) {
      auto p = progress_.find(it->learner);
      done = p == progress_.end() ||
             next_index(last_log_id()) - std::min(next_index(last_log_id()),
                                                  next_index(p->second.matched)) <=
                 cfg_.replication_lag_threshold;
    }
    if (done) {
      client_reply(it->req, ClientOk{it->response});
      it = learner_waits_.erase(it);
    } else {
      ++it;
    }
  }
}

// A confirmed read still waits in read_waiters_ for the state machine; one without a quorum fails
// with the nodes that did answer. c lives inside confirms_, so the erase has to come after its
// last use.
void Core::finish_confirm(std::uint64_t id, Confirm& c, bool ok) {
  if (ok) {
    read_waiters_.push_back(ReadWaiter{c.req, c.read_id});
  } else {
    client_reply(c.req, std::unexpected(ClientError{
                            QuorumNotEnough{to_string(membership().membership), c.acks}}));
  }
  confirms_.erase(id);
  check_reads();
}

void Core::maybe_snapshot() {
  if (building_ || installing_ || !applied_) return;
  // Counts from the last snapshot, or from the purge marker if there is none. With a snapshot up
  // to 9999 and a setting of 5000, the next one starts when entry 14999 is applied.
  std::uint64_t base = snapshot_ ? next_index(snapshot_->meta.last_log_id) : next_index(purged_);
  if (next_index(applied_) >= base + cfg_.snapshot_logs_since_last) {
    building_ = true;
    emit(action::BuildSnapshot{});
  }
}

void Core::snapshot_built(Snapshot s) {
  building_ = false;
  if (fatal_) return;
  // A snapshot installed meanwhile may be newer than the one just built; the newer stays.
  if (!snapshot_ || opt_lt(snapshot_->meta.last_log_id, s.meta.last_log_id)) snapshot_ = std::move(s);
  const auto& last = snapshot_->meta.last_log_id;
  if (!last || last->index < cfg_.max_in_snapshot_log_to_keep) return;
  // Keeps the given number of entries below the snapshot, so that followers slightly behind can be
  // served from the log. With the snapshot at 20000 and 1000 to keep, the purge goes to 19000. It
  // is put off while it would remove less than one batch.
  auto upto = std::min(last->index - cfg_.max_in_snapshot_log_to_keep, index_of(applied_));
  if (purged_ && upto < purged_->index + std::max<std::uint64_t>(cfg_.purge_batch_size, 1)) return;
  auto lid = log_id_at(upto);
  if (!lid) return;
  purge_to(*lid);
  emit(action::PurgeLog{*lid});
}

void Core::snapshot_installed(const SnapshotMeta& meta) {
  if (fatal_ || !installing_) return;
  installing_ = false;
  // The id is present: snapshot_chunk starts no install without one.
  const LogId last = *meta.last_log_id;
  auto mine = log_id_at(last.index);
  // If the log holds the very entry the snapshot ends with, what follows it is a valid
  // continuation and is kept.
  if (!(mine && *mine == last)) {
    // What the log holds above the snapshot does not continue it: drop it.
    if (next_index(last_log_id()) > last.index + 1) {
      auto since = log_id_at(std::max(first_index(), last.index + 1));
      if (since) emit(action::TruncateLog{*since});
    }
    log_.clear();
    // The dropped tail is no longer durable, whatever was flushed of it.
    flushed_ = last;
  }
  purge_to(last);
  emit(action::PurgeLog{last});
  // Comes after purge_to, which may have set an older membership from the log as base. The one in
  // the snapshot is what holds at its last entry.
  base_membership_ = meta.last_membership;
  rebuild_memberships();
  if (opt_lt(flushed_, OptLogId(last))) flushed_ = last;
  if (opt_lt(committed_, OptLogId(last))) {
    committed_ = last;
    emit(action::SaveCommitted{committed_});
  }
  // The snapshot contains the effect of everything up to its last entry, so both marks jump there;
  // handing those entries out again would apply them twice.
  if (opt_lt(applied_, OptLogId(last))) applied_ = last;
  if (opt_lt(applying_, OptLogId(last))) applying_ = last;
  snapshot_ = Snapshot{meta, install_data_};
  install_data_ = SharedBytes{};
  if (state_ != ServerState::Shutdown)
    state_ = is_voter() ? ServerState::Follower : ServerState::Learner;
  reset_election_timer();
  // The leader learns only now that the last chunk arrived, including requests it repeated during
  // the restore. It then takes the snapshot as matched.
  for (auto rpc : std::exchange(install_rpcs_, {}))
    reply(rpc, RpcResult<InstallSnapshotResponse>(InstallSnapshotResponse{vote_}));
  maybe_apply();
}

void Core::log_flushed(const LogId& last) {
  if (fatal_) return;
  auto mine = log_id_at(last.index);
  // Compares the whole id, not just the index: while a write was under way its entry may have been
  // truncated and replaced, and the report then says nothing about the new one. Reports that bring
  // nothing new are dropped.
  if (!mine || *mine != last || !opt_lt(flushed_, OptLogId(last))) return;
  flushed_ = last;
  if (state_ == ServerState::Leader) {
    advance_commit();
    check_learner_waits();
  }
  maybe_apply();
}

// The first cause stays. The leader's last notice comes before the state changes, then all clients
// and held install requests are answered, for no later event would do it. Clearing progress_ makes
// references into it invalid for callers further up.
void Core::fail(Fatal f) {
  if (fatal_) return;
  fatal_ = f;
  if (state_ == ServerState::Leader)
    emit(action::Leadership{action::Leadership::Kind::SteppedDown, led_term_,
                            "stopped: " + f.to_string()});
  fail_waiters(ClientError{f});
  if (installing_) {
    installing_ = false;
    for (auto rpc : std::exchange(install_rpcs_, {}))
      reply(rpc, RpcResult<InstallSnapshotResponse>(std::unexpected(RaftError{f})));
  }
  state_ = ServerState::Shutdown;
  progress_.clear();
}

void Core::storage_failed(StorageError error) { fail(Fatal{std::move(error)}); }

// An orderly stop takes the same path as a failure, so that nobody is left waiting.
void Core::shutdown() { fail(Fatal{Stopped{}}); }

// ---- client requests ----

LogId Core::leader_append(EntryPayload payload) {
  // The entry continues the log without a gap under the leader's own vote, so only a leader may
  // call this. It is in memory at once, but counts towards a quorum only after log_flushed reports
  // it.
  LogId lid{vote_.leader_id, next_index(last_log_id())};
  Entry e{lid, std::move(payload)};
  append_local(e);
  emit(action::AppendLog{{std::move(e)}});
  return lid;
}

void Core::initialize(RequestId req, Membership m) {
  if (refuse_if_stopped(req)) return;
  // Only a node that has neither entries nor a vote may be initialized; otherwise a second call
  // could found another group over an existing one.
  if (last_log_id() || vote_ != Vote{}) {
    return client_reply(req, std::unexpected(ClientError{InitializeError{
                                 InitializeError::Kind::NotAllowed, last_log_id(), vote_}}));
  }
  if (!m.is_voter(id_)) {
    return client_reply(req, std::unexpected(ClientError{InitializeError{
                                 InitializeError::Kind::NotInMembers, last_log_id(), vote_}}));
  }
  // The first entry gets term 0 and index 0, before any election. Every node initialized with the
  // same membership thus holds an identical first entry.
  Entry e{LogId{{0, 0}, 0}, MembershipPayload{std::move(m)}};
  append_local(e);
  emit(action::AppendLog{{std::move(e)}});
  client_reply(req, ClientOk{}, true);
  state_ = ServerState::Follower;
  if (cfg_.enable_elect && is_quorum(membership().membership, {id_})) {
    start_election("initialized as the only voter");
  } else {
    reset_election_timer();
  }
}

// The client is not answered here but in applied(), after a quorum has the entry and the state
// machine has run it. The waiter is filed under the index and keeps the full id for the check
// there.
void Core::client_write(RequestId req, EntryPayload payload) {
  if (refuse_if_stopped(req)) return;
  if (state_ != ServerState::Leader) return client_reply(req, std::unexpected(forward()));
  bool is_membership = std::holds_alternative<MembershipPayload>(payload);
  auto lid = leader_append(std::move(payload));
  write_waiters_[lid.index] = WriteWaiter{req, lid, is_membership};
  replicate_all(false);
}

void Core::ensure_linearizable(RequestId req) {
  if (refuse_if_stopped(req)) return;
  if (state_ != ServerState::Leader) return client_reply(req, std::unexpected(forward()));
  // Fixed before the quorum is asked: whatever was committed when the read came in is then certain
  // to be visible to it.
  OptLogId read_id = committed_;
  LogId blank = blank_of_term();
  // A new leader may not yet know how far its predecessor had committed. With 40 known as
  // committed and the blank entry at 45, the read waits for 45, which covers everything before.
  if (opt_lt(read_id, OptLogId(blank))) read_id = blank;
  const auto& m = membership().membership;
  Confirm c{req, read_id, {id_}, {}};
  if (is_quorum(m, c.acks)) {
    read_waiters_.push_back(ReadWaiter{req, read_id});
    return check_reads();
  }
  auto cid = ++confirm_seq_;
  for (auto v : m.voter_ids()) {
    if (v == id_) continue;
    OptLogId prev;
    // Asks with the entry the voter has confirmed and without new ones, so the round does not
    // depend on the replication stream or on any disk write here.
    if (auto it = progress_.find(v); it != progress_.end()) prev = it->second.matched;
    emit(action::Send{v, node_record(v).value_or(AddressRecord{}), Stream::Confirm, cid,
                      cfg_.heartbeat_ms, AppendEntriesRequest{vote_, prev, {}, committed_},
                      false});
  }
  confirms_.emplace(cid, std::move(c));
}

void Core::add_learner(RequestId req, NodeId id, AddressRecord node, bool blocking) {
  if (refuse_if_stopped(req)) return;
  if (state_ != ServerState::Leader) return client_reply(req, std::unexpected(forward()));
  const StoredMembership& cur = membership();
  // One membership change at a time: the last one must be committed first. Two overlapping changes
  // could produce majorities that share no node.
  if (opt_lt(committed_, cur.log_id) || change_) {
    return client_reply(req, std::unexpected(ClientError{ChangeMembershipError{
                                 ChangeMembershipError::Kind::InProgress, committed_,
                                 cur.log_id, 0}}));
  }
  // A node already listed is a success without a new entry, which makes a repeated call harmless.
  // The address given is not taken over in that case.
  if (cur.membership.nodes.contains(id)) {
    return client_reply(
        req, ClientOk{ClientWriteResponse{cur.log_id.value_or(LogId{}), 0, cur.membership}});
  }
  Membership next = cur.membership;
  next.nodes[id] = std::move(node);
  auto lid = leader_append(MembershipPayload{next});
  // A blocking caller is answered when the learner has nearly caught up, the other as soon as the
  // entry is applied.
  if (blocking && id != id_) {
    learner_pending_.emplace(lid.index, LearnerWait{req, id, {lid, 0, next}});
  } else {
    write_waiters_[lid.index] = WriteWaiter{req, lid, true};
  }
  replicate_all(false);
}

void Core::change_membership(RequestId req, std::set<NodeId> voters) {
  if (refuse_if_stopped(req)) return;
  if (state_ != ServerState::Leader) return client_reply(req, std::unexpected(forward()));
  using K = ChangeMembershipError::Kind;
  if (voters.empty())
    return client_reply(req, std::unexpected(ClientError{ChangeMembershipError{
                                 K::EmptyMembership, committed_, std::nullopt, 0}}));
  const StoredMembership& cur = membership();
  if (opt_lt(committed_, cur.log_id) || change_) {
    return client_reply(req, std::unexpected(ClientError{ChangeMembershipError{
                                 K::InProgress, committed_, cur.log_id, 0}}));
  }
  // New voters must have been admitted as nodes before, so that their address is known and they
  // can have received the log. A voter with an empty log would count towards the quorum without
  // being able to help it.
  for (auto v : voters) {
    if (!cur.membership.nodes.contains(v))
      return client_reply(req, std::unexpected(ClientError{ChangeMembershipError{
                                   K::LearnerNotFound, committed_, std::nullopt, v}}));
  }
  const Membership& m = cur.membership;
  const std::set<NodeId> last_cfg = m.configs.empty() ? std::set<NodeId>{} : m.configs.back();
  Membership step;
  // If the newest configuration already has these voters, one entry suffices. That is also how a
  // joint membership left by an earlier leader is brought to its end: with {1,2,3} and {2,3,4} in
  // force, asking for {2,3,4} drops the first.
  bool last_step = last_cfg == voters;
  if (last_step) {
    step.configs.push_back(voters);
    for (const auto& [nid, rec] : m.nodes)
      if (voters.contains(nid) || !m.is_voter(nid)) step.nodes.emplace(nid, rec);
  } else {
    // During the joint step a decision needs a majority of both the old and the new voters, so the
    // two groups cannot decide separately. set_committed appends the second entry.
    step.configs = {last_cfg, voters};
    step.nodes = m.nodes;
  }
  auto lid = leader_append(MembershipPayload{std::move(step)});
  change_ = MembershipChange{req, std::move(voters), lid, last_step};
  // A joint step registers no waiter, because the client's request is not fulfilled until the new
  // configuration stands alone.
  if (last_step) write_waiters_[lid.index] = WriteWaiter{req, lid, true};
  replicate_all(false);
}

// ---- metrics ----

RaftMetrics Core::metrics() const {
  RaftMetrics m;
  update_metrics(m);
  return m;
}

// Updates the caller's copy in place. The membership is copied only when its log id differs or
// none is there yet, which saves copying its maps on every call.
void Core::update_metrics(RaftMetrics& m) const {
  m.id = id_;
  m.state = state_;
  m.current_term = vote_.leader_id.term;
  m.vote = vote_;
  m.last_log_id = last_log_id();
  m.committed = committed_;
  m.last_applied = applied_;
  m.current_leader = leader_;
  const StoredMembership& mem = membership();
  if (m.membership.log_id != mem.log_id || m.membership.membership.configs.empty())
    m.membership = mem;
  m.snapshot = snapshot_ ? snapshot_->meta.last_log_id : std::nullopt;
  m.purged = purged_;
  if (fatal_ && !m.fatal) m.fatal = fatal_;
  if (state_ == ServerState::Leader) {
    if (m.replication.size() != progress_.size()) m.replication.clear();
    // The match of each follower is known to the leader alone; in every other role the list is
    // emptied rather than left with old numbers.
    for (const auto& [id, p] : progress_) m.replication[id] = p.matched;
  } else if (!m.replication.empty()) {
    m.replication.clear();
  }
}

}  // namespace ruvel::raft::engine
