#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "cairn/appconf.hpp"
#include "cairn/config.hpp"
#include "testkit.hpp"

namespace fs = std::filesystem;

namespace {

TEST(AppConf, ReadsKeysCommentsQuotesAndSections) {
  auto conf = cairn::ParseAppConf(
      "\xEF\xBB\xBF# comment\n"
      "; another\n"
      "  appname = tessel \r\n"
      "HTTPPORT=9000\n"
      "quoted = \"a = b \\\" c\"\n"
      "empty =\n"
      "httpport = 9001\n"
      "[Prod]\n"
      "HttpPort = 80\n");
  ASSERT_TRUE(conf.ok()) << conf.error().message;
  EXPECT_EQ(conf->Get("AppName"), "tessel");
  EXPECT_EQ(conf->Get("httpport"), "9001");  // the later line wins
  EXPECT_EQ(conf->Get("Quoted"), "a = b \" c");
  EXPECT_EQ(conf->Get("empty"), "");
  EXPECT_EQ(conf->Get("missing"), std::nullopt);
  EXPECT_EQ(conf->GetIn("prod", "HTTPPORT"), "80");
  EXPECT_EQ(conf->GetIn("dev", "httpport"), "9001");
  EXPECT_EQ(conf->LineOf("httpport"), 7);
}

TEST(AppConf, MalformedLinesAreErrorsNamingTheLine) {
  struct Case {
    std::string_view text;
    const char* message;
  } cases[] = {
      {"HttpPort 8080\n", "line 1: expected key = value"},
      {"a = 1\n = 2\n", "line 2: missing key"},
      {"[dev\n", "line 1: malformed section header"},
      {"[ ]\n", "line 1: malformed section header"},
      {"a = \"open\n", "line 1: unterminated quoted value"},
      {"a = \"x\" y\n", "line 1: text after the closing quote"},
      {std::string_view("a = b\0c\n", 8), "line 1: NUL byte"},
  };
  for (const Case& c : cases) {
    auto conf = cairn::ParseAppConf(c.text);
    ASSERT_FALSE(conf.ok()) << c.text;
    EXPECT_NE(conf.error().message.find(c.message), std::string::npos)
        << c.text << " -> " << conf.error().message;
  }
  EXPECT_FALSE(cairn::ParseAppConf(std::string(cairn::kMaxAppConfBytes + 1, '#')).ok());
}

cairn::Config configOf(std::string_view text, const std::optional<std::string>& runMode = {},
                       const std::optional<std::string>& maxBody = {}) {
  auto conf = cairn::ParseAppConf(text);
  EXPECT_TRUE(conf.ok());
  auto config = cairn::ConfigFromAppConf(std::move(*conf), runMode, maxBody);
  EXPECT_TRUE(config.ok()) << config.error().message;
  return config.ok() ? std::move(*config) : cairn::Config{};
}

TEST(Config, DefaultsHoldWithoutKeys) {
  const cairn::Config c = configOf("");
  EXPECT_EQ(c.httpAddr, "");
  EXPECT_EQ(c.httpPort, 8080);
  EXPECT_EQ(c.ListenAddress(), ":8080");
  EXPECT_EQ(c.viewsPath, "views");
  EXPECT_EQ(c.runMode, "dev");
  EXPECT_EQ(c.maxMemory, 64u << 20);
  EXPECT_FALSE(c.copyRequestBody);
  EXPECT_FALSE(c.enableDocs);
  EXPECT_FALSE(c.directoryIndex);
  EXPECT_EQ(c.maxCopyBodyBytes, 1u << 20);
  EXPECT_EQ(c.maxUploadBytes, 1u << 30);
  ASSERT_EQ(c.staticDirs.size(), 1u);
  EXPECT_EQ(c.staticDirs[0], (cairn::StaticMapping{"/static", "static"}));
}

TEST(Config, KeysInAnyCaseSetEverySetting) {
  const cairn::Config c = configOf(
      "httpaddr = 127.0.0.1\nHTTPPORT = 9090\nviewspath = pages\nRUNMODE = prod\n"
      "maxmemory = 1024\ncopyrequestbody = true\nEnableDocs = 1\ndirectoryindex = on\n"
      "StaticDir = /static:static /swagger:swagger down\nMaxCopyBodyBytes = 77\nCustom = x\n"
      "MaxUploadBytes = 99\n");
  EXPECT_EQ(c.ListenAddress(), "127.0.0.1:9090");
  EXPECT_EQ(c.viewsPath, "pages");
  EXPECT_TRUE(c.Prod());
  EXPECT_EQ(c.maxMemory, 1024u);
  EXPECT_TRUE(c.copyRequestBody);
  EXPECT_TRUE(c.enableDocs);
  EXPECT_TRUE(c.directoryIndex);
  EXPECT_EQ(c.maxCopyBodyBytes, 77u);
  EXPECT_EQ(c.maxUploadBytes, 99u);
  EXPECT_EQ(c.String("custom"), "x");
  const std::vector<cairn::StaticMapping> dirs = {
      {"/static", "static"}, {"/swagger", "swagger"}, {"/down", "down"}};
  EXPECT_EQ(c.staticDirs, dirs);
  EXPECT_EQ(configOf("HttpAddr = ::1\n").ListenAddress(), "[::1]:8080");
}

TEST(Config, EnvironmentBeatsTheFileAndPicksTheSection) {
  const std::string text =
      "RunMode = dev\nHttpPort = 1000\nMaxCopyBodyBytes = 5\n[prod]\nHttpPort = 2000\n";
  EXPECT_EQ(configOf(text).httpPort, 1000);
  const cairn::Config prod = configOf(text, "prod", "4096");
  EXPECT_EQ(prod.runMode, "prod");
  EXPECT_EQ(prod.httpPort, 2000);
  EXPECT_EQ(prod.maxCopyBodyBytes, 4096u);
  EXPECT_EQ(configOf(text, "").runMode, "dev");  // empty variable: the file decides
}

TEST(Config, ValuesThatDoNotFitTheirKeyAreErrors) {
  for (const char* text :
       {"HttpPort = 80x\n", "HttpPort = 70000\n", "HttpPort = -1\n", "CopyRequestBody = maybe\n",
        "MaxMemory = 0\n", "MaxMemory = lots\n", "EnableDocs = \n"}) {
    auto conf = cairn::ParseAppConf(text);
    ASSERT_TRUE(conf.ok());
    auto config = cairn::ConfigFromAppConf(std::move(*conf), std::nullopt);
    ASSERT_FALSE(config.ok()) << text;
    EXPECT_NE(config.error().message.find("line 1"), std::string::npos) << config.error().message;
  }
  auto env = cairn::ConfigFromAppConf({}, std::nullopt, "ten");
  ASSERT_FALSE(env.ok());
  EXPECT_NE(env.error().message.find("QUILL_MAX_BODY_BYTES"), std::string::npos);
}

void writeFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// Restores the working directory that a lookup may change.
class ConfigLookup : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = fs::current_path(); }
  void TearDown() override { fs::current_path(saved_); }
  fs::path saved_;
  testkit::TempDir exe_;
  testkit::TempDir work_;
};

