#pragma once
// The static-file responder's own words, in one place: the answers it
// writes and the reasons it gives for what it does not serve.
#include <string_view>

namespace staticfiles::messages {

inline constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";
inline constexpr std::string_view kTextHtml = "text/html; charset=utf-8";

// Answers.
inline constexpr std::string_view kReadFailed = "500 Internal Server Error\n";
inline constexpr std::string_view kRangeNotSatisfiable = "416 Requested Range Not Satisfiable\n";

// Why a path is refused (Resolve's errors).
inline constexpr std::string_view kNoRoot = "the static root cannot be resolved: ";
inline constexpr std::string_view kOutsideRoot = "the path leads outside the static root";

// Why a mounted directory has nothing to serve (MountResult::why).
inline constexpr std::string_view kInNoMount = "not in any static directory";
inline constexpr std::string_view kOutsideMount = "outside the static directory";
inline constexpr std::string_view kNoSuchFile = "no such file or directory";
inline constexpr std::string_view kCannotOpen = "cannot open the file";

}  // namespace staticfiles::messages
