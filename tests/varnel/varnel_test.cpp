// The framework without a socket: chains and context, routing, the logging
// and recovery stages, rendering and body binding.
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "json/fields.hpp"
#include "multipart_form.hpp"
#include "testkit.hpp"
#include "varnel/app.hpp"
#include "varnel/binding.hpp"
#include "varnel/render.hpp"
#include "varnel/stages.hpp"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

http::Headers headersOf(std::initializer_list<std::pair<std::string, std::string>> list) {
  http::Headers h;
  for (const auto& [name, value] : list) {
    h.Add(name, value);
  }
  return h;
}

http::ResponseWriter serve(const varnel::App& app, const std::string& method,
                           const std::string& target, http::Headers headers = {},
                           std::string body = {}) {
  auto request = http::Request::Make(method, target, std::move(headers), std::move(body));
  request.remoteAddress = "127.0.0.1:5555";
  http::ResponseWriter writer;
  app.Serve(request, writer);
  return writer;
}

// Answers with the route's name and its parameter, if any.
varnel::HandlerFunc answer(const std::string& name) {
  return [name](varnel::Context& ctx) {
    const auto id = ctx.Param("id");
    ctx.Response().Write(id.empty() ? name : name + ":" + std::string(id));
  };
}

TEST(RouterTest, RouteTable) {
  varnel::App app;
  app.Routes().Get("/", answer("home"));
  app.Routes().Get("/post/:id", answer("get"));
  app.Routes().Post("/post", answer("create"));
  app.Routes().Put("/post/:id", answer("put"));
  app.Routes().Get("/post/:id", answer("shadowed"));  // the first route wins
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;
  };
  const Case cases[] = {
      {"GET", "/", 200, "home"},
      {"GET", "/?x=1", 200, "home"},
      {"HEAD", "/", 200, "home"},
      {"GET", "/post/7", 200, "get:7"},
      {"GET", "/post/7/", 200, "get:7"},
      {"GET", "/post/7//", 404, nullptr},
      {"GET", "/post/abc?x", 200, "get:abc"},
      {"GET", "/post/a%20b", 200, "get:a b"},  // matched on the decoded path
      {"GET", "/post/a%2Fb", 404, nullptr},
      {"GET", "/post/a%23b", 404, nullptr},
      {"GET", "/post/", 404, nullptr},
      {"GET", "/post", 404, nullptr},
      {"GET", "/post/7/x", 404, nullptr},
      {"POST", "/post", 200, "create"},
      {"POST", "/post/", 200, "create"},
      {"POST", "/post/7", 404, nullptr},
      {"PUT", "/post/9", 200, "put:9"},
      {"DELETE", "/post/9", 404, nullptr},  // no 405
      {"PATCH", "/", 404, nullptr},
      {"HEAD", "/post", 404, nullptr},
  };
  for (const auto& c : cases) {
    auto w = serve(app, c.method, c.target);
    EXPECT_EQ(w.Status(), c.status) << c.method << " " << c.target;
    if (c.body != nullptr) {
      EXPECT_EQ(w.Body(), c.body) << c.method << " " << c.target;
    } else {
      EXPECT_EQ(w.Body(), "404 page not found\n") << c.method << " " << c.target;
      EXPECT_EQ(w.Header().Get("Content-Type"), "text/plain; charset=utf-8");
    }
  }
}

struct Loaded {
  int value = 0;
};

TEST(ChainTest, ValuesPassDownAndAnAnswerEndsTheChain) {
  varnel::App app;
  std::vector<std::string> ran;
  app.Use([&](varnel::Context& ctx) {
    ran.emplace_back("stage");
    ctx.Set(Loaded{1});
  });
  app.Routes().Get(
      "/a",
      [&](varnel::Context& ctx) {
        ran.emplace_back("first");
        ctx.Get<Loaded>().value += 41;
      },
      [&](varnel::Context& ctx) {
        ran.emplace_back("second");
        ctx.Response().Write(std::to_string(ctx.Get<Loaded>().value));
      },
      [&](varnel::Context&) { ran.emplace_back("never"); });
  app.Routes().Get(
      "/stop",
      [&](varnel::Context& ctx) {
        ran.emplace_back("stopper");
        ctx.Response().WriteHeader(404);
      },
      [&](varnel::Context&) { ran.emplace_back("never"); });
  EXPECT_EQ(serve(app, "GET", "/a").Body(), "42");
  EXPECT_EQ(serve(app, "GET", "/stop").Status(), 404);
  EXPECT_EQ(ran, (std::vector<std::string>{"stage", "first", "second", "stage", "stopper"}));
}

