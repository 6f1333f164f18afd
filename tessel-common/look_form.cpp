#include "tessel-common/look_form.hpp"

#include <optional>

#include "base/numbers.hpp"

namespace tessel {
namespace {

// The client's text as it may appear in an answer: short, quoted.
std::string quoted(std::string_view text) {
  constexpr size_t kShown = 32;
  std::string shown(text.substr(0, kShown));
  for (char& c : shown) {
    if (static_cast<unsigned char>(c) < 0x20 || c == '"' || c == 0x7f) {
      c = '?';
    }
  }
  return "\"" + shown + (text.size() > kShown ? "...\"" : "\"");
}

// A whole number in the int range, or nullopt.
std::optional<int> smallNumber(std::string_view text) {
  const auto n = base::ParseInt64(text);
  if (!n || *n < INT32_MIN || *n > INT32_MAX) {
    return std::nullopt;
  }
  return static_cast<int>(*n);
}

}  // namespace

base::Result<mosaic::MosaicLook, std::string> ParseLook(
    const std::function<std::string(std::string_view)>& field) {
  mosaic::MosaicLook look;
  if (const std::string scale = field("scale"); !scale.empty()) {
    const auto n = smallNumber(scale);
    if (!n) {
      return "output scale must be 1, 2, 3 or 4, got " + quoted(scale);
    }
    look.scale = *n;
  }
  if (const std::string distance = field("repeat_distance"); !distance.empty()) {
    const auto n = smallNumber(distance);
    if (!n) {
      return "repeat distance must be a whole number of blocks, got " + quoted(distance);
    }
    look.repeatDistance = *n;
  }
  if (const std::string matching = field("matching"); !matching.empty()) {
    if (matching == "average") {
      look.matching = mosaic::Matching::kAverage;
    } else if (matching == "lab") {
      look.matching = mosaic::Matching::kLab;
    } else if (matching != "top-left") {
      return "matching must be top-left, average or lab, got " + quoted(matching);
    }
  }
  if (const std::string blend = field("blend"); !blend.empty()) {
    const auto n = smallNumber(blend);
    if (!n) {
      return "blend must be a whole percentage, got " + quoted(blend);
    }
    look.blendPercent = *n;
  }
  if (auto problem = mosaic::LookProblem(look)) {
    return std::move(*problem);
  }
  return look;
}

}  // namespace tessel
