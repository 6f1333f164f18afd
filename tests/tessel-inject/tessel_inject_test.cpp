// tessel-inject as a running program: routes, pipeline stages, the upload
// form's binding, the mosaic answers and their failures, run modes.
#include <sys/stat.h>
#include <sys/time.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "arriving_uploads.hpp"
#include "held_tiles.hpp"
#include "mosaic/jpeg.hpp"
#include "mosaic/picture.hpp"
#include "multipart_form.hpp"
#include "testkit.hpp"

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

namespace {

void writeFile(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// A JPEG of the given size with a colour gradient, so blocks differ.
std::string jpeg(int width, int height, int seed = 0) {
  mosaic::Picture picture(mosaic::Rect{0, 0, width, height});
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      uint8_t* p = picture.At(x, y);
      p[0] = static_cast<uint8_t>(x * 255 / width + seed);
      p[1] = static_cast<uint8_t>(y * 255 / height);
      p[2] = static_cast<uint8_t>(128 + seed * 7);
      p[3] = 255;
    }
  }
  auto encoded = mosaic::EncodeJpeg(picture);
  EXPECT_TRUE(encoded.ok());
  return encoded.ok() ? *encoded : std::string();
}

using Part = testkit::FormPart;

const char* const kBoundary = "----tessel-test-boundary";

std::string multipart(const std::vector<Part>& parts) {
  return testkit::MultipartBody(parts, kBoundary);
}

std::vector<std::pair<std::string, std::string>> multipartHeaders() {
  return {{"Content-Type", testkit::MultipartType(kBoundary)}};
}

// The pictures of a result page, decoded from their data: URLs.
std::vector<mosaic::Picture> pagePictures(const std::string& page) {
  std::vector<mosaic::Picture> pictures;
  static const std::regex img("src=\"data:image/jpeg;base64,([A-Za-z0-9+/=]+)\"");
  for (std::sregex_iterator it(page.begin(), page.end(), img), end; it != end; ++it) {
    const std::string b64 = (*it)[1];
    std::string bytes;
    int bits = 0;
    uint32_t acc = 0;
    for (char c : b64) {
      if (c == '=') {
        break;
      }
      const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
      acc = (acc << 6) | static_cast<uint32_t>(std::strchr(alphabet, c) - alphabet);
      bits += 6;
      if (bits >= 8) {
        bits -= 8;
        bytes += static_cast<char>((acc >> bits) & 0xff);
      }
    }
    auto decoded = mosaic::DecodeJpeg(bytes);
    EXPECT_TRUE(decoded.ok()) << decoded.error().message;
    if (decoded.ok()) {
      pictures.push_back(std::move(*decoded));
    }
  }
  return pictures;
}

// The line that ends each request.
const std::string kCompleted = "[varnel] Completed ";

using Env = std::map<std::string, std::optional<std::string>>;

testkit::ProcessOptions inDir(const std::string& dir, Env env) {
  testkit::ProcessOptions options;
  options.env = std::move(env);
  options.cwd = dir;
  return options;
}

// One tessel-inject in a working directory of its own: the project's
// templates, a few tiles, and whatever a test puts in "public".
class Server {
 public:
  explicit Server(Env env = {}, bool copyTemplates = true) {
    const fs::path dir = dir_.path();
    if (copyTemplates) {
      fs::copy(fs::path(testkit::SourceDir()) / "tessel-inject" / "templates", dir / "templates",
               fs::copy_options::recursive);
    }
    for (int i = 0; i < 12; ++i) {
      writeFile(dir / "tiles" / ("tile" + std::to_string(i) + ".jpg"), jpeg(40, 40, i * 20));
    }
    port_ = testkit::FreePort();
    env["PORT"] = std::to_string(port_);
    env["HOST"] = "127.0.0.1";
    if (!env.count("VARNEL_ENV")) {
      env["VARNEL_ENV"] = std::nullopt;
    }
    process_ =
        std::make_unique<testkit::Process>(testkit::Binary("tessel-inject"), inDir(dir, env));
  }
  bool Ready() {
    return process_->WaitForOutput("listening on") && testkit::WaitForPort(port_) &&
           process_->WaitForOutput("Finished populating tiles db.");
  }
  int port() const { return port_; }
  fs::path dir() const { return dir_.path(); }
  testkit::Process& process() { return *process_; }
  std::string Out() { return process_->Stdout(); }
  // How many requests have their end line written so far.
  size_t Completed() const { return process_->Count(kCompleted); }
  // Waits until `requests` requests in all have their end line written: a
  // request's lines may be written a little after its answer went out.
  bool WaitCompleted(size_t requests) { return process_->WaitForCount(kCompleted, requests); }

