// Results: what arrives on a connection is matched to its statements in the
// order they were sent; a statement is answered once its results are all
// in, and a commit group's writes once its sync point tells whether they
// were committed.
#include <algorithm>
#include <utility>

#include "pg/pipeline_loop.hpp"

namespace pg::detail {

// Takes every result that has arrived and completes the statements whose
// results are all in: at the end of the execution's results, or at the
// sync point for the last of a group (and for every write of a commit
// group, which waits for the commit).
void PipelineLoop::collect(const ConnectionPtr& conn, Outcomes& outcomes) {
  int nullsInARow = 0;
  while (!conn->inFlight.empty() && conn->HasResult()) {
    InFlight& front = conn->inFlight.front();
    Result result = conn->NextResult();
    if (!result) {
      if (conn->Broken()) {
        fail(conn, conn->ErrorText(message::kLostConnection), outcomes);
        return;
      }
      if (++nullsInARow > 1) {
        break;  // libpq has nothing more for now
      }
      if (!front.atExecution) {
        front.atExecution = true;  // the prepare's results are in
      } else if (!front.endsGroup) {
        InFlight done = std::move(front);
        conn->inFlight.pop_front();
        if (done.job.sharing() == Sharing::kCommit) {
          conn->held.push_back(std::move(done));
        } else {
          finishOne(done, outcomes);
        }
      }
      continue;
    }
    nullsInARow = 0;
    const ExecStatusType status = PQresultStatus(result.get());
    if (status == PGRES_PIPELINE_SYNC) {
      InFlight done = std::move(front);
      conn->inFlight.pop_front();
      if (done.job.sharing() == Sharing::kCommit) {
        finishCommitGroup(*conn, std::move(done), outcomes);
      } else {
        finishOne(done, outcomes);
      }
      continue;
    }
    if (status == PGRES_PIPELINE_ABORTED) {
      front.aborted = front.aborted || !front.prepareFailed;
      continue;
    }
    const bool failed = status == PGRES_FATAL_ERROR || status == PGRES_BAD_RESPONSE ||
                        status == PGRES_NONFATAL_ERROR;
    if (front.prepareFailed) {
      continue;
    }
    if (!front.atExecution) {
      if (failed) {
        // The prepare's report is the statement's answer, with every field.
        front.result = std::move(result);
        front.prepareFailed = true;
        conn->SetPrepared(*front.job.statement, false);
      }
    } else if (!front.result) {
      if (failed && result.StatementVanished()) {
        conn->SetPrepared(*front.job.statement, false);  // prepared again on the next use
      }
      if (failed && result.RefusedAsReadOnly()) {
        // A standby, or a primary since demoted: writes need another
        // server, which a new connection finds (target_session_attrs).
        conn->closing = true;
      }
      front.result = std::move(result);
    } else if (failed) {
      // An error after the execution's result: the commit at the sync
      // point failed.
      if (front.job.sharing() == Sharing::kCommit) {
        conn->groupError = std::move(result);
      } else {
        front.result = std::move(result);
      }
    }
  }
  for (auto& job : std::exchange(resend_, {})) {
    dispatchAlone(std::move(job), outcomes);
  }
}

// A statement's results are all in. One that its group's failure kept from
// running goes out again when it only reads.
void PipelineLoop::finishOne(InFlight& done, Outcomes& outcomes) {
  if (done.aborted && done.job.sharing() == Sharing::kReads) {
    batch(std::move(done.job));
  } else if (done.aborted || !done.result) {
    outcomes.push_back(
        {std::move(done.job.reply),
         base::Error{std::string(done.aborted ? message::kNotRun : message::kNoResult)}});
  } else {
    outcomes.push_back({std::move(done.job.reply), std::move(done.result)});
  }
}

// The sync point of a commit group is in: its writes were committed, and
// get their results, unless one failed; then nothing was committed, the
// first that failed gets its error and the others go out again, alone.
void PipelineLoop::finishCommitGroup(QueuedConnection& conn, InFlight last, Outcomes& outcomes) {
  if (!commits_.empty()) {
    scheduleFlush();  // the writes waiting for this group go out next
  }
  std::vector<InFlight> group = std::exchange(conn.held, {});
  group.push_back(std::move(last));
  Result commitError = std::exchange(conn.groupError, Result());
  const bool committed = !commitError && std::none_of(group.begin(), group.end(),
                                                      [](const InFlight& f) { return f.failed(); });
  if (committed || group.size() == 1) {
    for (auto& done : group) {
      if (commitError && !done.failed()) {
        done.result = std::exchange(commitError, Result());  // only in a group of one
      }
      finishOne(done, outcomes);
    }
    return;
  }
  bool blamed = static_cast<bool>(commitError);  // a failed commit blames nobody in particular
  for (auto& done : group) {
    if (!blamed && done.failed() && !done.aborted) {
      blamed = true;
      finishOne(done, outcomes);
    } else {
      done.job.alone = true;
      resend_.push_back(std::move(done.job));
    }
  }
}

}  // namespace pg::detail
