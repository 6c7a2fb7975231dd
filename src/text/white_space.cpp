#include "text/white_space.hpp"

namespace qlr::text {
namespace {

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

}  // namespace qlr::text
