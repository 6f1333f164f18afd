// Escapes any bytes for a log line and checks what may reach the log: no
// control character (C0, DEL, or C1 in UTF-8) and nothing but valid UTF-8,
// whatever came in; printable ASCII comes out as it went in.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/log_text.hpp"
#include "base/utf8.hpp"

namespace {

void check(bool ok) {
  if (!ok) {
    std::abort();
  }
}

bool printableAscii(std::string_view text) {
  for (const char c : text) {
    if (c < 0x20 || c > 0x7e) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string out = base::EscapeForLog(in);
  const auto* p = reinterpret_cast<const unsigned char*>(out.data());
  for (size_t i = 0; i < out.size();) {
    const unsigned char byte = p[i];
    if (byte < 0x80) {
      check(byte >= 0x20 && byte != 0x7f);
      ++i;
      continue;
    }
    const size_t length = base::utf8::SequenceLength(p + i, out.size() - i);
    check(length != 0);
    check(!(byte == 0xc2 && p[i + 1] < 0xa0));
    i += length;
  }
  if (printableAscii(in)) {
    check(out == in);
  }
  return 0;
}
