// quill-mvc: the post service on the cairn MVC framework, under /v1/post,
// with its API documents on /docs.
#include <chrono>
#include <cstdio>

#include "admin/admin.hpp"
#include "base/settings.hpp"
#include "cairn/app.hpp"
#include "cairn/orm/orm.hpp"
#include "docs/doc.hpp"
#include "models/post.hpp"
#include "quill-common/database_waits.hpp"
#include "quill-common/store_reports.hpp"
#include "routers/router.hpp"

namespace {

// Ready while the ORM's database answers; its connections on the metrics
// page.
void addOrmReports(admin::Admin& admin) {
  quill::AddDatabaseReports(
      admin,
      []() -> base::Status {
        auto pinged = cairn::orm::PingDataBase();
        if (!pinged) {
          return base::Error{pinged.error().message};
        }
        return {};
      },
      [] { return cairn::orm::DataBaseStats(); });
}

}  // namespace

int main() {
  cairn::Config config = cairn::LoadConfigOrExit();
  if (auto settings = base::CheckSettings(base::kQuillMvc); !settings) {
    std::fprintf(stderr, "%s\n", settings.error().message.c_str());
    return 1;
  }
  if (auto s = models::Init(); !s) {
    std::fprintf(stderr, "%s\n", s.error().message.c_str());
    return 1;
  }
  cairn::App app(std::move(config));
  if (auto configured = quill::ConfigureForDatabaseWaits(app.ServerOptions(), "QUILL_EVENT_LOOPS");
      !configured) {
    std::fprintf(stderr, "%s\n", configured.error().message.c_str());
    return 1;
  }
  auto admin = admin::Start(app, addOrmReports);
  if (!admin) {
    std::fprintf(stderr, "%s\n", admin.error().message.c_str());
    return 1;
  }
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
