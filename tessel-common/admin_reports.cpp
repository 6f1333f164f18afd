#include "tessel-common/admin_reports.hpp"

#include <atomic>

#include "admin/metrics.hpp"
#include "mosaic/jobs.hpp"
#include "mosaic/tile_cache.hpp"
#include "mosaic/tiles.hpp"

namespace tessel {
namespace {

admin::MosaicSample mosaicSample() {
  const auto tiles = mosaic::TilesStatus();
  return {mosaic::Jobs().inFlight.load(std::memory_order_relaxed), mosaic::Jobs().seconds.Read(),
          tiles.tiles, tiles.loading, mosaic::ProcessTileCache().Bytes()};
}

}  // namespace

void AddMosaicReports(admin::Admin& admin) {
  admin.SetReadiness(admin::TilesReadiness(mosaicSample));
  admin::AddMosaicMetrics(admin.metrics(), mosaicSample);
}

}  // namespace tessel
