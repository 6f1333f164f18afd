#pragma once
// The HTML pages the framework answers with by itself.
#include <string>
#include <string_view>

namespace cairn {

// 404 "Page Not Found": no route for the path.
std::string NotFoundPage();
// 403 "Forbidden": a static directory that may not be listed.
std::string ForbiddenPage();
// 500 in run mode "dev": the failure's message, the request line and the
// route pattern (left out when empty), all escaped.
std::string FailurePage(std::string_view message, std::string_view method, std::string_view target,
                        std::string_view pattern);

}  // namespace cairn
