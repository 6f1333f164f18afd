#pragma once
// The command line: one option, -bind, written "-bind ADDR", "-bind=ADDR",
// or the same with two leading hyphens. Parsing stops at the first argument
// that is not an option, or after "--".
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace pellum {

// The help text of -bind.
extern const std::string_view kBindHelp;

// The usage message: the option with its help text and default.
std::string Usage(std::string_view program, std::string_view defaultBind);

struct CommandLineError {
  std::string message;  // what to print: the problem (if any) and the usage
};

// The address to bind: the option's value, else `defaultBind`. Any other
// option, a missing value or a request for help (-h, -help) fails.
base::Result<std::string, CommandLineError> ParseCommandLine(const std::vector<std::string>& args,
                                                             std::string_view program,
                                                             std::string_view defaultBind);

}  // namespace pellum
