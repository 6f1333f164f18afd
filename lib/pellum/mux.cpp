#include "pellum/mux.hpp"

#include <chrono>

#include "pellum/failure.hpp"
#include "pellum/request_id.hpp"

namespace pellum {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

// Percent-decodes a path; a '%' without two hex digits fails.
bool unescapePath(std::string_view raw, std::string& out) {
  out.clear();
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      out += raw[i];
      continue;
    }
    if (i + 2 >= raw.size()) {
      return false;
    }
    const int hi = hexValue(raw[i + 1]);
    const int lo = hexValue(raw[i + 2]);
    if (hi < 0 || lo < 0) {
      return false;
    }
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

// The canonical form of a path: rooted, repeated slashes collapsed, "."
// segments removed, ".." resolved (never above the root), a trailing slash
// kept.
std::string cleanPath(std::string_view path) {
  std::string out = "/";
  size_t i = 0;
  while (i < path.size()) {
    if (path[i] == '/') {
      ++i;
      continue;
    }
    size_t end = path.find('/', i);
    if (end == std::string_view::npos) {
      end = path.size();
    }
    const std::string_view segment = path.substr(i, end - i);
    i = end;
    if (segment == ".") {
      continue;
    }
    if (segment == "..") {
      if (out.size() > 1) {
        out.pop_back();  // the slash after the last segment
        out.erase(out.rfind('/') + 1);
      }
      continue;
    }
    out += segment;
    out += '/';
  }
  // Each segment was followed by a slash; keep the last one only where the
  // path itself ended in one.
  if (out.size() > 1 && path.back() != '/') {
    out.pop_back();
  }
  return out;
}

// Escapes a path for a Location header: '/' and the characters a path may
// hold as they are, everything else as %XX.
std::string escapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (const char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      std::string_view("-_.~$&+,/:;=@").find(ch) != std::string_view::npos;
    if (keep) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

// The path part of a request target: origin form "/a/b?q", or absolute
// form "http://host/a/b?q".
std::string_view rawPath(std::string_view target) {
  const auto query = target.find('?');
  std::string_view path = target.substr(0, query);
  if (!path.empty() && path[0] != '/') {
    const auto scheme = path.find("://");
    if (scheme != std::string_view::npos) {
      const auto slash = path.find('/', scheme + 3);
      path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash);
    }
  }
  return path;
}

void plainAnswer(http::ResponseWriter& w, int status, std::string_view body) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(status);
  w.Write(body);
}

}  // namespace

Mux::Mux(MuxOptions options) : options_(std::move(options)) {}

void Mux::Handle(MethodSet methods, std::string_view pattern, ContextHandler handler) {
  router_.Handle(methods, pattern, std::move(handler));
}

void Mux::Handle(MethodSet methods, std::string_view pattern, PlainHandler handler) {
  router_.Handle(methods, pattern,
                 [h = std::move(handler)](Context&, http::ResponseWriter& w, http::Request& req) {
                   h(w, req);
                 });
}

void Mux::ServeHTTP(http::Request& req, http::ResponseWriter& w) {
  std::string path;
  if (!unescapePath(rawPath(req.target), path)) {
    plainAnswer(w, 400, "400 Bad Request\n");
    w.CloseAfter();
    return;
  }
  if (req.method != "CONNECT") {
    std::string clean = cleanPath(path);
    if (clean != path) {
      std::string location = escapePath(clean);
      if (req.target.find('?') != std::string::npos) {
        location += '?';
        location += req.Query();
      }
      w.Header().Set("Location", location);
      w.WriteHeader(301);
      return;
    }
  }
  Context ctx;
  ctx.env.emplace(std::string(kRequestIdKey),
                  FormatRequestId(options_.idPrefix, counter_.fetch_add(1) + 1));
  logged(ctx, req, w, path);
}

void Mux::logged(Context& ctx, http::Request& req, http::ResponseWriter& w, std::string_view path) {
  const std::string_view id = ctx.RequestId();
  options_.log.Print(StartLine(id, req.method, req.target, req.remoteAddress, options_.colour));
  const auto start = std::chrono::steady_clock::now();
  recovered(ctx, req, w, path);
  if (!w.HeaderWritten()) {
    w.WriteHeader(200);
  }
  options_.log.Print(
      EndLine(id, w.Status(), std::chrono::steady_clock::now() - start, options_.colour));
}

void Mux::recovered(Context& ctx, http::Request& req, http::ResponseWriter& w,
                    std::string_view path) {
  std::string what;
  std::string trace;
  try {
    routed(ctx, req, w, path);
    return;
  } catch (const Failure& f) {
    what = f.what();
    trace = f.Trace();
  } catch (const std::exception& e) {
    what = e.what();
    trace = TraceHere();
  } catch (...) {
    what = "unknown failure";
    trace = TraceHere();
  }
  options_.log.Print(PanicLine(ctx.RequestId(), what, options_.colour));
  options_.log.Raw(trace);
  w = http::ResponseWriter();
  plainAnswer(w, 500, "Internal Server Error\n");
}

void Mux::routed(Context& ctx, http::Request& req, http::ResponseWriter& w, std::string_view path) {
  router_.Route(ctx, w, req, path);
  if (req.method != "OPTIONS" || !w.HeaderWritten() || w.Status() != 404) {
    return;
  }
  const auto valid = ctx.env.find(kValidMethodsKey);
  if (valid == ctx.env.end()) {
    return;
  }
  const auto* methods = std::any_cast<MethodSet>(&valid->second);
  if (methods == nullptr) {
    return;
  }
  std::string allow;
  for (const auto name : methods->Names()) {
    allow += name;
    allow += ", ";
  }
  if (!methods->Has("OPTIONS")) {
    allow += "OPTIONS";
  } else {
    allow.resize(allow.size() - 2);
  }
  w.OverrideStatus(200);
  w.Header().Set("Allow", allow);
  w.MutableBody().clear();
}

std::string_view Context::Param(std::string_view name) const {
  for (const auto& [key, value] : params) {
    if (key == name) {
      return value;
    }
  }
  return {};
}

std::string_view Context::RequestId() const {
  const auto it = env.find(kRequestIdKey);
  if (it == env.end()) {
    return {};
  }
  const auto* id = std::any_cast<std::string>(&it->second);
  return id != nullptr ? std::string_view(*id) : std::string_view{};
}

}  // namespace pellum
