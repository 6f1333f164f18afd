/*
 * Turns files on disk into named templates in a Set. walk lists everything below a directory in
 * sorted order, each loader picks entries and derives their names, and ParseTemplateFile reads a
 * chosen file whole and hands its text to Set::Parse. Errors travel back as values, and the first
 * one stops the load. The two loaders differ in how they match a path and in whether the name
 * keeps its extension.
 */
#include "web/template_load.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "base/fd.hpp"

namespace web {
namespace {

namespace fs = std::filesystem;

struct Entry {
  std::string relative;  // "/" between levels
  fs::path path;
  bool regular = false;
};

base::Result<std::string> readFile(const fs::path& path) {
  const base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    return base::Error{"open " + path.string() + ": " + std::strerror(errno)};
  }
  std::string data;
  char chunk[65536];
  for (;;) {
    // A read may return fewer bytes than asked for, so the loop runs until it gives 0 at end of
    // file.
    const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return base::Error{"read " + path.string() + ": " + std::strerror(errno)};
    }
    if (n == 0) {
      break;
    }
    data.append(chunk, static_cast<size_t>(n));
  }
  return data;
}

// Every path below `dir` in lexical order; none when `dir` does not exist.
base::Result<std::vector<Entry>> walk(const fs::path& dir) {
  std::vector<Entry> entries;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    return entries;
  }
  fs::recursive_directory_iterator it(dir, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    Entry entry;
    entry.path = it->path();
    entry.relative = it->path().lexically_relative(dir).generic_string();
    std::error_code typeError;
    entry.regular = it->is_regular_file(typeError);
    entries.push_back(std::move(entry));
  }
  // A failed increment also ends the loop, so without this check a partial listing would pass as
  // complete.
  if (ec) {
    return base::Error{"read " + dir.string() + ": " + ec.message()};
  }
  // Directory order is unspecified; sorting fixes the parse order and thus which error comes
  // first.
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.relative < b.relative; });
  return entries;
}

}  // namespace

base::Status ParseTemplateFile(Set& set, const std::string& name, const fs::path& path) {
  auto text = readFile(path);
  if (!text) {
    return text.error();
  }
  return set.Parse(name, *text);
}

base::Status LoadTemplateDirByStem(Set& set, const fs::path& dir, std::string_view extension) {
  auto entries = walk(dir);
  if (!entries) {
    return entries.error();
  }
  for (const auto& entry : *entries) {
    // For admin/list.html the dot is at 10, so substr(10) is .html and the first 10 characters are
    // the name.
    const size_t dot = entry.relative.find('.');
    if (dot == std::string::npos || std::string_view(entry.relative).substr(dot) != extension) {
      continue;
    }
    if (auto status = ParseTemplateFile(set, entry.relative.substr(0, dot), entry.path); !status) {
      return status;
    }
  }
  return {};
}

base::Status LoadTemplateDirByPath(Set& set, const fs::path& dir,
                                   std::span<const std::string_view> extensions) {
  auto entries = walk(dir);
  if (!entries) {
    return entries.error();
  }
  for (const auto& entry : *entries) {
    // walk lists directories too, and with no extensions given nothing else would keep them from
    // being opened.
    if (!entry.regular) {
      continue;
    }
    const bool wanted = extensions.empty() || std::any_of(extensions.begin(), extensions.end(),
                                                          [&](std::string_view ext) {
                                                            return entry.relative.ends_with(ext);
                                                          });
    if (!wanted) {
      continue;
    }
    if (auto status = ParseTemplateFile(set, entry.relative, entry.path); !status) {
      return status;
    }
  }
  return {};
}

}  // namespace web
