// tessel-mvc: a JPEG picture and a tile size are uploaded through the form at
// "/"; the answer page shows the picture and its mosaic built from the tiles.
#include <cstdio>
#include <string>

#include "admin/admin.hpp"
#include "base/settings.hpp"
#include "cairn/app.hpp"
#include "cairn/config.hpp"
#include "mosaic/budget.hpp"
#include "mosaic/job_pool.hpp"
#include "mosaic/tiles.hpp"
#include "routers/router.hpp"
#include "tessel-common/admin_reports.hpp"
#include "tessel-common/kept_mosaics.hpp"

int main() {
  // Finished mosaics give their memory back to the system at once.
  mosaic::MapLargeBuffers();
  // Reads conf/app.conf; may move the working directory next to the
  // executable, which decides where "tiles", "views" and "static" are.
  cairn::App app(cairn::LoadConfigOrExit());
  if (auto settings = base::CheckSettings(base::kTesselMvc); !settings) {
    std::fprintf(stderr, "%s\n", settings.error().message.c_str());
    return 1;
  }
  auto admin = admin::Start(app, tessel::AddMosaicReports);
  if (!admin) {
    std::fprintf(stderr, "%s\n", admin.error().message.c_str());
    return 1;
  }
  routers::Init(app);
  // The loading task creates TILESDB itself; requests do not wait for it.
  mosaic::StartTilesDB(mosaic::LoadMode::kCreateMap).detach();
  mosaic::MosaicJobPool();  // its threads start before the first upload
  const int status = app.Run();
  // Mosaics still being made answer to the server's loops: they finish (and
  // those waiting are dropped) while the loops still exist.
  mosaic::MosaicJobPool().Stop();
  return status;
}
