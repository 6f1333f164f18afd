#include "pellum/request_id.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/fd.hpp"
#include "pellum/log.hpp"

namespace pellum {
namespace {

std::string base64(const unsigned char* data, size_t size) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < size; i += 3) {
    const uint32_t b0 = data[i];
    const uint32_t b1 = i + 1 < size ? data[i + 1] : 0;
    const uint32_t b2 = i + 2 < size ? data[i + 2] : 0;
    const uint32_t group = (b0 << 16) | (b1 << 8) | b2;
    out += kAlphabet[(group >> 18) & 63];
    out += kAlphabet[(group >> 12) & 63];
    out += i + 1 < size ? kAlphabet[(group >> 6) & 63] : '=';
    out += i + 2 < size ? kAlphabet[group & 63] : '=';
  }
  return out;
}

base::Status readUrandom(unsigned char* buffer, size_t size) {
  const base::UniqueFd fd(::open("/dev/urandom", O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    return base::Error{std::string("random source: ") + std::strerror(errno)};
  }
  size_t got = 0;
  while (got < size) {
    const ssize_t n = ::read(fd.get(), buffer + got, size - got);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return base::Error{"random source: short read"};
    }
    got += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace

base::Status SecureRandom(unsigned char* buffer, size_t size) {
  size_t got = 0;
  while (got < size) {
    const ssize_t n = ::getrandom(buffer + got, size - got, 0);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return readUrandom(buffer + got, size - got);  // kernels without getrandom
    }
    got += static_cast<size_t>(n);
  }
  return {};
}

std::string HostName() {
  char name[256] = {0};
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') {
    return "localhost";
  }
  return name;
}

base::Result<std::string> MakeIdPrefix(std::string_view host, const RandomSource& random) {
  std::string chars;
  while (chars.size() < 10) {
    unsigned char bytes[12];
    if (auto s = random(bytes, sizeof bytes); !s.ok()) {
      return s.error();
    }
    chars.clear();
    for (const char c : base64(bytes, sizeof bytes)) {
      if (c != '+' && c != '/') {
        chars += c;
      }
    }
  }
  std::string prefix(host);
  prefix += '/';
  prefix.append(chars, 0, 10);
  return prefix;
}

std::string FormatRequestId(std::string_view prefix, uint64_t number) {
  std::string id;
  id.reserve(prefix.size() + 8);
  id += prefix;
  id += '-';
  AppendDecimal(id, number, 6);
  return id;
}

}  // namespace pellum
