#pragma once
// Whole writes to a file descriptor, for console and log lines.
#include <string_view>

namespace base {

// Writes all of `bytes` to `fd`, going on after a signal or a partial write
// (a pipe may take a long line in parts). Returns false when the descriptor
// takes no more: the caller's line is then dropped, as there is nowhere left
// to report it.
bool WriteAll(int fd, std::string_view bytes);

// Writes `text` and a newline in one write(2): the system keeps concurrent
// writes apart and nothing waits in a buffer, so the line shows at once and
// never mixes with lines that other threads write the same way.
bool WriteLine(int fd, std::string_view text);

}  // namespace base
