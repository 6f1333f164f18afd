#include "http/message.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "base/numbers.hpp"
#include "http/answers.hpp"

namespace http {

std::string_view Headers::Get(std::string_view name) const {
  for (const auto& f : fields_) {
    if (EqualsIgnoreCase(f.name, name)) {
      return f.value;
    }
  }
  return {};
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const http::Header& f) { return EqualsIgnoreCase(f.name, name); });
}

std::vector<std::string_view> Headers::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& f : fields_) {
    if (EqualsIgnoreCase(f.name, name)) {
      out.emplace_back(f.value);
    }
  }
  return out;
}

void Headers::Set(std::string_view name, std::string_view value) {
  Remove(name);
  Add(name, value);
}

void Headers::Add(std::string_view name, std::string_view value) {
  fields_.push_back(http::Header{std::string(name), std::string(value)});
}

void Headers::Remove(std::string_view name) {
  std::erase_if(fields_, [&](const http::Header& f) { return EqualsIgnoreCase(f.name, name); });
}

Request Request::Make(std::string method, std::string target, Headers headers, std::string body) {
  Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  r.headers = std::move(headers);
  r.remoteAddress = "127.0.0.1:1234";
  if (!body.empty() && !r.headers.Has("Content-Length") && !r.Chunked()) {
    r.headers.Set("Content-Length", std::to_string(body.size()));
  }
  // The reader refers to the string, so both live together.
  struct OwnedStringReader final : base::Reader {
    explicit OwnedStringReader(std::string s) : data(std::move(s)), reader(data) {}
    base::Result<size_t> Read(char* buffer, size_t size) override {
      return reader.Read(buffer, size);
    }
    std::string data;
    base::StringReader reader;
  };
  r.body_ = std::make_shared<OwnedStringReader>(std::move(body));
  return r;
}

void Request::Clear() {
  method.clear();
  target.clear();
  version = 11;
  headers.Clear();
  remoteAddress.clear();
  localAddress.clear();
  begun.reset();
  body_.reset();
}

std::string_view Request::Path() const {
  const auto q = target.find('?');
  return std::string_view(target).substr(0, q);
}

std::string_view Request::Query() const {
  const auto q = target.find('?');
  return q == std::string::npos ? std::string_view{} : std::string_view(target).substr(q + 1);
}

std::optional<uint64_t> Request::ContentLength() const {
  const auto value = headers.Get("Content-Length");
  if (value.empty()) {
    return std::nullopt;
  }
  const auto n = base::ParseInt64(value);
  if (!n || *n < 0 || value[0] == '+' || value[0] == '-') {
    return std::nullopt;
  }
  return static_cast<uint64_t>(*n);
}

bool Request::Chunked() const {
  // The last coding decides.
  const auto codings = ListElements(headers, "Transfer-Encoding");
  return !codings.empty() && EqualsIgnoreCase(codings.back(), "chunked");
}

bool Request::KeepAlive() const {
  if (HasToken(headers, "Connection", "close")) {
    return false;
  }
  return version >= 11 || HasToken(headers, "Connection", "keep-alive");
}

std::vector<std::string_view> ListElements(const Headers& headers, std::string_view name) {
  std::vector<std::string_view> elements;
  for (auto list : headers.Values(name)) {
    while (!list.empty()) {
      const size_t comma = list.find(',');
      auto element = list.substr(0, comma);
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
      element = base::Trim(element.substr(0, element.find(';')), base::kSpaceAndTab);
      if (!element.empty()) {
        elements.push_back(element);
      }
    }
  }
  return elements;
}

bool HasToken(const Headers& headers, std::string_view name, std::string_view token) {
  const auto elements = ListElements(headers, name);
  return std::any_of(elements.begin(), elements.end(),
                     [&](std::string_view element) { return EqualsIgnoreCase(element, token); });
}

void ResponseWriter::WriteHeader(int status) {
  if (status_ == 0) {
    status_ = status;
  }
}

void ResponseWriter::Write(std::string_view data) {
  WriteHeader(200);
  body_.append(data);
}

void ResponseWriter::Reset() {
  headers_.Clear();
  body_.clear();
  shared_.reset();
  file_.reset();
  fileOffset_ = 0;
  fileLength_ = 0;
  status_ = 0;
  close_ = false;
}

void ResponseWriter::SendShared(std::shared_ptr<const std::string> bytes) {
  WriteHeader(200);
  shared_ = std::move(bytes);
}

void ResponseWriter::Renew() {
  // Room kept for the next response's body, enough for a JSON record.
  constexpr size_t kKeptBodyBytes = size_t{4} * 1024;
  Reset();
  if (body_.capacity() > kKeptBodyBytes) {
    std::string().swap(body_);
  }
  deferred_ = false;
  watchClose_ = false;
  deferral_.reset();
  recovery_ = nullptr;
  completions_.clear();
}

