#include "pellum/flags.hpp"

#include <gtest/gtest.h>

namespace pellum {
namespace {

TEST(FlagsTest, BindOptionForms) {
  const struct {
    std::vector<std::string> args;
    const char* bind;
  } cases[] = {
      {{}, ":8000"},
      {{"-bind", ":9000"}, ":9000"},
      {{"--bind", ":9000"}, ":9000"},
      {{"-bind=/tmp/s"}, "/tmp/s"},
      {{"--bind=fd@3"}, "fd@3"},
      {{"-bind=a=b"}, "a=b"},
      {{"-bind="}, ""},
      {{"-bind", "a", "-bind", "b"}, "b"},
      {{"stray", "-bind", "x"}, ":8000"},  // options end at the first other argument
      {{"--", "-bind", "x"}, ":8000"},
      {{"-bind", "-x"}, "-x"},  // the value is the next argument, whatever it holds
  };
  for (const auto& c : cases) {
    auto bind = ParseCommandLine(c.args, "prog", ":8000");
    ASSERT_TRUE(bind.ok()) << bind.error().message;
    EXPECT_EQ(*bind, c.bind);
  }
}

TEST(FlagsTest, OtherOptionsAndHelpPrintTheUsage) {
  const struct {
    std::vector<std::string> args;
    const char* problem;
  } cases[] = {
      {{"-port", "1"}, "flag provided but not defined: -port\n"},
      {{"--verbose"}, "flag provided but not defined: -verbose\n"},
      {{"-bind"}, "flag needs an argument: -bind\n"},
      {{"---bind=x"}, "bad flag syntax: ---bind=x\n"},
      {{"-=x"}, "bad flag syntax: -=x\n"},
      {{"-h"}, ""},
      {{"--help"}, ""},
  };
  for (const auto& c : cases) {
    auto bind = ParseCommandLine(c.args, "prog", "einhorn@0");
    ASSERT_FALSE(bind.ok()) << c.args[0];
    const std::string& text = bind.error().message;
    EXPECT_EQ(text.rfind(std::string(c.problem) + "Usage of prog:\n  -bind", 0), 0U) << text;
    EXPECT_NE(text.find("(default \"einhorn@0\")"), std::string::npos) << text;
    for (const char* word : {"\"fd@3\"", "\"einhorn@0\"", "\":8000\"", "Unix socket", "colon"}) {
      EXPECT_NE(text.find(word), std::string::npos) << word;
    }
  }
}

}  // namespace
}  // namespace pellum
