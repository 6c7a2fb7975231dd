// Byte-level helpers shared by the URL parser and the host parser: the percent-encode sets of the
// WHATWG URL Standard as lookup tables, percent-encoding and -decoding into caller-owned strings,
// and the UTF-8 checks the parser needs. Header-only, so the router decodes path parameters with
// the same code; otherwise internal to qlr_url. Stateless and thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace qlr::url::detail {

constexpr bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// What the percent-encoder does with each byte: copy it, write it as %XX, or stop before it
// (the byte ends the component being written, e.g. '?' ends a path).
enum ByteClass : std::uint8_t { kKeep = 0, kEncode = 1, kStop = 2 };

struct ByteClasses {
  std::array<std::uint8_t, 256> of{};

  constexpr ByteClass operator[](char c) const {
    return static_cast<ByteClass>(of[static_cast<unsigned char>(c)]);
  }
};

// A percent-encode set of the URL Standard plus the bytes that end the component. Every set
// contains the C0 controls, DEL and every byte >= 0x80, so UTF-8 text can be encoded byte by byte.
constexpr ByteClasses make_byte_classes(std::string_view encode, std::string_view stop = {}) {
  ByteClasses classes;
  for (int b = 0; b < 256; ++b) classes.of[b] = b < 0x20 || b >= 0x7f ? kEncode : kKeep;
  for (char c : encode) classes.of[static_cast<unsigned char>(c)] = kEncode;
  for (char c : stop) classes.of[static_cast<unsigned char>(c)] = kStop;
  return classes;
}

// The URL Standard's percent-encode sets, beyond the C0 controls they all contain.
inline constexpr std::string_view kFragmentSet = " \"<>`";
inline constexpr std::string_view kQuerySet = " \"#<>";
inline constexpr std::string_view kSpecialQuerySet = " \"#<>'";
inline constexpr std::string_view kPathSet = " \"#<>?`{}";
inline constexpr std::string_view kUserinfoSet = " \"#<>?`{}/:;=@[\\]^|";

inline constexpr ByteClasses kC0ControlBytes = make_byte_classes("");
inline constexpr ByteClasses kUserinfoBytes = make_byte_classes(kUserinfoSet);
inline constexpr ByteClasses kSpecialPathBytes = make_byte_classes(kPathSet, "/\\?#");
inline constexpr ByteClasses kPathBytes = make_byte_classes(kPathSet, "/?#");
inline constexpr ByteClasses kOpaquePathBytes = make_byte_classes("", "?#");
inline constexpr ByteClasses kSpecialQueryBytes = make_byte_classes(kSpecialQuerySet, "#");
inline constexpr ByteClasses kQueryBytes = make_byte_classes(kQuerySet, "#");
inline constexpr ByteClasses kFragmentBytes = make_byte_classes(kFragmentSet);

constexpr int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Appends in[pos..] to `out` up to the first kStop byte (or the end), writing kEncode bytes as %XX
// with upper-case hex digits. Returns the index of the stop byte, or in.size().
inline std::size_t append_percent_encoded(std::string& out, std::string_view in, std::size_t pos,
                                          const ByteClasses& classes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Unescaped runs are copied with one append: most bytes of real URLs need no escaping.
  std::size_t run = pos;
  std::size_t i = pos;
  for (; i < in.size(); ++i) {
    const ByteClass byte_class = classes[in[i]];
    if (byte_class == kKeep) continue;
    out.append(in.data() + run, i - run);
    if (byte_class == kStop) return i;
    const auto byte = static_cast<unsigned char>(in[i]);
    const char escaped[3] = {'%', kHex[byte >> 4], kHex[byte & 0xf]};
    out.append(escaped, 3);
    run = i + 1;
  }
  out.append(in.data() + run, i - run);
  return i;
}

// Appends `in` with every %XX (two hex digits) replaced by its byte; a '%' not followed by two
// hex digits is kept as it is.
inline void append_percent_decoded(std::string& out, std::string_view in) {
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size() && hex_value(in[i + 1]) >= 0 &&
        hex_value(in[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2]));
      i += 2;
    } else {
      out += in[i];
    }
  }
}

// Examines the UTF-8 sequence starting at in[i] as the WHATWG Encoding Standard's decoder does.
// Returns its length if it is well formed; otherwise returns 0 and sets `ill_formed` to the length
// of the maximal ill-formed subpart (at least 1), which that decoder turns into one U+FFFD.
inline std::size_t utf8_sequence(std::string_view in, std::size_t i, std::size_t& ill_formed) {
  const auto lead = static_cast<unsigned char>(in[i]);
  if (lead < 0x80) return 1;
  int needed = 0;
  unsigned char lower = 0x80;
  unsigned char upper = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    needed = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    needed = 2;
    if (lead == 0xE0) lower = 0xA0;  // overlong
    if (lead == 0xED) upper = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    needed = 3;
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
    lower = 0x80;
    upper = 0xBF;
  }
  return j - i;
}

inline bool is_valid_utf8(std::string_view in) {
  std::size_t ill_formed = 0;
  for (std::size_t i = 0; i < in.size();) {
    const std::size_t length = utf8_sequence(in, i, ill_formed);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

// Appends `in` with each maximal ill-formed UTF-8 subpart replaced by U+FFFD (EF BF BD), which is
// what a UTF-8 decode followed by a UTF-8 encode does.
inline void append_utf8_replacing_errors(std::string& out, std::string_view in) {
  std::size_t ill_formed = 0;
  for (std::size_t i = 0; i < in.size();) {
    const std::size_t length = utf8_sequence(in, i, ill_formed);
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      i += ill_formed;
    } else {
      out.append(in.data() + i, length);
      i += length;
    }
  }
}

}  // namespace qlr::url::detail