  testkit::Response Upload(const std::vector<Part>& parts, const std::string& target = "/mosaic",
                           const std::vector<std::pair<std::string, std::string>>& more = {}) {
    auto headers = multipartHeaders();
    headers.insert(headers.end(), more.begin(), more.end());
    return testkit::Fetch(port_, "POST", target, multipart(parts), headers);
  }

 private:
  testkit::TempDir dir_;
  int port_ = 0;
  std::unique_ptr<testkit::Process> process_;
};

// The "f ->" lines printed so far.
std::vector<std::string> formLines(const std::string& out) {
  std::vector<std::string> lines;
  static const std::regex line("f -> (\\{[^\\n]*\\})\n");
  for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it) {
    lines.push_back((*it)[1]);
  }
  return lines;
}

class TesselInjectTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new Server();
    ASSERT_TRUE(server_->Ready()) << server_->Out();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static Server* server_;
};
Server* TesselInjectTest::server_ = nullptr;

TEST_F(TesselInjectTest, StartsUpInOrder) {
  const std::string out = server_->Out();
  const std::vector<std::string> order = {
      "Starting mosaic server ...\n", "Mosaic server started.\n",
      "[varnel] listening on 127.0.0.1:" + std::to_string(server_->port()) + " (development)\n"};
  size_t at = 0;
  for (const auto& line : order) {
    const size_t found = out.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << " in\n" << out;
    at = found + line.size();
  }
  EXPECT_THAT(out, HasSubstr("Start populating tiles db ...\n"));
}

