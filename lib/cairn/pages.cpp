#include "cairn/pages.hpp"

#include "web/html.hpp"

namespace cairn {
namespace {

std::string errorPage(int status, std::string_view title, std::string_view detail) {
  std::string page =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>";
  page += title;
  page +=
      "</title>\n<style>body{font-family:system-ui,sans-serif;margin:4em auto;max-width:36em;"
      "color:#333}h1{font-size:1.6em}p{color:#666}</style>\n</head>\n<body>\n<h1>";
  page += std::to_string(status) + " " + std::string(title);
  page += "</h1>\n<p>";
  page += detail;
  page += "</p>\n</body>\n</html>\n";
  return page;
}

}  // namespace

std::string NotFoundPage() {
  return errorPage(404, "Page Not Found",
                   "The page you asked for does not exist or has been moved.");
}

std::string ForbiddenPage() {
  return errorPage(403, "Forbidden", "You are not allowed to see this directory.");
}

std::string FailurePage(std::string_view message, std::string_view method, std::string_view target,
                        std::string_view pattern) {
  std::string page =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<title>cairn application error</title>\n<style>body{font-family:system-ui,sans-serif;"
      "margin:3em}pre{background:#f4f4f4;padding:1em;white-space:pre-wrap}</style>\n"
      "</head>\n<body>\n<h1>500 Internal Server Error</h1>\n<p>The request failed:</p>\n<pre>";
  page += web::HtmlEscape(message);
  page += "</pre>\n<p>Request: <code>" + web::HtmlEscape(method) + " " + web::HtmlEscape(target) +
          "</code>";
  if (!pattern.empty()) {
    page += ", route <code>" + web::HtmlEscape(pattern) + "</code>";
  }
  page += "</p>\n</body>\n</html>\n";
  return page;
}

}  // namespace cairn
