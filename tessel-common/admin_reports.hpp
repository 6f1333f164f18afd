#pragma once
// What the mosaic programs' admin listener reports of the mosaic work.
#include "admin/admin.hpp"

namespace tessel {

// Ready once the tile database has loaded; mosaics in flight, their times
// and the tiles loaded on the metrics page.
void AddMosaicReports(admin::Admin& admin);

}  // namespace tessel
