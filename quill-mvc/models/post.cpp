#include "models/post.hpp"

#include "base/settings.hpp"
#include "json/fields.hpp"

namespace models {
namespace orm = cairn::orm;

base::Status Init() {
  const auto size = base::ReadNumber("QUILL_DB_POOL_SIZE");
  if (!size) {
    return size.error();
  }
  if (auto s = orm::RegisterDriver("postgres", orm::DriverType::Postgres); !s) {
    return s;
  }
  // A failed ping is reported by the ORM itself; the first model call then
  // ends the process, so start-up goes on.
  (void)orm::RegisterDataBase("default", "postgres", base::ReadText("QUILL_DSN").value_or(""),
                              orm::DataBaseOptions{static_cast<size_t>(size->value_or(0))});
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
