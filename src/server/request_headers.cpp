#include "server/request_headers.hpp"

#include <charconv>
#include <cstddef>
#include <limits>
#include <system_error>

namespace qlr::server {
namespace {

constexpr std::string_view kBytesUnit = "bytes=";
constexpr std::string_view kTailMarker = "@tail:";
constexpr std::string_view kMaxParam = "max=";

bool is_ascii_space(unsigned char b) {
  return (b >= 0x09 && b <= 0x0D) || b == 0x20;
}

// U+0085 and U+00A0.
bool is_two_byte_space(unsigned char b0, unsigned char b1) {
  return b0 == 0xC2 && (b1 == 0x85 || b1 == 0xA0);
}

// U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
bool is_three_byte_space(unsigned char b0, unsigned char b1, unsigned char b2) {
  switch (b0) {
    case 0xE1:
      return b1 == 0x9A && b2 == 0x80;
    case 0xE2:
      if (b1 == 0x80) return (b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF;
      return b1 == 0x81 && b2 == 0x9F;
    case 0xE3:
      return b1 == 0x80 && b2 == 0x80;
    default:
      return false;
  }
}

unsigned char byte_at(std::string_view text, std::size_t i) {
  return static_cast<unsigned char>(text[i]);
}

// Length in bytes of the white-space character that `text` begins with; 0 when it begins with
// anything else.
std::size_t leading_space_length(std::string_view text) {
  const std::size_t n = text.size();
  if (n >= 1 && is_ascii_space(byte_at(text, 0))) return 1;
  if (n >= 2 && is_two_byte_space(byte_at(text, 0), byte_at(text, 1))) return 2;
  if (n >= 3 && is_three_byte_space(byte_at(text, 0), byte_at(text, 1), byte_at(text, 2))) return 3;
  return 0;
}

// Length in bytes of the white-space character that `text` ends with; 0 when none. The encodings
// never overlap (no white-space sequence ends in another one's lead byte), so trying the lengths in
// any order finds the same character.
std::size_t trailing_space_length(std::string_view text) {
  const std::size_t n = text.size();
  if (n >= 1 && is_ascii_space(byte_at(text, n - 1))) return 1;
  if (n >= 2 && is_two_byte_space(byte_at(text, n - 2), byte_at(text, n - 1))) return 2;
  if (n >= 3 &&
      is_three_byte_space(byte_at(text, n - 3), byte_at(text, n - 2), byte_at(text, n - 1))) {
    return 3;
  }
  return 0;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  while (const std::size_t n = leading_space_length(text)) text.remove_prefix(n);
  while (const std::size_t n = trailing_space_length(text)) text.remove_suffix(n);
  return text;
}

std::optional<std::uint64_t> parse_decimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // from_chars on an unsigned type takes digits only (no sign, no white space) and reports values
  // above 2^64-1 as out of range; it must also consume the whole text.
  std::uint64_t value = 0;
  const char* const last = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), last, value, 10);
  if (text.empty() || error != std::errc{} || stop != last) return std::nullopt;
  return value;
}

bool is_visible_ascii(std::string_view text) {
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 0x20 || b > 0x7E)) return false;
  }
  return true;
}

std::optional<ByteRange> ByteRange::parse(std::string_view text) {
  // The unit is matched exactly and the text is not trimmed first: "Bytes=" or " bytes=" is not
  // a range this proxy serves from a cache.
  if (!text.starts_with(kBytesUnit)) return std::nullopt;
  const std::string_view ranges = text.substr(kBytesUnit.size());
  // Several ranges would need a multipart answer; those requests go to the upstream as they are.
  if (ranges.find(',') != std::string_view::npos) return std::nullopt;
  const std::size_t dash = ranges.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  // An empty start (a suffix range such as "-500") fails here too: the object's length is not
  // known before the upstream answers.
  const auto start = parse_decimal(trim_white_space(ranges.substr(0, dash)));
  if (!start) return std::nullopt;
  const std::string_view end_text = trim_white_space(ranges.substr(dash + 1));
  if (end_text.empty()) return ByteRange{*start, std::nullopt};
  const auto end = parse_decimal(end_text);
  if (!end || *end < *start) return std::nullopt;
  return ByteRange{*start, *end};
}

