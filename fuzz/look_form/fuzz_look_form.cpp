// The look fields of the upload forms ("scale", "repeat_distance",
// "matching", "blend"), one a line of the input: a look that is taken is
// within its ranges, and a refusal is one short line of text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "tessel-common/look_form.hpp"

namespace {

void check(bool ok) {
  if (!ok) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(bytes), size);
  std::vector<std::string> fields(4);
  size_t at = 0;
  for (std::string& field : fields) {
    const size_t end = std::min(text.find('\n', at), text.size());
    if (at < text.size()) {
      field = std::string(text.substr(at, end - at));
    }
    at = end + 1;
  }
  static constexpr std::string_view kNames[] = {"scale", "repeat_distance", "matching", "blend"};
  const auto look = tessel::ParseLook([&](std::string_view name) {
    for (size_t i = 0; i < fields.size(); ++i) {
      if (name == kNames[i]) {
        return fields[i];
      }
    }
    return std::string();
  });
  if (look.ok()) {
    check(!mosaic::LookProblem(*look).has_value());
  } else {
    check(!look.error().empty() && look.error().size() < 200);
    for (const char c : look.error()) {
      check(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f);
    }
  }
  return 0;
}
