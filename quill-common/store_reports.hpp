#pragma once
// What the admin listener of a post program reports of its database.
#include <functional>

#include "admin/admin.hpp"
#include "base/result.hpp"
#include "pg/stats.hpp"

namespace quill {

// Ready while `ping` reaches the database; the connections, statements in
// flight and commit groups of `stats` on the metrics page.
void AddDatabaseReports(admin::Admin& admin, std::function<base::Status()> ping,
                        std::function<pg::PipelineStats()> stats);

// The same for the post store.
void AddPostStoreReports(admin::Admin& admin);

}  // namespace quill
