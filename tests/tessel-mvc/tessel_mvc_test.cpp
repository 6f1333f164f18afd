// tessel-mvc as a running program: configuration lookup, routes, the upload
// and result pages, the refused uploads, and what the run mode changes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "arriving_uploads.hpp"
#include "held_tiles.hpp"
#include "mosaic/jpeg.hpp"
#include "mosaic/picture.hpp"
#include "multipart_form.hpp"
#include "testkit.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testkit::Fetch;

namespace {

constexpr const char* kRunning = "http server Running on";

// A JPEG of a colour gradient, so that blocks pick different tiles.
std::string jpegPicture(int width, int height, int shade = 0) {
  mosaic::Picture p(mosaic::Rect{0, 0, width, height});
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      uint8_t* px = p.At(x, y);
      px[0] = static_cast<uint8_t>((x * 255 / std::max(1, width - 1) + shade) % 256);
      px[1] = static_cast<uint8_t>(y * 255 / std::max(1, height - 1));
      px[2] = static_cast<uint8_t>(128 + shade);
      px[3] = 255;
    }
  }
  auto bytes = mosaic::EncodeJpeg(p);
  EXPECT_TRUE(bytes.ok());
  return bytes.ok() ? *bytes : std::string();
}

void writeFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

using Part = testkit::FormPart;

const std::string kBoundary = "tessel-test-boundary";

std::string multipart(const std::vector<Part>& parts) {
  return testkit::MultipartBody(parts, kBoundary);
}

testkit::Response postForm(int port, const std::vector<Part>& parts,
                           std::vector<std::pair<std::string, std::string>> headers = {}) {
  headers.emplace_back("Content-Type", testkit::MultipartType(kBoundary));
  return Fetch(port, "POST", "/", multipart(parts), headers);
}

// An installation: conf/app.conf, the program's views and static files, and
// a few tiles, in a fresh directory.
struct Install {
  explicit Install(int port, const std::string& extraConf = "") {
    const fs::path src = TESSEL_MVC_SOURCE_DIR;
    fs::copy(src / "views", root / "views", fs::copy_options::recursive);
    fs::copy(src / "static", root / "static", fs::copy_options::recursive);
    writeFile(root / "static/css/site.css", "body { color: teal; }\n");
    writeFile(root / "conf/app.conf",
              "AppName = tessel-mvc\nHttpPort = " + std::to_string(port) + "\n" + extraConf);
    for (int i = 0; i < 24; ++i) {
      writeFile(root / "tiles" / ("tile-" + std::to_string(100 + i) + ".jpg"),
                jpegPicture(24, 24, i * 10));
    }
  }
  testkit::TempDir dir;
  fs::path root = dir.path();
};

std::unique_ptr<testkit::Process> start(
    const fs::path& binary, const fs::path& cwd,
    std::map<std::string, std::optional<std::string>> env = {}) {
  testkit::ProcessOptions options;
  options.cwd = cwd.string();
  options.env = std::move(env);
  options.env.emplace("CAIRN_RUNMODE", std::nullopt);
  return std::make_unique<testkit::Process>(binary.string(), options);
}

// One dev-mode server for the tests that only ask questions.
class TesselMvc : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    port_ = testkit::FreePort();
    install_ = std::make_unique<Install>(port_);
    server_ = start(testkit::Binary("tessel-mvc"), install_->root);
    ASSERT_TRUE(server_->WaitForOutput(kRunning)) << server_->Stdout() << server_->Stderr();
    ASSERT_TRUE(testkit::WaitForPort(port_));
    ASSERT_TRUE(server_->WaitForOutput("Finished populating tiles db."));
  }
  static void TearDownTestSuite() {
    server_.reset();
    install_.reset();
  }
  static inline int port_ = 0;
  static inline std::unique_ptr<Install> install_;
  static inline std::unique_ptr<testkit::Process> server_;
};

TEST_F(TesselMvc, UploadPageOffersTheForm) {
  auto r = Fetch(port_, "GET", "/");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.Get("Content-Type"), "text/html; charset=utf-8");
  for (const char* piece : {"action=\"/\"", "method=\"post\"", "enctype=\"multipart/form-data\"",
                            "name=\"image\"", "type=\"file\"", "accept=\"image/jpeg\"",
                            "name=\"tile_size\"", "value=\"20\"", "min=\"1\"", "id=\"progress\""}) {
    EXPECT_NE(r.body.find(piece), std::string::npos) << piece;
  }
}

