// The settings reader: values and errors by kind, the start-up check by
// program, and the README's configuration table against the code's.
#include "base/settings.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>

namespace {

// Sets a variable for one scope and unsets it after.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) { ::setenv(name, value, 1); }
  ~ScopedEnv() { ::unsetenv(name_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
};

// What the reader makes of a variable: its value in the kind's unit
// (milliseconds for times), "unset", or the error.
std::string reading(const char* name) {
  if (std::string_view(name).find("TIMEOUT") != std::string_view::npos) {
    auto read = base::ReadTime(name);
    if (!read) {
      return read.error().message;
    }
    return *read ? std::to_string((*read)->count()) : "unset";
  }
  auto read = base::ReadNumber(name);
  if (!read) {
    return read.error().message;
  }
  return *read ? std::to_string(**read) : "unset";
}

TEST(Settings, ReadsEachKindAndNamesTheVariableOnABadValue) {
  struct Case {
    const char* name;
    const char* value;
    std::string want;
  };
  const std::string pool = "QUILL_DB_POOL_SIZE must be a positive whole number, not ";
  const std::string cache =
      "TESSEL_TILE_CACHE_BYTES must be a whole number of bytes (0 for none), not ";
  const std::string send =
      "HTTP_SEND_TIMEOUT must be a duration such as 250ms, 30s or 2m (0 for none), not ";
  const std::string queue =
      "TESSEL_QUEUE_TIMEOUT must be a number of seconds from 0 to 86400, not ";
  const Case cases[] = {
      {"QUILL_DB_POOL_SIZE", "", "64"},  // empty: the table's default
      {"QUILL_DB_POOL_SIZE", "8", "8"},
      {"QUILL_DB_POOL_SIZE", "0", pool + "\"0\""},
      {"QUILL_DB_POOL_SIZE", "-3", pool + "\"-3\""},
      {"QUILL_DB_POOL_SIZE", "+3", pool + "\"+3\""},
      {"QUILL_DB_POOL_SIZE", " 3", pool + "\" 3\""},
      {"QUILL_DB_POOL_SIZE", "99999999999999999999", pool + "\"99999999999999999999\""},
      {"QUILL_EVENT_LOOPS", "", "unset"},  // worked out by the caller
      {"QUILL_EVENT_LOOPS", "1024", "1024"},
      {"QUILL_EVENT_LOOPS", "1025",
       "QUILL_EVENT_LOOPS must be a whole number from 1 to 1024, not \"1025\""},
      {"TESSEL_TILE_CACHE_BYTES", "0", "0"},  // 0 turns the cache off
      {"TESSEL_TILE_CACHE_BYTES", "1x", cache + "\"1x\""},
      {"HTTP_SEND_TIMEOUT", "250ms", "250"},
      {"HTTP_SEND_TIMEOUT", "2m", "120000"},
      {"HTTP_SEND_TIMEOUT", "0", "0"},
      {"HTTP_SEND_TIMEOUT", "5h", send + "\"5h\""},
      {"HTTP_SEND_TIMEOUT", "ms", send + "\"ms\""},
      {"HTTP_STOP_TIMEOUT", "", "30000"},
      {"TESSEL_QUEUE_TIMEOUT", "0.25", "250"},
      {"TESSEL_QUEUE_TIMEOUT", "86400.5", queue + "\"86400.5\""},
      {"TESSEL_QUEUE_TIMEOUT", "-1", queue + "\"-1\""},
  };
  for (const Case& c : cases) {
    const ScopedEnv env(c.name, c.value);
    EXPECT_EQ(reading(c.name), c.want) << c.name << "=\"" << c.value << '"';
  }
}

TEST(Settings, WorkedOutDefaultsAndTextsAreNulloptWhenUnset) {
  ::unsetenv("QUILL_EVENT_LOOPS");
  ::unsetenv("ADMIN_BIND");
  auto loops = base::ReadNumber("QUILL_EVENT_LOOPS");
  ASSERT_TRUE(loops.ok());
  EXPECT_FALSE(loops->has_value());
  EXPECT_FALSE(base::ReadText("ADMIN_BIND"));
  EXPECT_EQ(base::NumberOr("QUILL_EVENT_LOOPS", 7), 7U);
  const ScopedEnv empty("ADMIN_BIND", "");
  EXPECT_FALSE(base::ReadText("ADMIN_BIND"));
}

TEST(Settings, StartUpChecksOnlyTheProgramsOwnSettings) {
  const ScopedEnv jobs("TESSEL_JOBS", "many");
  for (const base::Program p : {base::kTesselInject, base::kTesselMvc}) {
    auto checked = base::CheckSettings(p);
    ASSERT_FALSE(checked.ok()) << base::ProgramName(p);
    EXPECT_NE(checked.error().message.find("TESSEL_JOBS"), std::string::npos);
  }
  for (const base::Program p : {base::kQuillMux, base::kQuillInject, base::kQuillMvc}) {
    EXPECT_TRUE(base::CheckSettings(p).ok()) << base::ProgramName(p);
  }
  // quill-mux stops on its own signal handling, without HTTP_STOP_TIMEOUT.
  const ScopedEnv stop("HTTP_STOP_TIMEOUT", "soon");
  EXPECT_TRUE(base::CheckSettings(base::kQuillMux).ok());
  EXPECT_FALSE(base::CheckSettings(base::kQuillInject).ok());
}

// Variable name -> programs, from the README's configuration table.
std::map<std::string, unsigned> readmeSettings() {
  const char* source = std::getenv("QT_SOURCE_DIR");
  std::ifstream file(std::string(source != nullptr ? source : ".") + "/README.md");
  std::stringstream text;
  text << file.rdbuf();
  const std::string readme = text.str();
  const auto start = readme.find("## Configuration");
  EXPECT_NE(start, std::string::npos);
  std::istringstream lines(readme.substr(start));
  const std::regex row(R"(^\| ([^|]+) \| ([^|]+) \|)");
  const std::regex variable(R"(`((HTTP|QUILL|TESSEL|PELLUM|ADMIN)_[A-Z0-9_]+)`)");
  std::map<std::string, unsigned> out;
  std::string line;
  std::getline(lines, line);  // the heading
  while (std::getline(lines, line) && line.rfind("## ", 0) != 0) {
    std::smatch cells;
    if (!std::regex_search(line, cells, row)) {
      continue;
    }
    const std::string names = cells[1];
    const std::string programsCell = cells[2];
    unsigned programs = 0;
    if (programsCell == "all five" || programsCell == "every program") {
      programs = base::kAllPrograms;
    }
    for (const base::Program p : {base::kQuillMux, base::kQuillInject, base::kQuillMvc,
                                  base::kTesselInject, base::kTesselMvc}) {
      const std::regex word("(^|, )" + std::string(base::ProgramName(p)) + "(,|$)");
      if (std::regex_search(programsCell, word)) {
        programs |= p;
      }
    }
    for (std::sregex_iterator it(names.begin(), names.end(), variable), end; it != end; ++it) {
      EXPECT_TRUE(out.emplace((*it)[1], programs).second) << (*it)[1] << " listed twice";
    }
  }
  return out;
}

TEST(Settings, TheReadmeTableListsTheCodesSettingsForTheSamePrograms) {
  const auto readme = readmeSettings();
  std::map<std::string, unsigned> code;
  for (const base::Setting& s : base::Settings()) {
    code.emplace(std::string(s.name), s.programs);
  }
  for (const auto& [name, programs] : code) {
    const auto found = readme.find(name);
    if (found == readme.end()) {
      ADD_FAILURE() << name << " is missing from the README's configuration table";
      continue;
    }
    EXPECT_EQ(found->second, programs) << name << ": the README names other programs";
  }
  for (const auto& [name, programs] : readme) {
    EXPECT_TRUE(code.count(name) > 0) << name << " is in the README but not in the settings table";
  }
}

}  // namespace