TEST_F(TesselInjectTest, RoutesAnswerAndEverythingElseIsNotFound) {
  auto page = testkit::Fetch(server_->port(), "GET", "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.headers.Get("Content-Type"), "text/html; charset=UTF-8");
  EXPECT_THAT(page.body, HasSubstr("enctype=\"multipart/form-data\""));
  EXPECT_THAT(page.body, HasSubstr("name=\"image\""));
  EXPECT_THAT(page.body, HasSubstr("name=\"tile_size\""));

  testkit::Client client(server_->port());
  auto head = client.Request("HEAD", "/");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->body, "");
  EXPECT_EQ(head->headers.Get("Content-Length"), std::to_string(page.body.size()));

  struct Case {
    const char* method;
    const char* target;
  };
  for (const Case& c : {Case{"GET", "/mosaic"}, Case{"POST", "/upload"}, Case{"POST", "/"},
                        Case{"PUT", "/"}, Case{"DELETE", "/mosaic"}, Case{"GET", "/mosaic/x"}}) {
    auto r = testkit::Fetch(server_->port(), c.method, c.target);
    EXPECT_EQ(r.status, 404) << c.method << " " << c.target;
    EXPECT_EQ(r.body, "404 page not found\n") << c.method << " " << c.target;
    EXPECT_EQ(r.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  }
}

TEST_F(TesselInjectTest, MakesAMosaicOfTheUploadsSize) {
  for (const char* target : {"/mosaic", "/mosaic/"}) {
    auto r =
        server_->Upload({{"tile_size", "10", ""}, {"image", jpeg(120, 90), "photo.jpg"}}, target);
    ASSERT_EQ(r.status, 200) << target << " " << r.body;
    EXPECT_EQ(r.headers.Get("Content-Type"), "text/html; charset=UTF-8");
    const auto pictures = pagePictures(r.body);
    ASSERT_EQ(pictures.size(), 2u) << target;
    for (const auto& p : pictures) {
      EXPECT_EQ(p.Width(), 120);
      EXPECT_EQ(p.Height(), 90);
    }
    EXPECT_THAT(r.body, testing::ContainsRegex("id=\"duration\">[0-9.]+(ns|µs|ms|s) <"));
  }
  EXPECT_THAT(formLines(server_->Out()),
              testing::Contains(testing::MatchesRegex("\\{10 0x[0-9a-f]+\\}")));
}

// When the tiles run out, the page says how many were loaded; when none is
// wide enough (at the tile size, or at scale x tile size), how wide they are
// and which tile size or scale works, with links that keep the options.
TEST_F(TesselInjectTest, PagesForTooFewOrTooNarrowTilesSayWhatWorks) {
  const struct {
    std::vector<Part> options;
    std::vector<std::string> said;
  } cases[] = {
      // 64 blocks, 12 tiles, every tile usable.
      {{{"tile_size", "10", ""}}, {"id=\"ran-out\"", "only 12 tiles were loaded, so"}},
      // The 40-pixel tiles are narrower than the tile size.
      {{{"tile_size", "50", ""}},
       {"id=\"too-narrow\"", "<strong id=\"needed-width\">50</strong>",
        "<strong id=\"widest\">40</strong>", "href=\"/?tile_size=40\""}},
      // At scale 4 a block of 20 needs 80 pixels of a tile: tile size 10
      // works at that scale, or tile size 20 at scale 2.
      {{{"tile_size", "20", ""}, {"scale", "4", ""}, {"repeat_distance", "1", ""}},
       {"id=\"too-narrow\"", "<strong id=\"needed-width\">80</strong>",
        "href=\"/?tile_size=10&amp;scale=4&amp;repeat_distance=1\"",
        "href=\"/?tile_size=20&amp;scale=2&amp;repeat_distance=1\""}},
  };
  for (const auto& c : cases) {
    std::vector<Part> form = c.options;
    form.emplace_back("image", jpeg(100, 100), "a.jpg");
    const auto r = server_->Upload(form);
    ASSERT_EQ(r.status, 200) << r.body;
    for (const std::string& said : c.said) {
      EXPECT_THAT(r.body, HasSubstr(said));
    }
  }
}

TEST_F(TesselInjectTest, TileSizeIsParsedStrictly) {
  struct Case {
    std::vector<Part> fields;
    const char* form;  // the tile size as bound
    int status;
  };
  const std::string picture = jpeg(64, 48);
  const Case cases[] = {
      {{{"tile_size", "abc", ""}}, "0", 400},
      {{{"tile_size", "", ""}}, "0", 400},
      {{}, "0", 400},
      {{{"tile_size", "12x", ""}}, "0", 400},
      {{{"tile_size", " 12", ""}}, "0", 400},
      {{{"tile_size", "99999999999999999999", ""}}, "0", 400},
      {{{"tile_size", "-5", ""}}, "-5", 400},
      {{{"tile_size", "+12", ""}}, "12", 200},
      {{{"tile_size", "012", ""}}, "12", 200},
      {{{"tile_size", "16", ""}, {"tile_size", "abc", ""}}, "16", 200},  // the first value
  };
  for (const auto& c : cases) {
    auto parts = c.fields;
    parts.emplace_back("image", picture, "p.jpg");
    const size_t before = formLines(server_->Out()).size();
    auto r = server_->Upload(parts);
    EXPECT_EQ(r.status, c.status) << c.form;
    if (c.status == 400) {
      EXPECT_EQ(r.headers.Get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_THAT(r.body, HasSubstr("tile size"));
    }
    const auto lines = formLines(server_->Out());
    ASSERT_EQ(lines.size(), before + 1);
    EXPECT_THAT(lines.back(), testing::StartsWith(std::string("{") + c.form + " 0x")) << c.form;
  }
}

TEST_F(TesselInjectTest, RequestsThatCannotBeServedFail) {
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    const char* formLine;  // nullptr: the handler must not run
  };
  const std::string cut = multipart({{"tile_size", "10", ""}, {"image", jpeg(64, 48), "p.jpg"}});
  const Case cases[] = {
      {"urlencoded",
       "tile_size=10&image=x",
       {{"Content-Type", "application/x-www-form-urlencoded"}},
       "{0 <nil>}"},
      {"no image part", multipart({{"tile_size", "10", ""}}), multipartHeaders(), "{10 <nil>}"},
      {"not a JPEG", multipart({{"tile_size", "10", ""}, {"image", "GIF89a...", "x.gif"}}),
       multipartHeaders(), "{10 0x"},
      {"cut off in a part", cut.substr(0, cut.size() / 2), multipartHeaders(), nullptr},
  };
  for (const auto& c : cases) {
    const size_t lines = formLines(server_->Out()).size();
    const size_t panics = testkit::Occurrences(server_->Out(), "[varnel] PANIC: ");
    const size_t completed = server_->Completed();
    auto r = testkit::Fetch(server_->port(), "POST", "/mosaic", c.body, c.headers);
    ASSERT_TRUE(server_->WaitCompleted(completed + 1)) << c.name << "\n" << server_->Out();
    EXPECT_EQ(r.status, 500) << c.name;
    // Development mode: the failure page.
    EXPECT_EQ(r.headers.Get("Content-Type"), "text/html") << c.name;
    EXPECT_THAT(r.body, HasSubstr("<h1>PANIC</h1>")) << c.name;
    const auto now = formLines(server_->Out());
    if (c.formLine == nullptr) {
      EXPECT_EQ(now.size(), lines) << c.name;
    } else {
      ASSERT_EQ(now.size(), lines + 1) << c.name;
      EXPECT_THAT(now.back(), testing::StartsWith(c.formLine)) << c.name;
    }
    EXPECT_EQ(testkit::Occurrences(server_->Out(), "[varnel] PANIC: "), panics + 1) << c.name;
  }
  // The server goes on.
  EXPECT_EQ(testkit::Fetch(server_->port(), "GET", "/").status, 200);
}

// On a server of its own, so that no other test's request lines, which may
// follow their answers a little, fall among these.
// The download link of a result page, or "".
std::string downloadLink(const std::string& page) {
  static const std::regex link("id=\"download\" href=\"(/mosaics/[^\"]+)\"");
  std::smatch m;
  return std::regex_search(page, m, link) ? m[1].str() : std::string();
}

// A scale-2 mosaic goes by its link only: the link names the instance that
// HAProxy said it is, answers GET and HEAD alike, and after a restart (or
// on another instance with the same key) answers 410, while a link never
// given out answers 404. With TESSEL_KEEP_BYTES=0 nothing is kept: the page
// holds the picture and says why there is no link.
TEST(TesselInjectKeptTest, LinksNameTheirInstanceAndOutliveARestartAsGone) {
  const std::vector<Part> form{
      {"tile_size", "10", ""}, {"scale", "2", ""}, {"image", jpeg(80, 60), "photo.jpg"}};
  std::string link;
  {
    Server first(Env{{"TESSEL_LINK_KEY", "test key"}});
    ASSERT_TRUE(first.Ready()) << first.Out();
    auto page = first.Upload(form, "/mosaic", {{"X-Tessel-Instance", "app7"}});
    ASSERT_EQ(page.status, 200) << page.body;
    link = downloadLink(page.body);
    EXPECT_THAT(link, testing::MatchesRegex("/mosaics/app7/[0-9a-f]{48}\\.jpg"));
    EXPECT_THAT(page.body, HasSubstr("id=\"mosaic\" alt=\"The mosaic\" src=\"" + link + "\""));
    EXPECT_THAT(page.body, Not(HasSubstr("id=\"not-kept\"")));
    auto got = testkit::Fetch(first.port(), "GET", link);
    ASSERT_EQ(got.status, 200);
    EXPECT_EQ(got.headers.Get("Content-Type"), "image/jpeg");
    auto picture = mosaic::DecodeJpeg(got.body);
    ASSERT_TRUE(picture.ok());
    EXPECT_EQ(picture->Width(), 160);
    auto head = testkit::Fetch(first.port(), "HEAD", link);
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.headers.Get("Content-Length"), std::to_string(got.body.size()));
    EXPECT_EQ(head.body, "");
    EXPECT_EQ(
        testkit::Fetch(first.port(), "GET", "/mosaics/" + std::string(48, '0') + ".jpg").status,
        404);
  }
  Server restarted(Env{{"TESSEL_LINK_KEY", "test key"}});
  ASSERT_TRUE(restarted.Ready()) << restarted.Out();
  auto gone = testkit::Fetch(restarted.port(), "GET", link);
  EXPECT_EQ(gone.status, 410);
  EXPECT_THAT(gone.body, HasSubstr("no longer kept"));
  EXPECT_THAT(gone.body, HasSubstr("kept for 15 minutes"));
  EXPECT_EQ(testkit::Fetch(restarted.port(), "HEAD", link).status, 410);
  std::string other = link;
  other.replace(other.find("app7"), 4, "app8");
  EXPECT_EQ(testkit::Fetch(restarted.port(), "GET", other).status, 404);

  Server keepsNone(Env{{"TESSEL_KEEP_BYTES", "0"}});
  ASSERT_TRUE(keepsNone.Ready()) << keepsNone.Out();
  auto page = keepsNone.Upload(form);
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_THAT(page.body, Not(HasSubstr("/mosaics/")));
  EXPECT_THAT(page.body, Not(HasSubstr("src=\"\"")));
  EXPECT_THAT(page.body, HasSubstr("This server keeps no mosaics for download"));
  const auto pictures = pagePictures(page.body);
  ASSERT_EQ(pictures.size(), 2U);
  EXPECT_EQ(pictures[1].Width(), 160);
  auto none = testkit::Fetch(keepsNone.port(), "GET", link);
  EXPECT_EQ(none.status, 404);
  EXPECT_THAT(none.body, HasSubstr("keeps no mosaics"));
}

