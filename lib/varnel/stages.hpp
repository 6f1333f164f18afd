#pragma once
// The standard pipeline stages.
#include <filesystem>
#include <string>

#include "varnel/console.hpp"
#include "varnel/context.hpp"
#include "varnel/env.hpp"

namespace varnel {

// Prints "Started <method> <path> for <client>" before the rest of the
// chain and "Completed <status> <reason> in <elapsed>" after it. The client
// is X-Real-IP, else X-Forwarded-For as sent, else the connection's address.
// The stages of one application share its console (App::Console), so that
// their lines of one request keep their order.
HandlerFunc Logger(Console console = Console());
// The logger's part at the head of a request with a body (App::UseAtHead):
// the start line then, and the end line as a completion step, so that the
// time includes the upload and an answer the server gives to the body
// itself (a body that ends early or stalls) is logged with its status. The
// Logger stage of the same request then only passes it on.
HeadStep LoggerAtHead(Console console = Console());

// Runs the rest of the chain; when it fails, prints "PANIC: <message>" with
// the trace and answers 500 in place of whatever had been written: in
// development mode with an HTML page that shows the message and the trace,
// otherwise with an empty body.
HandlerFunc Recovery(bool development = IsDevelopment(), Console console = Console());

// Answers GET and HEAD requests from files under `root` (a directory named
// without "/" is redirected to the path with "/", a directory's index.html
// is served), printing "[Static] Serving <path>"; anything else passes on.
// Concurrent downloads of one large file share one open descriptor.
HandlerFunc Static(std::filesystem::path root, Console console = Console());

// The client address as the logger prints it.
std::string ClientAddress(const http::Request& request);

}  // namespace varnel
