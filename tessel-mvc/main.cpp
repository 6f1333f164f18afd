// tessel-mvc: a JPEG picture and a tile size are uploaded through the form at
// "/"; the answer page shows the picture and its mosaic built from the tiles.
#include <cstdio>
#include <string>

#include "admin/admin.hpp"
#include "cairn/app.hpp"
#include "cairn/config.hpp"
#include "mosaic/budget.hpp"
#include "mosaic/jobs.hpp"
#include "mosaic/tiles.hpp"
#include "routers/router.hpp"

namespace {

// Ready once the tile database has finished loading.
admin::Readiness tilesReady() {
  const auto tiles = mosaic::TilesStatus();
  if (tiles.loading) {
    return {false, "loading tiles (" + std::to_string(tiles.tiles) + " so far)"};
  }
  return {};
}

void addMosaicMetrics(admin::Registry& metrics) {
  metrics.AddSampledGauge("mosaic_jobs_in_flight", "Mosaics being made.", [] {
    return static_cast<double>(mosaic::Jobs().inFlight.load(std::memory_order_relaxed));
  });
  metrics.AddSampledHistogram("mosaic_job_duration_seconds",
                              "Time to make a mosaic, from its admission to the result.",
                              [] { return mosaic::Jobs().seconds.Read(); });
  metrics.AddSampledGauge("mosaic_tiles_loaded", "Tiles in the tile database.",
                          [] { return static_cast<double>(mosaic::TilesStatus().tiles); });
}

}  // namespace

int main() {
  // Finished mosaics give their memory back to the system at once.
  mosaic::MapLargeBuffers();
  // Reads conf/app.conf; may move the working directory next to the
  // executable, which decides where "tiles", "views" and "static" are.
  cairn::App app(cairn::LoadConfigOrExit());
  auto admin = admin::Admin::FromEnvironment();
  if (!admin) {
    std::fprintf(stderr, "%s\n", admin.error().message.c_str());
    return 1;
  }
  if (*admin) {
    (*admin)->SetReadiness(tilesReady);
    addMosaicMetrics((*admin)->metrics());
    app.SetAdmin(**admin);
  }
  routers::Init(app);
  // The loading task creates TILESDB itself; requests do not wait for it.
  mosaic::StartTilesDB(mosaic::LoadMode::kCreateMap).detach();
  return app.Run();
}
