// A kept mosaic's download link as its routes give it: the part after
// "/mosaics/" and, after a newline, the file of a two-part link. A link
// is only ever held when it was given out; a made-up one is never taken
// for one given out, and a link just given out is found whole.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tessel-common/kept_mosaics.hpp"

namespace {

void check(bool ok) {
  if (!ok) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(bytes), size);
  const size_t newline = text.find('\n');
  const std::string_view link = text.substr(0, newline);
  const std::string_view file =
      newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
  tessel::KeptMosaics kept(1 << 10, std::chrono::seconds(60), "fuzz key");
  const auto found = kept.FindLinked(link, file);
  check(found.state != tessel::KeptMosaics::State::kHeld && found.jpeg == nullptr);

  // The same text as an instance's name: the link made with it is found.
  const std::string given = kept.Keep("jpeg", link);
  const std::string rest = given.substr(std::string_view("/mosaics/").size());
  const size_t slash = rest.find('/');
  const auto again = slash == std::string::npos
                         ? kept.FindLinked(rest, {})
                         : kept.FindLinked(rest.substr(0, slash), rest.substr(slash + 1));
  check(again.state == tessel::KeptMosaics::State::kHeld && *again.jpeg == "jpeg");
  check(tessel::ValidInstanceName(link) == (slash != std::string::npos));
  return 0;
}
