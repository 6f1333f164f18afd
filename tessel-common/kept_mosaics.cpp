#include "tessel-common/kept_mosaics.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>
#include <cstdio>

#include "base/settings.hpp"
#include "mosaic/base64.hpp"

namespace tessel {
namespace {

constexpr size_t kRandomHex = 32;  // 128 bits
constexpr size_t kTagHex = 16;     // 64 bits of the HMAC
constexpr size_t kTokenHex = kRandomHex + kTagHex;
constexpr std::string_view kLinkPrefix = "/mosaics/";

// Without TESSEL_LINK_KEY every instance signs with this text: links still
// outlive a restart and mistyped ones are told apart, but anyone can make up
// a link that passes for one given out (and is answered "no longer kept").
constexpr std::string_view kDefaultLinkKey = "tessel kept mosaic links";

std::string hex(const unsigned char* bytes, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text(n * 2, '0');
  for (size_t i = 0; i < n; ++i) {
    text[2 * i] = kDigits[bytes[i] >> 4U];
    text[2 * i + 1] = kDigits[bytes[i] & 0xFU];
  }
  return text;
}

bool lowerHex(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string heldKey(std::string_view instance, std::string_view token) {
  std::string key(instance);
  key += '/';
  key += token;
  return key;
}

// "512 bytes", "12.5 KiB", "64.0 MiB".
std::string sizeText(uint64_t bytes) {
  if (bytes < 1024) {
    return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
  }
  std::array<char, 32> text{};
  const bool kib = bytes < (1 << 20);
  std::snprintf(text.data(), text.size(), kib ? "%.1f KiB" : "%.1f MiB",
                static_cast<double>(bytes) / (kib ? 1024 : 1 << 20));
  return text.data();
}

}  // namespace

bool ValidInstanceName(std::string_view name) {
  if (name.empty() || name.size() > 64 || name.find_first_not_of('.') == std::string_view::npos) {
    return false;
  }
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '.' || c == '-';
  });
}

KeptMosaics::KeptMosaics(uint64_t budgetBytes, std::chrono::seconds keepFor, std::string linkKey)
    : budget_(budgetBytes),
      keepFor_(keepFor),
      linkKey_(std::move(linkKey)),
      random_(std::random_device{}()) {}

