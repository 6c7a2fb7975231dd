// The check a fetched 206 passes before any byte of it is served or cached.
//
// The upstream is input like any other: stores, gateways and caches in front of S3 have sent
// ranges other than the one asked for, totals below the last byte, and bodies of another length
// than their content-range says. A range fetch uses an answer only when its `content-range` is
// well formed and agrees with the request, with the body and with the object size the read
// declared; everything else is a failed fetch. Pure functions: no state, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace qlr::server {

// A `content-range` value of a 206: "bytes {first}-{last}/{total}" with total "*" when unknown.
struct ContentRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::optional<std::uint64_t> total;

  bool operator==(const ContentRange&) const = default;
};

// Parses "bytes A-B/T" or "bytes A-B/*" (the unit in any case, blanks allowed around the value
// and around the numbers): A <= B, and B < T when T is given. Anything else gives none, among it
// the "bytes */T" of a 416.
std::optional<ContentRange> parse_content_range(std::string_view text);

// Why an answer is refused, or none when it may be used.
enum class AnswerFault {
  None,
  ContentRange,  // missing, malformed, or another range than the one asked for
  ObjectSize,    // the object's total differs from the size the read declared
};

// The head of a 206 answer to "bytes={first}-{last}", given its `content-range` (none when it
// had none or an unreadable one), against the request and, when known, the object size the read
// declared. Accepted: the answer starts at `first`; it ends at `last` or before it, where the
// object ends (last + 1 = total) or where its total is unknown; and the total, when given, equals
// `declared_size`, when that is given.
AnswerFault check_partial_head(const std::optional<ContentRange>& range, std::uint64_t first,
                               std::uint64_t last, std::optional<std::uint64_t> declared_size);

// The body of an answer whose head passed: exactly last - first + 1 bytes of the content-range.
bool body_matches(const ContentRange& range, std::uint64_t body_length);

}  // namespace qlr::server
