// A server on the HTTP core with a trivial handler, for load figures:
//   GET /            -> 200 "ok"
//   GET /sleep?ms=N  -> sleeps N milliseconds in the handler, then 200 "slept"
// Usage: bench_http_server PORT [THREADS]; the HTTP_* limit settings are read
// from the environment as the programs read them.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>

#include "base/numbers.hpp"
#include "http/server.hpp"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PORT [THREADS]\n", argv[0]);
    return 2;
  }
  auto listener = http::ListenTcp("127.0.0.1", argv[1]);
  if (!listener.ok()) {
    std::fprintf(stderr, "%s\n", listener.error().message.c_str());
    return 1;
  }
  http::ServerOptions options;
  if (auto limits = http::ReadLimitSettings(options); !limits) {
    std::fprintf(stderr, "%s\n", limits.error().message.c_str());
    return 2;
  }
  if (argc > 2) {
    options.eventLoops = static_cast<unsigned>(base::SaturatingParseInt64(argv[2]));
  }
  http::Server server(
      [](http::Request& req, http::ResponseWriter& w) {
        if (req.Path() == "/sleep") {
          const auto query = req.Query();
          const auto ms = base::SaturatingParseInt64(query.substr(query.find('=') + 1));
          std::this_thread::sleep_for(std::chrono::milliseconds(ms));
          w.Write("slept");
          return;
        }
        w.Header().Set("Content-Type", "text/plain");
        w.Write("ok");
      },
      options);
  auto status = server.Serve(std::move(*listener));
  return status.ok() ? 0 : 1;
}
