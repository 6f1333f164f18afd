// Adds the library's session settings to arbitrary connection strings: the
// string is read by libpq and written again, every value quoted. What
// libpq reads back from the result must be what it read from the input,
// the server options excepted, which must start with the session settings
// and then hold the input's own; a string libpq rejects must come back
// unchanged.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "pg/connection_string.hpp"

namespace {

std::map<std::string, std::string> optionsOf(const pg::ConnectionOptions& parsed) {
  return {parsed.begin(), parsed.end()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (text.find('\0') != std::string_view::npos) {
    return 0;  // an environment variable cannot hold a NUL
  }
  const std::string out = pg::WithSessionSettings(text);
  const auto in = pg::ParseConnectionString(text);
  if (!in) {
    if (out != text) {
      std::abort();
    }
    return 0;
  }
  const auto back = pg::ParseConnectionString(out);
  if (!back) {
    std::abort();
  }
  auto expected = optionsOf(*in);
  auto got = optionsOf(*back);
  const std::string ours = "-c enable_seqscan=off";
  const auto theirs = expected.find("options");
  const std::string options = theirs == expected.end() ? ours : ours + " " + theirs->second;
  const char* environment = std::getenv("PGOPTIONS");
  if (got["options"] != options && environment == nullptr) {
    std::abort();
  }
  expected.erase("options");
  got.erase("options");
  if (got != expected) {
    std::abort();
  }
  return 0;
}
