#pragma once
// The process shell: a Mux with its default settings, the choice of the
// listening socket, serving, and the stop on signals. A program makes one
// Shell first thing in main, registers its routes and calls Serve:
//
//   int main(int argc, char** argv) {
//     pellum::Shell shell;
//     shell.Get("/post/:id", HandleGet);
//     return shell.Serve(argc, argv);
//   }
//
// Stop signals: SIGINT, and SIGUSR2 under Einhorn. They are blocked in every
// thread from the start and taken by a watching thread with sigwait. Before
// Serve begins serving they keep their default action (the process ends);
// once serving, the first starts a graceful stop, and one that follows the
// previous within 2 seconds makes the stop forceful.
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "admin/admin.hpp"
#include "http/server.hpp"
#include "pellum/bind.hpp"
#include "pellum/log.hpp"
#include "pellum/mux.hpp"

namespace pellum {

class Shell {
 public:
  // Start-up: fixes the stop signals and starts the thread that watches
  // them, reads the listening address settings of the environment and
  // marks inherited sockets close-on-exec, draws the identifier prefix,
  // decides whether request lines get colours, builds the router with its
  // layers and fixes the default address. An Einhorn descriptor variable
  // that is not a number (or no secure random source) is logged and ends
  // the process with status 1.
  Shell();
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  Mux& mux() { return *mux_; }
  // The HTTP core's settings that Serve uses (its error log is the shell's).
  http::ServerOptions& serverOptions() { return serverOptions_; }
  const Log& log() const { return log_; }
  const std::string& defaultBind() const { return defaultBind_; }

  template <class H>
  void Get(std::string_view pattern, H&& handler) {
    mux_->Get(pattern, std::forward<H>(handler));
  }
  template <class H>
  void Post(std::string_view pattern, H&& handler) {
    mux_->Post(pattern, std::forward<H>(handler));
  }
  template <class H>
  void Put(std::string_view pattern, H&& handler) {
    mux_->Put(pattern, std::forward<H>(handler));
  }
  template <class H>
  void Delete(std::string_view pattern, H&& handler) {
    mux_->Delete(pattern, std::forward<H>(handler));
  }

  // Reads the command line (-bind), opens the listener, logs "Starting
  // Pellum on <address>", acknowledges readiness to Einhorn and serves
  // until a stop has completed ("Pellum stopped"). Returns the exit status:
  // 0 after a completed stop, 1 after an error of the listener, of Einhorn
  // or of serving, 2 after a command-line error. After a forceful stop that
  // left a handler blocked, it ends the process itself (status 0).
  int Serve(int argc, char** argv);

  // Counts requests in the admin listener's metrics and tells it about the
  // server while Serve serves. The Admin must outlive Serve.
  void SetAdmin(admin::Admin& admin);

  struct StopControl;

 private:
  int finish(int status);

  Log log_;
  BindEnvironment env_;
  std::string defaultBind_;
  std::unique_ptr<Mux> mux_;
  http::ServerOptions serverOptions_;
  std::shared_ptr<StopControl> stop_;
  admin::Admin* admin_ = nullptr;
};

}  // namespace pellum
