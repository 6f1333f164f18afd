#pragma once
// Filling a template Set from a directory of template files.
#include <filesystem>
#include <span>
#include <string_view>

#include "base/result.hpp"
#include "web/template.hpp"

namespace web {

// Reads one file and parses it as the template `name`. A file that cannot be
// read is an error naming it: "open views/x.html: No such file or directory".
base::Status ParseTemplateFile(Set& set, const std::string& name,
                               const std::filesystem::path& path);

// Walks `dir` recursively. A path's extension is everything from the first
// "." of its path relative to `dir` (a.b.html gives ".b.html"; below a
// directory "x.d" every path carries ".d/..."). Each path whose extension
// equals `extension` is read and parsed as the template named by the
// relative path without the extension, "/" between levels: upload.html is
// "upload", admin/list.html is "admin/list". A missing directory adds
// nothing. A matching path that cannot be read (a directory included) or
// parsed is an error naming it; templates parsed before it stay in `set`.
base::Status LoadTemplateDirByStem(Set& set, const std::filesystem::path& dir,
                                   std::string_view extension = ".html");

// Walks `dir` recursively and parses every regular file as the template
// named by its relative path with its extension ("upload.html",
// "admin/list.html"); when `extensions` is not empty, only files whose names
// end in one of them. A missing directory adds nothing; a file that cannot
// be read or parsed is an error naming it.
base::Status LoadTemplateDirByPath(Set& set, const std::filesystem::path& dir,
                                   std::span<const std::string_view> extensions = {});

}  // namespace web
