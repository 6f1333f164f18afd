// Reads arbitrary text as the value of every setting in the table: each
// either gives a value inside the setting's range or an error that names
// the setting, never anything else.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/settings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const base::Setting& s : base::Settings()) {
    if (s.kind == base::SettingKind::kText) {
      continue;
    }
    const auto value = base::ParseSetting(s.name, text);
    if (value ? (*value < s.min || *value > s.max)
              : value.error().message.rfind(std::string(s.name) + " must be ", 0) != 0) {
      std::abort();
    }
  }
  return 0;
}