TEST(TesselInjectLogTest, OneStartedAndOneCompletedLinePerRequest) {
  Server server;
  ASSERT_TRUE(server.Ready()) << server.Out();
  const std::string before = server.Out();
  testkit::Fetch(server.port(), "GET", "/");
  testkit::Fetch(server.port(), "GET", "/nowhere?x=1", "", {{"X-Real-IP", "10.1.2.3"}});
  testkit::Fetch(server.port(), "POST", "/mosaic", "x",
                 {{"X-Forwarded-For", "10.0.0.1, 10.0.0.2"}});
  ASSERT_TRUE(server.WaitCompleted(3)) << server.Out();
  const std::string out = server.Out().substr(before.size());
  EXPECT_EQ(testkit::Occurrences(out, "[varnel] Started "), 3u) << out;
  EXPECT_EQ(testkit::Occurrences(out, "[varnel] Completed "), 3u) << out;
  EXPECT_THAT(out,
              testing::ContainsRegex("\\[varnel\\] Started GET / for 127\\.0\\.0\\.1:[0-9]+\n"));
  EXPECT_THAT(out,
              testing::ContainsRegex("\\[varnel\\] Completed 200 OK in [0-9.]+(ns|µs|ms|s)\n"));
  EXPECT_THAT(out, HasSubstr("[varnel] Started GET /nowhere for 10.1.2.3\n"));
  EXPECT_THAT(out, HasSubstr("[varnel] Completed 404 Not Found in "));
  EXPECT_THAT(out, HasSubstr("[varnel] Started POST /mosaic for 10.0.0.1, 10.0.0.2\n"));
  EXPECT_THAT(out, HasSubstr("[varnel] Completed 500 Internal Server Error in "));
}

