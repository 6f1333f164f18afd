// Results: what arrives on a connection is matched to its statements in the
// order they were sent; a statement is answered once its results are all
// in, and a commit group's writes once its sync point tells whether they
// were committed.
#include <algorithm>
#include <charconv>
#include <memory>
#include <utility>

#include "pg/pipeline_loop.hpp"

namespace pg::detail {

namespace {

// The rows of a gathered read's result by their key, in the order of keys
// and, for one key, as the server returned them. A row whose key is NULL
// or no integer belongs to no read.
std::vector<std::pair<int64_t, int>> rowsByKey(const Result& result, int keyColumn) {
  std::vector<std::pair<int64_t, int>> rows;
  const int count = result.Rows();
  rows.reserve(static_cast<size_t>(count));
  for (int row = 0; row < count; ++row) {
    if (result.IsNull(row, keyColumn)) {
      continue;
    }
    const std::string_view text = result.Value(row, keyColumn);
    int64_t key = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), key);
    if (ec == std::errc() && end == text.data() + text.size()) {
      rows.emplace_back(key, row);
    }
  }
  std::stable_sort(rows.begin(), rows.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  return rows;
}

using KeyedRows = std::vector<std::pair<int64_t, int>>;

// A gathered read's result with its rows by key, shared by the replies of
// its reads.
struct GatheredRows {
  Result result;
  KeyedRows byKey;
};

// Rows of a key at least this large are copied out for its reads only as
// each read's reply runs.
constexpr size_t kCopiedAtOnceBytes = size_t{64} * 1024;

// The bytes of the values of the rows that have the key.
size_t rowBytes(const Result& from, const KeyedRows& byKey, int64_t key) {
  const auto [first, last] =
      std::equal_range(byKey.begin(), byKey.end(), std::pair<int64_t, int>{key, 0},
                       [](const auto& a, const auto& b) { return a.first < b.first; });
  size_t bytes = 0;
  for (auto it = first; it != last; ++it) {
    for (int column = 0; column < from.Columns(); ++column) {
      bytes += from.Value(it->second, column).size();
    }
  }
  return bytes;
}

// A result with the columns of `from` and those of its rows that have the
// key: what the read of that key alone would have returned.
base::Result<Result> rowsOf(const Result& from, const std::vector<std::pair<int64_t, int>>& byKey,
                            int64_t key) {
  Result out(PQcopyResult(from.get(), PG_COPYRES_ATTRS));
  if (!out) {
    return base::Error{std::string(message::kNoResult)};
  }
  const auto [first, last] =
      std::equal_range(byKey.begin(), byKey.end(), std::pair<int64_t, int>{key, 0},
                       [](const auto& a, const auto& b) { return a.first < b.first; });
  const int columns = from.Columns();
  int row = 0;
  for (auto it = first; it != last; ++it, ++row) {
    for (int column = 0; column < columns; ++column) {
      const bool null = from.IsNull(it->second, column);
      const std::string_view value = null ? std::string_view() : from.Value(it->second, column);
      // libpq copies the value; it does not change it.
      char* bytes =
          const_cast<char*>(value.data());  // NOLINT(cppcoreguidelines-pro-type-const-cast)
      if (PQsetvalue(out.get(), row, column, bytes, null ? -1 : static_cast<int>(value.size())) ==
          0) {
        return base::Error{std::string(message::kNoResult)};
      }
    }
  }
  return out;
}

}  // namespace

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
        if (done.job.sharing() == Sharing::kReads && !reads_.empty()) {
          scheduleFlush();  // the reads waiting for this group go out next
        }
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
  } else if (!done.job.reads.empty()) {
    answerGathered(done, outcomes);
  } else if (done.aborted || !done.result) {
    outcomes.push_back(
        {std::move(done.job.reply),
         base::Error{std::string(done.aborted ? message::kNotRun : message::kNoResult)}});
  } else {
    outcomes.push_back({std::move(done.job.reply), std::move(done.result)});
  }
}

// A gathered read's results are in: each of its reads gets the rows of its
// key. When it failed, its reads go out again on their own statement, as
// reads that share a round trip without being gathered, so that each gets
// the outcome its own statement has.
void PipelineLoop::answerGathered(InFlight& done, Outcomes& outcomes) {
  if (done.failed() || done.result.status() != ResultStatus::kRows) {
    for (auto& read : done.job.reads) {
      read.ungathered = true;
      batch(std::move(read));
    }
    return;
  }
  auto byKey = rowsByKey(done.result, done.job.reads.front().statement->keyColumn);
  auto gathered =
      std::make_shared<const GatheredRows>(GatheredRows{std::move(done.result), std::move(byKey)});
  for (auto& read : done.job.reads) {
    const int64_t key = read.params.Int8At(0).value_or(0);
    if (rowBytes(gathered->result, gathered->byKey, key) < kCopiedAtOnceBytes) {
      outcomes.push_back({std::move(read.reply), rowsOf(gathered->result, gathered->byKey, key)});
      continue;
    }
    // Large rows are copied out as each reply runs, so that the reads of
    // one key (a popular large post) never hold a copy each at once.
    outcomes.push_back({[gathered, key, reply = std::move(read.reply)](base::Result<Result>) {
                          reply(rowsOf(gathered->result, gathered->byKey, key));
                        },
                        base::Result<Result>(Result())});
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
