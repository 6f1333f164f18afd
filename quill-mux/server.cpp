// quill-mux: the post service on the pellum router shell. Start-up, in
// order: the shell's defaults from the environment, the post store opened
// from QUILL_DSN (no database contact), the event loops, the admin listener
// when ADMIN_BIND asks for one, the four routes; then serve until a stop
// signal.
#include <chrono>

#include "admin/admin.hpp"
#include "base/settings.hpp"
#include "handlers.hpp"
#include "pellum/shell.hpp"
#include "post/data.hpp"
#include "quill-common/database_waits.hpp"
#include "quill-common/store_reports.hpp"

int main(int argc, char** argv) {
  pellum::Shell shell;
  if (auto settings = base::CheckSettings(base::kQuillMux); !settings) {
    shell.log().Print(settings.error().message);
    return 1;
  }
  if (auto opened = post::OpenDb(); !opened) {
    shell.log().Print(opened.error().message);
    return 1;
  }
  // The body bound is fixed now, not on first use; the core receives a
  // body up to it.
  shell.serverOptions().maxBodyBytes = quill_mux::MaxBodyBytes();
  // A post's body is read in memory anyway: held there up to the bound.
  shell.serverOptions().bodyMemoryBytes = quill_mux::MaxBodyBytes();
  if (auto configured =
          quill::ConfigureForDatabaseWaits(shell.serverOptions(), "QUILL_EVENT_LOOPS");
      !configured) {
    shell.log().Print(configured.error().message);
    return 1;
  }
  auto admin = admin::Start(shell, quill::AddPostStoreReports);
  if (!admin) {
    shell.log().Print(admin.error().message);
    return 1;
  }

  shell.Get("/post/:id", quill_mux::HandleGet);
  shell.Post("/post", quill_mux::HandlePost);
  shell.Put("/post/:id", quill_mux::HandlePut);
  shell.Delete("/post/:id", quill_mux::HandleDelete);
  return shell.Serve(argc, argv);
}
