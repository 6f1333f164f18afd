// The look fields of the upload forms: missing or empty fields keep the
// plain mosaic; every other value is taken or refused with a clear text.
#include <gtest/gtest.h>

#include <map>

#include "tessel-common/look_form.hpp"

namespace tessel {
namespace {

base::Result<mosaic::MosaicLook, std::string> parse(
    const std::map<std::string, std::string>& form) {
  return ParseLook([&](std::string_view name) {
    auto it = form.find(std::string(name));
    return it == form.end() ? std::string() : it->second;
  });
}

TEST(LookForm, MissingOrEmptyFieldsGiveThePlainMosaic) {
  for (const auto& form :
       {std::map<std::string, std::string>{},
        {{"scale", ""}, {"repeat_distance", ""}, {"matching", ""}, {"blend", ""}},
        {{"scale", "1"}, {"matching", "top-left"}, {"blend", "0"}}}) {
    auto look = parse(form);
    ASSERT_TRUE(look.ok()) << look.error();
    EXPECT_TRUE(look->Plain());
  }
}

TEST(LookForm, EveryFieldIsTaken) {
  auto look =
      parse({{"scale", "3"}, {"repeat_distance", "0"}, {"matching", "average"}, {"blend", "40"}});
  ASSERT_TRUE(look.ok()) << look.error();
  EXPECT_EQ(look->scale, 3);
  EXPECT_EQ(look->repeatDistance, 0);
  EXPECT_EQ(look->matching, mosaic::Matching::kAverage);
  EXPECT_EQ(look->blendPercent, 40);
  auto lab = parse({{"matching", "lab"}});
  ASSERT_TRUE(lab.ok()) << lab.error();
  EXPECT_EQ(lab->matching, mosaic::Matching::kLab);
}

TEST(LookForm, BadValuesAreRefusedWithWhatWasWrong) {
  struct Case {
    std::map<std::string, std::string> form;
    std::string message;
  };
  const std::string longText(50, 'x');
  for (const Case& c : std::vector<Case>{
           {{{"scale", "5"}}, "output scale must be 1, 2, 3 or 4, got 5"},
           {{{"scale", "two"}}, "output scale must be 1, 2, 3 or 4, got \"two\""},
           {{{"scale", "99999999999"}}, "output scale must be 1, 2, 3 or 4, got \"99999999999\""},
           {{{"repeat_distance", "-1"}}, "repeat distance must be 0 to 25 blocks, got -1"},
           {{{"repeat_distance", "1.5"}},
            "repeat distance must be a whole number of blocks, got \"1.5\""},
           {{{"matching", "Average"}},
            "matching must be top-left, average or lab, got \"Average\""},
           {{{"matching", "a\"b\n"}}, "matching must be top-left, average or lab, got \"a?b?\""},
           {{{"blend", "101"}}, "blend must be 0 to 100 percent, got 101"},
           {{{"blend", longText}},
            "blend must be a whole percentage, got \"" + std::string(32, 'x') + "...\""},
       }) {
    auto look = parse(c.form);
    ASSERT_FALSE(look.ok());
    EXPECT_EQ(look.error(), c.message);
  }
}

}  // namespace
}  // namespace tessel
