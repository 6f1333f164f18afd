// The small text parsers: query strings, media types, paths, percent
// escapes, Range headers, HTTP dates and content sniffing. The first byte
// picks the parser; each checks the properties it promises.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/http_date.hpp"
#include "web/form.hpp"
#include "web/mime.hpp"
#include "web/path.hpp"
#include "web/range.hpp"

namespace {

void check(bool ok) {
  if (!ok) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  if (size == 0) {
    return 0;
  }
  const std::string_view text(reinterpret_cast<const char*>(bytes) + 1, size - 1);
  switch (bytes[0] % 7) {
    case 0: {
      web::Values values;
      (void)web::ParseQuery(text, values);
      break;
    }
    case 1: {
      auto media = web::ParseMediaType(text);
      if (media.ok()) {
        check(!media->type.empty());
      }
      break;
    }
    case 2: {
      const std::string clean = web::Clean(text);
      check(web::Clean(clean) == clean);
      const std::string canonical = web::CleanPath(text);
      check(!canonical.empty() && canonical[0] == '/');
      check(web::CleanPath(canonical) == canonical);
      check(canonical.find("//") == std::string::npos);
      break;
    }
    case 3: {
      check(web::QueryUnescape(web::QueryEscape(text)).value() == text);
      check(web::PathUnescape(web::PathEscape(text)).value() == text);
      check(web::PathUnescape(web::EscapePath(text)).value() == text);
      (void)web::QueryUnescape(text);
      break;
    }
    case 4: {
      const uint64_t sizes[] = {0, 1, 100, uint64_t{1} << 40};
      for (const uint64_t total : sizes) {
        const auto d = web::ParseRange(text, total);
        if (d.kind == web::RangeDecision::Kind::Partial) {
          check(d.range.length > 0 && d.range.start < total &&
                d.range.length <= total - d.range.start);
        }
      }
      break;
    }
    case 5: {
      if (const auto t = base::ParseHttpDate(text)) {
        check(base::ParseHttpDate(base::FormatHttpDate(*t)) == t);
      }
      break;
    }
    default:
      check(!web::DetectContentType(text).empty());
      break;
  }
  return 0;
}
