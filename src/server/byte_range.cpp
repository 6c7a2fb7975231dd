#include "server/byte_range.hpp"

#include "text/ascii.hpp"
#include "text/white_space.hpp"

namespace qlr::server {
namespace {

constexpr std::string_view kBytesUnit = "bytes=";

}  // namespace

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
  const auto start = text::parse_decimal(text::trim_white_space(ranges.substr(0, dash)));
  if (!start) return std::nullopt;
  const std::string_view end_text = text::trim_white_space(ranges.substr(dash + 1));
  if (end_text.empty()) return ByteRange{*start, std::nullopt};
  const auto end = text::parse_decimal(end_text);
  if (!end || *end < *start) return std::nullopt;
  return ByteRange{*start, *end};
}

}  // namespace qlr::server
