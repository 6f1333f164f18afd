#include "base/console.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "base/fd.hpp"

namespace {

struct Pipe {
  base::UniqueFd read;
  base::UniqueFd write;
};

Pipe openPipe() {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  return {base::UniqueFd(fds[0]), base::UniqueFd(fds[1])};
}

std::string readAll(int fd) {
  std::string out;
  char chunk[4096];
  ssize_t n = 0;
  while ((n = ::read(fd, chunk, sizeof chunk)) > 0) {
    out.append(chunk, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace

TEST(WriteLine, AddsOneNewlineToWhatever) {
  const struct {
    std::string_view text;
    std::string_view written;
  } cases[] = {
      {"", "\n"},
      {"Called Post", "Called Post\n"},
      {"already ends\n", "already ends\n\n"},
      {std::string_view("nul\0inside", 10), std::string_view("nul\0inside\n", 11)},
  };
  for (const auto& c : cases) {
    Pipe pipe = openPipe();
    EXPECT_TRUE(base::WriteLine(pipe.write.get(), c.text));
    pipe.write.reset();
    EXPECT_EQ(readAll(pipe.read.get()), c.written) << c.text;
  }
}

// A line longer than the pipe holds goes out in several writes and still
// arrives whole and in order.
TEST(WriteAll, LongerThanThePipeArrivesWhole) {
  std::string text;
  for (int i = 0; text.size() < 1 << 20; ++i) {
    text += std::to_string(i);
    text += ' ';
  }
  Pipe pipe = openPipe();
  std::string received;
  std::thread reader([&] { received = readAll(pipe.read.get()); });
  EXPECT_TRUE(base::WriteAll(pipe.write.get(), text));
  pipe.write.reset();
  reader.join();
  EXPECT_EQ(received, text);
}

TEST(WriteAll, ClosedDescriptorReportsFailure) {
  Pipe pipe = openPipe();
  const int fd = pipe.write.get();
  pipe.write.reset();
  EXPECT_FALSE(base::WriteAll(fd, "lost"));
  EXPECT_FALSE(base::WriteLine(fd, "lost"));
  EXPECT_TRUE(base::WriteAll(fd, ""));  // nothing to write is not a failure
}