TEST(ChainTest, AMissingValueFailsTheRequest) {
  varnel::App app;
  app.Use(varnel::Recovery(false));
  app.Routes().Get("/", [](varnel::Context& ctx) { ctx.Get<Loaded>(); });
  testing::internal::CaptureStdout();
  auto w = serve(app, "GET", "/");
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(w.Status(), 500);
  EXPECT_THAT(out, HasSubstr("[varnel] PANIC: value not found for type"));
  EXPECT_THAT(out, HasSubstr("Loaded"));
}

TEST(RecoveryTest, FailureAnswers) {
  for (const bool development : {true, false}) {
    varnel::App app;
    app.Use(varnel::Recovery(development));
    app.Routes().Get("/panic", [](varnel::Context& ctx) {
      ctx.Response().Header().Set("X-Half", "written");
      ctx.Response().Write("half a page");
      varnel::Fail("bad <thing> & more");
    });
    app.Routes().Get("/throw", [](varnel::Context&) { throw std::runtime_error("plain error"); });
    testing::internal::CaptureStdout();
    auto w = serve(app, "GET", "/panic");
    auto t = serve(app, "GET", "/throw");
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(w.Status(), 500);
    EXPECT_EQ(t.Status(), 500);
    EXPECT_FALSE(w.Header().Has("X-Half"));  // the failure replaces what was written
    EXPECT_THAT(out, HasSubstr("[varnel] PANIC: bad <thing> & more\n"));
    EXPECT_THAT(out, HasSubstr("[varnel] PANIC: plain error\n"));
    if (development) {
      EXPECT_EQ(w.Header().Get("Content-Type"), "text/html");
      EXPECT_THAT(w.Body(), HasSubstr("<title>PANIC: bad &lt;thing&gt; &amp; more</title>"));
      EXPECT_THAT(w.Body(), HasSubstr("<h1>PANIC</h1>"));
      EXPECT_THAT(
          w.Body(),
          HasSubstr("<pre style=\"font-weight: bold;\">bad &lt;thing&gt; &amp; more</pre>"));
      EXPECT_THAT(w.Body(), Not(HasSubstr("half a page")));
    } else {
      EXPECT_EQ(w.Body(), "");
      EXPECT_EQ(t.Body(), "");
    }
  }
}

[[gnu::noinline]] void failDeepInside() {
  varnel::Fail("deep");
}

TEST(RecoveryTest, TraceNamesWhereTheFailureHappened) {
  try {
    failDeepInside();
    FAIL() << "Fail() returned";
  } catch (const varnel::Panic& panic) {
    EXPECT_STREQ(panic.what(), "deep");
    EXPECT_THAT(panic.Trace(), HasSubstr("failDeepInside"));
  }
}

// Naming a trace's frames reads the binary's debug information: once for
// the process, not once per failure.
TEST(RecoveryTest, RepeatedFailuresKeepMemoryFlat) {
  std::string lastTrace;
  varnel::App app;
  app.Use(varnel::Recovery(true, varnel::Console([&](std::string_view text) {
                             if (text.find("PANIC") != std::string_view::npos) {
                               lastTrace = text;
                             }
                           })));
  app.Routes().Get("/panic", [](varnel::Context&) { failDeepInside(); });
  EXPECT_EQ(serve(app, "GET", "/panic").Status(), 500);
  const size_t afterFirst = testkit::ResidentBytes();
  // Each on a thread of its own, as the core's pool starts and ends threads.
  for (int i = 0; i < 300; ++i) {
    std::thread([&] { EXPECT_EQ(serve(app, "GET", "/panic").Status(), 500); }).join();
  }
  if (!testkit::kSanitizedAllocator) {
    EXPECT_LT(testkit::ResidentBytes(), afterFirst + size_t{4} * 1024 * 1024);
  }
  EXPECT_THAT(lastTrace, HasSubstr("failDeepInside"));
}

TEST(LoggerTest, StartedAndCompletedLinesWithTheClientAddress) {
  varnel::App app;
  app.Use(varnel::Logger());
  app.Routes().Get("/x", [](varnel::Context& ctx) { ctx.Response().WriteHeader(201); });
  struct Case {
    http::Headers headers;
    const char* client;
  };
  const Case cases[] = {
      {{}, "127.0.0.1:5555"},
      {headersOf({{"X-Forwarded-For", "10.0.0.1, 10.0.0.2"}}), "10.0.0.1, 10.0.0.2"},
      {headersOf({{"X-Real-IP", "10.9.9.9"}, {"X-Forwarded-For", "10.0.0.1"}}), "10.9.9.9"},
      {headersOf({{"X-Real-IP", ""}, {"X-Forwarded-For", "10.0.0.1"}}), "10.0.0.1"},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStdout();
    serve(app, "GET", "/x?q=1", c.headers);
    serve(app, "GET", "/nothing");
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, testing::StartsWith("[varnel] Started GET /x for " + std::string(c.client) +
                                         "\n[varnel] Completed 201 Created in "));
    EXPECT_THAT(out, testing::ContainsRegex("Completed 404 Not Found in [0-9.]+(ns|µs|ms|s)\n$"));
  }
  // What the client sent, decoded, cannot forge a line or reach the terminal.
  testing::internal::CaptureStdout();
  serve(app, "GET", "/post/1%1b%5b31mRED%0d%0aFAKE", headersOf({{"X-Real-IP", "10.0.0.9\x1b[2J"}}));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, testing::StartsWith("[varnel] Started GET /post/1\\x1b[31mRED\\r\\nFAKE for "
                                       "10.0.0.9\\x1b[2J\n[varnel] Completed 404"));
  EXPECT_EQ(out.find('\x1b'), std::string::npos);
}

