#include "programs.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace hostile {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The post services keep whatever these tests create in a schema of their
// own, apart from the rows the other suites count.
constexpr const char* kSchema = "hostile_test";

std::string serviceDsn() {
  static const bool ready = testkit::EnsurePostsTable(kSchema);
  EXPECT_TRUE(ready) << "cannot create " << kSchema << ".posts";
  return testkit::Dsn() + " options='-csearch_path=" + kSchema + "'";
}

void writeFile(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

bool isPostService(const std::string& name) {
  return name.rfind("quill-", 0) == 0;
}

// What each program needs in its working directory, and how it is told
// its address.
void prepare(const std::string& name, const fs::path& dir, int port, testkit::ProcessOptions& po) {
  const fs::path src = testkit::SourceDir();
  const std::string portText = std::to_string(port);
  if (name == "quill-mux") {
    po.args = {"-bind", "127.0.0.1:" + portText};
  } else if (name == "quill-inject" || name == "tessel-inject") {
    po.env["HOST"] = "127.0.0.1";
    po.env["PORT"] = portText;
  } else {
    writeFile(dir / "conf/app.conf", "appname = " + name + "\nhttpaddr = 127.0.0.1\nhttpport = " +
                                         portText + "\nrunmode = dev\n" +
                                         (name == "quill-mvc" ? "copyrequestbody = true\n"
                                                                "EnableDocs = true\n"
                                                              : ""));
  }
  if (name == "tessel-inject") {
    fs::copy(src / "tessel-inject/templates", dir / "templates", fs::copy_options::recursive);
  }
  if (name == "tessel-mvc") {
    fs::copy(src / "tessel-mvc/views", dir / "views", fs::copy_options::recursive);
    fs::copy(src / "tessel-mvc/static", dir / "static", fs::copy_options::recursive);
  }
  if (name.rfind("tessel-", 0) == 0) {
    fs::create_directories(dir / "tiles");
  }
  if (isPostService(name)) {
    po.env.try_emplace("QUILL_DSN", serviceDsn());  // unless the test gives its own
  }
}

testkit::ProcessOptions baseOptions(const Env& env) {
  testkit::ProcessOptions po;
  for (const auto& name : HttpSettings()) {
    po.env[name] = std::nullopt;
  }
  for (const char* name :
       {"PELLUM_BIND", "PORT", "HOST", "LISTEN_PID", "LISTEN_FDS", "EINHORN_MASTER_PID",
        "QUILL_MAX_BODY_BYTES", "QUILL_EVENT_LOOPS", "VARNEL_ENV", "CAIRN_RUNMODE"}) {
    po.env[name] = std::nullopt;
  }
  for (const auto& [k, v] : env) {
    po.env[k] = v;
  }
  return po;
}

// The line each program prints once it listens.
std::pair<std::string, bool> readyLine(const std::string& name) {
  if (name == "quill-mux") {
    return {"Starting Pellum on", true};
  }
  if (name == "quill-inject" || name == "tessel-inject") {
    return {"listening on", false};
  }
  return {"http server Running on", false};
}

}  // namespace

const std::vector<Program>& Programs() {
  static const std::vector<Program> programs = {
      {"quill-mux", "/post/0", 404}, {"quill-inject", "/post/0", 404}, {"quill-mvc", "/docs", 200},
      {"tessel-inject", "/", 200},   {"tessel-mvc", "/", 200},
  };
  return programs;
}

const Program& ProgramNamed(const std::string& name) {
  for (const auto& p : Programs()) {
    if (p.name == name) {
      return p;
    }
  }
  throw std::invalid_argument("no program " + name);
}

const std::vector<std::string>& HttpSettings() {
  static const std::vector<std::string> names = {"HTTP_HEAD_TIMEOUT",     "HTTP_IDLE_TIMEOUT",
                                                 "HTTP_BODY_TIMEOUT",     "HTTP_SEND_TIMEOUT",
                                                 "HTTP_MAX_CONNECTIONS",  "HTTP_MAX_REQUEST_LINE",
                                                 "HTTP_MAX_HEADER_BYTES", "HTTP_MAX_UNSENT_BYTES"};
  return names;
}

Running::Running(const Program& program, const Env& env,
                 const std::map<std::string, std::string>& files)
    : program_(program), port_(testkit::FreePort()) {
  testkit::ProcessOptions po = baseOptions(env);
  po.cwd = dir_.path();
  prepare(program.name, dir_.path(), port_, po);
  for (const auto& [path, content] : files) {
    writeFile(fs::path(dir_.path()) / path, content);
  }
  process_ = std::make_unique<testkit::Process>(testkit::Binary(program.name), po);
  const auto [line, onStderr] = readyLine(program.name);
  ready_ = process_->WaitForOutput(line, 15s, onStderr) && testkit::WaitForPort(port_);
}

std::string Running::Output() const {
  return process_->Stdout() + process_->Stderr();
}

StartUp StartAndWaitForExit(const Program& program, const Env& env) {
  testkit::TempDir dir;
  testkit::ProcessOptions po = baseOptions(env);
  po.cwd = dir.path();
  prepare(program.name, dir.path(), testkit::FreePort(), po);
  testkit::Process p(testkit::Binary(program.name), po);
  StartUp out;
  out.status = p.Wait(10s);
  out.output = p.Stdout() + p.Stderr();
  return out;
}

}  // namespace hostile
