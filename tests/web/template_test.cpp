#include "web/template.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace {

using web::Value;

web::Set frameworkSet() {
  web::Set set;
  set.AddFuncs({
      {"yield",
       [](std::span<const Value>) -> base::Result<Value> {
         return base::Error{"yield called with no layout defined"};
       }},
      {"current", [](std::span<const Value>) -> base::Result<Value> { return Value(""); }},
      {"upper",
       [](std::span<const Value> args) -> base::Result<Value> {
         std::string s(args.empty() ? "" : args[0].AsString());
         for (auto& c : s) {
           c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         }
         return Value(s);
       }},
  });
  return set;
}

std::string render(const std::string& text, const Value& data = Value()) {
  web::Set set = frameworkSet();
  auto parsed = set.Parse("t", text);
  if (!parsed) {
    return "PARSE ERROR: " + parsed.error().message;
  }
  auto out = set.Execute("t", data);
  return out ? *out : "EXEC ERROR: " + out.error().message;
}

Value sample() {
  Value::Map m;
  m["name"] = "Ann";
  m["empty"] = "";
  m["yes"] = true;
  m["no"] = false;
  m["n"] = 42;
  m["zero"] = 0;
  m["pi"] = 2.5;
  m["list"] = Value::List{"a", "b", "c"};
  m["none"] = Value::List{};
  m["user"] = Value::Map{{"first", "Bo"}, {"tags", Value::List{"x", "y"}}};
  return Value(std::move(m));
}

TEST(Template, Language) {
  const struct {
    const char* text;
    const char* out;
  } cases[] = {
      {"plain text", "plain text"},
      {"{{.name}}", "Ann"},
      {"{{.user.first}}", "Bo"},
      {"[{{.missing}}][{{.missing.deeper}}]", "[][]"},
      {"{{.n}} {{.pi}} {{.yes}} {{.list}}", "42 2.5 true [a b c]"},
      {"{{if .yes}}Y{{end}}{{if .no}}N{{end}}", "Y"},
      {"{{if .empty}}A{{else}}B{{end}}", "B"},
      {"{{if .no}}1{{else if .zero}}2{{else if .n}}3{{else}}4{{end}}", "3"},
      {"{{if .none}}full{{else}}empty{{end}}", "empty"},
      {"{{with .user}}{{.first}}{{end}}", "Bo"},
      {"{{with .missing}}x{{else}}none{{end}}", "none"},
      {"{{range .list}}({{.}}){{end}}", "(a)(b)(c)"},
      {"{{range .none}}x{{else}}nothing{{end}}", "nothing"},
      {"{{range .missing}}x{{else}}nothing{{end}}", "nothing"},
      {"{{range .user.tags}}{{$.name}}:{{.}} {{end}}", "Ann:x Ann:y "},
      {"{{range .user}}[{{.}}]{{end}}", "[Bo][[x y]]"},
      {"a {{/* a comment\n over lines */}}b", "a b"},
      {"a   {{- /* trimmed */ -}}   b", "ab"},
      {"x \n {{- .name -}} \n y", "xAnny"},
      {"{{-3}}", "-3"},
      {"{{\"lit\\n\\u00e9\"}}|{{`raw\\n`}}", "lit\n\xc3\xa9|raw\\n"},
      {"{{.name | upper}}", "ANN"},
      {"{{len .list}} {{len .name}} {{index .list 1}} {{index .user \"first\"}}", "3 3 b Bo"},
      {"{{if and .yes .n}}and{{end}}{{if or .no .zero}}or{{end}}{{if not .no}}not{{end}}",
       "andnot"},
      {"{{if eq .n 42}}eq{{end}}{{if eq .name \"x\" \"Ann\"}}eq2{{end}}{{if ne .n 1}}ne{{end}}",
       "eqeq2ne"},
      {"{{if lt .n 50}}lt{{end}}{{if ge .pi 2.5}}ge{{end}}{{if gt \"b\" \"a\"}}gt{{end}}",
       "ltgegt"},
      {"{{print \"a\" 1 2 \"b\"}}", "a1 2b"},
      {"{{(index .list 2) | upper}}", "C"},
      {"{{current}}[{{current}}]", "[]"},
      {"{{define \"item\"}}<li>{{.}}</li>{{end}}<ul>{{range .list}}{{template \"item\" "
       ".}}{{end}}</ul>",
       "<ul><li>a</li><li>b</li><li>c</li></ul>"},
      {"{{block \"greet\" .name}}Hi {{.}}{{end}}!", "Hi Ann!"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(render(c.text, sample()), c.out) << c.text;
  }
}

TEST(Template, SetsShareTemplatesAndCopiesAreIndependent) {
  web::Set base = frameworkSet();
  ASSERT_TRUE(base.Parse("layout", "<p>{{template \"body\" .}}</p>").ok());
  ASSERT_TRUE(base.Parse("body", "{{.}}").ok());
  web::Set copy = base;
  ASSERT_TRUE(copy.Parse("body", "changed {{.}}").ok());
  EXPECT_EQ(base.Execute("layout", Value("x")).value(), "<p>x</p>");
  EXPECT_EQ(copy.Execute("layout", Value("x")).value(), "<p>changed x</p>");
  EXPECT_EQ(base.Names(), (std::vector<std::string>{"body", "layout"}));
  EXPECT_TRUE(base.Has("layout"));
  EXPECT_FALSE(base.Has("results"));

  // A file of defines only adds its templates.
  ASSERT_TRUE(copy.Parse("body", "{{define \"extra\"}}E{{end}}\n").ok());
  EXPECT_EQ(copy.Execute("body", Value("y")).value(), "changed y");
  EXPECT_EQ(copy.Execute("extra", Value()).value(), "E");

  // One set executed from many threads at once.
  std::vector<std::thread> threads;
  std::vector<std::string> outputs(8);
  for (size_t i = 0; i < outputs.size(); ++i) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < 200; ++k) {
        outputs[i] = web::Set(base).Execute("layout", Value(std::to_string(i))).value();
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  for (size_t i = 0; i < outputs.size(); ++i) {
    EXPECT_EQ(outputs[i], "<p>" + std::to_string(i) + "</p>");
  }
}

TEST(Template, ExecutionErrorsNameTheTemplateAndPlace) {
  web::Set set = frameworkSet();
  ASSERT_TRUE(set.Parse("upload", "<p>\n  {{yield}}</p>").ok());
  auto out = set.Execute("upload", Value());
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().message,
            "template: upload:2:4: executing \"upload\" at <yield>: error calling yield: yield "
            "called with no layout defined");

  EXPECT_EQ(set.Execute("results", Value()).error().message,
            "html/template: \"results\" is undefined");

  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"{{template \"nope\"}}", "template \"nope\" not defined"},
      {"{{.name.first}}", "can't evaluate field first in type string"},
      {"{{index .list 9}}", "error calling index: index out of range: 9"},
      {"{{len .n}}", "error calling len: len of type int"},
      {"{{if lt .name 1}}{{end}}", "error calling lt: incompatible types for comparison"},
      {"{{range .name}}{{end}}", "range can't iterate over Ann"},
      {"{{not 1 2}}", "error calling not: wrong number of args for not: want 1 got 2"},
  };
  for (const auto& c : cases) {
    web::Set s = frameworkSet();
    ASSERT_TRUE(s.Parse("t", c.text).ok()) << c.text;
    auto r = s.Execute("t", sample());
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_NE(r.error().message.find(c.message), std::string::npos) << r.error().message;
    EXPECT_EQ(r.error().message.rfind("template: t:1:", 0), 0u) << r.error().message;
  }
}

