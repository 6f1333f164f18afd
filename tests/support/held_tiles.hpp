#pragma once
// Keeps a mosaic program's job in flight for as long as a test wants: once
// the program has loaded its tiles, every tile file becomes a named pipe, so
// a quadrant worker that opens its tile waits until the test lets it go (the
// tile then reads empty and its block stays black).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

namespace testkit {

class HeldTiles {
 public:
  explicit HeldTiles(const std::filesystem::path& dir) {
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      pipes_.push_back(entry.path());
    }
    for (const auto& path : pipes_) {
      std::filesystem::remove(path);
      ok_ = ok_ && ::mkfifo(path.c_str(), 0600) == 0;
    }
  }
  ~HeldTiles() { closeAll(); }
  HeldTiles(const HeldTiles&) = delete;
  HeldTiles& operator=(const HeldTiles&) = delete;

  bool ok() const { return ok_; }

  // True once a worker waits on some tile, which means its job was admitted
  // and is building the mosaic; that worker then waits for Release.
  bool WaitUntilOpened(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (openReadOnes() > 0) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }

  // Lets every worker waiting on a tile now go on. Workers that open a tile
  // later wait again: call it until the job has ended.
  void Release() {
    openReadOnes();
    closeAll();
  }

 private:
  // Opening a pipe for writing without blocking succeeds only when a reader
  // has it open (or is opening it).
  size_t openReadOnes() {
    size_t opened = 0;
    for (const auto& path : pipes_) {
      const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) {
        writers_.push_back(fd);
        ++opened;
      }
    }
    return opened;
  }
  void closeAll() {
    for (int fd : writers_) {
      ::close(fd);
    }
    writers_.clear();
  }

  std::vector<std::filesystem::path> pipes_;
  std::vector<int> writers_;  // write ends held open: their readers wait for data
  bool ok_ = true;
};

}  // namespace testkit
