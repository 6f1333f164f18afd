#include "controllers/post.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string_view>

#include "base/numbers.hpp"
#include "models/post.hpp"

namespace controllers {
namespace {

// One whole line on standard output, in order with the framework's lines.
void printLine(std::string_view text) {
  std::string line(text);
  line += '\n';
  std::fflush(stdout);
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(STDOUT_FILENO, p, left);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

json::Value ErrorJson(const cairn::orm::Error& error) {
  json::Value v = json::Value::Object();
  if (error.kind == cairn::orm::ErrorKind::Server) {
    for (const auto& [name, value] : error.server.Fields()) {
      v.Add(std::string(name), json::Value::String(*value));
    }
  }
  return v;
}

void PostController::Post() {
  printLine("Called Post");
  models::Posts post;
  // A body that cannot be read (or is not there) leaves what it could apply.
  (void)models::ReadJson(RequestBody(), post);
  auto id = models::AddPost(post);
  Data["json"] = id ? json::Value::Int(*id) : ErrorJson(id.error());
  ServeJSON();
}

void PostController::Get() {
  printLine("Called GET");
  models::Posts post{base::SaturatingParseInt64(Param(":id")), "", ""};
  if (post.Id != 0) {
    auto found = models::GetPost(post);
    Data["json"] = found ? models::ToJson(post) : ErrorJson(found.error());
  }
  ServeJSON();
}

void PostController::Put() {
  models::Posts post{base::SaturatingParseInt64(Param(":id")), "", ""};
  (void)models::ReadJson(RequestBody(), post);
  auto updated = models::UpdatePost(post);
  Data["json"] = updated ? json::Value::String("update success!") : ErrorJson(updated.error());
  ServeJSON();
}

void PostController::Delete() {
  models::Posts post{base::SaturatingParseInt64(Param(":id")), "", ""};
  (void)models::ReadJson(RequestBody(), post);
  (void)models::DeletePost(post);
  Data["json"] = json::Value::String("delete success!");
  ServeJSON();
}

}  // namespace controllers
