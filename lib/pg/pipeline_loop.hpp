#pragma once
// The pipelined connections of one event loop for one owner's settings, and
// the statements on them: batching of the statements given during a round
// of the loop (pipeline_batches.cpp), the connections' lives and their I/O
// (pipeline_loop.cpp), and what the results mean for each statement and
// commit group (pipeline_results.cpp). Internal to lib/pg.
#include <boost/asio/io_context.hpp>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pg/pipeline.hpp"
#include "pg/pipelined_connection.hpp"

namespace pg::detail {

struct Job {
  const Statement* statement;
  Params params;
  Reply reply;
  bool alone = false;       // sent again after its group failed: in a group of its own
  bool ungathered = false;  // sent again after its gathered read failed: on its own statement
  // For a gathered read (its statement another's gathered form): the reads
  // it answers, in the order of its keys; its own reply is empty.
  std::vector<Job> reads{};

  Sharing sharing() const { return alone ? Sharing::kAlone : statement->sharing; }
  // The replies that wait for this job.
  size_t replies() const { return reads.empty() ? 1 : reads.size(); }
};

// A reply to run once the lock is released, with its outcome.
struct Outcome {
  Reply reply;
  base::Result<Result> result;
};
using Outcomes = std::vector<Outcome>;

// The job has no answer: its reply gets `message`, or each of a gathered
// read's replies does.
void FailJob(Job& job, const std::string& message, Outcomes& outcomes);

// A statement sent on a connection, waiting for its results: the prepare's
// (when one was sent), the execution's, then the sync point's.
struct InFlight {
  Job job;
  bool endsGroup;              // its sync point follows it
  bool atExecution;            // the prepare's results, if any, are all in
  bool aborted = false;        // not run: an earlier statement of its group failed
  bool prepareFailed = false;  // its result is the prepare's failure
  Result result;

  bool failed() const { return aborted || !result || result.status() == ResultStatus::kOther; }
};

// A pipelined connection of a loop with the statements given to it. Its
// state is guarded by the loop's mutex.
struct QueuedConnection : PipelinedConnection {
  using PipelinedConnection::PipelinedConnection;

  std::vector<std::vector<Job>> waiting;  // groups given before it was ready
  size_t waitingJobs = 0;
  std::deque<InFlight> inFlight;
  // Statements of the commit group in flight whose results are in, held
  // until the group's sync point tells whether they were committed.
  std::vector<InFlight> held;
  Result groupError;         // the server's report when the group's commit failed
  bool countedBusy = false;  // counted in the budget's busy connections
  // It carried a large statement: libpq's buffers are that large now.
  bool grown = false;

  size_t load() const { return waitingJobs + inFlight.size() + held.size(); }
};
using ConnectionPtr = std::shared_ptr<QueuedConnection>;

class PipelineLoop {
 public:
  PipelineLoop(boost::asio::io_context& io, PipelineSettings settings)
      : io_(io), settings_(std::move(settings)) {}
  PipelineLoop(const PipelineLoop&) = delete;
  PipelineLoop& operator=(const PipelineLoop&) = delete;

  void Run(const Statement& statement, Params params, Reply reply);
  // Drops every connection; what was pending is destroyed unrun, outside
  // the lock, since a reply's destruction may run code of its owner.
  void Shutdown();

 private:
  // Batching and commit groups (pipeline_batches.cpp).
  void batch(Job job);
  void scheduleFlush();
  void dispatchReads(Outcomes& outcomes);
  void dispatchCommits(Outcomes& outcomes);
  void dispatchAlone(Job job, Outcomes& outcomes);
  void dispatch(std::vector<Job> jobs, Outcomes& outcomes);
  void sendGroup(const ConnectionPtr& conn, std::vector<Job> jobs, Outcomes& outcomes);
  bool send(const ConnectionPtr& conn, Job job, bool endsGroup, Outcomes& outcomes);

  // Connections and their I/O (pipeline_loop.cpp).
  ConnectionPtr pick(bool reads);
  ConnectionPtr leastBusyUsable();
  bool claimConnection();
  ConnectionPtr open();
  void armConnectTimeout(const ConnectionPtr& conn);
  void waitForConnect(const ConnectionPtr& conn);
  void continueConnect(const ConnectionPtr& conn, Outcomes& outcomes);
  void startIo(const ConnectionPtr& conn, Outcomes& outcomes);
  void onWritable(const ConnectionPtr& conn, const boost::system::error_code& ec);
  void onReadable(const ConnectionPtr& conn, const boost::system::error_code& ec);
  void fail(const ConnectionPtr& conn, const std::string& message, Outcomes& outcomes);
  void closeWhenIdle(const ConnectionPtr& conn);
  void deliver(Outcomes outcomes) const;
  void deliverLater(Outcomes outcomes);
  void account(QueuedConnection& conn) const;
  void accountAll() const;

  // Results (pipeline_results.cpp).
  void collect(const ConnectionPtr& conn, Outcomes& outcomes);
  void finishOne(InFlight& done, Outcomes& outcomes);
  void answerGathered(InFlight& done, Outcomes& outcomes);
  void finishCommitGroup(QueuedConnection& conn, InFlight last, Outcomes& outcomes);

  boost::asio::io_context& io_;
  const PipelineSettings settings_;
  std::mutex mutex_;  // guards everything below and the connections' state
  std::vector<ConnectionPtr> conns_;
  // Statements waiting for the end of the loop's round.
  std::vector<Job> reads_;
  std::vector<Job> commits_;
  bool flushPosted_ = false;
  std::vector<Job> resend_;  // writes of a failed commit group, to go out alone
  std::string lastConnectError_{message::kCannotConnect};
};

// Runs the replies with their outcomes, counting them answered.
void Deliver(PipelineBudget& budget, Outcomes outcomes);

}  // namespace pg::detail
