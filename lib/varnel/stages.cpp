#include "varnel/stages.hpp"

#include <any>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>

#include "base/elapsed.hpp"
#include "base/log_text.hpp"
#include "static/directory.hpp"
#include "varnel/console.hpp"
#include "varnel/env.hpp"
#include "web/html.hpp"
#include "web/path.hpp"

namespace varnel {
namespace {

std::string displayPath(const http::Request& request) {
  auto decoded = web::PathUnescape(request.Path());
  return decoded ? std::move(*decoded) : std::string(request.Path());
}

void answerFailure(http::ResponseWriter& writer, bool development, const std::string& message,
                   const std::string& trace, const Console& console,
                   boost::asio::io_context* loop) {
  console.Log("PANIC: " + base::EscapeForLog(message) + "\n" + trace, loop);
  // Whatever the chain had written goes: the answer is the failure alone.
  writer.Reset();
  if (development) {
    writer.Header().Set("Content-Type", "text/html");
    writer.WriteHeader(500);
    const std::string m = web::HtmlEscape(message);
    writer.Write(
        "<html>\n<head><title>PANIC: " + m +
        "</title>\n<style type=\"text/css\">\nhtml, body {\n\tfont-family: \"Roboto\", "
        "sans-serif;\n"
        "\tcolor: #333333;\n\tbackground-color: #ea5343;\n\tmargin: 0px;\n}\nh1 {\n"
        "\tcolor: #d04526;\n\tbackground-color: #ffffff;\n\tpadding: 20px;\n"
        "\tborder-bottom: 1px dashed #2b3848;\n}\npre {\n\tmargin: 20px;\n\tpadding: 20px;\n"
        "\tborder: 2px solid #2b3848;\n\tbackground-color: #ffffff;\n\toverflow: auto;\n}\n"
        "</style>\n</head><body>\n<h1>PANIC</h1>\n<pre style=\"font-weight: bold;\">" +
        m + "</pre>\n<pre>" + web::HtmlEscape(trace) + "</pre>\n</body>\n</html>\n");
  } else {
    writer.WriteHeader(500);
  }
}

// What the logger's head part leaves for its stage.
struct LoggedAtHead {
  std::chrono::steady_clock::time_point start;
};

std::chrono::steady_clock::time_point logStart(const Console& console, const http::Request& request,
                                               const http::ResponseWriter& writer) {
  // The loop serving the request: its lines join that loop's batch.
  console.Log("Started " + base::EscapeForLog(request.method) + " " +
                  base::EscapeForLog(displayPath(request)) + " for " +
                  base::EscapeForLog(ClientAddress(request)),
              writer.Loop());
  return std::chrono::steady_clock::now();
}

std::function<void()> completedLine(const Console& console, const http::ResponseWriter& writer,
                                    std::chrono::steady_clock::time_point start) {
  return [&console, &writer, start, loop = writer.Loop()] {
    const int status = writer.Status();
    const auto elapsed = std::chrono::steady_clock::now() - start;
    console.Log(
        "Completed " + std::to_string(status) + " " + std::string(http::ReasonPhrase(status)) +
            " in " +
            base::ElapsedText(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed)),
        loop);
  };
}

}  // namespace

std::string ClientAddress(const http::Request& request) {
  auto address = request.headers.Get("X-Real-IP");
  if (address.empty()) {
    address = request.headers.Get("X-Forwarded-For");
  }
  if (address.empty()) {
    return request.remoteAddress;
  }
  return std::string(address);
}

HandlerFunc Logger(Console console) {
  return [console = std::move(console)](Context& ctx) {
    auto& request = ctx.Request();
    if (std::any_cast<LoggedAtHead>(&request.begun) != nullptr) {
      ctx.Next();  // its lines are under way since its head
      return;
    }
    auto& writer = ctx.Response();
    const auto start = logStart(console, request, writer);
    ctx.Next();
    writer.WhenComplete(completedLine(console, writer, start));
  };
}

HeadStep LoggerAtHead(Console console) {
  return [console = std::move(console)](http::Request& request, http::ResponseWriter& writer) {
    const auto start = logStart(console, request, writer);
    request.begun = LoggedAtHead{start};
    writer.OnComplete(completedLine(console, writer, start));
  };
}

HandlerFunc Recovery(bool development, Console console) {
  return [development, console = std::move(console)](Context& ctx) {
    // The same protection for the steps that continue the chain later.
    auto& response = ctx.Response();
    response.SetRecovery([development, &console, loop = response.Loop()](
                             http::ResponseWriter& writer, const std::function<void()>& step) {
      try {
        step();
      } catch (const Panic& panic) {
        answerFailure(writer, development, panic.what(), panic.Trace(), console, loop);
      } catch (const std::exception& e) {
        answerFailure(writer, development, e.what(), CurrentTrace(), console, loop);
      } catch (...) {
        answerFailure(writer, development, "unknown failure", CurrentTrace(), console, loop);
      }
    });
    response.Recovered([&ctx] { ctx.Next(); });
  };
}

HandlerFunc Static(std::filesystem::path root, Console console) {
  // The stage owns the descriptors its downloads share; a response still
  // being sent keeps its own share, should the stage go first.
  auto openFiles = std::make_shared<staticfiles::OpenFiles>();
  staticfiles::DirectoryOptions options;
  options.openFiles = openFiles.get();
  return [root = std::move(root), console = std::move(console), openFiles = std::move(openFiles),
          options = std::move(options)](Context& ctx) {
    const auto result =
        staticfiles::ServeFromDirectory(ctx.Request(), ctx.Response(), root, options);
    if (result.kind == staticfiles::DirectoryResult::Kind::kServed) {
      console.Log("[Static] Serving " + base::EscapeForLog(result.path), ctx.Response().Loop());
    }
  };
}

}  // namespace varnel