std::optional<HeadExtent> parse_cache_key(std::string_view text) {
  const std::string_view key = trim_white_space(text);
  if (key.find(',') != std::string_view::npos) return std::nullopt;
  // The prefix is opaque and may itself contain '@'; only the last one starts the extent.
  const std::size_t at = key.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view extent = key.substr(at + 1);
  const std::size_t dash = extent.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const auto start = parse_decimal(trim_white_space(extent.substr(0, dash)));
  const auto end = parse_decimal(trim_white_space(extent.substr(dash + 1)));
  if (!start || !end || *start >= *end) return std::nullopt;
  // The key is the client's text, not a rebuilt one: every process sharing an L2 directory must
  // find the entry under exactly what the client wrote.
  return HeadExtent{std::string(key), *start, *end};
}

std::optional<TailPolicy> parse_tail_policy(std::string_view text) {
  const std::string_view trimmed = trim_white_space(text);
  const std::size_t at = trimmed.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view prefix = trimmed.substr(0, at);
  const std::string_view params = trimmed.substr(at + 1);
  const std::size_t semicolon = params.find(';');
  if (semicolon == std::string_view::npos) return std::nullopt;
  const auto object_size = parse_decimal(trim_white_space(params.substr(0, semicolon)));
  if (!object_size) return std::nullopt;

  std::optional<std::uint64_t> max_tail;
  std::string_view rest = params.substr(semicolon + 1);
  while (!max_tail) {
    const std::size_t next = rest.find(';');
    const std::string_view piece = trim_white_space(rest.substr(0, next));
    // "max=" alone has no number; a "max=" whose number does not read is skipped so that a later
    // well-formed one can still apply.
    if (piece.size() > kMaxParam.size() && piece.starts_with(kMaxParam)) {
      max_tail = parse_decimal(piece.substr(kMaxParam.size()));
    }
    if (next == std::string_view::npos) break;
    rest.remove_prefix(next + 1);
  }
  if (!max_tail) return std::nullopt;

  // The size is printed afresh (no sign, no leading zeros) so that "+0100" and "100" share a key.
  std::string key;
  const std::string size_text = std::to_string(*object_size);
  key.reserve(prefix.size() + kTailMarker.size() + size_text.size());
  key.append(prefix).append(kTailMarker).append(size_text);
  return TailPolicy{std::move(key), *object_size, *max_tail};
}

std::optional<std::uint64_t> parse_content_range_total(std::string_view text) {
  const std::size_t slash = text.rfind('/');
  const std::string_view total = slash == std::string_view::npos ? text : text.substr(slash + 1);
  return parse_decimal(trim_white_space(total));
}

std::optional<std::string> legacy_head_key(const HeadExtent& extent) {
  const std::size_t at = extent.key.rfind('@');
  if (at == std::string::npos) return std::nullopt;
  constexpr std::uint64_t kLastOffset = kLegacyHeadBytes - 1;
  // Such a head would end past the largest offset there is; no earlier release could have stored
  // it, so there is nothing to name.
  if (extent.start > std::numeric_limits<std::uint64_t>::max() - kLastOffset) return std::nullopt;
  std::string key(extent.key, 0, at + 1);
  key.append(std::to_string(extent.start))
      .append("-")
      .append(std::to_string(extent.start + kLastOffset));
  return key;
}

const std::string* first_visible_header(const http::Headers& headers, std::string_view name) {
  const std::string* value = http::find_header(headers, name);
  return value != nullptr && is_visible_ascii(*value) ? value : nullptr;
}

}  // namespace qlr::server
