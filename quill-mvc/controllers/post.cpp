#include "controllers/post.hpp"

#include <string_view>

#include "base/numbers.hpp"
#include "cairn/later.hpp"

namespace controllers {
json::Value ErrorJson(const cairn::orm::Error& error) {
  json::Value v = json::Value::Object();
  if (error.kind == cairn::orm::ErrorKind::Server) {
    for (const auto& [name, value] : error.server.Fields()) {
      v.Add(std::string(name), json::Value::String(*value));
    }
  }
  return v;
}

// Each action reads what it needs of the request, starts its ORM call on the
// request's event loop and answers from the reply.

void PostController::Post() {
  PrintLine("Called Post");
  // A body that cannot be read (or is not there) leaves what it could apply.
  (void)models::ReadJson(RequestBody(), post_);
  cairn::Later later = Defer();
  auto answer = [this, later](cairn::orm::Result<int64_t> id) mutable {
    later.Finish([&] {
      Data["json"] = id ? json::Value::Int(*id) : ErrorJson(id.error());
      ServeJSON();
    });
  };
  models::AddPost(later.Loop(), post_, std::move(answer));
}

void PostController::Get() {
  PrintLine("Called GET");
  post_ = {base::SaturatingParseInt64(Param(":id")), "", ""};
  if (post_.Id == 0) {
    ServeJSON();
    return;
  }
  cairn::Later later = Defer();
  auto answer = [this, later](cairn::orm::Status found) mutable {
    later.Finish([&] {
      Data["json"] = found ? models::ToJson(post_) : ErrorJson(found.error());
      ServeJSON();
    });
  };
  models::GetPost(later.Loop(), post_, std::move(answer));
}

void PostController::Put() {
  post_ = {base::SaturatingParseInt64(Param(":id")), "", ""};
  (void)models::ReadJson(RequestBody(), post_);
  cairn::Later later = Defer();
  auto answer = [this, later](cairn::orm::Status updated) mutable {
    later.Finish([&] {
      Data["json"] = updated ? json::Value::String("update success!") : ErrorJson(updated.error());
      ServeJSON();
    });
  };
  models::UpdatePost(later.Loop(), post_, std::move(answer));
}

void PostController::Delete() {
  post_ = {base::SaturatingParseInt64(Param(":id")), "", ""};
  (void)models::ReadJson(RequestBody(), post_);
  cairn::Later later = Defer();
  // Whatever the outcome, the answer is the same.
  auto answer = [this, later](const cairn::orm::Status&) mutable {
    later.Finish([&] {
      Data["json"] = json::Value::String("delete success!");
      ServeJSON();
    });
  };
  models::DeletePost(later.Loop(), post_, std::move(answer));
}

}  // namespace controllers
