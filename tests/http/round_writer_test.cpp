// Lines gathered per event loop and written once per loop round.
#include "http/round_writer.hpp"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "captured_texts.hpp"

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// What the writer handed on, one entry per sink call.
using Captured = testkit::CapturedTexts;

TEST(RoundWriter, OffTheLoopEachTextGoesAtOnce) {
  Captured captured;
  http::RoundWriter writer(captured.Sink());
  asio::io_context notRunning;
  writer.Write(nullptr, "one\n");
  writer.Write(&notRunning, "two\n");
  EXPECT_EQ(captured.Texts(), (std::vector<std::string>{"one\n", "two\n"}));
}

TEST(RoundWriter, ARoundsLinesGoTogetherAfterItsReadyWork) {
  Captured captured;
  http::RoundWriter writer(captured.Sink());
  asio::io_context loop;
  std::vector<size_t> seenDuringRound;
  for (const char* line : {"a\n", "b\n", "c\n"}) {
    asio::post(loop, [&, line] {
      writer.Write(&loop, line);
      seenDuringRound.push_back(captured.Texts().size());
    });
  }
  loop.run();
  EXPECT_EQ(seenDuringRound, (std::vector<size_t>{0, 0, 0}));
  EXPECT_EQ(captured.Texts(), (std::vector<std::string>{"a\nb\nc\n"}));
}

// A line written while the loop then has nothing else to do shows before it
// sleeps: nothing waits for the loop's next wake-up.
TEST(RoundWriter, NothingIsHeldWhileTheLoopSleeps) {
  Captured captured;
  http::RoundWriter writer(captured.Sink());
  asio::io_context loop;
  auto work = asio::make_work_guard(loop);
  std::thread thread([&] { loop.run(); });
  asio::post(loop, [&] { writer.Write(&loop, "alone\n"); });
  EXPECT_TRUE(captured.WaitFor(1, 5s));
  EXPECT_EQ(captured.All(), "alone\n");
  work.reset();
  thread.join();
}

// A text for a loop from a thread that does not run it goes at once, after
// what the loop gathered: a request finished elsewhere logs its end after
// its start.
TEST(RoundWriter, ATextFromElsewhereFollowsTheLoopsGatheredLines) {
  Captured captured;
  http::RoundWriter writer(captured.Sink());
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

// A request's last line goes at once with what its loop gathered, on the
// loop too: the request's lines are out before its answer.
TEST(RoundWriter, ALastLineTakesTheGatheredLinesWithIt) {
  Captured captured;
  http::RoundWriter writer(captured.Sink());
  asio::io_context loop;
  std::vector<std::string> whileInRound;
  asio::post(loop, [&] {
    writer.Write(&loop, "started\n");
    writer.WriteNow(&loop, "finished\n");
    whileInRound = captured.Texts();
    writer.Write(&loop, "next\n");
  });
  loop.run();
  EXPECT_EQ(whileInRound, (std::vector<std::string>{"started\nfinished\n"}));
  EXPECT_EQ(captured.All(), "started\nfinished\nnext\n");
}

// Stopping a loop leaves its step unrun; destroying the loop, a Flush, or a
// text that names no loop writes what it gathered.
TEST(RoundWriter, GatheredLinesSurviveAStoppedLoop) {
  const struct {
    const char* name;
    std::function<void(http::RoundWriter&, std::optional<asio::io_context>&)> release;
    std::string written;
  } cases[] = {
      {"loop destroyed", [](auto&, auto& loop) { loop.reset(); }, "gathered\n"},
      {"flush", [](auto& writer, auto&) { writer.Flush(); }, "gathered\n"},
      {"text with no loop", [](auto& writer, auto&) { writer.Write(nullptr, "stopped\n"); },
       "gathered\nstopped\n"},
  };
  for (const auto& c : cases) {
    Captured captured;
    http::RoundWriter writer(captured.Sink());
    std::optional<asio::io_context> loop(std::in_place);
    asio::post(*loop, [&] {
      writer.Write(&*loop, "gathered\n");
      loop->stop();
    });
    loop->run();
    EXPECT_EQ(captured.All(), "") << c.name;
    c.release(writer, loop);
    EXPECT_EQ(captured.All(), c.written) << c.name;
  }
}

TEST(RoundWriter, AQueuedStepKeepsTheBatchesAfterTheWriterIsGone) {
  Captured captured;
  asio::io_context loop;
  {
    http::RoundWriter writer(captured.Sink());
    asio::post(loop, [&loop, copy = writer] {
      copy.Write(&loop, "last\n");
      loop.stop();
    });
  }
  loop.run();
  loop.restart();  // the step stays queued, holding the batches
  EXPECT_EQ(captured.All(), "");
  loop.run();
  EXPECT_EQ(captured.All(), "last\n");
}

// A batch goes out in pieces that a pipe keeps whole: whole texts (a trace
// of several lines stays in one), at most kPieceBytes together unless one
// alone is longer.
TEST(RoundWriter, LargeBatchesGoInPiecesOfWholeTexts) {
  const std::string longText = std::string(http::RoundWriter::kPieceBytes + 10, 'L') + "\n";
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
    http::RoundWriter writer(captured.Sink());
    asio::io_context loop;
    std::string all;
    for (const auto& text : c.texts) {
      all += text;
      asio::post(loop, [&, text] { writer.Write(&loop, text); });
    }
    loop.run();
    EXPECT_EQ(captured.All(), all) << c.name;
    EXPECT_GT(captured.Texts().size(), 1U) << c.name;
    size_t next = 0;  // the first text of c.texts not yet seen
    for (const auto& piece : captured.Texts()) {
      EXPECT_TRUE(piece.size() <= http::RoundWriter::kPieceBytes || piece == longText) << c.name;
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
TEST(RoundWriter, ConcurrentLoopsKeepLinesWholeAndInOrder) {
  constexpr int kLoops = 4;
  constexpr int kLines = 2000;
  Captured captured;
  http::RoundWriter writer(captured.Sink());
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

}  // namespace
