#include "pellum/flags.hpp"

namespace pellum {

const std::string_view kBindHelp =
    "Address to listen on. An address with a colon is a TCP address (\":8000\", "
    "\"127.0.0.1:9001\"); one beginning with \"/\" or \".\" is the path of a Unix socket "
    "to create; one beginning with \"fd@\" is an inherited file descriptor (\"fd@3\", as "
    "passed by systemd, for example); one beginning with \"einhorn@\" is a socket passed by "
    "Einhorn (\"einhorn@0\"). Without this option the address is chosen by the environment: "
    "\"einhorn@0\" under Einhorn, \"fd@3\" under socket activation, else \":8000\" "
    "(PELLUM_BIND and PORT set it too).";

std::string Usage(std::string_view program, std::string_view defaultBind) {
  std::string out = "Usage of ";
  out += program;
  out += ":\n  -bind address\n    \t";
  out += kBindHelp;
  out += " (default \"";
  out += defaultBind;
  out += "\")\n";
  return out;
}

base::Result<std::string, CommandLineError> ParseCommandLine(const std::vector<std::string>& args,
                                                             std::string_view program,
                                                             std::string_view defaultBind) {
  auto fail = [&](const std::string& problem) {
    std::string text = problem.empty() ? "" : problem + "\n";
    return CommandLineError{text + Usage(program, defaultBind)};
  };
  std::string bind(defaultBind);
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') {
      break;  // the first argument that is not an option ends them
    }
    size_t hyphens = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) {
        break;  // "--"
      }
      hyphens = 2;
    }
    std::string name = arg.substr(hyphens);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail("bad flag syntax: " + arg);
    }
    std::string value;
    bool hasValue = false;
    if (const auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    if (name == "help" || name == "h") {
      return fail("");
    }
    if (name != "bind") {
      return fail("flag provided but not defined: -" + name);
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) {
        return fail("flag needs an argument: -" + name);
      }
      value = args[++i];
    }
    bind = value;
  }
  return bind;
}

}  // namespace pellum
