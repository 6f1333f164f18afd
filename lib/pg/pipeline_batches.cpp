// Batching: statements that may share a round trip, given while the loop
// runs its current round of ready handlers, go out after that round, the
// reads as one group (those of one statement with a gathered form as one
// gathered read), the commit-sharing writes as another; the groups sent,
// each with its sync point.
#include <algorithm>
#include <boost/asio/post.hpp>
#include <utility>

#include "pg/pipeline_loop.hpp"

namespace pg::detail {

namespace {

// At most this many commit groups of a loop are in flight. Writes coming
// meanwhile wait for one of them to finish and then go out together: the
// busier the loop, the larger its groups and the fewer its commits.
constexpr size_t kCommitGroupsInFlight = 2;

bool hasCommitGroupInFlight(const ConnectionPtr& conn) {
  return !conn->held.empty() ||
         std::any_of(conn->inFlight.begin(), conn->inFlight.end(),
                     [](const InFlight& f) { return f.job.sharing() == Sharing::kCommit; });
}

// At most this many groups of reads of a loop are in flight. Reads coming
// meanwhile wait for it to be answered and then go out together, gathered:
// the busier the loop, the fewer and larger its statements (measured: with
// one group in flight rather than two, 3.4 reads per statement instead of
// 2.3 and a quarter less of the server's processor time per read). A read
// waits no longer than it would have waited in the pipeline behind the
// group in flight, less the trip there.
constexpr size_t kReadGroupsInFlight = 1;

size_t readGroupsInFlight(const ConnectionPtr& conn) {
  return static_cast<size_t>(std::count_if(
      conn->inFlight.begin(), conn->inFlight.end(),
      [](const InFlight& f) { return f.endsGroup && f.job.sharing() == Sharing::kReads; }));
}

// Keys in one gathered read at most: the server reads them as one array
// and answers with one result, which both sides hold whole in memory.
constexpr size_t kMaxGatheredKeys = 256;

// Parameters of a statement from which its connection is closed once it
// has been idle for a moment (see send).
constexpr size_t kLargeStatementBytes = size_t{256} * 1024;

bool gatherable(const Job& job) {
  return job.statement->gathered != nullptr && job.reads.empty() && !job.alone && !job.ungathered &&
         job.params.count() == 1 && job.params.Int8At(0).has_value();
}

// One execution of the reads' gathered form, with their keys, each once:
// a form that looks every key of its array up returns a key's rows once
// for each time the key is there, and the reads of one key share its rows.
// Ascending, the keys are looked up in the index's order.
Job gatheredRead(std::vector<Job> reads) {
  std::vector<int64_t> keys;
  keys.reserve(reads.size());
  for (const auto& read : reads) {
    keys.push_back(*read.params.Int8At(0));
  }
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  Params params;
  params.Int8Array(keys);
  Job job{reads.front().statement->gathered, std::move(params), Reply()};
  job.reads = std::move(reads);
  return job;
}

// The reads of a round, those of one statement with a gathered form put
// together (kMaxGatheredKeys at a time) where the round has more than one,
// in the place of the first of them.
std::vector<Job> gather(std::vector<Job> reads) {
  std::vector<Job> out;
  out.reserve(reads.size());
  std::vector<bool> taken(reads.size());
  for (size_t i = 0; i < reads.size(); ++i) {
    if (taken[i]) {
      continue;
    }
    if (!gatherable(reads[i])) {
      out.push_back(std::move(reads[i]));
      continue;
    }
    const Statement* statement = reads[i].statement;
    std::vector<Job> same;
    for (size_t j = i; j < reads.size() && same.size() < kMaxGatheredKeys; ++j) {
      if (!taken[j] && reads[j].statement == statement && gatherable(reads[j])) {
        taken[j] = true;
        same.push_back(std::move(reads[j]));
      }
    }
    out.push_back(same.size() == 1 ? std::move(same.front()) : gatheredRead(std::move(same)));
  }
  return out;
}

}  // namespace

void PipelineLoop::batch(Job job) {
  (job.sharing() == Sharing::kReads ? reads_ : commits_).push_back(std::move(job));
  scheduleFlush();
}

void PipelineLoop::scheduleFlush() {
  if (flushPosted_) {
    return;
  }
  flushPosted_ = true;
  boost::asio::post(io_, [this] {
    Outcomes outcomes;
    {
      std::lock_guard lock(mutex_);
      flushPosted_ = false;
      dispatchReads(outcomes);
      dispatchCommits(outcomes);
      accountAll();
    }
    deliver(std::move(outcomes));
  });
}

void PipelineLoop::dispatchReads(Outcomes& outcomes) {
  if (reads_.empty()) {
    return;
  }
  size_t inFlight = 0;
  for (const auto& conn : conns_) {
    inFlight += readGroupsInFlight(conn);
  }
  if (inFlight < kReadGroupsInFlight) {
    dispatch(gather(std::exchange(reads_, {})), outcomes);
  }
}

void PipelineLoop::dispatchCommits(Outcomes& outcomes) {
  if (commits_.empty()) {
    return;
  }
  const auto inFlight = std::count_if(conns_.begin(), conns_.end(), hasCommitGroupInFlight);
  if (static_cast<size_t>(inFlight) < kCommitGroupsInFlight) {
    dispatch(std::exchange(commits_, {}), outcomes);
  }
}

void PipelineLoop::dispatchAlone(Job job, Outcomes& outcomes) {
  std::vector<Job> one;
  one.push_back(std::move(job));
  dispatch(std::move(one), outcomes);
}

// Sends the jobs, which share one way of sharing, as one group on a
// connection, or queues them there until it is ready.
void PipelineLoop::dispatch(std::vector<Job> jobs, Outcomes& outcomes) {
  if (jobs.empty()) {
    return;
  }
  if (jobs.front().sharing() == Sharing::kCommit) {
    settings_.budget->commitGroups.Observe(static_cast<double>(jobs.size()));
  }
  ConnectionPtr conn = pick(jobs.front().sharing() == Sharing::kReads);
  if (!conn) {
    for (auto& job : jobs) {
      FailJob(job, lastConnectError_, outcomes);
    }
    return;
  }
  if (conn->state != QueuedConnection::kReady) {
    conn->waitingJobs += jobs.size();
    conn->waiting.push_back(std::move(jobs));  // sent as a group once it is ready
    return;
  }
  sendGroup(conn, std::move(jobs), outcomes);
  startIo(conn, outcomes);
}

// Queues the jobs' messages on the connection, with one sync point after
// the last, or after each one that is to be alone.
void PipelineLoop::sendGroup(const ConnectionPtr& conn, std::vector<Job> jobs, Outcomes& outcomes) {
  for (size_t i = 0; i < jobs.size(); ++i) {
    const bool last = i + 1 == jobs.size() || jobs[i].sharing() == Sharing::kAlone ||
                      jobs[i + 1].sharing() != jobs[i].sharing();
    if (!send(conn, std::move(jobs[i]), last, outcomes)) {
      for (size_t j = i + 1; j < jobs.size(); ++j) {
        FailJob(jobs[j], std::string(message::kLostConnection), outcomes);
      }
      return;
    }
  }
}

// Queues the statement's messages, and a sync point when it ends its
// group, on the connection. On failure the connection is dropped and
// false returned.
bool PipelineLoop::send(const ConnectionPtr& conn, Job job, bool endsGroup, Outcomes& outcomes) {
  const Statement& st = *job.statement;
  const bool prepare = conn->NeedsPrepare(st);
  if (!conn->Send(st, job.params, prepare, endsGroup)) {
    const std::string message = conn->ErrorText(message::kLostConnection);
    FailJob(job, message, outcomes);
    fail(conn, message, outcomes);
    return false;
  }
  if (prepare) {
    conn->SetPrepared(st, true);  // statements behind this one use it
  }
  if (job.params.Bytes() >= kLargeStatementBytes) {
    conn->grown = true;  // closed once idle for a moment (PipelineLoop::closeWhenIdle)
  }
  conn->inFlight.push_back({std::move(job), endsGroup, !prepare, false, false, Result()});
  return true;
}

}  // namespace pg::detail
