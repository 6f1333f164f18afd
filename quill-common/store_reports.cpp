#include "quill-common/store_reports.hpp"

#include "admin/metrics.hpp"
#include "post/data.hpp"

namespace quill {
namespace {

admin::DatabaseSample databaseSample() {
  const auto stats = post::DbStats();
  return {stats.open, stats.busy, stats.statements, stats.commitGroups};
}

}  // namespace

void AddPostStoreReports(admin::Admin& admin) {
  admin.SetReadiness(admin::DatabaseReadiness(post::Ping));
  admin::AddDatabaseMetrics(admin.metrics(), databaseSample);
}

}  // namespace quill
