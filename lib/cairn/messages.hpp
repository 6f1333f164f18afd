#pragma once
// The framework's own words: the plain answers it sends by itself and the
// texts of its log lines, in one place. The HTML pages are in pages.hpp.
#include <string_view>

namespace cairn::messages {

inline constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";
inline constexpr std::string_view kTextHtml = "text/html; charset=utf-8";

// Plain-text answers.
inline constexpr std::string_view kMethodNotAllowed = "Method Not Allowed\n";
inline constexpr std::string_view kBadRequest = "Bad Request\n";
inline constexpr std::string_view kEntityTooLarge = "Request Entity Too Large\n";
inline constexpr std::string_view kStaticNotFound = "404 page not found\n";

// Start-up and serving.
inline constexpr std::string_view kRunning = "http server Running on ";
inline constexpr std::string_view kListenFailed = "ListenAndServe: ";
inline constexpr std::string_view kRoutesFailed = "routes: ";
inline constexpr std::string_view kViewsFailed = "views: ";

// Log lines and failures.
inline constexpr std::string_view kStaticMissing = "Can't find the file: ";
inline constexpr std::string_view kRequestFailed = "the request ";  // <method> <path> failed: ...
inline constexpr std::string_view kNoSuchAction = "the controller has no action ";
inline constexpr std::string_view kUnknownFailure = "unknown failure";
inline constexpr std::string_view kDeferredDropped = "the deferred answer was dropped unfinished";
inline constexpr std::string_view kDeferOutsideServing =
    "an answer can be deferred only while the application serves it";

}  // namespace cairn::messages
