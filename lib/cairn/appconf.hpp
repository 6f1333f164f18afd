#pragma once
// The configuration file "app.conf": lines of `key = value`, comments that
// start with '#' or ';', and optional `[section]` headers. Keys (and section
// names) are matched without regard to letter case. A key inside a section
// is stored as "section::key"; the framework lets keys of the section named
// like the run mode ("[prod]") override the top-level ones.
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace cairn {

// Files larger than this are refused: a configuration file is small.
inline constexpr size_t kMaxAppConfBytes = size_t{1} << 20;

class AppConf {
 public:
  // The value of a key (any letter case), or nullopt when the file has none.
  std::optional<std::string> Get(std::string_view key) const;
  // The value of `key` in `section` ("section::key"), falling back to the
  // top-level key when the section does not set it.
  std::optional<std::string> GetIn(std::string_view section, std::string_view key) const;
  // Line number (from 1) where a key was set, 0 when it was not.
  int LineOf(std::string_view key) const;
  void Set(std::string_view key, std::string value, int line = 0);
  bool Empty() const { return entries_.empty(); }
  const auto& Entries() const { return entries_; }

 private:
  struct Entry {
    std::string value;
    int line = 0;
  };
  std::map<std::string, Entry, std::less<>> entries_;  // lower-case key -> value
};

// Parses the text of a configuration file. A line that is not blank, a
// comment, a section header or `key = value` with a non-empty key is an
// error naming its line; so is an unterminated quoted value or a NUL byte.
// A value in double quotes loses its quotes; a later line for the same key
// replaces an earlier one.
base::Result<AppConf> ParseAppConf(std::string_view text);

// Reads and parses a file; errors name the file.
base::Result<AppConf> ReadAppConf(const std::string& path);

}  // namespace cairn
