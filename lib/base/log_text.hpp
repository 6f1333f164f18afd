#pragma once
// Text from outside (a path, a header value, a file name) made safe to write
// into a log line: control characters cannot end the line, forge another
// one or drive the terminal that shows the log.
#include <string>
#include <string_view>

namespace base {

// `text` with every control character escaped: "\n", "\r", "\t", "\xNN" for
// the other C0 controls, DEL and bytes that are not UTF-8, "\u0080" to
// "\u009f" for the C1 controls. Everything printable, a backslash included,
// stays as it is.
std::string EscapeForLog(std::string_view text);
void AppendEscapedForLog(std::string& out, std::string_view text);

}  // namespace base
