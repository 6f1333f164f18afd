#include "web/mime.hpp"

#include <gtest/gtest.h>

namespace {

TEST(ParseMediaType, TypeAndParameters) {
  auto m = web::ParseMediaType("Multipart/Form-Data; Boundary=\"abc \\\"def\\\"\"; charset=utf-8");
  ASSERT_TRUE(m.ok()) << m.error().message;
  EXPECT_EQ(m->type, "multipart/form-data");
  EXPECT_EQ(m->Param("boundary"), "abc \"def\"");
  EXPECT_EQ(m->Param("charset"), "utf-8");
  EXPECT_EQ(m->Param("missing"), "");

  auto d = web::ParseMediaType(R"(form-data; name="image"; filename="C:\photos\me.jpg";)");
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->type, "form-data");
  EXPECT_EQ(d->Param("filename"), "C:\\photos\\me.jpg");  // unescaped backslashes kept

  auto ext = web::ParseMediaType("attachment; filename*=UTF-8''%e2%82%ac%20rates.txt");
  ASSERT_TRUE(ext.ok());
  EXPECT_EQ(ext->Param("filename"), "\xe2\x82\xac rates.txt");

  EXPECT_EQ(web::ParseMediaType("text/plain").value().params.size(), 0u);
}

TEST(ParseMediaType, RejectsMalformed) {
  for (const char* bad :
       {"", "text/", "/plain", "text/plain/x", "text plain", "text/plain; a",
        "text/plain; a=", "text/plain; a=\"open", "text/plain; a=1; A=2", "text/plain junk"}) {
    EXPECT_FALSE(web::ParseMediaType(bad).ok()) << bad;
  }
}

TEST(TypeByExtension, KnownTypesWithCharsetForText) {
  EXPECT_EQ(web::TypeByExtension(".html"), "text/html; charset=utf-8");
  EXPECT_EQ(web::TypeByExtension(".HTML"), "text/html; charset=utf-8");
  EXPECT_EQ(web::TypeByExtension(".css"), "text/css; charset=utf-8");
  EXPECT_EQ(web::TypeByExtension(".js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(web::TypeByExtension(".txt"), "text/plain; charset=utf-8");
  EXPECT_EQ(web::TypeByExtension(".json"), "application/json");
  EXPECT_EQ(web::TypeByExtension(".jpg"), "image/jpeg");
  EXPECT_EQ(web::TypeByExtension(".woff2"), "font/woff2");
  EXPECT_EQ(web::TypeByExtension(".wasm"), "application/wasm");
  EXPECT_EQ(web::TypeByExtension(".unknownext"), "");
  EXPECT_EQ(web::TypeByExtension(""), "");
}

TEST(DetectContentType, Signatures) {
  using namespace std::string_literals;
  const struct {
    std::string data;
    const char* type;
  } cases[] = {
      {"", "text/plain; charset=utf-8"},
      {"  \n<!DOCTYPE html><html>", "text/html; charset=utf-8"},
      {"<HtMl><body>", "text/html; charset=utf-8"},
      {"<p>hi", "text/html; charset=utf-8"},
      {"<pre>x", "text/plain; charset=utf-8"},  // <P must be followed by space or >
      {"<!-- c -->", "text/html; charset=utf-8"},
      {"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"%PDF-1.7", "application/pdf"},
      {"\xFF\xD8\xFF\xE0\x00\x10JFIF"s, "image/jpeg"},
      {"\x89PNG\r\n\x1A\n\x00\x00"s, "image/png"},
      {"GIF89a...", "image/gif"},
      {"RIFF\x10\x00\x00\x00WEBPVP8 "s, "image/webp"},
      {"\x00\x00\x00\x18"
       "ftypmp42\x00\x00\x00\x00mp42isom"s,
       "video/mp4"},
      {"wOF2abcd", "font/woff2"},
      {"\x00\x61\x73\x6D\x01\x00\x00\x00"s, "application/wasm"},
      {"PK\x03\x04rest"s, "application/zip"},
      {"plain text, umlauts \xC3\xA4\n", "text/plain; charset=utf-8"},
      {"binary\x00\x01\x02"s, "application/octet-stream"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(web::DetectContentType(c.data), c.type) << c.data;
  }
  // Only the first 512 bytes count.
  EXPECT_EQ(web::DetectContentType(std::string(512, 'a') + "\x01"), "text/plain; charset=utf-8");
}

}  // namespace
