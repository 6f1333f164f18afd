#pragma once
// The post resource: create, read, update and delete as JSON. Every action
// answers 200 with the value it puts under "json": the result, or the JSON
// form of the error. The actions wait for the database on the request's
// event loop: they defer the answer and finish it from the ORM's reply.
#include "cairn/controller.hpp"
#include "cairn/orm/error.hpp"
#include "json/value.hpp"
#include "models/post.hpp"

namespace controllers {

// The key of PostController's annotated routes in the framework's table.
inline constexpr const char* kPostControllerKey = "quill-mvc/controllers:PostController";

class PostController : public cairn::Controller {
 public:
  void Post() override;
  void Get() override;
  void Put() override;
  void Delete() override;

 private:
  models::Posts post_;  // the record of the ORM call in flight
};

// An error's public members: the seventeen fields of a server's report, or
// none ("{}") for the ORM's own errors and the client's.
json::Value ErrorJson(const cairn::orm::Error& error);

}  // namespace controllers
