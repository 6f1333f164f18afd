// Feeds arbitrary bytes to the parser, the record reader and the writer, and
// checks that what is written parses back to the same text.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json/fields.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"

namespace {

void check(bool condition) {
  if (!condition) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto doc = json::Parse(text)) {
    const std::string compact = json::Write(*doc);
    auto again = json::Parse(compact);
    check(again.ok() && json::Write(*again) == compact);
    auto indented = json::Parse(json::Write(*doc, json::Layout::Indented("\t", "  ")));
    check(indented.ok() && json::Write(*indented) == compact);
  }

  size_t consumed = 0;
  if (auto first = json::ParseFirst(text, &consumed)) {
    check(consumed <= size);
  }

  int64_t id = 0;
  std::string content;
  std::string author;
  const json::Field fields[] = {{"id", &id}, {"Content", &content}, {"author", &author}};
  (void)json::ReadDocument(text, fields);

  // Any bytes written as a string read back as valid UTF-8, which then
  // survives another round trip unchanged.
  auto parsed = json::Parse(json::Quote(text));
  check(parsed.ok());
  auto twice = json::Parse(json::Quote(parsed->text()));
  check(twice.ok() && twice->text() == parsed->text());
  return 0;
}
