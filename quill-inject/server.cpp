// quill-inject: create, read, update and delete posts as JSON at /post and
// /post/:id.
#include <chrono>
#include <cstdio>

#include "admin/admin.hpp"
#include "base/settings.hpp"
#include "post.hpp"
#include "post/data.hpp"
#include "quill-common/database_waits.hpp"
#include "quill-common/store_reports.hpp"
#include "varnel/app.hpp"
#include "varnel/binding.hpp"
#include "varnel/env.hpp"

int main() {
  varnel::Env();
  if (auto settings = base::CheckSettings(base::kQuillInject); !settings) {
    std::fprintf(stderr, "%s\n", settings.error().message.c_str());
    return 1;
  }
  if (auto opened = post::OpenDb(); !opened) {
    std::fprintf(stderr, "%s\n", opened.error().message.c_str());
    return 1;
  }
  // The largest request body a binding reads; beyond it the answer is 413.
  const size_t maxBody = base::Number("QUILL_MAX_BODY_BYTES");
  varnel::App app;
  // One byte past the bound, so that the body reader sees that a body goes
  // on past it.
  app.ServerOptions().maxBodyBytes = maxBody + 1;
  app.ServerOptions().bodyMemoryBytes = maxBody + 1;  // a post's body is read in memory anyway
  if (auto configured = quill::ConfigureForDatabaseWaits(app.ServerOptions(), "QUILL_EVENT_LOOPS");
      !configured) {
    std::fprintf(stderr, "%s\n", configured.error().message.c_str());
    return 1;
  }
  auto admin = admin::Start(app, quill::AddPostStoreReports);
  if (!admin) {
    std::fprintf(stderr, "%s\n", admin.error().message.c_str());
    return 1;
  }
  varnel::UseClassicStages(app, "public");
  auto& routes = app.Routes();
  routes.Get("/post/:id", quill::Retrieve, quill::HandleGet);
  routes.Post("/post", quill::BindNewPost(maxBody), quill::HandlePost);
  // The body is read before the chain waits for the database, where a slow
  // sender blocks only the handler's own thread; it answers in its place.
  routes.Put("/post/:id", varnel::ReadJsonBodyFirst(maxBody), quill::Retrieve,
             quill::BindPostUpdate(maxBody), quill::HandlePut);
  routes.Delete("/post/:id", quill::Retrieve, quill::HandleDelete);
  return app.Run();
}
