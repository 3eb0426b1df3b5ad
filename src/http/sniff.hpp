// Content sniffing: the type of a reply body that came without
// "Content-Type", guessed from its first bytes by the MIME Sniffing
// standard's rules.
#pragma once

#include <string_view>

namespace http {

// How many leading bytes of a body the guess looks at.
inline constexpr std::size_t kSniffLength = 512;

// "text/html; charset=utf-8", "image/png", ..., "text/plain; charset=utf-8"
// for text, else "application/octet-stream". Only the first kSniffLength
// bytes of `data` are read.
std::string_view detectContentType(std::string_view data);

}  // namespace http
