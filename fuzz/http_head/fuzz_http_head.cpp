// Feeds arbitrary bytes through the request parsing path of the HTTP core:
// the header parser with the core's limits, then the body as a handler
// would read it, and the request accessors the frameworks call.
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstddef>
#include <cstdint>

#include "http/message.hpp"

namespace bhttp = boost::beast::http;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  bhttp::request_parser<bhttp::buffer_body> parser;
  parser.header_limit(1 << 20);
  parser.body_limit(boost::none);
  boost::asio::const_buffer input(data, size);
  boost::system::error_code ec;
  // Header first, in two pieces to exercise resumption.
  const size_t half = size / 2;
  size_t used = parser.put(boost::asio::buffer(data, half), ec);
  if (ec == bhttp::error::need_more) {
    ec = {};
  }
  if (ec) {
    return 0;
  }
  input += used;
  while (!parser.is_header_done() && input.size() > 0) {
    used = parser.put(input, ec);
    if (ec && ec != bhttp::error::need_more) {
      return 0;
    }
    if (used == 0) {
      break;
    }
    input += used;
  }
  if (!parser.is_header_done()) {
    return 0;
  }
  const auto& header = parser.get();
  http::Request request;
  request.method = std::string(header.method_string());
  request.target = std::string(header.target());
  for (const auto& field : header) {
    request.headers.Add(field.name_string(), field.value());
  }
  (void)request.Path();
  (void)request.Query();
  (void)request.ContentLength();
  (void)request.Chunked();
  (void)request.KeepAlive();
  char body[64];
  while (!parser.is_done() && input.size() > 0) {
    parser.get().body().data = body;
    parser.get().body().size = sizeof body;
    used = parser.put(input, ec);
    if (ec == bhttp::error::need_buffer) {
      ec = {};
    }
    if (ec || used == 0) {
      break;
    }
    input += used;
  }
  return 0;
}
