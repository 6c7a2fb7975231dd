#include "server/partial_answer.hpp"

#include "text/ascii.hpp"

namespace qlr::server {

namespace {

// A decimal with blanks around it, as header values are sometimes written.
std::optional<std::uint64_t> number(std::string_view text) {
  return text::parse_decimal(text::trim_ows(text));
}

}  // namespace

std::optional<ContentRange> parse_content_range(std::string_view text) {
  text = text::trim_ows(text);
  constexpr std::string_view kUnit = "bytes";
  if (text.size() <= kUnit.size() || !text::iequals(text.substr(0, kUnit.size()), kUnit) ||
      (text[kUnit.size()] != ' ' && text[kUnit.size()] != '\t')) {
    return std::nullopt;
  }
  text.remove_prefix(kUnit.size());
  const std::size_t dash = text.find('-');
  const std::size_t slash = text.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) {
    return std::nullopt;
  }
  const std::optional<std::uint64_t> first = number(text.substr(0, dash));
  const std::optional<std::uint64_t> last = number(text.substr(dash + 1, slash - dash - 1));
  if (!first || !last || *first > *last) return std::nullopt;
  ContentRange range{*first, *last, std::nullopt};
  const std::string_view total = text::trim_ows(text.substr(slash + 1));
  if (total != "*") {
    range.total = text::parse_decimal(total);
    if (!range.total || range.last >= *range.total) return std::nullopt;
  }
  return range;
}

AnswerFault check_partial_head(const std::optional<ContentRange>& range, std::uint64_t first,
                               std::uint64_t last, std::optional<std::uint64_t> declared_size) {
  if (!range || range->first != first || range->last > last) return AnswerFault::ContentRange;
  // Shorter than asked only where the object ends; with an unknown total that cannot be told,
  // and the bytes are still the ones asked for.
  if (range->last < last && range->total && range->last + 1 != *range->total) {
    return AnswerFault::ContentRange;
  }
  if (range->total && declared_size && *range->total != *declared_size) {
    return AnswerFault::ObjectSize;
  }
  return AnswerFault::None;
}

bool body_matches(const ContentRange& range, std::uint64_t body_length) {
  return body_length == range.last - range.first + 1;  // no wrap: first <= last
}

}  // namespace qlr::server
