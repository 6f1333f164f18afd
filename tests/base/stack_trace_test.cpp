#include "base/stack_trace.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

// Two real frames, kept apart: not inlined, and not left by a tail call.
namespace stack_trace_fixture {

[[gnu::noinline]] base::StackTrace Innermost(size_t skip, size_t maxDepth) {
  auto trace = base::StackTrace::Capture(skip, maxDepth);
  asm volatile("");
  return trace;
}

[[gnu::noinline]] base::StackTrace Outer(size_t skip, size_t maxDepth) {
  auto trace = Innermost(skip, maxDepth);
  asm volatile("");
  return trace;
}

}  // namespace stack_trace_fixture

namespace {

bool names(const base::StackTrace::Frame& frame, std::string_view function) {
  return frame.function.find(function) != std::string::npos;
}

}  // namespace

TEST(StackTrace, SkipDepthAndStopChooseTheFrames) {
  constexpr size_t kAll = std::numeric_limits<size_t>::max();
  const struct {
    size_t skip;
    size_t maxDepth;
    std::string_view stopAt;
    std::vector<std::string_view> functions;
  } cases[] = {
      {0, kAll, "Outer", {"Innermost", "Outer"}},  // the stop frame is the last one kept
      {1, kAll, "Outer", {"Outer"}},
      {0, 1, "no such function", {"Innermost"}},
  };
  for (const auto& c : cases) {
    const auto trace = stack_trace_fixture::Outer(c.skip, c.maxDepth);
    const auto frames = trace.Frames([&](std::string_view function) {
      return function.find(c.stopAt) != std::string_view::npos;
    });
    ASSERT_EQ(frames.size(), c.functions.size()) << c.skip << " " << c.stopAt;
    for (size_t i = 0; i < frames.size(); ++i) {
      EXPECT_TRUE(names(frames[i], c.functions[i])) << frames[i].function;
    }
  }
}

TEST(StackTrace, FramesNameTheirSourceLine) {
  const auto trace = stack_trace_fixture::Outer(0, 8);
  const auto frames = trace.Frames([](std::string_view) { return false; });
  ASSERT_GE(frames.size(), 3u);  // the two fixture frames and this test
  EXPECT_TRUE(names(frames[0], "stack_trace_fixture::Innermost"));
  EXPECT_TRUE(frames[0].file.ends_with("stack_trace_test.cpp")) << frames[0].file;
  EXPECT_NE(frames[0].line, 0u);
  EXPECT_TRUE(frames[0].address.empty());  // named frames need no address text
  EXPECT_TRUE(names(frames[2], "StackTrace_FramesNameTheirSourceLine"));
  // The trace is read again the same way: the addresses are kept.
  EXPECT_EQ(trace.Frames([](std::string_view) { return false; }).size(), frames.size());
}