// Each upload's own lines (the handler's "f ->", the engine's) come between
// its start and end lines, whatever other clients do at the same time.
TEST(TesselInjectLogTest, AnUploadsOwnLinesComeBetweenItsStartAndEndLines) {
  Server server;
  ASSERT_TRUE(server.Ready()) << server.Out();
  const std::string before = server.Out();
  constexpr int kClients = 4;
  constexpr int kEach = 5;
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        EXPECT_EQ(server.Upload({{"tile_size", "10", ""}, {"image", jpeg(20, 20), "a.jpg"}}).status,
                  200);
      }
    });
  }
  for (auto& t : clients) {
    t.join();
  }
  ASSERT_TRUE(server.WaitCompleted(size_t{kClients} * kEach)) << server.Out();
  // Each connection serves one upload at a time on its loop, and a form
  // line belongs to the upload started last that has not ended: with one
  // started upload open at most per loop, a form line right after a
  // "Completed" or first in the log is out of place.
  const std::string out = server.Out().substr(before.size());
  std::istringstream lines(out);
  int open = 0;
  int forms = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("[varnel] Started POST /mosaic")) {
      ++open;
    } else if (line.starts_with(kCompleted)) {
      --open;
    } else if (line.starts_with("f -> ")) {
      ++forms;
      EXPECT_GT(open, 0) << "a form line outside its request:\n" << out;
    }
    EXPECT_GE(open, 0) << out;
  }
  EXPECT_EQ(forms, kClients * kEach);
}

// SIGTERM while a mosaic is being made: the stop waits for it, its answer
// and its lines go out, and the program ends 0. A second signal within two
// seconds ends it at once.
TEST(TesselInjectStopTest, ASignalLetsTheRunningMosaicFinishASecondEndsAtOnce) {
  for (const bool twice : {false, true}) {
    Server server;
    ASSERT_TRUE(server.Ready()) << server.Out();
    testkit::HeldTiles tiles(server.dir() / "tiles");
    ASSERT_TRUE(tiles.ok());
    testkit::Response answer;
    std::atomic<bool> answered{false};
    std::thread request([&] {
      answer = server.Upload({{"tile_size", "16", ""}, {"image", jpeg(64, 64), "a.jpg"}});
      answered = true;
    });
    const bool inFlight = tiles.WaitUntilOpened();
    server.process().Signal(SIGTERM);
    if (twice) {
      std::this_thread::sleep_for(100ms);
      server.process().Signal(SIGTERM);
      EXPECT_EQ(server.process().Wait(2s), 1) << server.Out();
    } else {
      std::this_thread::sleep_for(300ms);
      EXPECT_TRUE(server.process().Running()) << "the stop did not wait:\n" << server.Out();
      EXPECT_FALSE(answered.load());
    }
    for (int i = 0; i < 5000 && !answered; ++i) {
      tiles.Release();
      std::this_thread::sleep_for(2ms);
    }
    request.join();
    ASSERT_TRUE(inFlight) << server.Out();
    if (twice) {
      EXPECT_EQ(answer.status, 0);  // cut off
      continue;
    }
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(pagePictures(answer.body).size(), 2U);
    EXPECT_EQ(server.process().Wait(10s), 0) << server.Out();
    EXPECT_THAT(server.Out(), HasSubstr("[varnel] Completed 200 OK in "));
  }
}