// The first 64 bits of HMAC-SHA256 over the instance and the random part.
std::string KeptMosaics::tag(std::string_view instance, std::string_view random) const {
  const std::string message = heldKey(instance, random);
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int length = 0;
  HMAC(EVP_sha256(), linkKey_.data(), static_cast<int>(linkKey_.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac.data(), &length);
  return hex(mac.data(), kTagHex / 2);
}

std::string KeptMosaics::newToken(std::string_view instance) {
  // 128 bits from the system's source mixed with the generator's: tokens
  // cannot be guessed, so a mosaic is seen only through its link.
  std::random_device device;
  std::array<unsigned char, kRandomHex / 2> bits{};
  for (size_t i = 0; i < bits.size(); i += 8) {
    const uint64_t word = (uint64_t{device()} << 32U) ^ device() ^ random_();
    for (size_t j = 0; j < 8; ++j) {
      bits[i + j] = static_cast<unsigned char>(word >> (8 * j));
    }
  }
  std::string random = hex(bits.data(), bits.size());
  return random + tag(instance, random);
}

void KeptMosaics::dropOldest() {
  auto it = held_.find(order_.front());
  if (it != held_.end()) {
    bytes_ -= it->second.jpeg->size();
    held_.erase(it);
  }
  order_.pop_front();
}

void KeptMosaics::dropExpired(Clock::time_point now) {
  while (!order_.empty() && now - held_.at(order_.front()).madeAt >= keepFor_) {
    dropOldest();
  }
}

std::string KeptMosaics::Keep(std::string jpeg, std::string_view instance, Clock::time_point now) {
  if (!ValidInstanceName(instance)) {
    instance = {};
  }
  std::lock_guard lock(mu_);
  dropExpired(now);
  if (jpeg.size() > budget_ || budget_ == 0) {
    return std::string();
  }
  while (bytes_ + jpeg.size() > budget_) {
    dropOldest();
  }
  const std::string token = newToken(instance);
  std::string key = heldKey(instance, token);
  bytes_ += jpeg.size();
  held_.emplace(key, Entry{std::make_shared<const std::string>(std::move(jpeg)), now});
  order_.push_back(std::move(key));
  std::string link(kLinkPrefix);
  if (!instance.empty()) {
    link += instance;
    link += '/';
  }
  link += token;
  link += ".jpg";
  return link;
}

KeptMosaics::Found KeptMosaics::Find(std::string_view instance, std::string_view file,
                                     Clock::time_point now) {
  if (budget_ == 0) {
    return Found{State::kNoneKept, nullptr};
  }
  if (file.size() > 4 && file.substr(file.size() - 4) == ".jpg") {
    file.remove_suffix(4);
  }
  if (file.size() != kTokenHex || !lowerHex(file) ||
      (!instance.empty() && !ValidInstanceName(instance))) {
    return Found{State::kUnknown, nullptr};
  }
  {
    std::lock_guard lock(mu_);
    dropExpired(now);
    if (auto it = held_.find(heldKey(instance, file)); it != held_.end()) {
      return Found{State::kHeld, it->second.jpeg};
    }
  }
  const std::string expected = tag(instance, file.substr(0, kRandomHex));
  const bool signedHere = CRYPTO_memcmp(expected.data(), file.data() + kRandomHex, kTagHex) == 0;
  return Found{signedHere ? State::kGone : State::kUnknown, nullptr};
}

uint64_t KeptMosaics::Bytes() {
  std::lock_guard lock(mu_);
  return bytes_;
}

KeptMosaics& ProcessKeptMosaics() {
  static KeptMosaics kept(base::Number("TESSEL_KEEP_BYTES"),
                          std::chrono::seconds(base::Number("TESSEL_KEEP_SECONDS")),
                          base::ReadText("TESSEL_LINK_KEY").value_or(std::string(kDefaultLinkKey)));
  return kept;
}

Offered OfferMosaic(KeptMosaics& kept, mosaic::MosaicResult& result, std::string_view instance) {
  Offered offered;
  const uint64_t size = result.mosaicJpeg.size();
  if (size > 0 && size <= kept.Budget()) {
    offered.download = kept.Keep(std::move(result.mosaicJpeg), instance);
    result.mosaicJpeg = std::string();
    offered.inlined = !result.mosaic.empty();
    offered.shown = true;
    return offered;
  }
  // Not kept: the page is the only copy of the picture, when it fits one.
  if (result.mosaic.empty() && size > 0 && size <= kLargestInlineJpeg) {
    result.mosaic = mosaic::Base64Encode(result.mosaicJpeg);
  }
  result.mosaicJpeg = std::string();
  offered.inlined = !result.mosaic.empty();
  offered.shown = offered.inlined;
  const std::string why = kept.KeepsNone()
                              ? "This server keeps no mosaics for download"
                              : "At " + sizeText(size) + " this mosaic is larger than the " +
                                    sizeText(kept.Budget()) + " this server keeps for downloads";
  offered.notKept = offered.inlined
                        ? why + ", so this page holds the only copy: save the picture from it."
                        : why + ", and too large to show in a page (over " +
                              sizeText(kLargestInlineJpeg) +
                              "): make it again at a smaller scale or a larger tile size.";
  return offered;
}

std::string SpokenDuration(std::chrono::seconds duration) {
  const int64_t seconds = duration.count();
  if (seconds >= 60 && seconds % 60 == 0) {
    const int64_t minutes = seconds / 60;
    return std::to_string(minutes) + (minutes == 1 ? " minute" : " minutes");
  }
  return std::to_string(seconds) + (seconds == 1 ? " second" : " seconds");
}

MissingPage MissingMosaicPage(KeptMosaics::State state, std::chrono::seconds keepFor) {
  const bool gone = state == KeptMosaics::State::kGone;
  const std::string kept = SpokenDuration(keepFor);
  std::string title = gone ? "This mosaic is no longer kept" : "No such mosaic";
  std::string text;
  switch (state) {
    case KeptMosaics::State::kGone:
      text = "Mosaics are kept for " + kept +
             " after they are made, less when many are made at once or the server restarts. "
             "Upload the picture again to make it anew.";
      break;
    case KeptMosaics::State::kNoneKept:
      text = "This server keeps no mosaics for download: each result page holds its mosaic.";
      break;
    default:
      text =
          "This link does not lead to a mosaic. Links to mosaics come from the result page "
          "and work for " +
          kept + ".";
      break;
  }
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
