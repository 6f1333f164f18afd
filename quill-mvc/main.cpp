// quill-mvc: the post service on the cairn MVC framework, under /v1/post,
// with its API documents on /docs.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "base/env.hpp"
#include "base/numbers.hpp"
#include "cairn/app.hpp"
#include "docs/doc.hpp"
#include "models/post.hpp"
#include "routers/router.hpp"

namespace {

// The HTTP core's event loops: QUILL_EVENT_LOOPS, else half the cores, at
// least two.
base::Result<unsigned> eventLoops() {
  const auto text = base::GetEnv("QUILL_EVENT_LOOPS");
  if (!text || text->empty()) {
    return std::max(2U, std::thread::hardware_concurrency() / 2);
  }
  const auto n = base::ParseInt64(*text);
  if (!n || *n <= 0 || *n > 1024) {
    return base::Error{"QUILL_EVENT_LOOPS must be a whole number from 1 to 1024, not \"" + *text +
                       "\""};
  }
  return static_cast<unsigned>(*n);
}

}  // namespace

int main() {
  cairn::Config config = cairn::LoadConfigOrExit();
  if (auto s = models::Init(); !s) {
    std::fprintf(stderr, "%s\n", s.error().message.c_str());
    return 1;
  }
  auto loops = eventLoops();
  if (!loops) {
    std::fprintf(stderr, "%s\n", loops.error().message.c_str());
    return 1;
  }
  cairn::App app(std::move(config));
  app.ServerOptions().minThreads = *loops;
  // The actions wait for the database on the event loop; only a request
  // body that is slow to arrive blocks one, so a loop whose thread was
  // merely preempted for a moment gets no helper thread.
  app.ServerOptions().growAfter = std::chrono::milliseconds(10);
  // The database answers within a fraction of a millisecond: a loop that
  // has just sent queries looks for the answers a little before sleeping.
  app.ServerOptions().spinBeforeSleep = std::chrono::microseconds(30);
  routers::Init(app);

  const bool enableDocs = app.AppConfig().enableDocs;
  docs::Documents documents;
  if (enableDocs) {
    documents = docs::Build([&app](std::string_view error) { app.Log().Error(error); });
  }

  if (app.AppConfig().runMode == "dev") {
    app.MutableConfig().directoryIndex = true;
    app.SetStaticPath("/swagger", "swagger");
  }

  if (enableDocs) {
    auto serveDocs = [&documents](cairn::Context& ctx) {
      docs::Serve(documents, docs::DocumentName("/docs/" + std::string(ctx.Param(":splat"))),
                  ctx.Response());
    };
    app.Handle("GET", "/docs", serveDocs);
    app.Handle("GET", "/docs/*", serveDocs);
  }
  return app.Run();
}