TEST_F(TesselMvc, OtherMethodsOnTheRootAre405) {
  for (const char* m : {"PUT", "DELETE", "PATCH", "OPTIONS", "HEAD", "PROPFIND", "BREW"}) {
    auto r = Fetch(port_, m, "/");
    EXPECT_EQ(r.status, 405) << m;
    EXPECT_EQ(r.headers.Get("Content-Type"), "text/plain; charset=utf-8") << m;
    if (std::string_view(m) != "HEAD") {
      EXPECT_EQ(r.body, "Method Not Allowed\n") << m;
    }
  }
  EXPECT_EQ(Fetch(port_, "PROPFIND", "/anything/else").status, 405);
}

TEST_F(TesselMvc, OtherPathsGetTheNotFoundPage) {
  for (const char* m : {"GET", "POST", "PUT", "DELETE", "TRACE"}) {
    auto r = Fetch(port_, m, "/mosaic");
    EXPECT_EQ(r.status, 404) << m;
    EXPECT_EQ(r.headers.Get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(r.body.find("<title>Page Not Found</title>"), std::string::npos) << m;
  }
}

TEST_F(TesselMvc, StaticFilesAndTheirMisses) {
  auto css = Fetch(port_, "GET", "/static/css/site.css");
  EXPECT_EQ(css.status, 200);
  EXPECT_EQ(css.body, "body { color: teal; }\n");
  EXPECT_EQ(css.headers.Get("Content-Type"), "text/css; charset=utf-8");
  EXPECT_FALSE(css.headers.Get("Last-Modified").empty());
  EXPECT_EQ(Fetch(port_, "GET", "/robots.txt").status, 200);  // looked for in "static"
  auto missing = Fetch(port_, "GET", "/static/none.js");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found\n");
  EXPECT_TRUE(server_->WaitForOutput("Can't find the file:"));
  EXPECT_EQ(Fetch(port_, "GET", "/static/css").status, 403);  // no listings by default
  EXPECT_EQ(Fetch(port_, "GET", "/static/../conf/app.conf").status, 404);
}

TEST_F(TesselMvc, MosaicOfAnUpload) {
  const std::string picture = jpegPicture(120, 80);
  auto r = postForm(port_, {{"tile_size", "20", ""}, {"image", picture, "photo.jpg"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.headers.Get("Content-Type"), "text/html; charset=utf-8");
  // Both pictures are Base64 JPEGs shown as data URLs ("/9j/" is the JPEG start).
  EXPECT_NE(
      r.body.find("id=\"original\" alt=\"The uploaded photo\" src=\"data:image/jpeg;base64,/9j/"),
      std::string::npos);
  EXPECT_NE(
      r.body.find(
          "id=\"mosaic\" alt=\"The photo rebuilt from tiles\" src=\"data:image/jpeg;base64,/9j/"),
      std::string::npos);
  const size_t at = r.body.find("<strong id=\"duration\">");
  ASSERT_NE(at, std::string::npos);
  const std::string duration = r.body.substr(at + 22, r.body.find("</strong>", at) - at - 22);
  EXPECT_EQ(duration.back(), ' ');
  EXPECT_TRUE(duration.find("s ") != std::string::npos) << duration;
  EXPECT_NE(r.body.find("href=\"/\""), std::string::npos);
  EXPECT_NE(r.body.find("download=\"mosaic.jpg\""), std::string::npos);
}

// At scale 2 a block of tile size 20 needs 40 pixels of a tile, and the
// tiles are 24 wide: the page says so and links tile size 12 at that scale
// and tile size 20 at scale 1, each with the other options kept.
TEST_F(TesselMvc, TilesTooNarrowForTheScaleGetAPageThatSaysWhatWorks) {
  auto r = postForm(port_, {{"tile_size", "20", ""},
                            {"scale", "2", ""},
                            {"matching", "average", ""},
                            {"image", jpegPicture(120, 80), "photo.jpg"}});
  ASSERT_EQ(r.status, 200) << r.body;
  for (const char* said : {"id=\"too-narrow\"", "<strong id=\"needed-width\">40</strong>",
                           "<strong id=\"widest\">24</strong>",
                           "href=\"/?tile_size=12&amp;scale=2&amp;matching=average\"",
                           "href=\"/?tile_size=20&amp;matching=average\""}) {
    EXPECT_NE(r.body.find(said), std::string::npos) << said << "\n" << r.body;
  }
}

TEST_F(TesselMvc, UnusableUploadsAreRefusedBeforeAnyWork) {
  const std::string picture = jpegPicture(40, 40);
  struct Case {
    const char* what;
    std::vector<Part> parts;
    int status;
    const char* message;
  } cases[] = {
      {"no file", {{"tile_size", "20", ""}}, 400, "no picture uploaded"},
      {"not a JPEG",
       {{"tile_size", "20", ""}, {"image", "GIF89a....", "x.gif"}},
       400,
       "image: unknown format"},
      {"empty file", {{"tile_size", "20", ""}, {"image", "", "x.jpg"}}, 400, ""},
      {"cut-off JPEG",
       {{"tile_size", "5", ""}, {"image", picture.substr(0, 300), "x.jpg"}},
       400,
       ""},
      {"tile size 0", {{"tile_size", "0", ""}, {"image", picture, "x.jpg"}}, 400, "tile size"},
      {"negative", {{"tile_size", "-4", ""}, {"image", picture, "x.jpg"}}, 400, "tile size"},
      {"not a number", {{"tile_size", "abc", ""}, {"image", picture, "x.jpg"}}, 400, "tile size"},
      {"missing", {{"image", picture, "x.jpg"}}, 400, "tile size"},
  };
  for (const Case& c : cases) {
    auto r = postForm(port_, c.parts);
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.headers.Get("Content-Type"), "text/plain; charset=utf-8") << c.what;
    EXPECT_NE(r.body.find(c.message), std::string::npos) << c.what << ": " << r.body;
    EXPECT_LT(r.body.size(), 200u) << c.what;
  }
  // A body that is not a multipart form at all: no file either.
  auto plain = Fetch(port_, "POST", "/", "tile_size=20",
                     {{"Content-Type", "application/x-www-form-urlencoded"}});
  EXPECT_EQ(plain.status, 400);
  // "+12" and "012" are tile sizes like 12.
  EXPECT_EQ(postForm(port_, {{"tile_size", "+12", ""}, {"image", picture, "x.jpg"}}).status, 200);
  EXPECT_EQ(postForm(port_, {{"tile_size", "012", ""}, {"image", picture, "x.jpg"}}).status, 200);
}

TEST_F(TesselMvc, DevModeHeaderLogAndLiveTemplates) {
  auto r = Fetch(port_, "GET", "/?from=dev-test");
  EXPECT_EQ(r.headers.Get("Server").substr(0, 6), "cairn/");
  EXPECT_EQ(Fetch(port_, "GET", "/static/css/site.css").headers.Get("Server").substr(0, 6),
            "cairn/");
  EXPECT_TRUE(server_->WaitForOutput("| match | GET / r:/"));
  Fetch(port_, "GET", "/nowhere-dev");
  EXPECT_TRUE(server_->WaitForOutput("| notmatch | GET /nowhere-dev"));
  EXPECT_EQ(server_->Stdout().find("/static/css/site.css"), std::string::npos);  // no line

  // Templates are read again on every render.
  const fs::path upload = install_->root / "views/upload.html";
  const std::string original = readFile(upload);
  writeFile(upload, original + "<!-- edited while serving -->");
  EXPECT_NE(Fetch(port_, "GET", "/").body.find("edited while serving"), std::string::npos);
  writeFile(upload, original);

  // A missing template fails the request: logged, and a 500 page in dev.
  const fs::path results = install_->root / "views/results.html";
  const std::string page = readFile(results);
  fs::remove(results);
  auto failed = postForm(port_, {{"tile_size", "20", ""}, {"image", jpegPicture(40, 40), "a.jpg"}});
  writeFile(results, page);
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.headers.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(failed.body.find("can&#39;t find templatefile in the path:results.html"),
            std::string::npos);
  EXPECT_TRUE(server_->WaitForOutput("can't find templatefile in the path:results.html"));
  EXPECT_EQ(Fetch(port_, "GET", "/").status, 200);  // the server goes on
}

TEST(TesselMvcProd, NoHeaderNoLogTemplatesKeptPlainFailure) {
  const int port = testkit::FreePort();
  Install install(port);
  auto server = start(testkit::Binary("tessel-mvc"), install.root, {{"CAIRN_RUNMODE", "prod"}});
  ASSERT_TRUE(server->WaitForOutput(kRunning)) << server->Stdout() << server->Stderr();
  auto r = Fetch(port, "GET", "/");
  EXPECT_EQ(r.status, 200);
  EXPECT_FALSE(r.headers.Has("Server"));
  Fetch(port, "GET", "/nowhere-prod");

  const fs::path upload = install.root / "views/upload.html";
  writeFile(upload, readFile(upload) + "<!-- edited while serving -->");
  EXPECT_EQ(Fetch(port, "GET", "/").body.find("edited while serving"), std::string::npos);

  fs::remove(install.root / "views/results.html");  // still in the start-up set
  EXPECT_EQ(
      postForm(port, {{"tile_size", "20", ""}, {"image", jpegPicture(40, 40), "a.jpg"}}).status,
      200);
  EXPECT_EQ(server->Stdout().find("| match |"), std::string::npos);
  EXPECT_EQ(server->Stdout().find("nowhere-prod"), std::string::npos);
}

TEST(TesselMvcStartup, ServesWhileTilesAreStillLoading) {
  const int port = testkit::FreePort();
  Install install(port);
  // The loader blocks opening a FIFO until someone writes to it.
  const fs::path fifo = install.root / "tiles/000-fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto server = start(testkit::Binary("tessel-mvc"), install.root);
  ASSERT_TRUE(server->WaitForOutput(kRunning));
  ASSERT_TRUE(server->WaitForOutput("Start populating tiles db ..."));
  EXPECT_EQ(Fetch(port, "GET", "/").status, 200);
  // A mosaic made now has no tiles to place: every block stays black.
  auto early = postForm(port, {{"tile_size", "20", ""}, {"image", jpegPicture(40, 40), "a.jpg"}});
  EXPECT_EQ(early.status, 200);
  EXPECT_TRUE(server->WaitForOutput("error opening file when creating mosaic: "));
  EXPECT_EQ(server->Stdout().find("Finished populating tiles db."), std::string::npos);
  const int fd = ::open(fifo.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ::close(fd);
  EXPECT_TRUE(server->WaitForOutput("Finished populating tiles db."));
}

// A server of its own, started on an installation made for it and ready
// once its tiles have loaded.
using Env = std::map<std::string, std::optional<std::string>>;
struct Running {
  explicit Running(Env env) : port(testkit::FreePort()), install(port) {
    server = start(testkit::Binary("tessel-mvc"), install.root, std::move(env));
    ready = server->WaitForOutput(kRunning) && testkit::WaitForPort(port) &&
            server->WaitForOutput("Finished populating tiles db.");
  }
  int port;
  Install install;
  std::unique_ptr<testkit::Process> server;
  bool ready = false;
};

std::string downloadLink(const std::string& page) {
  const std::string start = "id=\"download\" href=\"";
  const size_t at = page.find(start);
  if (at == std::string::npos) {
    return "";
  }
  const size_t from = at + start.size();
  return page.substr(from, page.find('"', from) - from);
}

// A scale-2 mosaic goes by its link only: the link names the instance that
// HAProxy said it is, answers GET and HEAD alike, and after a restart (or
// on another instance with the same key) answers 410, while a link never
// given out answers 404. With TESSEL_KEEP_BYTES=0 nothing is kept: the page
// holds the picture and says why there is no link.
TEST(TesselMvcKept, LinksNameTheirInstanceAndOutliveARestartAsGone) {
  const std::vector<Part> form{
      {"tile_size", "8", ""}, {"scale", "2", ""}, {"image", jpegPicture(64, 48), "photo.jpg"}};
  std::string link;
  {
    Running first(Env{{"TESSEL_LINK_KEY", "test key"}});
    ASSERT_TRUE(first.ready) << first.server->Stdout();
    auto page = postForm(first.port, form, {{"X-Tessel-Instance", "app7"}});
    ASSERT_EQ(page.status, 200) << page.body;
    link = downloadLink(page.body);
    ASSERT_EQ(link.rfind("/mosaics/app7/", 0), 0U) << link;
    EXPECT_EQ(link.size(), std::string("/mosaics/app7/").size() + 48 + 4) << link;
    EXPECT_NE(page.body.find("src=\"" + link + "\""), std::string::npos);
    EXPECT_EQ(page.body.find("id=\"not-kept\""), std::string::npos);
    auto got = Fetch(first.port, "GET", link);
    ASSERT_EQ(got.status, 200);
    EXPECT_EQ(got.headers.Get("Content-Type"), "image/jpeg");
    auto picture = mosaic::DecodeJpeg(got.body);
    ASSERT_TRUE(picture.ok());
    EXPECT_EQ(picture->Width(), 128);
    auto head = Fetch(first.port, "HEAD", link);
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.headers.Get("Content-Length"), std::to_string(got.body.size()));
    EXPECT_EQ(head.body, "");
    EXPECT_EQ(Fetch(first.port, "GET", "/mosaics/" + std::string(48, '0') + ".jpg").status, 404);
  }
  Running restarted(Env{{"TESSEL_LINK_KEY", "test key"}});
  ASSERT_TRUE(restarted.ready) << restarted.server->Stdout();
  auto gone = Fetch(restarted.port, "GET", link);
  EXPECT_EQ(gone.status, 410);
  EXPECT_NE(gone.body.find("no longer kept"), std::string::npos);
  EXPECT_EQ(Fetch(restarted.port, "HEAD", link).status, 410);
  std::string other = link;
  other.replace(other.find("app7"), 4, "app8");
  EXPECT_EQ(Fetch(restarted.port, "GET", other).status, 404);

  Running keepsNone(Env{{"TESSEL_KEEP_BYTES", "0"}});
  ASSERT_TRUE(keepsNone.ready) << keepsNone.server->Stdout();
  auto page = postForm(keepsNone.port, form);
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_EQ(page.body.find("/mosaics/"), std::string::npos);
  EXPECT_EQ(page.body.find("src=\"\""), std::string::npos);
  EXPECT_NE(page.body.find("This server keeps no mosaics for download"), std::string::npos);
  EXPECT_NE(page.body.find("id=\"mosaic\" alt=\"The photo rebuilt from tiles\" "
                           "src=\"data:image/jpeg;base64,/9j/"),
            std::string::npos);
  auto none = Fetch(keepsNone.port, "GET", link);
  EXPECT_EQ(none.status, 404);
  EXPECT_NE(none.body.find("keeps no mosaics"), std::string::npos);
}

TEST(TesselMvcStartup, TooLargeAPictureIs413) {
  const int port = testkit::FreePort();
  Install install(port);
  auto server = start(testkit::Binary("tessel-mvc"), install.root, {{"TESSEL_MAX_PIXELS", "1000"}});
  ASSERT_TRUE(server->WaitForOutput(kRunning));
  auto r = postForm(port, {{"tile_size", "20", ""}, {"image", jpegPicture(100, 100), "big.jpg"}});
  EXPECT_EQ(r.status, 413);
  EXPECT_NE(r.body.find("too large"), std::string::npos) << r.body;
}

// The same rule as tessel-inject's: a tile size larger than the picture
// (however many digits: the form's number saturates) and a job beyond the
// processor-time bound get a page saying what to change.
TEST(TesselMvcStartup, RefusalsOfWhatTheFormAskedSayWhatToChange) {
  const int port = testkit::FreePort();
  Install install(port);
  auto server =
      start(testkit::Binary("tessel-mvc"), install.root, {{"TESSEL_MAX_JOB_SECONDS", "0.05"}});
  ASSERT_TRUE(server->WaitForOutput(kRunning));
  struct Case {
    std::string tileSize;
    std::string repeatDistance;
    int status;
    std::string reason;
    std::string retry;
  };
  const Case cases[] = {
      {"101", "", 400, "tile size 101 is larger than the picture", "/?tile_size=100\""},
      {"9223372036854775807", "", 400, "is larger than the picture", "/?tile_size=100\""},
      {"123456789012345678901234", "", 400, "is larger than the picture", "/?tile_size=100\""},
      {"1", "25", 413, "mosaic too costly: about ", "&amp;repeat_distance=25\""},
  };
  for (const Case& c : cases) {
    std::vector<Part> form = {{"tile_size", c.tileSize, ""},
                              {"image", jpegPicture(100, 100), "a.jpg"}};
    if (!c.repeatDistance.empty()) {
      form.emplace_back("repeat_distance", c.repeatDistance, "");
    }
    auto r = postForm(port, form);
    EXPECT_EQ(r.status, c.status) << c.tileSize << ": " << r.body;
    EXPECT_NE(r.body.find(c.reason), std::string::npos) << r.body;
    EXPECT_NE(r.body.find(c.retry), std::string::npos) << r.body;
  }
}

TEST(TesselMvcStartup, AnUploadFindingNoRoomInTheMemoryBudgetIs503WithRetryAfter) {
  const int port = testkit::FreePort();
  Install install(port);
  // Every job is larger than the budget, so one runs at a time.
  auto server = start(testkit::Binary("tessel-mvc"), install.root,
                      {{"TESSEL_MEMORY_BUDGET", "1"}, {"TESSEL_QUEUE_TIMEOUT", "0.2"}});
  ASSERT_TRUE(server->WaitForOutput(kRunning));
  ASSERT_TRUE(testkit::WaitForPort(port));
  ASSERT_TRUE(server->WaitForOutput("Finished populating tiles db."));
  testkit::HeldTiles tiles(install.root / "tiles");
  ASSERT_TRUE(tiles.ok());
  const std::vector<Part> form = {{"tile_size", "12", ""}, {"image", jpegPicture(48, 48), "a.jpg"}};
  testkit::Response first;
  std::atomic<bool> answered{false};
  std::thread request([&] {
    first = postForm(port, form);
    answered = true;
  });
  const bool inFlight = tiles.WaitUntilOpened();
  const testkit::Response second = inFlight ? postForm(port, form) : testkit::Response{};
  for (int i = 0; i < 5000 && !answered; ++i) {
    tiles.Release();
    std::this_thread::sleep_for(2ms);
  }
  request.join();
  ASSERT_TRUE(inFlight) << server->Stdout();
  EXPECT_EQ(second.status, 503);
  EXPECT_EQ(second.headers.Get("Retry-After"), "1");
  EXPECT_EQ(second.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(second.body,
            "cannot make a mosaic: busy: no room for this mosaic within 200ms, try again later\n");
  EXPECT_EQ(first.status, 200);  // the job in flight was not disturbed
  EXPECT_NE(first.body.find("data:image/jpeg;base64,"), std::string::npos);
}

// SIGTERM while a mosaic is being made: the stop waits for it, its answer
// goes out whole and the program ends 0.
TEST(TesselMvcStartup, ASignalLetsTheRunningMosaicFinish) {
  const int port = testkit::FreePort();
  Install install(port);
  auto server = start(testkit::Binary("tessel-mvc"), install.root);
  ASSERT_TRUE(server->WaitForOutput(kRunning));
  ASSERT_TRUE(testkit::WaitForPort(port));
  ASSERT_TRUE(server->WaitForOutput("Finished populating tiles db."));
  testkit::HeldTiles tiles(install.root / "tiles");
  ASSERT_TRUE(tiles.ok());
  testkit::Response answer;
  std::atomic<bool> answered{false};
  std::thread request([&] {
    answer = postForm(port, {{"tile_size", "12", ""}, {"image", jpegPicture(48, 48), "a.jpg"}});
    answered = true;
  });
  const bool inFlight = tiles.WaitUntilOpened();
  server->Signal(SIGTERM);
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(server->Running()) << "the stop did not wait:\n" << server->Stdout();
  EXPECT_FALSE(answered.load());
  for (int i = 0; i < 5000 && !answered; ++i) {
    tiles.Release();
    std::this_thread::sleep_for(2ms);
  }
  request.join();
  ASSERT_TRUE(inFlight) << server->Stdout();
  EXPECT_EQ(answer.status, 200);
  EXPECT_NE(answer.body.find("data:image/jpeg;base64,"), std::string::npos);
  EXPECT_EQ(server->Wait(10s), 0) << server->Stdout();
}

// While upload bodies are still arriving, paused or streaming, a signal
// begins a stop that waits for them; a second within two seconds ends the
// program at once, status 1, without waiting for a byte more.
TEST(TesselMvcStartup, ASecondSignalEndsAtOnceWhileUploadBodiesArrive) {
  const int port = testkit::FreePort();
  Install install(port);
  auto server = start(testkit::Binary("tessel-mvc"), install.root);
  ASSERT_TRUE(server->WaitForOutput(kRunning));
  ASSERT_TRUE(testkit::WaitForPort(port));
  testkit::ArrivingUploads uploads(port, "/", testkit::MultipartType(kBoundary));
  ASSERT_TRUE(uploads.connected());
  std::this_thread::sleep_for(200ms);
  server->Signal(SIGTERM);
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(server->Running()) << "the stop did not wait:\n" << server->Stdout();
  server->Signal(SIGTERM);
  EXPECT_EQ(server->Wait(2s), 1) << server->Stdout();
}

TEST(TesselMvcStartup, WithoutAppConfPort8080AndAWarning) {
  testkit::TempDir empty;
  auto server = start(testkit::Binary("tessel-mvc"), empty.path());
  // Port 8080 may be taken on a shared machine: then the listen error names it.
  const bool running = server->WaitForOutput("Running on :8080", 10s);
  if (!running) {
    EXPECT_TRUE(server->WaitForOutput("ListenAndServe: ")) << server->Stdout();
  }
  const std::string out = server->Stdout();
  EXPECT_NE(out.find("[W]"), std::string::npos) << out;
  EXPECT_NE(out.find("conf/app.conf"), std::string::npos) << out;
  if (running) {
    EXPECT_EQ(Fetch(8080, "GET", "/static/none").status, 404);
  } else {
    EXPECT_EQ(server->Wait(), 1);
  }
}

TEST(TesselMvcStartup, ConfNextToTheExecutableMovesTheWorkingDirectory) {
  const int port = testkit::FreePort();
  Install install(port);
  // A copy of the program inside the installation; started from elsewhere.
  const fs::path binary = install.root / "tessel-mvc";
  fs::copy_file(testkit::Binary("tessel-mvc"), binary);
  writeFile(install.root / "tiles/zz-not-a-tile", "text");
  testkit::TempDir elsewhere;
  writeFile(fs::path(elsewhere.path()) / "conf/app.conf", "HttpPort = 1\n");  // not this one
  auto server = start(binary, elsewhere.path());
  ASSERT_TRUE(server->WaitForOutput(kRunning)) << server->Stdout() << server->Stderr();
  EXPECT_NE(server->Stdout().find("Running on :" + std::to_string(port)), std::string::npos);
  EXPECT_TRUE(server->WaitForOutput(
      "error in populating tiles db: image: unknown format tiles/zz-not-a-tile"));
  auto r = Fetch(port, "GET", "/");
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("name=\"tile_size\""), std::string::npos);
  EXPECT_EQ(
      postForm(port, {{"tile_size", "8", ""}, {"image", jpegPicture(32, 32), "a.jpg"}}).status,
      200);
}

TEST(TesselMvcStartup, MalformedAppConfStopsStartUp) {
  Install install(testkit::FreePort(), "HttpPort 8080\n");
  auto server = start(testkit::Binary("tessel-mvc"), install.root);
  EXPECT_EQ(server->Wait(), 1);
  EXPECT_NE(server->Stderr().find("line 3"), std::string::npos) << server->Stderr();
  EXPECT_EQ(server->Stdout().find(kRunning), std::string::npos);
}

TEST(TesselMvcStartup, ListenFailureEndsTheProgram) {
  const int port = testkit::FreePort();
  Install first(port);
  auto a = start(testkit::Binary("tessel-mvc"), first.root);
  ASSERT_TRUE(a->WaitForOutput(kRunning));
  Install second(port);
  auto b = start(testkit::Binary("tessel-mvc"), second.root);
  EXPECT_EQ(b->Wait(), 1);
  EXPECT_NE(b->Stdout().find("ListenAndServe: "), std::string::npos) << b->Stdout();
}

}  // namespace