void ResponseWriter::SendFile(base::UniqueFd file, uint64_t offset, uint64_t length) {
  SendFile(std::make_shared<const base::UniqueFd>(std::move(file)), offset, length);
}

void ResponseWriter::SendFile(std::shared_ptr<const base::UniqueFd> file, uint64_t offset,
                              uint64_t length) {
  if (status_ == 0) {
    status_ = 200;
  }
  file_ = file && file->valid() ? std::move(file) : nullptr;
  fileOffset_ = offset;
  fileLength_ = file_ ? length : 0;
}

// What the copies of one Later share. When the last copy goes unfinished,
// the response goes out as the writer holds it, 500 when nothing was written.
struct Later::Shared {
  Shared(ResponseWriter& w, std::shared_ptr<Deferral> t) : writer(w), target(std::move(t)) {}
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;
  ~Shared() {
    if (finished.exchange(true)) {
      return;
    }
    if (!writer.HeaderWritten()) {
      AnswerInternalError(writer);
    }
    target->Resume();
  }

  // Sends the response unless a copy did already.
  void finish() {
    if (!finished.exchange(true)) {
      target->Resume();
    }
  }

  ResponseWriter& writer;
  std::shared_ptr<Deferral> target;  // keeps the writer and the request alive
  std::atomic<bool> finished{false};
};

boost::asio::io_context* ResponseWriter::Loop() const {
  return deferral_ ? &deferral_->Loop() : nullptr;
}

Later ResponseWriter::Defer() {
  // Both are errors in the program, not in a request: a second Later would
  // resume the connection twice.
  if (!deferral_ || deferred_) {
    std::fputs(deferred_ ? "http::ResponseWriter::Defer: the response was deferred already\n"
                         : "http::ResponseWriter::Defer: this writer has no deferral (no server "
                           "gave it; tests serve in process through the test kit)\n",
               stderr);
    std::abort();
  }
  deferred_ = true;
  return Later(std::make_shared<Later::Shared>(*this, deferral_));
}

bool ResponseWriter::Recovered(const std::function<void()>& step) {
  bool returned = false;
  auto tracked = [&] {
    step();
    returned = true;
  };
  if (recovery_) {
    recovery_(*this, tracked);
    return returned;
  }
  try {
    tracked();
  } catch (...) {
    AnswerInternalError(*this);
    CloseAfter();
  }
  return returned;
}

void ResponseWriter::OnComplete(std::function<void()> step) {
  completions_.push_back(std::move(step));
}

void ResponseWriter::WhenComplete(std::function<void()> step) {
  if (deferred_) {
    OnComplete(std::move(step));
  } else {
    step();
  }
}

void RunHandler(const std::function<void(Request&, ResponseWriter&)>& handler, Request& request,
                ResponseWriter& writer, const std::shared_ptr<Deferral>& deferral,
                const std::function<void(ResponseWriter&, std::string_view)>& onFailure) {
  deferral->unfinished_.store(2);  // the handler's return and the Later's Done
  deferral->clientGone_.store(false, std::memory_order_relaxed);
  // The writer refers to the deferral only while the handler runs; a Later
  // it made keeps the deferral alive from then on.
  writer.SetDeferral(deferral);
  try {
    handler(request, writer);
  } catch (const std::exception& e) {
    onFailure(writer, e.what());
  } catch (...) {
    onFailure(writer, "unknown failure");
  }
  writer.SetDeferral(nullptr);
}

void HandlerReturned(Deferral& deferral, const ResponseWriter& writer) {
  if (!writer.Deferred()) {
    deferral.unfinished_.store(1);  // no Later to wait for
  }
  deferral.Resume();
}

void ResponseWriter::Complete() {
  auto steps = std::move(completions_);
  completions_.clear();
  for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
    (*it)();
  }
}

boost::asio::io_context& Later::Loop() const {
  return shared_->target->Loop();
}

void Later::Finish(const std::function<void()>& step) {
  // Finished before the step runs: a Finish inside it, or on another
  // copy meanwhile, does nothing.
  if (!shared_ || shared_->finished.exchange(true)) {
    return;
  }
  shared_->writer.Recovered(step);
  shared_->target->Resume();
}

bool Later::Run(const std::function<void()>& step) {
  if (!shared_ || shared_->finished.load()) {
    return false;
  }
  if (shared_->writer.Recovered(step)) {
    return true;
  }
  Done();
  return false;
}

bool Later::ClientGone() const {
  return shared_ && shared_->target->ClientGone();
}

void Later::Done() {
  if (shared_) {
    shared_->finish();
  }
}

std::string_view ReasonPhrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 411:
      return "Length Required";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 422:
      return "Unprocessable Entity";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "";
  }
}

}  // namespace http
