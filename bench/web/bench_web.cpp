// Prints figures for the multipart reader and the template engine.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "web/multipart.hpp"
#include "web/template.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double millisSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

long peakRssKib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// A multipart body made on the fly: a field, then one file of `fileBytes`
// pseudo-random bytes, so the body itself never sits in memory.
class UploadReader final : public base::Reader {
 public:
  explicit UploadReader(uint64_t fileBytes) : left_(fileBytes) {
    head_ =
        "--BoUnDaRy\r\nContent-Disposition: form-data; name=\"tile_size\"\r\n\r\n20\r\n"
        "--BoUnDaRy\r\nContent-Disposition: form-data; name=\"image\"; filename=\"big.jpg\"\r\n"
        "Content-Type: image/jpeg\r\n\r\n";
    tail_ = "\r\n--BoUnDaRy--\r\n";
    uint64_t state = 1;
    block_.resize(1 << 18);
    for (auto& c : block_) {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      c = static_cast<char>(state >> 56);
    }
  }

  base::Result<size_t> Read(char* buffer, size_t size) override {
    size = std::min<size_t>(size, 65536);
    if (!head_.empty()) {
      const size_t n = std::min(size, head_.size());
      head_.copy(buffer, n);
      head_.erase(0, n);
      return n;
    }
    if (left_ > 0) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(size, left_));
      // Pseudo-random content, cheap to hand out: a block read at an offset
      // that moves by an odd step.
      for (size_t i = 0; i < n;) {
        const size_t at = offset_ % (block_.size() / 2);
        const size_t take = std::min(n - i, block_.size() / 2);
        block_.copy(buffer + i, take, at);
        i += take;
        offset_ += 7919;
      }
      left_ -= n;
      return n;
    }
    const size_t n = std::min(size, tail_.size());
    tail_.copy(buffer, n);
    tail_.erase(0, n);
    return n;
  }

 private:
  std::string head_;
  std::string tail_;
  std::string block_;
  uint64_t left_;
  uint64_t offset_ = 0;
};

void benchMultipart(uint64_t mib, uint64_t maxMemory, const char* label) {
  const uint64_t bytes = mib << 20;
  const long before = peakRssKib();
  const auto start = Clock::now();
  UploadReader reader(bytes);
  web::MultipartLimits limits;
  limits.maxMemory = maxMemory;
  auto form = web::ReadMultipartForm(reader, "BoUnDaRy", limits);
  const double ms = millisSince(start);
  if (!form.ok() || form->File("image") == nullptr || form->File("image")->Size() != bytes) {
    std::printf("multipart %s: failed: %s\n", label,
                form.ok() ? "missing file" : form.error().message.c_str());
    std::exit(1);
  }
  std::printf(
      "multipart %-28s %5llu MiB in %8.1f ms = %7.0f MiB/s, %s, peak RSS grew %ld KiB\n", label,
      static_cast<unsigned long long>(mib), ms, static_cast<double>(mib) / (ms / 1000),
      form->File("image")->InMemory() ? "in memory" : "temporary file", peakRssKib() - before);
}

void benchResultsPage() {
  std::string base64;
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (size_t i = 0; i < (size_t{8} << 20); ++i) {
    base64.push_back(alphabet[(i * 2654435761U) >> 26 & 63]);
  }
  web::Set set;
  const auto parsed =
      set.Parse("results",
                "<!DOCTYPE html>\n<html><head><title>Mosaic</title></head><body>\n"
                "<img src=\"data:image/jpeg;base64,{{.original}}\" alt=\"original\">\n"
                "<a download=\"mosaic.jpg\" href=\"data:image/jpeg;base64,{{.mosaic}}\">"
                "<img src=\"data:image/jpeg;base64,{{.mosaic}}\" alt=\"mosaic\"></a>\n"
                "<p>Took {{.duration}}</p>\n<p><a href=\"/\">again</a></p></body></html>\n");
  if (!parsed.ok()) {
    std::printf("parse failed: %s\n", parsed.error().message.c_str());
    std::exit(1);
  }
  const web::Value data(std::map<std::string, std::string>{
      {"original", base64}, {"mosaic", base64}, {"duration", "1.234s "}});
  double best = 1e18;
  size_t size = 0;
  for (int round = 0; round < 5; ++round) {
    const auto start = Clock::now();
    auto page = set.Execute("results", data);
    best = std::min(best, millisSince(start));
    size = page->size();
  }
  std::printf("template results page         %6.1f MiB in %8.1f ms = %7.0f MiB/s (best of 5)\n",
              static_cast<double>(size) / (1 << 20), best,
              static_cast<double>(size) / (1 << 20) / (best / 1000));
}

void benchSmallPage() {
  web::Set set;
  (void)set.Parse("upload",
                  "<!DOCTYPE html><html><head><title>Mosaic</title></head><body>"
                  "<form action=\"/mosaic\" method=\"post\" enctype=\"multipart/form-data\">"
                  "<input type=\"file\" name=\"image\" accept=\"image/jpeg\" required>"
                  "<input type=\"number\" name=\"tile_size\" value=\"{{.size}}\" min=\"1\">"
                  "{{if .note}}<p class=\"note\">{{.note}}</p>{{end}}"
                  "<button>Make mosaic</button></form></body></html>");
  const web::Value data(std::map<std::string, std::string>{{"size", "15"}, {"note", "<hi>"}});
  constexpr int kRounds = 200000;
  const auto start = Clock::now();
  size_t total = 0;
  for (int i = 0; i < kRounds; ++i) {
    // NOLINTNEXTLINE(performance-unnecessary-copy-initialization): the copy is what is measured
    web::Set perRequest = set;  // what a framework does for every request
    total += perRequest.Execute("upload", data)->size();
  }
  const double ms = millisSince(start);
  std::printf("template upload page + copy    %d renders in %8.1f ms = %7.2f µs each (%zu bytes)\n",
              kRounds, ms, ms * 1000 / kRounds, total / kRounds);
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 50;
  benchMultipart(mib, uint64_t{10} << 20, "(10 MiB budget, spills)");
  benchMultipart(8, uint64_t{64} << 20, "(64 MiB budget)");
  benchResultsPage();
  benchSmallPage();
  return 0;
}