class RenderTest : public ::testing::Test {
 protected:
  void write(const std::string& relative, const std::string& text) {
    const auto path = std::filesystem::path(dir_.path()) / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }
  varnel::TemplateOptions options() const { return {.directory = dir_.path()}; }
  testkit::TempDir dir_;
};

TEST_F(RenderTest, NamesComeFromRelativePathsAndTheFirstDot) {
  write("results.html", "R");
  write("admin/list.html", "L");
  write("a.b.html", "skipped: extension .b.html");
  write("v1.0/page.html", "skipped: extension .0/page.html");
  write("notes.txt", "skipped");
  auto set = varnel::LoadTemplates(options());
  ASSERT_TRUE(set.ok()) << set.error().message;
  EXPECT_EQ(set->Names(), (std::vector<std::string>{"admin/list", "results"}));
  // A missing directory is an empty set.
  auto empty = varnel::LoadTemplates({.directory = std::string(dir_.path()) + "/none"});
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->Names().empty());
}

TEST_F(RenderTest, HtmlAnswersAndTheirFailures) {
  write("page.html", "<p>{{.name}}</p><a href=\"/u?q={{.name}}\">x</a>{{current}}");
  write("yield.html", "{{yield}}");
  auto set = varnel::LoadTemplates(options());
  ASSERT_TRUE(set.ok()) << set.error().message;
  struct Case {
    const char* name;
    int status;
    const char* type;
    const char* body;
  };
  const Case cases[] = {
      {"page", 201, "text/html; charset=UTF-8",
       "<p>a&amp;b &lt;c&gt;</p><a href=\"/u?q=a%26b%20%3cc%3e\">x</a>"},
      {"missing", 500, "text/plain; charset=utf-8", "html/template: \"missing\" is undefined\n"},
      {"yield", 500, "text/plain; charset=utf-8", nullptr},
  };
  for (const auto& c : cases) {
    http::ResponseWriter w;
    varnel::Render render(w, *set);
    render.HTML(c.status == 500 ? 200 : c.status, c.name,
                web::Value(std::map<std::string, std::string>{{"name", "a&b <c>"}}));
    EXPECT_EQ(w.Status(), c.status) << c.name;
    EXPECT_EQ(w.Header().Get("Content-Type"), c.type) << c.name;
    if (c.body != nullptr) {
      EXPECT_EQ(w.Body(), c.body) << c.name;
    }
  }
  http::ResponseWriter w;
  varnel::Render(w, *set).HTML(200, "yield");
  EXPECT_THAT(w.Body(), HasSubstr("yield called with no layout defined"));
}

TEST_F(RenderTest, DevelopmentReloadsAndOtherModesKeepTheStartupSet) {
  write("page.html", "one");
  auto startup = varnel::LoadTemplates(options());
  ASSERT_TRUE(startup.ok());
  for (const bool development : {true, false}) {
    varnel::App app;
    app.Use(varnel::Recovery(false));
    app.Use(varnel::Renderer(*startup, options(), development));
    app.Routes().Get("/",
                     [](varnel::Context& ctx) { ctx.Get<varnel::Render>().HTML(200, "page"); });
    write("page.html", "two");
    EXPECT_EQ(serve(app, "GET", "/").Body(), development ? "two" : "one");
    write("page.html", "{{broken");
    testing::internal::CaptureStdout();
    EXPECT_EQ(serve(app, "GET", "/").Status(), development ? 500 : 200);
    testing::internal::GetCapturedStdout();
    write("page.html", "one");
  }
}

struct Record {
  int64_t Id = 0;
  std::string Content;
};

base::Status readRecord(const json::Value& value, Record& record) {
  const json::Field fields[] = {{"id", &record.Id}, {"content", &record.Content}};
  return json::ReadFields(value, fields);
}

