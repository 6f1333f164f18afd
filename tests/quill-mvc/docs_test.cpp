// The API documents: path templates, member order and omission, the
// document table and the answers of the documentation handler.
#include <gtest/gtest.h>

#include "docs/doc.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"

namespace {

std::vector<std::string> keys(const json::Value& object) {
  std::vector<std::string> out;
  for (const auto& m : object.members()) {
    out.push_back(m.key);
  }
  return out;
}

const json::Value& member(const json::Value& object, std::string_view key) {
  static const json::Value none;
  for (const auto& m : object.members()) {
    if (m.key == key) {
      return m.value;
    }
  }
  return none;
}

TEST(UrlReplace, ParametersBecomeTemplates) {
  const std::pair<const char*, const char*> cases[] = {
      {"/post/:id", "/post/{id}"},
      {"/a/?:b/c", "/a/{b}/c"},
      {"/post/", "/post/"},
      {"/a/?/b", "/a/?/b"},
      {"", ""},
      {":x", "{x}"},
      {"//:a//", "//{a}//"},
      {"/a:b/c", "/a:b/c"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(docs::urlReplace(in), out) << in;
  }
}

TEST(DocumentName, TakesTheSegmentsAfterDocs) {
  const std::pair<const char*, const char*> cases[] = {
      {"/docs", "Root"},       {"/docs/", "Root"},   {"/docs/post", "post"},
      {"/docs/post/", "post"}, {"/docs/a/b", "a/b"}, {"/docs/Root", "Root"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(docs::DocumentName(in), out) << in;
  }
}

class BuiltDocuments : public ::testing::Test {
 protected:
  void SetUp() override {
    documents_ = docs::Build([this](std::string_view e) { errors_.emplace_back(e); });
  }
  // The document as served, parsed back.
  json::Value served(std::string_view name) {
    http::ResponseWriter w;
    docs::Serve(documents_, name, w);
    EXPECT_EQ(w.Status(), 200);
    EXPECT_EQ(w.Header().Get("Content-Type"), "application/json;charset=UTF-8");
    EXPECT_EQ(w.Header().Get("Access-Control-Allow-Origin"), "*");
    auto v = json::Parse(w.Body());
    EXPECT_TRUE(v.ok()) << w.Body();
    if (!v.ok()) {
      return {};
    }
    EXPECT_EQ(json::Write(*v), w.Body()) << "compact, nothing between the tokens";
    return *v;
  }
  docs::Documents documents_;
  std::vector<std::string> errors_;
};

TEST_F(BuiltDocuments, TableHoldsRootAndPostOnly) {
  EXPECT_TRUE(errors_.empty());
  EXPECT_EQ(documents_.size(), 2U);
  for (const char* missing : {"Post", "x", "post/x", "/post", ""}) {
    http::ResponseWriter w;
    docs::Serve(documents_, missing, w);
    EXPECT_EQ(w.Status(), 404) << missing;
    EXPECT_EQ(w.Body(), "") << missing;
    EXPECT_FALSE(w.Header().Has("Content-Type")) << missing;
  }
}

TEST_F(BuiltDocuments, ListingNamesThePostResource) {
  const json::Value root = served("Root");
  EXPECT_EQ(keys(root), (std::vector<std::string>{"apiVersion", "swaggerVersion", "apis", "info"}));
  EXPECT_EQ(member(root, "apiVersion").text(), "1.0.0");
  EXPECT_EQ(member(root, "swaggerVersion").text(), "1.2");
  const auto& apis = member(root, "apis").items();
  ASSERT_EQ(apis.size(), 1U);
  EXPECT_EQ(keys(apis[0]), (std::vector<std::string>{"path", "description"}));
  EXPECT_EQ(member(apis[0], "path").text(), "/post");
  EXPECT_EQ(member(apis[0], "description").text(), "Operations about Post\n");
  EXPECT_EQ(keys(member(root, "info")), (std::vector<std::string>{"title", "description", "contact",
                                                                  "termsOfServiceUrl", "license"}))
      << "empty licenseUrl left out";
}

TEST_F(BuiltDocuments, DeclarationHasFullPathsAndBasePath) {
  const json::Value post = served("post");
  EXPECT_EQ(keys(post), (std::vector<std::string>{"apiVersion", "swaggerVersion", "basePath",
                                                  "resourcePath", "produces", "apis"}));
  EXPECT_EQ(member(post, "basePath").text(), "/v1");
  EXPECT_EQ(member(post, "resourcePath").text(), "/post");
  std::vector<std::string> produces;
  for (const auto& p : member(post, "produces").items()) {
    produces.push_back(p.text());
  }
  EXPECT_EQ(produces, (std::vector<std::string>{"application/json", "application/xml", "text/plain",
                                                "text/html"}));

  struct Want {
    const char* path;
    const char* method;
    const char* nickname;
    const char* summary;
    std::vector<std::pair<std::string, std::string>> params;  // description, dataType
    std::vector<std::pair<int64_t, std::string>> responses;
  };
  const Want want[] = {
      {"/post/",
       "POST",
       "create",
       "create post",
       {{"The Post data", "Post"}},
       {{200, "models.Posts.Id"}, {403, "body is empty"}}},
      {"/post/{id}",
       "GET",
       "Get",
       "find post by id",
       {{"the id you want to get", "string"}},
       {{200, "models.Posts"}, {403, ":id is empty"}}},
      {"/post/{id}",
       "PUT",
       "update",
       "update the Post",
       {{"The id you want to update", "string"}, {"The Post data", "Posts"}},
       {{200, "models.Posts"}, {403, ":id is empty"}}},
      {"/post/{id}",
       "DELETE",
       "delete",
       "delete the object",
       {{"\"The id you want to delete\"", "string"}},
       {{200, "success!"}, {403, "id is empty"}}},
  };
  const auto& apis = member(post, "apis").items();
  ASSERT_EQ(apis.size(), 4U);
  for (size_t i = 0; i < 4; ++i) {
    const json::Value& api = apis[i];
    EXPECT_EQ(keys(api), (std::vector<std::string>{"path", "description", "operations"}));
    EXPECT_EQ(member(api, "path").text(), want[i].path);
    const auto& ops = member(api, "operations").items();
    ASSERT_EQ(ops.size(), 1U);
    const json::Value& op = ops[0];
    EXPECT_EQ(keys(op), (std::vector<std::string>{"httpMethod", "nickname", "type", "summary",
                                                  "parameters", "responseMessages"}));
    EXPECT_EQ(member(op, "httpMethod").text(), want[i].method);
    EXPECT_EQ(member(op, "nickname").text(), want[i].nickname);
    EXPECT_EQ(member(op, "type").text(), "");
    EXPECT_EQ(member(op, "summary").text(), want[i].summary);
    const auto& params = member(op, "parameters").items();
    ASSERT_EQ(params.size(), want[i].params.size());
    for (size_t p = 0; p < params.size(); ++p) {
      EXPECT_EQ(keys(params[p]), (std::vector<std::string>{
                                     "paramType", "name", "description", "dataType", "type",
                                     "format", "allowMultiple", "required", "minimum", "maximum"}));
      EXPECT_EQ(member(params[p], "description").text(), want[i].params[p].first);
      EXPECT_EQ(member(params[p], "dataType").text(), want[i].params[p].second);
      EXPECT_EQ(member(params[p], "required").boolean(), true);
      EXPECT_EQ(member(params[p], "allowMultiple").boolean(), false);
      EXPECT_EQ(member(params[p], "minimum").text(), "0");
    }
    const auto& responses = member(op, "responseMessages").items();
    ASSERT_EQ(responses.size(), 2U);
    for (size_t r = 0; r < 2; ++r) {
      EXPECT_EQ(keys(responses[r]), (std::vector<std::string>{"code", "message", "responseModel"}));
      EXPECT_EQ(member(responses[r], "code").int64(), want[i].responses[r].first);
      EXPECT_EQ(member(responses[r], "message").text(), want[i].responses[r].second);
      EXPECT_EQ(member(responses[r], "responseModel").text(), "");
    }
  }
}

TEST(SwaggerEncode, EmptyMembersAreLeftOutWhereTheyMayBe) {
  docs::swagger::ApiDeclaration d;
  d.apis.push_back({"/x", "", {docs::swagger::Operation{}}});
  d.apis.push_back({"/y", "", {}});
  EXPECT_EQ(docs::swagger::Encode(d),
            R"({"apiVersion":"","swaggerVersion":"","basePath":"","resourcePath":"",)"
            R"("apis":[{"path":"/x","description":"","operations":[{"httpMethod":"",)"
            R"("nickname":"","type":""}]},{"path":"/y","description":""}]})");
  EXPECT_EQ(docs::swagger::Encode(docs::swagger::ResourceListing{}),
            R"({"apiVersion":"","swaggerVersion":"","apis":[],"info":{}})");
}

TEST(SwaggerParse, KeepsWhatItCouldReadAndReportsTheRest) {
  docs::swagger::ResourceListing listing;
  const auto s = docs::swagger::ParseResourceListing(
      R"({"APIVERSION":"2","swaggerVersion":12,"info":{"title":"t"},"other":[1]})", listing);
  EXPECT_FALSE(s.ok());
  EXPECT_EQ(listing.apiVersion, "2");
  EXPECT_EQ(listing.swaggerVersion, "");
  EXPECT_EQ(listing.info.title, "t");

  std::vector<std::pair<std::string, docs::swagger::ApiDeclaration>> declarations;
  EXPECT_FALSE(docs::swagger::ParseDeclarations("{", declarations).ok());
  EXPECT_TRUE(declarations.empty());
}

}  // namespace
