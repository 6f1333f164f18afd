// Lines gathered per event loop and written by the writer's own thread.
#include "http/line_writer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "captured_texts.hpp"

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

using Captured = testkit::CapturedTexts;

// A loop run by a thread of its own, as a server runs its loops.
class RunningLoop {
 public:
  RunningLoop() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  RunningLoop(const RunningLoop&) = delete;
  RunningLoop& operator=(const RunningLoop&) = delete;
  ~RunningLoop() {
    work_.reset();
    thread_.join();
  }
  asio::io_context& io() { return io_; }
  std::thread::id id() const { return thread_.get_id(); }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

TEST(LineWriter, OffTheLoopEachTextGoesAtOnce) {
  Captured captured;
  http::LineWriter writer(captured.Sink());
  asio::io_context notRunning;
  writer.Write(nullptr, "one\n");
  writer.Write(&notRunning, "two\n");
  EXPECT_EQ(captured.Texts(), (std::vector<std::string>{"one\n", "two\n"}));
}

// A loop never waits for the sink: its lines go out soon after, in order,
// from another thread, also a line that comes alone.
TEST(LineWriter, TheLoopsLinesGoOutSoonFromAnotherThread) {
  Captured captured;
  std::mutex mutex;
  std::vector<std::thread::id> writers;
  auto sink = captured.Sink();
  http::LineWriter writer([&](std::string_view text) {
    {
      std::lock_guard lock(mutex);
      writers.push_back(std::this_thread::get_id());
    }
    sink(text);
  });
  RunningLoop loop;
  asio::post(loop.io(), [&] { writer.Write(&loop.io(), "alone\n"); });
  ASSERT_TRUE(captured.WaitForCount("alone\n", 1, 5s));
  for (const char* line : {"a\n", "b\n", "c\n"}) {
    asio::post(loop.io(), [&, line] { writer.Write(&loop.io(), line); });
  }
  ASSERT_TRUE(captured.WaitForCount("c\n", 1, 5s));
  EXPECT_EQ(captured.All(), "alone\na\nb\nc\n");
  std::lock_guard lock(mutex);
  for (const auto& id : writers) {
    EXPECT_NE(id, loop.id());
  }
}

// Lines that come in a stream are written together, not one by one.
TEST(LineWriter, AStreamOfLinesGoesOutInFewWrites) {
  constexpr int kLines = 1000;
  Captured captured;
  http::LineWriter writer(captured.Sink());
  RunningLoop loop;
  for (int i = 0; i < kLines; ++i) {
    asio::post(loop.io(), [&] { writer.Write(&loop.io(), "a request\n"); });
  }
  ASSERT_TRUE(captured.WaitForCount("a request\n", kLines, 10s));
  EXPECT_LT(captured.Texts().size(), static_cast<size_t>(kLines / 10));
}

// A text for a loop from a thread that does not run it goes at once, after
// what the loop gathered: a request finished elsewhere logs its end after
// its start.
TEST(LineWriter, ATextFromElsewhereFollowsTheLoopsGatheredLines) {
  Captured captured;
  http::LineWriter writer(captured.Sink());
  asio::io_context loop;
  std::string whileInRound;
  asio::post(loop, [&] {
    writer.Write(&loop, "started\n");
    std::thread([&] { writer.Write(&loop, "finished\n"); }).join();
    whileInRound = captured.All();
  });
  loop.run();
  EXPECT_EQ(whileInRound, "started\nfinished\n");
  EXPECT_EQ(captured.All(), "started\nfinished\n");
}

// Nothing gathered is lost: a Flush, a text that names no loop, or the last
// copy of the writer going writes it, behind any line before it.
TEST(LineWriter, GatheredLinesAreWrittenByFlushOrWhenTheWriterGoes) {
  const struct {
    const char* name;
    std::function<void(std::optional<http::LineWriter>&)> release;
    const char* after;
  } cases[] = {
      {"flush", [](auto& writer) { writer->Flush(); }, ""},
      {"text with no loop", [](auto& writer) { writer->Write(nullptr, "stopped\n"); }, "stopped\n"},
      {"last copy gone", [](auto& writer) { writer.reset(); }, ""},
  };
  for (const auto& c : cases) {
    Captured captured;
    std::optional<http::LineWriter> writer(std::in_place, captured.Sink());
    asio::io_context loop;
    std::string all;
    for (int i = 0; i < 500; ++i) {
      const std::string line = "line " + std::to_string(i) + "\n";
      all += line;
      asio::post(loop, [&, line] { writer->Write(&loop, line); });
    }
    loop.run();
    c.release(writer);
    EXPECT_EQ(captured.All(), all + c.after) << c.name;
  }
}

// Batches go out in pieces that a pipe keeps whole: whole texts (a trace of
// several lines stays in one), at most kPieceBytes together unless one
// alone is longer.
TEST(LineWriter, LargeBatchesGoInPiecesOfWholeTexts) {
  const std::string longText = std::string(http::LineWriter::kPieceBytes + 10, 'L') + "\n";
  const std::string trace = "panic\n" + std::string(300, 't') + "\n" + std::string(300, 'u') + "\n";
  const struct {
    const char* name;
    std::vector<std::string> texts;
  } cases[] = {
      {"many short lines", std::vector<std::string>(200, std::string(99, 's') + "\n")},
      {"traces of several lines", std::vector<std::string>(20, trace)},
      {"a text longer than a piece", {"before\n", longText, "after\n"}},
  };
  for (const auto& c : cases) {
    Captured captured;
    http::LineWriter writer(captured.Sink());
    asio::io_context loop;
    std::string all;
    for (const auto& text : c.texts) {
      all += text;
      asio::post(loop, [&, text] { writer.Write(&loop, text); });
    }
    loop.run();
    writer.Flush();
    EXPECT_EQ(captured.All(), all) << c.name;
    EXPECT_GT(captured.Texts().size(), 1U) << c.name;
    size_t next = 0;  // the first text of c.texts not yet seen
    for (const auto& piece : captured.Texts()) {
      EXPECT_TRUE(piece.size() <= http::LineWriter::kPieceBytes || piece == longText) << c.name;
      std::string_view rest = piece;
      while (!rest.empty() && next < c.texts.size() &&
             rest.substr(0, c.texts[next].size()) == c.texts[next]) {
        rest.remove_prefix(c.texts[next++].size());
      }
      EXPECT_TRUE(rest.empty()) << c.name << ": a piece splits a text";
    }
  }
}

// Loops on their own threads: every line arrives whole, once, and each
// loop's lines in the order it wrote them.
TEST(LineWriter, ConcurrentLoopsKeepLinesWholeAndInOrder) {
  constexpr int kLoops = 4;
  constexpr int kLines = 2000;
  Captured captured;
  http::LineWriter writer(captured.Sink());
  std::vector<std::unique_ptr<asio::io_context>> loops;
  std::vector<std::thread> threads;
  for (int l = 0; l < kLoops; ++l) {
    loops.push_back(std::make_unique<asio::io_context>());
    auto& loop = *loops.back();
    for (int i = 0; i < kLines; ++i) {
      asio::post(loop, [&writer, &loop, l, i] {
        writer.Write(&loop, "loop " + std::to_string(l) + " line " + std::to_string(i) + "\n");
      });
    }
  }
  for (auto& loop : loops) {
    threads.emplace_back([&loop] { loop->run(); });
  }
  for (auto& t : threads) {
    t.join();
  }
  writer.Flush();
  std::vector<int> next(kLoops, 0);
  const std::string all = captured.All();
  size_t pos = 0;
  while (pos < all.size()) {
    const auto end = all.find('\n', pos);
    ASSERT_NE(end, std::string::npos);
    int l = -1;
    int i = -1;
    ASSERT_EQ(std::sscanf(all.substr(pos, end - pos).c_str(), "loop %d line %d", &l, &i), 2);
    ASSERT_TRUE(l >= 0 && l < kLoops);
    EXPECT_EQ(i, next[l]) << "loop " << l;
    next[l] = i + 1;
    pos = end + 1;
  }
  EXPECT_EQ(next, std::vector<int>(kLoops, kLines));
}

// Lines made one after another keep that order whoever makes them: loops on
// threads of their own and threads that run no loop take turns, each
// making the next line of one count.
TEST(LineWriter, LinesFromEveryLoopAndThreadKeepTheOrderTheyWereMadeIn) {
  constexpr int kLoops = 4;
  constexpr int kLinesEach = 1500;
  Captured captured;
  http::LineWriter writer(captured.Sink());
  std::mutex turn;
  int made = 0;
  auto makeNext = [&](asio::io_context* loop) {
    const std::lock_guard lock(turn);
    writer.Write(loop, std::to_string(made++) + "\n");
  };
  {
    std::vector<std::unique_ptr<RunningLoop>> loops;
    for (int l = 0; l < kLoops; ++l) {
      loops.push_back(std::make_unique<RunningLoop>());
      auto& io = loops.back()->io();
      for (int i = 0; i < kLinesEach; ++i) {
        asio::post(io, [&makeNext, &io] { makeNext(&io); });
      }
    }
    std::thread elsewhere([&] {
      for (int i = 0; i < kLinesEach; ++i) {
        makeNext(nullptr);
      }
    });
    elsewhere.join();
  }
  writer.Flush();
  std::string expected;
  for (int i = 0; i < (kLoops + 1) * kLinesEach; ++i) {
    expected += std::to_string(i) + "\n";
  }
  EXPECT_TRUE(captured.All() == expected) << "lines out of the order they were made in";
}

// A sink that does not keep up (a pipe nobody reads) holds the loop once its
// batch is full, instead of letting the batch grow without bound; nothing
// is lost or reordered when it goes on.
TEST(LineWriter, ASinkThatFallsBehindHoldsTheLoopOnceItsBatchIsFull) {
  Captured captured;
  auto sink = captured.Sink();
  std::promise<void> firstCall;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> blocked{false};
  http::LineWriter writer([&](std::string_view text) {
    if (!blocked.exchange(true)) {
      firstCall.set_value();
      released.wait();
    }
    sink(text);
  });
  const std::string line = std::string(999, 'x') + "\n";
  // The batch is full with the line that reaches the bound: that Write holds.
  const size_t fit = (http::LineWriter::kMaxGatheredBytes + line.size() - 1) / line.size();
  const size_t lines = fit + 100;
  std::atomic<size_t> written{0};
  std::atomic<bool> done{false};
  RunningLoop loop;
  asio::post(loop.io(), [&] { writer.Write(&loop.io(), "first\n"); });
  firstCall.get_future().wait();  // the writer now waits in the sink
  asio::post(loop.io(), [&] {
    for (size_t i = 0; i < lines; ++i) {
      writer.Write(&loop.io(), line);
      ++written;
    }
    done = true;
  });
  // Once the loop has gathered all it may, it must stay there.
  for (int i = 0; i < 1000 && written.load() + 1 < fit; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_GE(written.load() + 1, fit);
  std::this_thread::sleep_for(100ms);
  EXPECT_LT(written.load(), fit) << "the loop gathered past its bound";
  EXPECT_FALSE(done.load());
  release.set_value();
  for (int i = 0; i < 1000 && !done.load(); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(done.load());
  writer.Flush();
  std::string expected = "first\n";
  for (size_t i = 0; i < lines; ++i) {
    expected += line;
  }
  EXPECT_TRUE(captured.All() == expected) << "lines lost or out of order";
}

}  // namespace
