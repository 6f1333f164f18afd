#include "web/template_load.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "testkit.hpp"

namespace {

namespace fs = std::filesystem;

class TemplateDir : public ::testing::Test {
 protected:
  void write(const std::string& relative, const std::string& text) {
    const fs::path path = dir_ / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }

  void writeTree() {
    write("upload.html", "<form>{{current}}</form>");
    write("results.html", "<p>{{.duration}}</p>");
    write("admin/list.html", "list");
    write("a.b.html", "double extension");
    write("notes.txt", "{{not html}}");
    write("dir.d/x.html", "below a dotted directory");
    write(".hidden.html", "hidden");
  }

  testkit::TempDir tmp_{"web-templates"};
  fs::path dir_ = tmp_.path();
};

web::Set withCurrent() {
  web::Set set;
  set.AddFuncs({{"current", [](std::span<const web::Value>) -> base::Result<web::Value> {
                   return web::Value("");
                 }}});
  return set;
}

TEST_F(TemplateDir, ByStemTakesOnlyTheExtensionFromTheFirstDot) {
  writeTree();
  web::Set set = withCurrent();
  ASSERT_TRUE(web::LoadTemplateDirByStem(set, dir_).ok());
  EXPECT_EQ(set.Names(), (std::vector<std::string>{"admin/list", "results", "upload"}));
  EXPECT_EQ(
      set.Execute("results", web::Value(std::map<std::string, std::string>{{"duration", "1s"}}))
          .value(),
      "<p>1s</p>");
}

TEST_F(TemplateDir, ByPathKeepsTheExtension) {
  writeTree();
  web::Set set = withCurrent();
  constexpr std::string_view kHtml[] = {".html"};
  ASSERT_TRUE(web::LoadTemplateDirByPath(set, dir_, kHtml).ok());
  EXPECT_EQ(set.Names(), (std::vector<std::string>{".hidden.html", "a.b.html", "admin/list.html",
                                                   "dir.d/x.html", "results.html", "upload.html"}));
  web::Set all;
  write("notes.txt", "plain");
  write("upload.html", "plain");
  ASSERT_TRUE(web::LoadTemplateDirByPath(all, dir_).ok());
  EXPECT_TRUE(all.Has("notes.txt"));
}

TEST_F(TemplateDir, MissingDirectoryIsAnEmptySet) {
  web::Set set;
  EXPECT_TRUE(web::LoadTemplateDirByStem(set, dir_ / "none").ok());
  EXPECT_TRUE(web::LoadTemplateDirByPath(set, dir_ / "none").ok());
  EXPECT_TRUE(set.Names().empty());
  EXPECT_EQ(set.Execute("upload", web::Value()).error().message,
            "html/template: \"upload\" is undefined");
}

TEST_F(TemplateDir, UnparsableOrUnreadableFilesAreErrors) {
  write("upload.html", "<p>\n{{.x");
  web::Set set;
  EXPECT_EQ(web::LoadTemplateDirByStem(set, dir_).error().message,
            "template: upload:2: unclosed action");
  EXPECT_EQ(web::LoadTemplateDirByPath(set, dir_).error().message,
            "template: upload.html:2: unclosed action");

  fs::remove(dir_ / "upload.html");
  fs::create_directories(dir_ / "folder.html");
  auto status = web::LoadTemplateDirByStem(set, dir_);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message, "read " + (dir_ / "folder.html").string() + ": Is a directory");
  EXPECT_TRUE(web::LoadTemplateDirByPath(set, dir_).ok());  // directories are not files

  EXPECT_EQ(web::ParseTemplateFile(set, "x", dir_ / "none.html").error().message,
            "open " + (dir_ / "none.html").string() + ": No such file or directory");
  write("one.html", "one {{.}}");
  ASSERT_TRUE(web::ParseTemplateFile(set, "named", dir_ / "one.html").ok());
  EXPECT_EQ(set.Execute("named", web::Value(1)).value(), "one 1");
}

}  // namespace
