#include "static/listing.hpp"

#include <algorithm>
#include <system_error>
#include <utility>
#include <vector>

#include "web/html.hpp"
#include "web/path.hpp"

namespace staticfiles {

std::string ListingPage(std::string_view urlPath, const std::filesystem::path& directory) {
  namespace fs = std::filesystem;
  std::vector<std::pair<std::string, bool>> entries;  // name, is a directory
  std::error_code ec;
  for (auto it = fs::directory_iterator(directory, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    entries.emplace_back(it->path().filename().string(), it->is_directory(ec));
  }
  std::sort(entries.begin(), entries.end());
  const std::string title = "Index of " + web::HtmlEscape(urlPath);
  std::string page =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>" + title +
      "</title>\n</head>\n<body>\n<h1>" + title + "</h1>\n<pre>\n";
  for (const auto& [name, isDir] : entries) {
    const std::string shown = name + (isDir ? "/" : "");
    page += "<a href=\"" + web::HtmlEscape(web::PathEscape(name)) + (isDir ? "/" : "") + "\">" +
            web::HtmlEscape(shown) + "</a>\n";
  }
  page += "</pre>\n</body>\n</html>\n";
  return page;
}

}  // namespace staticfiles
