// RangeEntry: one cached byte range of an upstream object.
//
// Copies share the byte buffer; the bytes themselves are immutable once the entry is built, so an
// entry may be read from any thread. A hit, a promotion into memory, an answer to a client and an
// L2 store all hand the same buffer around and never copy its bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace qlr {

struct RangeEntry {
  std::optional<std::string> content_type;   // the upstream's content type, when it sent one
  std::shared_ptr<const std::string> bytes;  // never null; may be empty
  std::uint64_t start = 0;                   // offset in the object of the first byte held
  std::uint64_t total = 0;                   // the object's length from content-range; 0 = unknown

  std::uint64_t size() const noexcept { return bytes ? bytes->size() : 0; }
};

}  // namespace qlr
