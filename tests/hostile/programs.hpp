#pragma once
// The five programs as the hostile-client tests start them: each in a
// working directory of its own, on a free port of 127.0.0.1, the post
// services on the test database, with the HTTP settings a test gives and
// none inherited from the caller's environment.
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testkit.hpp"

namespace hostile {

using Env = std::map<std::string, std::optional<std::string>>;

// A program, and a request it answers the same way every time without
// touching anything (the tests' control request).
struct Program {
  std::string name;         // the binary in QT_BIN_DIR
  std::string probeTarget;  // GET this ...
  int probeStatus;          // ... and the answer is this
};

// quill-mux, quill-inject, quill-mvc, tessel-inject, tessel-mvc.
const std::vector<Program>& Programs();
const Program& ProgramNamed(const std::string& name);

// The settings of the HTTP core read from the environment.
const std::vector<std::string>& HttpSettings();

class Running {
 public:
  // Starts the program; `files` are written into its working directory
  // first (path relative to it -> content). ready() tells whether it serves.
  Running(const Program& program, const Env& env = {},
          const std::map<std::string, std::string>& files = {});
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

  bool ready() const { return ready_; }
  int port() const { return port_; }
  const Program& program() const { return program_; }
  testkit::Process& process() { return *process_; }
  // Standard output and error, for failure messages.
  std::string Output() const;

 private:
  Program program_;
  testkit::TempDir dir_;
  int port_;
  std::unique_ptr<testkit::Process> process_;
  bool ready_ = false;
};

// Starts the program with `env` and waits for it to end; its exit status
// (nullopt when it was still running after the wait) and its output.
struct StartUp {
  std::optional<int> status;
  std::string output;
};
StartUp StartAndWaitForExit(const Program& program, const Env& env);

}  // namespace hostile
