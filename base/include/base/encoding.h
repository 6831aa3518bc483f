// Text encodings shared by the request frame: percent-decoding, UTF-8 checks and lossy repair,
// Unicode white-space trimming, base64 decoding and XML escaping.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorv {

// The value of one hex digit (either case), or -1.
int hex_value(char c);

// Each "%" followed by two hex digits (either case) becomes that byte; every other byte,
// a lone "%" included, is copied. "+" is left alone. The result may be invalid UTF-8.
std::string percent_decode(std::string_view text);

bool is_utf8(std::string_view bytes);

// Valid UTF-8 is copied; each maximal invalid subsequence becomes U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Drops leading and trailing Unicode white space (ASCII space, tab, CR, LF, VT, FF and the
// Unicode White_Space characters). Invalid UTF-8 at the edges is not white space.
std::string_view trim(std::string_view text);

// Standard alphabet with "=" padding; the length must be a multiple of 4 and unused bits zero.
std::optional<std::string> base64_decode(std::string_view text);

inline bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

inline char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

bool iequals_ascii(std::string_view a, std::string_view b);

// "&", "<" and ">" as entities, and with `quotes` also '"' and "'": for text placed in XML.
std::string xml_escape(std::string_view text, bool quotes = true);

}  // namespace quorv