// While upload bodies are still arriving, paused or streaming, a signal
// begins a stop that waits for them; a second within two seconds ends the
// program at once, status 1, without waiting for a byte more.
TEST(TesselInjectStopTest, ASecondSignalEndsAtOnceWhileUploadBodiesArrive) {
  Server server;
  ASSERT_TRUE(server.Ready()) << server.Out();
  testkit::ArrivingUploads uploads(server.port(), "/mosaic", multipartHeaders()[0].second);
  ASSERT_TRUE(uploads.connected());
  std::this_thread::sleep_for(200ms);
  server.process().Signal(SIGTERM);
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(server.process().Running()) << "the stop did not wait:\n" << server.Out();
  server.process().Signal(SIGTERM);
  EXPECT_EQ(server.process().Wait(2s), 1) << server.Out();
}

TEST(TesselInjectStaticTest, PublicFilesComeBeforeTheRoutes) {
  Server server;
  writeFile(server.dir() / "public" / "index.html", "<p>static home</p>");
  writeFile(server.dir() / "public" / "css" / "site.css", "body { color: red; }");
  writeFile(server.dir() / "public" / "mosaic", "a file named like a route");
  const auto css = server.dir() / "public" / "css" / "site.css";
  const struct timeval times[2] = {{784111777, 0}, {784111777, 0}};
  ASSERT_EQ(::utimes(css.c_str(), times), 0);
  ASSERT_TRUE(server.Ready()) << server.Out();
  const int port = server.port();

  auto home = testkit::Fetch(port, "GET", "/");
  EXPECT_EQ(home.status, 200);
  EXPECT_EQ(home.body, "<p>static home</p>");
  EXPECT_THAT(home.headers.Get("Content-Type"), HasSubstr("text/html"));
  EXPECT_TRUE(server.process().WaitForOutput("[varnel] [Static] Serving /index.html\n", 5s))
      << server.Out();

  auto dir = testkit::Fetch(port, "GET", "/css");
  EXPECT_EQ(dir.status, 302);
  EXPECT_EQ(dir.headers.Get("Location"), "/css/");

  auto file = testkit::Fetch(port, "GET", "/css/site.css");
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(file.headers.Get("Content-Type"), "text/css; charset=utf-8");
  EXPECT_EQ(file.headers.Get("Last-Modified"), "Sun, 06 Nov 1994 08:49:37 GMT");

  auto range = testkit::Fetch(port, "GET", "/css/site.css", "", {{"Range", "bytes=0-3"}});
  EXPECT_EQ(range.status, 206);
  EXPECT_EQ(range.body, "body");
  EXPECT_EQ(range.headers.Get("Content-Range"), "bytes 0-3/20");

  auto unchanged = testkit::Fetch(port, "GET", "/css/site.css", "",
                                  {{"If-Modified-Since", "Sun, 06 Nov 1994 08:49:37 GMT"}});
  EXPECT_EQ(unchanged.status, 304);
  EXPECT_EQ(unchanged.body, "");

  // A directory with its "/" but no index.html passes on to the routes.
  EXPECT_EQ(testkit::Fetch(port, "GET", "/css/").status, 404);
  // Only GET and HEAD look in "public".
  auto post = server.Upload({{"tile_size", "10", ""}, {"image", jpeg(32, 32), "p.jpg"}});
  EXPECT_EQ(post.status, 200);
  EXPECT_EQ(testkit::Fetch(port, "GET", "/mosaic").body, "a file named like a route");
  // Nothing outside "public" is reachable.
  writeFile(server.dir() / "secret.txt", "secret");
  for (const char* target : {"/../secret.txt", "/%2e%2e/secret.txt", "/css/../../secret.txt"}) {
    auto r = testkit::Fetch(port, "GET", target);
    EXPECT_EQ(r.status, 404) << target;
    EXPECT_THAT(r.body, Not(HasSubstr("secret"))) << target;
  }
}

