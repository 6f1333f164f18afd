#include "http/message.hpp"

#include <gtest/gtest.h>

TEST(Headers, CaseInsensitiveSetAddRemove) {
  http::Headers h;
  h.Add("Content-Type", "a");
  h.Add("content-type", "b");
  EXPECT_EQ(h.Get("CONTENT-TYPE"), "a");
  EXPECT_EQ(h.Values("Content-Type").size(), 2U);
  h.Set("Content-type", "c");
  EXPECT_EQ(h.Values("content-type").size(), 1U);
  EXPECT_EQ(h.Get("content-type"), "c");
  h.Remove("CONTENT-TYPE");
  EXPECT_FALSE(h.Has("Content-Type"));
}

TEST(Request, TargetPartsAndDeclaredLength) {
  auto r = http::Request::Make("POST", "/a/b?x=1&y", {}, "hello");
  EXPECT_EQ(r.Path(), "/a/b");
  EXPECT_EQ(r.Query(), "x=1&y");
  EXPECT_EQ(r.ContentLength(), 5U);
  auto body = base::ReadAll(r.Body(), 100);
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(*body, "hello");
  EXPECT_FALSE(base::ReadAll(http::Request::Make("POST", "/", {}, "hello").Body(), 4).ok());
}

TEST(ResponseWriter, FirstStatusWinsAndWriteImplies200) {
  http::ResponseWriter w;
  EXPECT_FALSE(w.HeaderWritten());
  w.Write("x");
  w.WriteHeader(404);
  EXPECT_EQ(w.Status(), 200);
  http::ResponseWriter v;
  v.WriteHeader(404);
  v.WriteHeader(200);
  EXPECT_EQ(v.Status(), 404);
}

// Connection is a list of tokens in any case: only a whole "close" closes an
// HTTP/1.1 connection, only a whole "keep-alive" keeps an HTTP/1.0 one.
TEST(Request, ConnectionIsReadAsATokenList) {
  const struct {
    unsigned version;
    std::vector<std::string> fields;
    bool keep;
  } cases[] = {
      {11, {}, true},
      {11, {"close"}, false},
      {11, {"CLOSE"}, false},
      {11, {"Close"}, false},
      {11, {"keep-alive, Close"}, false},
      {11, {" upgrade ,\tclose\t"}, false},
      {11, {"upgrade", "close"}, false},
      {11, {"closed"}, true},
      {11, {"x-close-later, enclose"}, true},
      {10, {}, false},
      {10, {"keep-alive"}, true},
      {10, {"Keep-Alive"}, true},
      {10, {"upgrade, KEEP-ALIVE"}, true},
      {10, {"keep-alive-ish"}, false},
      {10, {"keep-alive, close"}, false},
  };
  for (const auto& c : cases) {
    http::Headers headers;
    std::string shown;
    for (const auto& f : c.fields) {
      headers.Add("Connection", f);
      shown += "[" + f + "]";
    }
    auto r = http::Request::Make("GET", "/", headers);
    r.version = c.version;
    EXPECT_EQ(r.KeepAlive(), c.keep) << "HTTP/" << c.version << " " << shown;
  }
}
