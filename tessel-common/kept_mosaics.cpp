#include "tessel-common/kept_mosaics.hpp"

#include <array>
#include <cstdio>

#include "base/settings.hpp"

namespace tessel {

KeptMosaics::KeptMosaics(uint64_t budgetBytes, std::chrono::seconds keepFor, size_t goneRemembered)
    : budget_(budgetBytes),
      keepFor_(keepFor),
      goneRemembered_(goneRemembered),
      random_(std::random_device{}()) {}

std::string KeptMosaics::newId() {
  // 128 bits: ids cannot be guessed, so a mosaic is seen only through its link.
  std::random_device device;
  std::array<char, 33> text{};
  const uint64_t a = (uint64_t{device()} << 32) ^ device() ^ random_();
  const uint64_t b = (uint64_t{device()} << 32) ^ device() ^ random_();
  std::snprintf(text.data(), text.size(), "%016llx%016llx", static_cast<unsigned long long>(a),
                static_cast<unsigned long long>(b));
  return std::string(text.data(), 32);
}

void KeptMosaics::dropOldest() {
  const std::string id = std::move(order_.front());
  order_.pop_front();
  auto it = held_.find(id);
  if (it != held_.end()) {
    bytes_ -= it->second.jpeg->size();
    held_.erase(it);
  }
  if (goneRemembered_ == 0) {
    return;
  }
  if (goneOrder_.size() >= goneRemembered_) {
    gone_.erase(goneOrder_.front());
    goneOrder_.pop_front();
  }
  gone_.insert(id);
  goneOrder_.push_back(id);
}

void KeptMosaics::dropExpired(Clock::time_point now) {
  while (!order_.empty() && now - held_.at(order_.front()).madeAt >= keepFor_) {
    dropOldest();
  }
}

std::string KeptMosaics::Keep(std::string jpeg, Clock::time_point now) {
  std::lock_guard lock(mu_);
  dropExpired(now);
  if (jpeg.size() > budget_) {
    return std::string();
  }
  while (bytes_ + jpeg.size() > budget_) {
    dropOldest();
  }
  std::string id = newId();
  bytes_ += jpeg.size();
  held_.emplace(id, Entry{std::make_shared<const std::string>(std::move(jpeg)), now});
  order_.push_back(id);
  return id;
}

KeptMosaics::Found KeptMosaics::Find(std::string_view id, Clock::time_point now) {
  if (id.size() > 4 && id.substr(id.size() - 4) == ".jpg") {
    id.remove_suffix(4);
  }
  std::lock_guard lock(mu_);
  dropExpired(now);
  const std::string key(id);
  if (auto it = held_.find(key); it != held_.end()) {
    return Found{State::kHeld, it->second.jpeg};
  }
  return Found{gone_.count(key) > 0 ? State::kGone : State::kUnknown, nullptr};
}

uint64_t KeptMosaics::Bytes() {
  std::lock_guard lock(mu_);
  return bytes_;
}

KeptMosaics& ProcessKeptMosaics() {
  static KeptMosaics kept(base::Number("TESSEL_KEEP_BYTES"),
                          std::chrono::seconds(base::Number("TESSEL_KEEP_SECONDS")));
  return kept;
}

}  // namespace tessel

namespace tessel {

MissingPage MissingMosaicPage(KeptMosaics::State state, std::chrono::seconds keepFor) {
  const bool gone = state == KeptMosaics::State::kGone;
  const std::string minutes = std::to_string((keepFor.count() + 59) / 60);
  const std::string title = gone ? "This mosaic is no longer kept" : "No such mosaic";
  const std::string text =
      gone ? "Mosaics are kept for " + minutes +
                 " minutes after they are made, fewer when many are made at once. "
                 "Upload the picture again to make it anew."
           : "This link does not lead to a mosaic. Links to mosaics come from the result page "
             "and work for " +
                 minutes + " minutes.";
  std::string html =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>" +
      title +
      "</title>\n<style>body { font: 16px/1.5 system-ui, sans-serif; background: #f3f4f7; "
      "color: #1d2330; } main { max-width: 34rem; margin: 4rem auto; padding: 2rem; "
      "background: #fff; border-radius: 12px; } a { font-weight: 600; }</style>\n"
      "</head>\n<body>\n<main>\n<h1 id=\"missing\">" +
      title + "</h1>\n<p>" + text +
      "</p>\n<p><a id=\"back\" href=\"/\">Make a mosaic</a></p>\n</main>\n</body>\n</html>\n";
  return MissingPage{gone ? 410 : 404, std::move(html)};
}

}  // namespace tessel
