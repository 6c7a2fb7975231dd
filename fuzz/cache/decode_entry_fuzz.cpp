// decode_entry on arbitrary bytes: it must never read outside the input, every file it accepts
// must be canonical, i.e. encode back to exactly the bytes it came from, and an accepted content
// type must be fit for a response head (UTF-8, a header field value, within the length cap).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cache/l2_entry.hpp"
#include "http/message.hpp"
#include "text/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view file(reinterpret_cast<const char*>(data), size);
  const auto entry = qlr::decode_entry(file);
  if (!entry) return 0;
  if (!entry->bytes) std::abort();
  if (entry->content_type &&
      (entry->content_type->empty() || !qlr::text::is_utf8(*entry->content_type) ||
       !qlr::http::valid_field_value(*entry->content_type) ||
       entry->content_type->size() > qlr::kMaxEntryContentType)) {
    std::abort();
  }
  if (qlr::encode_entry(*entry) != file) std::abort();
  return 0;
}
