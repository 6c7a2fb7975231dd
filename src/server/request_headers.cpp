#include "server/request_headers.hpp"

#include <charconv>
#include <cstddef>
#include <limits>
#include <system_error>

#include "text/ascii.hpp"
#include "text/white_space.hpp"

namespace qlr::server {
namespace {

constexpr std::string_view kTailMarker = "@tail:";
constexpr std::string_view kMaxParam = "max=";

}  // namespace

std::optional<HeadExtent> parse_cache_key(std::string_view text) {
  const std::string_view key = text::trim_white_space(text);
  if (key.find(',') != std::string_view::npos) return std::nullopt;
  // The prefix is opaque and may itself contain '@'; only the last one starts the extent.
  const std::size_t at = key.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view extent = key.substr(at + 1);
  const std::size_t dash = extent.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const auto start = text::parse_decimal(text::trim_white_space(extent.substr(0, dash)));
  const auto end = text::parse_decimal(text::trim_white_space(extent.substr(dash + 1)));
  if (!start || !end || *start >= *end) return std::nullopt;
  // The key is the client's text, not a rebuilt one: every process sharing an L2 directory must
  // find the entry under exactly what the client wrote.
  return HeadExtent{std::string(key), *start, *end};
}

std::optional<TailPolicy> parse_tail_policy(std::string_view text) {
  const std::string_view trimmed = text::trim_white_space(text);
  const std::size_t at = trimmed.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view prefix = trimmed.substr(0, at);
  const std::string_view params = trimmed.substr(at + 1);
  const std::size_t semicolon = params.find(';');
  if (semicolon == std::string_view::npos) return std::nullopt;
  const auto object_size = text::parse_decimal(text::trim_white_space(params.substr(0, semicolon)));
  if (!object_size) return std::nullopt;

  std::optional<std::uint64_t> max_tail;
  std::string_view rest = params.substr(semicolon + 1);
  while (!max_tail) {
    const std::size_t next = rest.find(';');
    const std::string_view piece = text::trim_white_space(rest.substr(0, next));
    // "max=" alone has no number; a "max=" whose number does not read is skipped so that a later
    // well-formed one can still apply.
    if (piece.size() > kMaxParam.size() && piece.starts_with(kMaxParam)) {
      max_tail = text::parse_decimal(piece.substr(kMaxParam.size()));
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
  return text::parse_decimal(text::trim_white_space(total));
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
  return value != nullptr && text::is_visible_ascii(*value) ? value : nullptr;
}

}  // namespace qlr::server
