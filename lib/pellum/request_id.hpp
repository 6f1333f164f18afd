#pragma once
// Request identifiers: "<host>/<ten random characters>-<number>", the number
// written with at least six digits (the first request of a process ends in
// -000001).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace pellum {

// Fills a buffer with random bytes.
using RandomSource = std::function<base::Status(unsigned char*, size_t)>;

// The system's secure random source (getrandom, else /dev/urandom).
base::Status SecureRandom(unsigned char* buffer, size_t size);

// The host name as the system reports it, "localhost" when that fails or
// yields nothing.
std::string HostName();

// `host`, a slash and ten characters: 12 random bytes in standard Base64
// with '+' and '/' removed, drawn again while fewer than ten are left.
base::Result<std::string> MakeIdPrefix(std::string_view host,
                                       const RandomSource& random = SecureRandom);

// "<prefix>-<number>", the number zero-padded to six digits.
std::string FormatRequestId(std::string_view prefix, uint64_t number);

}  // namespace pellum
