#pragma once
// Requests served in process, as the HTTP core serves them but without a
// socket: the handler runs on the calling thread with a writer that can
// defer its answer, and asynchronous work (a database query) runs on the
// helper's event loop, on a thread of its own. The response is complete
// once the handler has returned and, when it deferred, its Later is done;
// the completion steps run then, on whichever of the two threads comes
// second, as in the core.
#include <chrono>
#include <memory>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "http/message.hpp"

namespace testkit {

class InProcess {
 public:
  InProcess();
  // Stops the loop: every response served must be complete by now.
  ~InProcess();
  InProcess(const InProcess&) = delete;
  InProcess& operator=(const InProcess&) = delete;

  boost::asio::io_context& Loop() { return loop_; }

  // One request on its way, from the handler's return on.
  class Served {
   public:
    bool Complete() const;
    // Waits until the response is complete; false when it was not in time.
    bool Wait(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    struct State;

   private:
    friend class InProcess;
    explicit Served(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  // Runs `handler` for the request and returns once it has returned; the
  // caller keeps `req` and `w` until the response is complete. What the
  // handler throws is answered as the core answers it (500, closing).
  Served Start(const http::Handler& handler, http::Request& req, http::ResponseWriter& w);
  // Start, then waits until the response is complete (false after `timeout`).
  bool Serve(const http::Handler& handler, http::Request& req, http::ResponseWriter& w,
             std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  boost::asio::io_context loop_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
};

}  // namespace testkit
