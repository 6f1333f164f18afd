#pragma once
// Text from outside (a path, a header value, a file name) made safe to write
// into a log line: control characters cannot end the line, forge another
// one or drive the terminal that shows the log.
#include <chrono>
#include <string>
#include <string_view>

namespace base {

// Appends "2024/01/31 13:45:07.123456 " in local time, with `fractionDigits`
// (1 to 6) digits of the second, cut rather than rounded.
void AppendLogTimeStamp(std::string& out, std::chrono::system_clock::time_point when,
                        int fractionDigits);

// `text` with every control character escaped: "\n", "\r", "\t", "\xNN" for
// the other C0 controls, DEL and bytes that are not UTF-8, "\u0080" to
// "\u009f" for the C1 controls. Everything printable, a backslash included,
// stays as it is.
std::string EscapeForLog(std::string_view text);
void AppendEscapedForLog(std::string& out, std::string_view text);

}  // namespace base
