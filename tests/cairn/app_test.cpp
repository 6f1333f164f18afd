// Request handling of the framework, without a socket: a request object in,
// the response writer out.
#include "cairn/app.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include <boost/asio/post.hpp>

#include "in_process.hpp"
#include "multipart_form.hpp"
#include "testkit.hpp"

namespace fs = std::filesystem;

namespace {

class Lines {
 public:
  cairn::Logger Logger() {
    return cairn::Logger([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  std::string All() {
    std::lock_guard lock(mutex_);
    std::string out;
    for (const auto& l : lines_) {
      out += l + "\n";
    }
    return out;
  }
  size_t Count() {
    std::lock_guard lock(mutex_);
    return lines_.size();
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

struct Answer {
  int status = 0;
  http::Headers headers;
  std::string body;
  bool closes = false;
  uint64_t fileBytes = 0;  // of a file part after the body
};

Answer serve(const cairn::App& app, const std::string& method, const std::string& target,
             const std::string& body = "", http::Headers headers = {}) {
  http::Request req = http::Request::Make(method, target, std::move(headers), body);
  http::ResponseWriter w;
  app.ServeHTTP(req, w);
  return {w.Status(), w.Header(), w.Body(), w.ClosesAfter(), w.File().length};
}

// Only Get is its own; the rest are the base controller's.
class PageController : public cairn::Controller {
 public:
  void Get() override { Ctx().Answer(200, "text/plain", "page " + GetString("q")); }
};

// Echoes what the framework gave it as JSON.
class EchoController : public cairn::Controller {
 public:
  void Get() override { echo("Get"); }
  void Post() override { echo("Post"); }
  void Put() override { echo("Put"); }
  void Delete() override { echo("Delete"); }

 private:
  void echo(const char* action) {
    json::Value v = json::Value::Object();
    v.Add("action", json::Value::String(action));
    v.Add("id", json::Value::String(std::string(Param(":id"))));
    v.Add("body", json::Value::String(RequestBody()));
    v.Add("field", json::Value::String(GetString("field")));
    v.Add("list", json::Value::Array());
    const web::FilePart* file = GetFile("upload");
    v.Add("file", json::Value::String(file ? file->Filename() : ""));
    Data["json"] = std::move(v);
    ServeJSON();
  }
};

class FailingController : public cairn::Controller {
 public:
  void Get() override {
    auto& w = Ctx().Response();
    w.Header().Set("X-Started", "yes");
    w.Write("partial");
    w.SendFile(base::UniqueFd(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC)), 0, 100);
    throw std::runtime_error("disk <on> fire");
  }
};

// Defers its answer and leaves it to the test, through `pending`.
std::optional<cairn::Later> pending;

class DeferringController : public cairn::Controller {
 public:
  void Get() override {
    pending.emplace(Defer());
    if (GetString("fail") == "now") {
      throw std::runtime_error("failed after deferring");
    }
  }
  // Runs after the later step, as after an action that answered at once.
  void Finish() override { Response().Header().Set("X-Finish", "ran"); }
};

// Defers, and finishes its answer from the request's event loop while the
// action still runs: the later step must wait until the action is done.
class RacingController : public cairn::Controller {
 public:
  void Get() override {
    cairn::Later later = Defer();
    if (GetString("finish") == "now") {
      later.Finish([this] { Ctx().Answer(200, "text/plain", "at once"); });
      throw std::runtime_error("failed after answering");
    }
    boost::asio::post(later.Loop(), [this, later]() mutable {
      later.Finish([this] {
        const std::string seen(Response().Header().Get("X-Action"));
        Ctx().Answer(200, "text/plain", seen);
      });
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Response().Header().Set("X-Action", "returned");
  }
};

// Drops its first deferral (the request fails with it), then defers again.
class RedeferringController : public cairn::Controller {
 public:
  void Get() override {
    { cairn::Later dropped = Defer(); }
    cairn::Later again = Defer();
    again.Finish([this] { Ctx().Answer(200, "text/plain", "too late"); });
  }
};

class ViewController : public cairn::Controller {
 public:
  void Get() override {
    TplName = GetString("t").empty() ? "page.html" : GetString("t");
    Data["name"] = json::Value::String("<b>you</b>");
  }
};

class CairnApp : public ::testing::Test {
 protected:
  cairn::App& makeApp(cairn::Config config = {}) {
    config.viewsPath = (fs::path(dir_.path()) / "views").string();
    for (auto& m : config.staticDirs) {
      m.directory = (fs::path(dir_.path()) / m.directory).string();
    }
    app_ = std::make_unique<cairn::App>(std::move(config), lines_.Logger());
    return *app_;
  }
  void file(const std::string& rel, const std::string& text) {
    const fs::path p = fs::path(dir_.path()) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  std::string root(const std::string& rel) { return (fs::path(dir_.path()) / rel).string(); }

  testkit::TempDir dir_;
  Lines lines_;
  std::unique_ptr<cairn::App> app_;
};

TEST_F(CairnApp, MethodsPickActionsAndTheBaseAnswers405) {
  auto& app = makeApp();
  app.Router<PageController>("/");
  auto get = serve(app, "GET", "/?q=1");
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.body, "page 1");
  for (const char* m : {"POST", "PUT", "DELETE", "PATCH", "OPTIONS", "HEAD", "TRACE"}) {
    auto a = serve(app, m, "/");
    EXPECT_EQ(a.status, 405) << m;
    EXPECT_EQ(a.body, "Method Not Allowed\n") << m;
    EXPECT_EQ(a.headers.Get("Content-Type"), "text/plain; charset=utf-8") << m;
  }
}

TEST_F(CairnApp, UnknownMethodIs405EvenWithoutARoute) {
  auto& app = makeApp();
  for (const char* m : {"PROPFIND", "get", "BREW"}) {
    auto a = serve(app, m, "/nowhere");
    EXPECT_EQ(a.status, 405) << m;
    EXPECT_EQ(a.body, "Method Not Allowed\n");
    EXPECT_EQ(a.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  }
}

TEST_F(CairnApp, UnroutedPathsGetTheNotFoundPage) {
  auto& app = makeApp();
  app.Router<PageController>("/");
  for (const char* m :
       {"GET", "POST", "PUT", "DELETE", "PATCH", "OPTIONS", "HEAD", "TRACE", "CONNECT"}) {
    auto a = serve(app, m, "/missing");
    EXPECT_EQ(a.status, 404) << m;
    EXPECT_EQ(a.headers.Get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(a.body.find("<title>Page Not Found</title>"), std::string::npos);
  }
  EXPECT_EQ(serve(app, "GET", "/a%zz").status, 400);
}

// The post service's shape: annotated routes (registered twice) in nested
// namespaces, and the "_method" override.
TEST_F(CairnApp, NamespacesWithAnnotatedRoutes) {
  const std::string key = "test/controllers:EchoController";
  cairn::GlobalControllerRouter().Clear();
  for (int twice = 0; twice < 2; ++twice) {
    auto& table = cairn::GlobalControllerRouter();
    table.Append(key, {"Post", "/", {"post"}, {}});
    table.Append(key, {"Get", "/:id", {"get"}, {}});
    table.Append(key, {"Put", "/:id", {"put"}, {}});
    table.Append(key, {"Delete", "/:id", {"delete"}, {}});
  }
  cairn::Config config;
  config.copyRequestBody = true;
  auto& app = makeApp(config);
  app.AddNamespace(cairn::NewNamespace(
      "/v1",
      cairn::NSNamespace("/post", cairn::NSInclude(key, cairn::MakeFactory<EchoController>()))));
  ASSERT_TRUE(app.Check().ok()) << app.Check().error().message;

  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* action;  // "" when not reached
    const char* id;
  } cases[] = {
      {"POST", "/v1/post", 200, "Post", ""},
      {"POST", "/v1/post/", 200, "Post", ""},
      {"POST", "/v1/post.json", 200, "Post", ""},
      {"POST", "/v1/post/5", 404, "", ""},
      {"GET", "/v1/post/7", 200, "Get", "7"},
      {"GET", "/v1/post/%2B7", 200, "Get", "+7"},
      {"GET", "/v1/post", 404, "", ""},
      {"GET", "/v1/post/", 404, "", ""},
      {"PUT", "/v1/post/3", 200, "Put", "3"},
      {"PUT", "/v1/post", 404, "", ""},
      {"DELETE", "/v1/post/3", 200, "Delete", "3"},
      {"PATCH", "/v1/post/1", 404, "", ""},
      {"HEAD", "/v1/post/1", 404, "", ""},
      {"POST", "/v1/post/7?_method=DELETE", 200, "Delete", "7"},
      {"POST", "/v1/post/7?_method=PUT", 200, "Put", "7"},
      {"POST", "/v1/post/7?_method=put", 404, "", ""},        // exactly "PUT"
      {"GET", "/v1/post/7?_method=DELETE", 200, "Get", "7"},  // POST only
  };
  for (const Case& c : cases) {
    auto a = serve(app, c.method, c.target, "{\"Content\":\"x\"}");
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.target;
    if (*c.action != 0) {
      EXPECT_NE(a.body.find(std::string("\"action\": \"") + c.action + "\""), std::string::npos)
          << c.method << " " << c.target << "\n"
          << a.body;
      EXPECT_NE(a.body.find(std::string("\"id\": \"") + c.id + "\""), std::string::npos) << a.body;
    }
  }
  cairn::GlobalControllerRouter().Clear();
}

TEST_F(CairnApp, MethodOverrideFromAFormBody) {
  auto& app = makeApp();
  app.Router<EchoController>("/item/:id");
  http::Headers h;
  h.Set("Content-Type", "application/x-www-form-urlencoded");
  auto a = serve(app, "POST", "/item/4", "_method=DELETE&field=f", h);
  EXPECT_NE(a.body.find("\"action\": \"Delete\""), std::string::npos) << a.body;
  EXPECT_NE(a.body.find("\"field\": \"f\""), std::string::npos) << a.body;
}

TEST_F(CairnApp, JsonIsIndentedExceptInProd) {
  auto& dev = makeApp();
  dev.Router<EchoController>("/e/:id");
  auto a = serve(dev, "GET", "/e/1");
  EXPECT_EQ(a.headers.Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(a.headers.Get("Content-Length"), std::to_string(a.body.size()));
  EXPECT_EQ(a.body,
            "{\n  \"action\": \"Get\",\n  \"id\": \"1\",\n  \"body\": \"\",\n  \"field\": \"\",\n"
            "  \"list\": [],\n  \"file\": \"\"\n}");
  cairn::Config prod;
  prod.runMode = "prod";
  auto& p = makeApp(prod);
  p.Router<EchoController>("/e/:id");
  EXPECT_EQ(
      serve(p, "GET", "/e/1").body,
      "{\"action\":\"Get\",\"id\":\"1\",\"body\":\"\",\"field\":\"\",\"list\":[],\"file\":\"\"}");
}

TEST_F(CairnApp, BodyIsCopiedOnlyWhenAskedAndBounded) {
  auto& off = makeApp();
  off.Router<EchoController>("/e");
  EXPECT_NE(serve(off, "POST", "/e", "hello").body.find("\"body\": \"\""), std::string::npos);

  cairn::Config on;
  on.copyRequestBody = true;
  on.maxCopyBodyBytes = 8;
  auto& app = makeApp(on);
  app.Router<EchoController>("/e");
  EXPECT_NE(serve(app, "POST", "/e", "hello").body.find("\"body\": \"hello\""), std::string::npos);
  EXPECT_NE(serve(app, "GET", "/e", "hello").body.find("\"body\": \"\""), std::string::npos);
  auto big = serve(app, "POST", "/e", "123456789");
  EXPECT_EQ(big.status, 413);
  EXPECT_TRUE(big.closes);
  // A chunked body declares no length: the bound still holds while reading.
  http::Headers chunked;
  chunked.Set("Transfer-Encoding", "chunked");
  http::Request req = http::Request::Make("POST", "/e", chunked, "");
  std::string data(20, 'x');
  auto reader = std::make_shared<base::StringReader>(data);
  req.SetBody(reader);
  http::ResponseWriter w;
  app.ServeHTTP(req, w);
  EXPECT_EQ(w.Status(), 413);
}

std::string multipartBody(const std::string& boundary) {
  return testkit::MultipartBody({{"field", "value"}, {"upload", std::string(5000, 'j'), "pic.jpg"}},
                                boundary);
}

TEST_F(CairnApp, MultipartFormsGiveFieldsAndFiles) {
  cairn::Config config;
  config.copyRequestBody = true;  // multipart bodies are never copied
  config.maxMemory = 100;         // the file goes to a temporary file
  auto& app = makeApp(config);
  app.Router<EchoController>("/e");
  http::Headers h;
  h.Set("Content-Type", "multipart/form-data; boundary=XyZ");
  auto a = serve(app, "POST", "/e", multipartBody("XyZ"), h);
  EXPECT_EQ(a.status, 200);
  EXPECT_NE(a.body.find("\"field\": \"value\""), std::string::npos) << a.body;
  EXPECT_NE(a.body.find("\"file\": \"pic.jpg\""), std::string::npos) << a.body;
  EXPECT_NE(a.body.find("\"body\": \"\""), std::string::npos) << a.body;
  // A broken body is ignored: the action finds nothing.
  auto broken = serve(app, "POST", "/e", multipartBody("XyZ").substr(0, 100), h);
  EXPECT_EQ(broken.status, 200);
  EXPECT_NE(broken.body.find("\"file\": \"\""), std::string::npos) << broken.body;
}

TEST_F(CairnApp, FormsBeyondTheirBoundsAre413) {
  cairn::Config config;
  config.maxUploadBytes = 4000;  // the file part has 5000 bytes
  auto& app = makeApp(config);
  app.Router<EchoController>("/e");
  http::Headers multipart;
  multipart.Set("Content-Type", "multipart/form-data; boundary=XyZ");
  auto upload = serve(app, "POST", "/e", multipartBody("XyZ"), multipart);
  EXPECT_EQ(upload.status, 413);
  EXPECT_TRUE(upload.closes);
  http::Headers urlencoded;
  urlencoded.Set("Content-Type", "application/x-www-form-urlencoded");
  auto form = serve(app, "POST", "/e", "field=" + std::string(11 << 20, 'x'), urlencoded);
  EXPECT_EQ(form.status, 413);
}

TEST_F(CairnApp, FailingActionAnswers500WithAPageInDev) {
  auto& dev = makeApp();
  dev.Router<FailingController>("/f");
  auto a = serve(dev, "GET", "/f");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.headers.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(a.body.find("disk &lt;on&gt; fire"), std::string::npos) << a.body;
  EXPECT_EQ(a.body.find("partial"), std::string::npos);
  EXPECT_NE(lines_.All().find("disk <on> fire"), std::string::npos);

  cairn::Config prod;
  prod.runMode = "prod";
  auto& p = makeApp(prod);
  p.Router<FailingController>("/f");
  auto b = serve(p, "GET", "/f");
  EXPECT_EQ(b.status, 500);
  EXPECT_EQ(b.body.find("fire"), std::string::npos);
  // Nothing the action had started goes out with the failure's answer.
  for (const auto& answer : {a, b}) {
    EXPECT_EQ(answer.fileBytes, 0U);
    EXPECT_FALSE(answer.headers.Has("X-Started"));
  }
}

TEST_F(CairnApp, DevAddsServerHeaderAndLogLines) {
  auto& dev = makeApp();
  dev.Router<PageController>("/p/:id");
  dev.Router<FailingController>("/f");
  file("static/a.txt", "A");
  auto a = serve(dev, "GET", "/p/1");
  EXPECT_EQ(a.headers.Get("Server"), std::string("cairn/") + cairn::kVersion);
  EXPECT_EQ(serve(dev, "PROPFIND", "/").headers.Get("Server"), a.headers.Get("Server"));
  serve(dev, "GET", "/none");
  EXPECT_EQ(serve(dev, "GET", "/f").status, 500);
  const std::string log = lines_.All();
  EXPECT_NE(log.find("| match | GET /p/1 r:/p/:id"), std::string::npos) << log;
  EXPECT_NE(log.find("| notmatch | GET /none"), std::string::npos) << log;
  // A route whose action failed still matched.
  EXPECT_NE(log.find("| match | GET /f r:/f"), std::string::npos) << log;
  const size_t before = lines_.Count();
  EXPECT_EQ(serve(dev, "GET", "/static/a.txt").body, "A");
  EXPECT_EQ(lines_.Count(), before);  // no line for static files

  cairn::Config prod;
  prod.runMode = "prod";
  auto& p = makeApp(prod);
  p.Router<PageController>("/p/:id");
  const size_t quiet = lines_.Count();
  EXPECT_FALSE(serve(p, "GET", "/p/1").headers.Has("Server"));
  EXPECT_EQ(lines_.Count(), quiet);
}

TEST_F(CairnApp, StaticDirectories) {
  file("static/css/site.css", "body{}");
  file("static/index.html", "<p>index</p>");
  file("swagger/index.html", "<p>swagger</p>");
  file("swagger/lib/x.js", "x");
  file("swagger/robots.txt", "robots");
  cairn::Config config;
  auto& app = makeApp(config);
  app.SetStaticPath("/swagger", root("swagger"));
  app.Router<PageController>("/");

  EXPECT_EQ(serve(app, "GET", "/static/css/site.css").headers.Get("Content-Type"),
            "text/css; charset=utf-8");
  EXPECT_EQ(serve(app, "GET", "/static/css/../css//site.css").body, "body{}");
  EXPECT_EQ(serve(app, "GET", "/static/../../etc/passwd").status, 404);
  EXPECT_EQ(serve(app, "GET", "/staticx/css/site.css").status, 404);  // not under the prefix
  EXPECT_EQ(serve(app, "GET", "/robots.txt").body, "robots");
  auto noIcon = serve(app, "GET", "/favicon.ico");
  EXPECT_EQ(noIcon.status, 404);
  EXPECT_EQ(noIcon.body, "404 page not found\n");
  auto missing = serve(app, "GET", "/swagger/none.js");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found\n");
  EXPECT_NE(lines_.All().find("Can't find the file:"), std::string::npos);
  // A name from the client cannot forge a line: its controls are escaped.
  const size_t before = lines_.Count();
  EXPECT_EQ(serve(app, "GET", "/static/x%1b%5b31m%0d%0aFAKE%20LINE").status, 404);
  EXPECT_EQ(lines_.Count(), before + 1);
  EXPECT_NE(lines_.All().find("x\\x1b[31m\\r\\nFAKE LINE"), std::string::npos) << lines_.All();
  EXPECT_EQ(lines_.All().find("\nFAKE"), std::string::npos);
  EXPECT_EQ(serve(app, "GET", "/swagger/index.html").body, "<p>swagger</p>");
  EXPECT_EQ(serve(app, "HEAD", "/static/css/site.css").status, 200);
  // Other methods go to routing.
  EXPECT_EQ(serve(app, "POST", "/static/css/site.css").status, 404);
  EXPECT_NE(serve(app, "POST", "/static/css/site.css").body.find("Page Not Found"),
            std::string::npos);

  // Directories without listings: 403 page.
  auto dir = serve(app, "GET", "/swagger");
  EXPECT_EQ(dir.status, 403);
  EXPECT_NE(dir.body.find("<title>Forbidden</title>"), std::string::npos);
  EXPECT_EQ(serve(app, "GET", "/static/css/").status, 403);

  // With listings: 302 to the slash, then index.html or a listing.
  app.MutableConfig().directoryIndex = true;
  auto redirect = serve(app, "GET", "/swagger");
  EXPECT_EQ(redirect.status, 302);
  EXPECT_EQ(redirect.headers.Get("Location"), "/swagger/");
  EXPECT_EQ(serve(app, "GET", "/swagger/").body, "<p>swagger</p>");
  auto listing = serve(app, "GET", "/swagger/lib/");
  EXPECT_EQ(listing.status, 200);
  EXPECT_NE(listing.body.find("<a href=\"x.js\">x.js</a>"), std::string::npos) << listing.body;
}

TEST_F(CairnApp, TemplatesRenderWithDataAndReloadInDev) {
  file("views/page.html", "<h1>Hello {{ .name }}</h1>");
  auto& app = makeApp();
  app.Router<ViewController>("/");
  ASSERT_TRUE(app.LoadViews().ok());
  auto a = serve(app, "GET", "/");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.headers.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(a.body, "<h1>Hello &lt;b&gt;you&lt;/b&gt;</h1>");
  file("views/page.html", "<h2>{{.name}}</h2>");
  EXPECT_EQ(serve(app, "GET", "/").body, "<h2>&lt;b&gt;you&lt;/b&gt;</h2>");

  auto missing = serve(app, "GET", "/?t=none.html");
  EXPECT_EQ(missing.status, 500);
  EXPECT_NE(lines_.All().find("can't find templatefile in the path:none.html"), std::string::npos);

  cairn::Config prod;
  prod.runMode = "prod";
  auto& p = makeApp(prod);
  p.Router<ViewController>("/");
  ASSERT_TRUE(p.LoadViews().ok());
  file("views/page.html", "<h3>changed</h3>");
  EXPECT_EQ(serve(p, "GET", "/").body, "<h2>&lt;b&gt;you&lt;/b&gt;</h2>");  // start-up set kept
}

TEST_F(CairnApp, PlainHandlersForDocumentPaths) {
  auto& app = makeApp();
  auto doc = [](cairn::Context& ctx) {
    ctx.Answer(200, "application/json;charset=UTF-8", "doc:" + std::string(ctx.Param(":splat")));
  };
  app.Handle("GET", "/docs", doc);
  app.Handle("GET", "/docs/*", doc);
  EXPECT_EQ(serve(app, "GET", "/docs").body, "doc:");
  EXPECT_EQ(serve(app, "GET", "/docs/").body, "doc:");
  EXPECT_EQ(serve(app, "GET", "/docs/post/").body, "doc:post");
  EXPECT_EQ(serve(app, "HEAD", "/docs").status, 404);
  EXPECT_EQ(serve(app, "POST", "/docs").status, 404);
}

TEST_F(CairnApp, RegistrationErrorsStopRun) {
  auto& app = makeApp();
  app.Router<PageController>("/a/*/b");
  app.Router<PageController>("/x", "get:Get;brew:Coffee");
  auto check = app.Check();
  ASSERT_FALSE(check.ok());
  EXPECT_NE(check.error().message.find("brew"), std::string::npos);
  EXPECT_EQ(app.Run(), 1);
}

}  // namespace

TEST_F(CairnApp, DeferredAnswersEndWithTheirLaterStep) {
  struct Case {
    const char* name;
    const char* target;
    std::function<void(cairn::Later&, http::ResponseWriter&)> later;
    int status;
    const char* body;  // a part of it
    bool finishHookRan;
  };
  const Case cases[] = {
      {"finished", "/d",
       [](cairn::Later& l, http::ResponseWriter& w) {
         l.Finish([&] {
           w.WriteHeader(201);
           w.Write("made");
         });
       },
       201, "made", true},
      {"later step fails", "/d",
       [](cairn::Later& l, http::ResponseWriter&) {
         l.Finish([] { throw std::runtime_error("late <failure>"); });
       },
       500, "late &lt;failure&gt;", false},
      {"a step that goes on fails", "/d",
       [](cairn::Later& l, http::ResponseWriter&) {
         EXPECT_FALSE(l.Run([] { throw std::runtime_error("late <failure>"); }));
         l.Finish([] { FAIL() << "the answer was sent already"; });
       },
       500, "late &lt;failure&gt;", false},
      {"dropped without Finish", "/d",
       [](cairn::Later&, http::ResponseWriter&) { pending.reset(); }, 500, "Internal Server Error",
       false},
      {"action fails after deferring", "/d?fail=now",
       [](cairn::Later& l, http::ResponseWriter& w) { l.Finish([&] { w.Write("too late"); }); },
       500, "failed after deferring", false},
  };
  auto& dev = makeApp();
  dev.Router<DeferringController>("/d");
  testkit::InProcess kit;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::Request req = http::Request::Make("GET", c.target, {}, "");
    http::ResponseWriter w;
    const size_t before = lines_.Count();
    kit.Start(dev.Handler(), req, w);
    ASSERT_TRUE(pending.has_value());
    const bool failedAtOnce = std::string_view(c.target).find("fail") != std::string_view::npos;
    // The log line waits for the final status.
    EXPECT_EQ(lines_.Count(), before + (failedAtOnce ? 2 : 0)) << lines_.All();
    c.later(*pending, w);
    pending.reset();
    EXPECT_EQ(w.Status(), c.status);
    EXPECT_NE(w.Body().find(c.body), std::string::npos) << w.Body();
    EXPECT_EQ(w.Body().find("too late"), std::string::npos);
    EXPECT_EQ(w.Header().Has("X-Finish"), c.finishHookRan);
    EXPECT_EQ(w.Header().Get("Server"), std::string("cairn/") + cairn::kVersion);
    const std::string log = lines_.All();
    EXPECT_NE(log.find("| " + std::to_string(c.status) + " | "), std::string::npos) << log;
    EXPECT_NE(log.find("| match | GET /d r:/d"), std::string::npos) << log;
    if (c.status == 500) {
      EXPECT_NE(log.find("the request GET /d failed"), std::string::npos) << log;
    }
  }
}

TEST_F(CairnApp, DeferredStepsWaitForTheActionAndAFailureAfterTheAnswerOnlyLogs) {
  auto& dev = makeApp();
  dev.Router<RacingController>("/r");
  testkit::InProcess kit;
  {
    http::Request req = http::Request::Make("GET", "/r", {}, "");
    http::ResponseWriter w;
    ASSERT_TRUE(kit.Serve(dev.Handler(), req, w));
    EXPECT_EQ(w.Status(), 200);
    EXPECT_EQ(w.Body(), "returned");  // the step ran once the action was done
  }
  {
    http::Request req = http::Request::Make("GET", "/r?finish=now", {}, "");
    http::ResponseWriter w;
    ASSERT_TRUE(kit.Serve(dev.Handler(), req, w));
    EXPECT_EQ(w.Status(), 200);
    EXPECT_EQ(w.Body(), "at once");  // the answer had gone out
    const std::string log = lines_.All();
    EXPECT_NE(log.find("the request GET /r failed: failed after answering"), std::string::npos)
        << log;
  }
  {
    dev.Router<RedeferringController>("/again");
    http::Request req = http::Request::Make("GET", "/again", {}, "");
    http::ResponseWriter w;
    ASSERT_TRUE(kit.Serve(dev.Handler(), req, w));
    EXPECT_EQ(w.Status(), 500);  // the answer went with the dropped deferral
    EXPECT_NE(w.Body().find("the deferred answer was dropped unfinished"), std::string::npos)
        << w.Body();
  }
}
