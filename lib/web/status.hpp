#pragma once
#include <string_view>

namespace web {

// The standard reason phrase of an HTTP status code ("OK", "Not Found",
// "Internal Server Error"), or "" for a code without one.
std::string_view StatusText(int code);

}  // namespace web
