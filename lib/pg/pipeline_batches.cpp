// Batching: statements that may share a round trip, given while the loop
// runs its current round of ready handlers, go out after that round, the
// reads as one group, the commit-sharing writes as another; the groups
// sent, each with its sync point.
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
      dispatch(std::exchange(reads_, {}), outcomes);
      dispatchCommits(outcomes);
      accountAll();
    }
    deliver(std::move(outcomes));
  });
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
      outcomes.push_back({std::move(job.reply), base::Error{lastConnectError_}});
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
        outcomes.push_back(
            {std::move(jobs[j].reply), base::Error{std::string(message::kLostConnection)}});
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
    outcomes.push_back({std::move(job.reply), base::Error{message}});
    fail(conn, message, outcomes);
    return false;
  }
  if (prepare) {
    conn->SetPrepared(st, true);  // statements behind this one use it
  }
  conn->inFlight.push_back({std::move(job), endsGroup, !prepare, false, false, Result()});
  return true;
}

}  // namespace pg::detail