TEST(TesselInjectModeTest, ProductionAnswersFailuresEmptyAndKeepsTheStartupTemplates) {
  Server server(Env{{"VARNEL_ENV", "production"}});
  ASSERT_TRUE(server.Ready()) << server.Out();
  EXPECT_THAT(server.Out(), HasSubstr("listening on 127.0.0.1:" + std::to_string(server.port()) +
                                      " (production)\n"));
  auto failed = testkit::Fetch(server.port(), "POST", "/mosaic", "tile_size=3",
                               {{"Content-Type", "application/x-www-form-urlencoded"}});
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, "");
  EXPECT_TRUE(server.process().WaitForOutput("[varnel] PANIC: ", 5s)) << server.Out();

  writeFile(server.dir() / "templates" / "upload.html", "edited");
  EXPECT_THAT(testkit::Fetch(server.port(), "GET", "/").body, HasSubstr("<form"));
}

TEST(TesselInjectModeTest, DevelopmentReloadsTemplatesOnEveryRequest) {
  Server server;
  ASSERT_TRUE(server.Ready()) << server.Out();
  writeFile(server.dir() / "templates" / "upload.html", "edited {{current}}");
  EXPECT_EQ(testkit::Fetch(server.port(), "GET", "/").body, "edited ");
  writeFile(server.dir() / "templates" / "upload.html", "{{if}}");
  auto broken = testkit::Fetch(server.port(), "GET", "/");
  EXPECT_EQ(broken.status, 500);
  EXPECT_THAT(broken.body, HasSubstr("<h1>PANIC</h1>"));
  // A template that is missing answers 500 with the engine's message.
  fs::remove(server.dir() / "templates" / "upload.html");
  auto missing = testkit::Fetch(server.port(), "GET", "/");
  EXPECT_EQ(missing.status, 500);
  EXPECT_EQ(missing.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_THAT(missing.body, HasSubstr("upload"));
}

TEST(TesselInjectLimitsTest, PicturesOverThePixelBoundAreRefused) {
  Server server(Env{{"TESSEL_MAX_PIXELS", "5000"}});
  ASSERT_TRUE(server.Ready()) << server.Out();
  auto r = server.Upload({{"tile_size", "10", ""}, {"image", jpeg(100, 100), "big.jpg"}});
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_THAT(r.body, HasSubstr("too large"));
}

// A tile size larger than the picture and a job beyond the processor-time
// bound get a page saying what to change, with a link back to the form that
// keeps the options and suggests a tile size that works.
TEST(TesselInjectLimitsTest, RefusalsOfWhatTheFormAskedSayWhatToChange) {
  Server server(Env{{"TESSEL_MAX_JOB_SECONDS", "0.05"}});
  ASSERT_TRUE(server.Ready()) << server.Out();
  struct Case {
    std::vector<Part> options;
    int status;
    std::string reason;
    std::string retry;
  };
  const Case cases[] = {
      {{{"tile_size", "101", ""}},
       400,
       "tile size 101 is larger than the picture",
       "/?tile_size=100"},
      {{{"tile_size", "9223372036854775807", ""}, {"scale", "2", ""}},
       400,
       "is larger than the picture",
       "/?tile_size=100&amp;scale=2"},
      {{{"tile_size", "1", ""}, {"repeat_distance", "25", ""}, {"matching", "average", ""}},
       413,
       "mosaic too costly: about ",
       "&amp;repeat_distance=25&amp;matching=average"},
  };
  for (const Case& c : cases) {
    std::vector<Part> form = c.options;
    form.emplace_back("image", jpeg(100, 100), "a.jpg");
    auto r = server.Upload(form);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.headers.Get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_THAT(r.body, HasSubstr(c.reason));
    EXPECT_THAT(r.body, HasSubstr(c.retry));
  }
}

// One worker, and a mosaic ahead that takes as long as the test holds its
// tiles: the upload behind it is answered 503 when its queue time-out
// passes, while that mosaic is still being made.
TEST(TesselInjectLimitsTest, AnUploadWaitingForTheWorkerIs503WhenItsTimeOutPasses) {
  Server server(Env{{"TESSEL_JOBS", "1"}, {"TESSEL_QUEUE_TIMEOUT", "0.2"}});
  ASSERT_TRUE(server.Ready()) << server.Out();
  testkit::HeldTiles tiles(server.dir() / "tiles");
  ASSERT_TRUE(tiles.ok());
  const std::vector<Part> form = {{"tile_size", "16", ""}, {"image", jpeg(64, 64), "a.jpg"}};
  testkit::Response first;
  std::atomic<bool> firstAnswered{false};
  std::thread ahead([&] {
    first = server.Upload(form);
    firstAnswered = true;
  });
  const bool inFlight = tiles.WaitUntilOpened();
  std::promise<testkit::Response> behind;
  std::thread waiting(
      [&] { behind.set_value(inFlight ? server.Upload(form) : testkit::Response{}); });
  auto second = behind.get_future();
  // Answered while the mosaic ahead is held, not once a worker is free.
  const bool answeredInTime = second.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  const bool aheadStillRunning = !firstAnswered;
  for (int i = 0; i < 5000 && !firstAnswered; ++i) {
    tiles.Release();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ahead.join();
  waiting.join();
  ASSERT_TRUE(inFlight) << server.Out();
  ASSERT_TRUE(answeredInTime);
  EXPECT_TRUE(aheadStillRunning);
  const auto answer = second.get();
  EXPECT_EQ(answer.status, 503);
  EXPECT_EQ(answer.headers.Get("Retry-After"), "1");
  EXPECT_EQ(answer.body, "busy: no room for this mosaic within 200ms, try again later\n");
  EXPECT_EQ(first.status, 200);
}

TEST(TesselInjectLimitsTest, AnUploadFindingNoRoomInTheMemoryBudgetIs503WithRetryAfter) {
  // Every job is larger than the budget, so one runs at a time.
  Server server(Env{{"TESSEL_MEMORY_BUDGET", "1"}, {"TESSEL_QUEUE_TIMEOUT", "0.2"}});
  ASSERT_TRUE(server.Ready()) << server.Out();
  testkit::HeldTiles tiles(server.dir() / "tiles");
  ASSERT_TRUE(tiles.ok());
  const std::vector<Part> form = {{"tile_size", "16", ""}, {"image", jpeg(64, 64), "a.jpg"}};
  testkit::Response first;
  std::atomic<bool> answered{false};
  std::thread request([&] {
    first = server.Upload(form);
    answered = true;
  });
  const bool inFlight = tiles.WaitUntilOpened();
  const testkit::Response second = inFlight ? server.Upload(form) : testkit::Response{};
  for (int i = 0; i < 5000 && !answered; ++i) {
    tiles.Release();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  request.join();
  ASSERT_TRUE(inFlight) << server.Out();
  EXPECT_EQ(second.status, 503);
  EXPECT_EQ(second.headers.Get("Retry-After"), "1");
  EXPECT_EQ(second.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(second.body, "busy: no room for this mosaic within 200ms, try again later\n");
  EXPECT_EQ(first.status, 200);  // the job in flight was not disturbed
  EXPECT_EQ(pagePictures(first.body).size(), 2U);
}

TEST(TesselInjectStartTest, FailuresToStart) {
  // A template that does not parse stops the program before it listens.
  testkit::TempDir dir;
  writeFile(fs::path(dir.path()) / "templates" / "bad.html", "{{end}}");
  const int port = testkit::FreePort();
  testkit::Process bad(testkit::Binary("tessel-inject"),
                       inDir(dir.path(), {{"PORT", std::to_string(port)}, {"HOST", "127.0.0.1"}}));
  auto status = bad.Wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_NE(*status, 0);
  EXPECT_THAT(bad.Stderr(), HasSubstr("bad"));
  EXPECT_THAT(bad.Stdout(), Not(HasSubstr("listening on")));

  // A port that is taken: the listening line, the error, exit status 1.
  Server first;
  ASSERT_TRUE(first.Ready());
  fs::remove(fs::path(dir.path()) / "templates" / "bad.html");
  testkit::Process second(
      testkit::Binary("tessel-inject"),
      inDir(dir.path(), {{"PORT", std::to_string(first.port())}, {"HOST", "127.0.0.1"}}));
  auto taken = second.Wait();
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(*taken, 1);
  // The tile loader's lines may come in between.
  const std::string out = second.Stdout();
  const size_t listening = out.find("[varnel] listening on 127.0.0.1:");
  ASSERT_NE(listening, std::string::npos) << out;
  EXPECT_THAT(out.substr(listening),
              testing::ContainsRegex("\\[varnel\\] listen[^\n]*[Aa]ddress already in use\n"));
}

}  // namespace
