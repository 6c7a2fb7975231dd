// ByteRange: one byte range of a `range` request header, as the proxy understands it.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace qlr::server {

struct ByteRange {
  std::uint64_t start = 0;           // first requested byte
  std::optional<std::uint64_t> end;  // last requested byte, inclusive; none for "bytes={start}-"

  // Parses "bytes={start}-{end}" or "bytes={start}-". Returns none for anything else (suffix
  // ranges, several ranges, end below start, numbers outside 64 bits, other units).
  static std::optional<ByteRange> parse(std::string_view text);

  bool operator==(const ByteRange&) const = default;
};

}  // namespace qlr::server
