#include "quill-common/store_reports.hpp"

#include <utility>

#include "admin/metrics.hpp"
#include "post/data.hpp"

namespace quill {

void AddDatabaseReports(admin::Admin& admin, std::function<base::Status()> ping,
                        std::function<pg::PipelineStats()> stats) {
  admin.SetReadiness(admin::DatabaseReadiness(std::move(ping)));
  admin::AddDatabaseMetrics(admin.metrics(), [stats = std::move(stats)]() -> admin::DatabaseSample {
    const pg::PipelineStats now = stats();
    return {now.open, now.busy, now.statements, now.commitGroups};
  });
}

void AddPostStoreReports(admin::Admin& admin) {
  AddDatabaseReports(admin, post::Ping, post::DbStats);
}

}  // namespace quill
