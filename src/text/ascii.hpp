// ASCII helpers for protocol text (field names, schemes, host names, tokens, numbers): case
// folding, case-insensitive comparison, the trimming of HTTP's optional white space, strict
// decimals and the visible-ASCII check. Locale-free and byte-exact: bytes outside A-Z are left
// alone. Header-only and stateless.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace qlr::text {

constexpr char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

inline std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

constexpr bool iequals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// `s` without leading and trailing spaces and tabs (HTTP's OWS).
constexpr std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Reads an optional single '+' followed by one or more ASCII digits (leading zeros allowed) with a
// value of at most 2^64-1. Anything else, white space included, gives none.
inline std::optional<std::uint64_t> parse_decimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // from_chars on an unsigned type takes digits only (no sign, no white space) and reports values
  // above 2^64-1 as out of range; it must also consume the whole text.
  std::uint64_t value = 0;
  const char* const last = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), last, value, 10);
  if (text.empty() || error != std::errc{} || stop != last) return std::nullopt;
  return value;
}

// True when every byte is a tab or in 0x20..0x7E (so also for an empty text).
inline bool is_visible_ascii(std::string_view text) {
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 0x20 || b > 0x7E)) return false;
  }
  return true;
}

}  // namespace qlr::text
