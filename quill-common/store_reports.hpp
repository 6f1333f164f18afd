#pragma once
// What the admin listener of a program on the post store reports.
#include "admin/admin.hpp"

namespace quill {

// Ready while the post store's database answers; its connections,
// statements in flight and commit groups on the metrics page.
void AddPostStoreReports(admin::Admin& admin);

}  // namespace quill
