// Opens the store's handle on arbitrary connection strings: the password
// scanner reads text that the client may reject. Opening contacts no
// server, so every input is checked without a network. A password given in
// a well-formed key=value pair must never reach the error text.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "post/db.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (text.find('\0') != std::string_view::npos) {
    return 0;  // an environment variable cannot hold a NUL
  }
  (void)post::Db::Open(text);

  // The same text after a known password: the error may quote the text,
  // but never the password.
  const std::string dsn = "password=Zq8xK3vP " + std::string(text);
  auto db = post::Db::Open(dsn);
  if (!db.ok() && db.error().message.find("Zq8xK3vP") != std::string::npos) {
    std::abort();
  }
  return 0;
}
