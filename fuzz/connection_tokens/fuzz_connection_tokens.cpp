// Reads Connection fields (the input's lines, one field each) as token
// lists and checks the answers against a plain reading: a token counts only
// when it is a whole element of some field, whatever its case, the spaces
// around it and parameters after a ';', and whether a connection stays
// open follows from them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.hpp"
#include "http/message.hpp"

namespace {

void check(bool ok) {
  if (!ok) {
    std::abort();
  }
}

// Every element of every field, lower-cased, without parameters, with
// spaces and tabs trimmed.
std::vector<std::string> items(const std::vector<std::string>& fields) {
  std::vector<std::string> out;
  for (const auto& field : fields) {
    size_t start = 0;
    for (;;) {
      const size_t comma = field.find(',', start);
      std::string item = field.substr(start, comma == std::string::npos ? comma : comma - start);
      item = item.substr(0, item.find(';'));  // an element's parameters are not part of it
      const size_t first = item.find_first_not_of(" \t");
      const size_t last = item.find_last_not_of(" \t");
      item = first == std::string::npos ? "" : item.substr(first, last - first + 1);
      for (char& c : item) {
        c = base::ToLowerAscii(c);
      }
      out.push_back(item);
      if (comma == std::string::npos) {
        break;
      }
      start = comma + 1;
    }
  }
  return out;
}

bool holds(const std::vector<std::string>& list, std::string_view token) {
  for (const auto& item : list) {
    if (item == token) {
      return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> fields;
  http::Headers headers;
  size_t start = 0;
  while (start <= in.size() && fields.size() < 8) {
    const size_t end = in.find('\n', start);
    fields.emplace_back(in.substr(start, end == std::string_view::npos ? end : end - start));
    headers.Add("Connection", fields.back());
    if (end == std::string_view::npos) {
      break;
    }
    start = end + 1;
  }
  const auto list = items(fields);
  const bool close = holds(list, "close");
  const bool keepAlive = holds(list, "keep-alive");
  check(http::HasToken(headers, "Connection", "close") == close);
  check(http::HasToken(headers, "connection", "KEEP-ALIVE") == keepAlive);
  auto request = http::Request::Make("GET", "/", headers);
  request.version = 11;
  check(request.KeepAlive() == !close);
  request.version = 10;
  check(request.KeepAlive() == (!close && keepAlive));
  return 0;
}