TEST_F(ConfigLookup, NextToTheExecutableFirstAndMovesThere) {
  writeFile(fs::path(exe_.path()) / "conf/app.conf", "HttpPort = 1111\n");
  writeFile(fs::path(work_.path()) / "conf/app.conf", "HttpPort = 2222\n");
  auto loaded = cairn::LoadConfigFrom({exe_.path(), work_.path(), {}, {}, true});
  ASSERT_TRUE(loaded.ok()) << loaded.error().message;
  EXPECT_EQ(loaded->config.httpPort, 1111);
  EXPECT_EQ(loaded->changedDirTo, exe_.path());
  EXPECT_TRUE(fs::equivalent(fs::current_path(), exe_.path()));
  EXPECT_TRUE(loaded->warning.empty());
}

TEST_F(ConfigLookup, ThenTheWorkingDirectoryWithoutMoving) {
  writeFile(fs::path(work_.path()) / "conf/app.conf", "HttpPort = 2222\n");
  fs::current_path(work_.path());
  auto loaded = cairn::LoadConfigFrom({exe_.path(), work_.path(), {}, {}, true});
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded->config.httpPort, 2222);
  EXPECT_TRUE(loaded->changedDirTo.empty());
  EXPECT_TRUE(fs::equivalent(fs::current_path(), work_.path()));
}

TEST_F(ConfigLookup, NoFileGivesDefaultsAndAWarningNamingIt) {
  auto loaded = cairn::LoadConfigFrom({exe_.path(), work_.path(), "prod", {}, true});
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded->config.httpPort, 8080);
  EXPECT_EQ(loaded->config.runMode, "prod");
  EXPECT_NE(loaded->warning.find("conf/app.conf"), std::string::npos) << loaded->warning;
}

TEST_F(ConfigLookup, MalformedFileIsAnErrorNamingFileAndLine) {
  writeFile(fs::path(work_.path()) / "conf/app.conf", "HttpPort = 8080\nbroken line\n");
  auto loaded = cairn::LoadConfigFrom({"", work_.path(), {}, {}, true});
  ASSERT_FALSE(loaded.ok());
  EXPECT_NE(loaded.error().message.find("app.conf"), std::string::npos);
  EXPECT_NE(loaded.error().message.find("line 2"), std::string::npos) << loaded.error().message;
}

}  // namespace
