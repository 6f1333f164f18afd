// quill-mux: the post service on the pellum router shell. Start-up, in
// order: the shell's defaults from the environment, the post store opened
// from QUILL_DSN (no database contact), the event loops, the four routes;
// then serve until a stop signal.
#include <chrono>

#include "pellum/shell.hpp"
#include "post/data.hpp"
#include "post/post.hpp"

int main(int argc, char** argv) {
  pellum::Shell shell;
  if (auto opened = post::OpenDb(); !opened) {
    shell.log().Print(opened.error().message);
    return 1;
  }
  post::MaxBodyBytes();  // the body bound is fixed now, not on first use
  auto loops = post::EventLoops();
  if (!loops) {
    shell.log().Print(loops.error().message);
    return 1;
  }
  shell.serverOptions().minThreads = *loops;
  // The handlers wait for the database on the event loop; only a request
  // body that is slow to arrive blocks one, so a loop whose thread was
  // merely preempted for a moment gets no helper thread.
  shell.serverOptions().growAfter = std::chrono::milliseconds(10);
  // The database answers within a fraction of a millisecond: a loop that
  // has just sent queries looks for the answers a little before sleeping.
  shell.serverOptions().spinBeforeSleep = std::chrono::microseconds(30);

  shell.Get("/post/:id", post::HandleGet);
  shell.Post("/post", post::HandlePost);
  shell.Put("/post/:id", post::HandlePut);
  shell.Delete("/post/:id", post::HandleDelete);
  return shell.Serve(argc, argv);
}