TEST(JsonBodyTest, FirstValueOfTheBody) {
  struct Case {
    std::string body;
    int status;  // 0: the chain went on
    int64_t id;
    const char* content;
  };
  const Case cases[] = {
      {R"({"id":3,"content":"hi"})", 0, 3, "hi"},
      {R"({"content":"hi"} and more text)", 0, 0, "hi"},
      {"", 0, 0, ""},
      {"  \n ", 0, 0, ""},
      {"not json", 0, 0, ""},
      {R"({"content":"hi")", 0, 0, ""},  // cut off: nothing applied
      {R"({"id":"x","content":"kept"})", 0, 0, "kept"},
      {R"({"content":")" + std::string(100, 'a') + "\"}", 413, 0, ""},
      // The first value fits within the bound; what follows is never read.
      {R"({"content":"a"})" + std::string(100, ' '), 0, 0, "a"},
  };
  // The body read by the binding itself, or ahead of it by another stage:
  // the same answers.
  for (const bool ahead : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(ahead ? "read ahead" : "read by the binding");
      varnel::App app;
      app.Routes().Post(
          "/", ahead ? varnel::ReadJsonBodyFirst(64) : [](varnel::Context&) {},
          varnel::JsonBody<Record>(readRecord, 64),
          [](varnel::Context& ctx) {
            const auto& r = ctx.Get<Record>();
            ctx.Response().Write(std::to_string(r.Id) + "|" + r.Content);
          });
      auto w = serve(app, "POST", "/", headersOf({{"Content-Type", "text/plain"}}), c.body);
      if (c.status != 0) {
        EXPECT_EQ(w.Status(), c.status) << c.body;
        EXPECT_EQ(w.Body(), "Request body too large\n") << c.body;
        EXPECT_TRUE(w.ClosesAfter());
      } else {
        EXPECT_EQ(w.Body(), std::to_string(c.id) + "|" + c.content) << c.body;
      }
    }
  }
}

// A body read ahead answers only when its binding runs: a handler between
// them that answers first keeps its answer.
TEST(JsonBodyTest, ABodyReadAheadAnswersOnlyAtItsBinding) {
  varnel::App app;
  app.Routes().Post(
      "/", varnel::ReadJsonBodyFirst(8),
      [](varnel::Context& ctx) { ctx.Response().WriteHeader(404); },
      varnel::JsonBody<Record>(readRecord, 8));
  auto w = serve(app, "POST", "/", {}, R"({"content":"far too long"})");
  EXPECT_EQ(w.Status(), 404);
  EXPECT_EQ(w.Body(), "");
  EXPECT_FALSE(w.ClosesAfter());
}

TEST(JsonBodyTest, DecodesOverAValueAlreadyInTheContext) {
  varnel::App app;
  app.Routes().Put(
      "/",
      [](varnel::Context& ctx) {
        ctx.Set(Record{7, "stored"});
      },
      varnel::JsonBody<Record>(readRecord, 1024, true),
      [](varnel::Context& ctx) {
        const auto& r = ctx.Get<Record>();
        ctx.Response().Write(std::to_string(r.Id) + "|" + r.Content);
      });
  EXPECT_EQ(serve(app, "PUT", "/", {}, R"({"content":"new"})").Body(), "7|new");
  EXPECT_EQ(serve(app, "PUT", "/", {}, "").Body(), "7|stored");
}

TEST(MultipartTest, NonMultipartBodiesBindAnEmptyFormAndBrokenOnesFail) {
  struct Form {
    std::string field;
    bool hasFile = false;
  };
  auto fill = [](const web::Form& form, Form& out) {
    out.field = form.values.Get("f");
    out.hasFile = form.File("file") != nullptr;
  };
  varnel::App app;
  app.Use(varnel::Recovery(false));
  app.Routes().Post("/", varnel::MultipartForm<Form>(fill), [](varnel::Context& ctx) {
    const auto& f = ctx.Get<Form>();
    ctx.Response().Write(f.field + (f.hasFile ? "+file" : ""));
  });
  const std::string good =
      testkit::MultipartBody({{"f", "value"}, {"file", "xyz", "a.jpg", /*fileType=*/""}}, "B");
  struct Case {
    const char* contentType;
    std::string body;
    int status;
    const char* answer;
  };
  const Case cases[] = {
      {"multipart/form-data; boundary=B", good, 200, "value+file"},
      {"application/x-www-form-urlencoded", "f=value", 200, ""},
      {"multipart/form-data", good, 200, ""},  // no boundary
      {"", good, 200, ""},
      {"multipart/form-data; boundary=B", good.substr(0, 60), 500, ""},
      {"multipart/form-data; boundary=B", "garbage", 500, ""},
  };
  testing::internal::CaptureStdout();
  for (const auto& c : cases) {
    http::Headers h;
    if (*c.contentType) {
      h.Add("Content-Type", c.contentType);
    }
    auto w = serve(app, "POST", "/", h, c.body);
    EXPECT_EQ(w.Status(), c.status) << c.contentType << " " << c.body.size();
    EXPECT_EQ(w.Body(), c.answer) << c.contentType;
  }
  testing::internal::GetCapturedStdout();
}

}  // namespace
