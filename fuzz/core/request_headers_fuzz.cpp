// Feeds arbitrary bytes to the four request-header parsers and the text helpers. Beyond crashes
// and sanitizer reports, it aborts when a parsed value breaks its invariant: a byte range ending
// before it starts, a head extent that is empty or keyed by anything but the trimmed input, a tail
// key that does not end in "@tail:" and the plain size, a legacy head key that does not parse back
// to the fixed head, or a decimal that does not survive printing and reading again.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "server/request_headers.hpp"
#include "text/ascii.hpp"
#include "text/white_space.hpp"

namespace {

using namespace qlr::server;
using qlr::text::is_visible_ascii;
using qlr::text::parse_decimal;
using qlr::text::trim_white_space;

[[noreturn]] void fail(const char* what, std::string_view input) {
  std::fprintf(stderr, "request_headers_fuzz: %s: %.*s\n", what, static_cast<int>(input.size()),
               input.data());
  std::abort();
}

void check_decimal(std::string_view input) {
  const auto value = parse_decimal(input);
  if (!value) return;
  if (parse_decimal(std::to_string(*value)) != value) fail("decimal does not round-trip", input);
}

void check_trim(std::string_view input) {
  const std::string_view trimmed = trim_white_space(input);
  if (trimmed.data() < input.data() ||
      trimmed.data() + trimmed.size() > input.data() + input.size()) {
    fail("trimmed text outside the input", input);
  }
  if (trim_white_space(trimmed) != trimmed) fail("trimming is not idempotent", input);
}

void check_byte_range(std::string_view input) {
  const auto range = ByteRange::parse(input);
  if (!range) return;
  if (range->end && *range->end < range->start) fail("range ends before it starts", input);
  if (!input.starts_with("bytes=") || input.find(',') != std::string_view::npos) {
    fail("range parsed outside its grammar", input);
  }
}

void check_head_extent(std::string_view input) {
  const auto extent = parse_cache_key(input);
  if (!extent) return;
  if (extent->start >= extent->end) fail("head extent is empty", input);
  if (extent->key != trim_white_space(input)) fail("head key is not the trimmed input", input);
  // The legacy key names the fixed head at the same start and must itself be a head-extent key.
  const auto legacy = legacy_head_key(*extent);
  if (!legacy) {
    if (extent->start <= UINT64_MAX - (kLegacyHeadBytes - 1)) fail("legacy key missing", input);
    return;
  }
  const auto again = parse_cache_key(*legacy);
  if (!again || again->key != *legacy || again->start != extent->start ||
      again->end != extent->start + (kLegacyHeadBytes - 1)) {
    fail("legacy key does not parse back", input);
  }
}

void check_tail_policy(std::string_view input) {
  const auto policy = parse_tail_policy(input);
  if (!policy) return;
  const std::string suffix = "@tail:" + std::to_string(policy->object_size);
  if (!std::string_view(policy->key).ends_with(suffix)) fail("tail key suffix", input);
  const std::string_view prefix =
      std::string_view(policy->key).substr(0, policy->key.size() - suffix.size());
  if (!trim_white_space(input).starts_with(prefix)) fail("tail prefix not from the input", input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  check_decimal(input);
  check_trim(input);
  check_byte_range(input);
  check_head_extent(input);
  check_tail_policy(input);
  if (const auto total = parse_content_range_total(input)) {
    if (parse_decimal(std::to_string(*total)) != total) fail("total does not round-trip", input);
  }
  (void)is_visible_ascii(input);
  return 0;
}