TEST(Template, ParseErrorsNameTheTemplateAndLine) {
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"a\n{{.x", "template: t:2: unclosed action"},
      {"{{if .x}}", "template: t:1: unexpected EOF"},
      {"x\n\n{{end}}", "template: t:3: unexpected {{end}}"},
      {"{{else}}", "template: t:1: unexpected {{else}}"},
      {"{{nosuch .x}}", "template: t:1: function \"nosuch\" not defined"},
      {"{{.x .y}}", "template: t:1: can't give argument to non-function <.x>"},
      {"{{.x | .y}}", "template: t:1: non executable command in pipeline stage 2"},
      {"{{}}", "template: t:1: missing value for command"},
      {"{{if}}{{end}}", "template: t:1: missing value for if"},
      {"{{\"open}}", "template: t:1: unterminated quoted string"},
      {"{{/* open }}", "template: t:1: unclosed comment"},
      {"{{/* c */ .x}}", "template: t:1: comment ends before closing delimiter"},
      {"{{$x := 1}}", "template: t:1: variables are not supported"},
      {"{{(.x}}", "template: t:1: unclosed left paren"},
      {"{{.x)}}", "template: t:1: unexpected \")\" in command"},
      {"{{template .x}}", "template: t:1: missing name in template"},
      {"{{range .x}}{{else if .y}}{{end}}", "template: t:1: unexpected <if> in else"},
      {"{{1x}}", "template: t:1: bad number syntax: 1x"},
      {"{{#}}", "template: t:1: unexpected \"#\" in command"},
  };
  for (const auto& c : cases) {
    web::Set set = frameworkSet();
    auto status = set.Parse("t", c.text);
    ASSERT_FALSE(status.ok()) << c.text;
    EXPECT_EQ(status.error().message, c.message) << c.text;
    EXPECT_FALSE(set.Has("t"));
  }
  // Deep nesting is refused instead of exhausting the stack.
  std::string deep;
  for (int i = 0; i < 500; ++i) {
    deep += "{{if .x}}";
  }
  web::Set set;
  EXPECT_NE(set.Parse("t", deep).error().message.find("nested too deeply"), std::string::npos);
}

TEST(Template, LimitsStopRunawayTemplates) {
  web::Set set;
  set.SetLimits({.maxSteps = 100000, .maxOutput = 1 << 20, .maxDepth = 50});
  ASSERT_TRUE(set.Parse("self", "{{template \"self\" .}}").ok());
  EXPECT_NE(
      set.Execute("self", Value()).error().message.find("exceeded maximum template depth (50)"),
      std::string::npos);
  const Value ten(Value::List(10, Value(1)));
  std::string nested;
  for (int i = 0; i < 6; ++i) {
    nested += "{{range $}}";
  }
  nested += "x";
  for (int i = 0; i < 6; ++i) {
    nested += "{{end}}";
  }
  ASSERT_TRUE(set.Parse("steps", nested).ok());
  EXPECT_NE(set.Execute("steps", ten).error().message.find("too many steps"), std::string::npos);
  ASSERT_TRUE(set.Parse("big", "{{range $}}{{range $}}{{range $}}{{range $}}" +
                                   std::string(1000, 'x') + "{{end}}{{end}}{{end}}{{end}}")
                  .ok());
  EXPECT_NE(set.Execute("big", ten).error().message.find("output too large"), std::string::npos);
}

}  // namespace
