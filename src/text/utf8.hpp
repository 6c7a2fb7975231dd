// UTF-8 checks shared by every folder that takes text from outside: the command line, URLs and the
// router's path parameters, L2 entry files, metric labels. One decoder, following the Unicode
// table of well-formed byte sequences (no overlong forms, no surrogates, nothing above U+10FFFF)
// as the WHATWG Encoding Standard's decoder does. Header-only and stateless.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qlr::text {

// Examines the UTF-8 sequence starting at in[i] (REQUIRES: i < in.size()). Returns its length and
// sets `cp` to its code point when it is well formed; otherwise returns 0 and sets `ill_formed`
// to the length of the maximal ill-formed subpart (at least 1), which a decoder turns into one
// U+FFFD.
inline std::size_t utf8_sequence(std::string_view in, std::size_t i, char32_t& cp,
                                 std::size_t& ill_formed) {
  const auto lead = static_cast<unsigned char>(in[i]);
  if (lead < 0x80) {
    cp = lead;
    return 1;
  }
  int needed = 0;
  unsigned char lower = 0x80;
  unsigned char upper = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    needed = 1;
    cp = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    needed = 2;
    cp = lead & 0x0Fu;
    if (lead == 0xE0) lower = 0xA0;  // overlong
    if (lead == 0xED) upper = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    needed = 3;
    cp = lead & 0x07u;
    if (lead == 0xF0) lower = 0x90;  // overlong
    if (lead == 0xF4) upper = 0x8F;  // above U+10FFFF
  } else {
    ill_formed = 1;
    return 0;
  }
  std::size_t j = i + 1;
  for (int seen = 0; seen < needed; ++seen, ++j) {
    const auto byte = j < in.size() ? static_cast<unsigned char>(in[j]) : 0;
    if (j >= in.size() || byte < lower || byte > upper) {
      // The offending byte is not consumed: it starts the next sequence.
      ill_formed = j - i;
      return 0;
    }
    cp = (cp << 6) | (byte & 0x3Fu);
    lower = 0x80;
    upper = 0xBF;
  }
  return j - i;
}

inline bool is_utf8(std::string_view in) noexcept {
  char32_t cp = 0;
  std::size_t ill_formed = 0;
  for (std::size_t i = 0; i < in.size();) {
    const std::size_t length = utf8_sequence(in, i, cp, ill_formed);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

// Appends `in` with each maximal ill-formed UTF-8 subpart replaced by U+FFFD (EF BF BD), which is
// what a UTF-8 decode followed by a UTF-8 encode does.
inline void append_utf8_replacing_errors(std::string& out, std::string_view in) {
  char32_t cp = 0;
  std::size_t ill_formed = 0;
  for (std::size_t i = 0; i < in.size();) {
    const std::size_t length = utf8_sequence(in, i, cp, ill_formed);
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      i += ill_formed;
    } else {
      out.append(in.data() + i, length);
      i += length;
    }
  }
}

}  // namespace qlr::text
