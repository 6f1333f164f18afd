#include "tessel-common/admin_reports.hpp"

#include <atomic>

#include "admin/metrics.hpp"
#include "mosaic/job_pool.hpp"
#include "mosaic/jobs.hpp"
#include "mosaic/tile_cache.hpp"
#include "mosaic/tiles.hpp"
#include "tessel-common/kept_mosaics.hpp"

namespace tessel {
namespace {

admin::MosaicSample mosaicSample() {
  const auto tiles = mosaic::TilesStatus();
  return {mosaic::Jobs().inFlight.load(std::memory_order_relaxed),
          mosaic::Jobs().seconds.Read(),
          tiles.tiles,
          tiles.loading,
          mosaic::ProcessTileCache().Bytes(),
          mosaic::MosaicJobPool().Waiting(),
          ProcessKeptMosaics().Bytes()};
}

}  // namespace

void AddMosaicReports(admin::Admin& admin) {
  admin.SetReadiness(admin::TilesReadiness(mosaicSample));
  admin::AddMosaicMetrics(admin.metrics(), mosaicSample);
}

}  // namespace tessel
