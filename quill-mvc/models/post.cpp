#include "models/post.hpp"

#include "base/env.hpp"
#include "base/numbers.hpp"
#include "json/fields.hpp"

namespace models {
namespace orm = cairn::orm;

namespace {
constexpr size_t kDefaultPoolSize = 64;

base::Result<size_t> poolSize() {
  const auto text = base::GetEnv("QUILL_DB_POOL_SIZE");
  if (!text || text->empty()) {
    return kDefaultPoolSize;
  }
  const auto n = base::ParseInt64(*text);
  if (!n || *n <= 0) {
    return base::Error{"QUILL_DB_POOL_SIZE must be a positive whole number, not \"" + *text + "\""};
  }
  return static_cast<size_t>(*n);
}
}  // namespace

base::Status Init() {
  auto size = poolSize();
  if (!size) {
    return size.error();
  }
  if (auto s = orm::RegisterDriver("postgres", orm::DriverType::Postgres); !s) {
    return s;
  }
  // A failed ping is reported by the ORM itself; the first model call then
  // ends the process, so start-up goes on.
  (void)orm::RegisterDataBase("default", "postgres", base::GetEnv("QUILL_DSN").value_or(""),
                              orm::DataBaseOptions{*size});
  return orm::RegisterModel<Posts>(
      "Posts", {{"Id", &Posts::Id}, {"Content", &Posts::Content}, {"Author", &Posts::Author}});
}

void AddPost(boost::asio::io_context& loop, Posts& post,
             std::function<void(orm::Result<int64_t>)> done) {
  orm::NewOrm().InsertOn(loop, post, std::move(done));
}

void GetPost(boost::asio::io_context& loop, Posts& post, std::function<void(orm::Status)> done) {
  orm::NewOrm().ReadOn(loop, post, std::move(done));
}

void UpdatePost(boost::asio::io_context& loop, Posts& post, std::function<void(orm::Status)> done) {
  orm::NewOrm().UpdateOn(loop, post, [done = std::move(done)](orm::Result<int64_t> rows) {
    done(rows ? orm::Status() : orm::Status(rows.error()));
  });
}

void DeletePost(boost::asio::io_context& loop, Posts& post, std::function<void(orm::Status)> done) {
  orm::NewOrm().DeleteOn(loop, post, [done = std::move(done)](orm::Result<int64_t> rows) {
    done(rows ? orm::Status() : orm::Status(rows.error()));
  });
}

json::Value ToJson(const Posts& post) {
  json::Value v = json::Value::Object();
  v.Add("Id", json::Value::Int(post.Id));
  v.Add("Content", json::Value::String(post.Content));
  v.Add("Author", json::Value::String(post.Author));
  return v;
}

base::Status ReadJson(std::string_view document, Posts& post) {
  const json::Field fields[] = {
      {"Id", &post.Id}, {"Content", &post.Content}, {"Author", &post.Author}};
  return json::ReadDocument(document, fields);
}

}  // namespace models
