#include "http/answers.hpp"

#include <chrono>
#include <ctime>

#include "base/http_date.hpp"
#include "base/log_text.hpp"

namespace http {

void AnswerText(ResponseWriter& writer, int status, std::string_view text) {
  writer.Header().Set("Content-Type", "text/plain; charset=utf-8");
  writer.WriteHeader(status);
  writer.Write(text);
}

void AnswerInternalError(ResponseWriter& writer) {
  writer.Reset();
  AnswerText(writer, 500, "Internal Server Error\n");
}

std::string RefusedRequestLine(std::string_view from, int status, std::string_view why) {
  std::string line = "http: refused a request from ";
  line += from.empty() ? std::string_view("an unknown address") : from;
  line += ": ";
  line += std::to_string(status);
  line += ' ';
  line += ReasonPhrase(status);
  line += " (";
  line += why;
  line += ')';
  return line;
}

std::string BodyNotStoredLine(const Request& request, std::string_view from, std::string_view why) {
  std::string line = "http: cannot store the body of ";
  line += request.method;
  line += ' ';
  line += base::EscapeForLog(request.target);
  line += " from ";
  line += from;
  line += ": ";
  line += why;
  return line;
}

std::string HeadStepFailedLine(std::string_view from, std::string_view what) {
  std::string line = "http: head step failed for ";
  line += from;
  line += ": ";
  line += what;
  return line;
}

const std::string& CurrentHttpDate() {
  thread_local std::time_t cachedSecond = 0;
  thread_local std::string cached;
  const std::time_t now = std::time(nullptr);
  if (now != cachedSecond || cached.empty()) {
    cached = base::FormatHttpDate(std::chrono::sys_seconds{std::chrono::seconds{now}});
    cachedSecond = now;
  }
  return cached;
}

namespace {

void appendField(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  out += ": ";
  out += value;
  out += "\r\n";
}

}  // namespace

std::string CoreAnswer(int status, std::string_view detail, std::span<const Header> extra) {
  const auto phrase = ReasonPhrase(status);
  std::string body = std::to_string(status);
  body += ' ';
  body += phrase.empty() ? std::string_view("status code") : phrase;
  if (!detail.empty()) {
    body += ": ";
    body += detail;
  }
  body += '\n';

  std::string out = "HTTP/1.1 ";
  out += body.substr(0, body.find_first_of(":\n"));
  out += "\r\n";
  appendField(out, "Content-Type", "text/plain; charset=utf-8");
  for (const auto& field : extra) {
    appendField(out, field.name, field.value);
  }
  appendField(out, "Date", CurrentHttpDate());
  appendField(out, "Connection", "close");
  appendField(out, "Content-Length", std::to_string(body.size()));
  out += "\r\n";
  out += body;
  return out;
}

}  // namespace http
