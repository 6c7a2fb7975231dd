// Byte-level helpers shared by the URL parser and the host parser: the percent-encode sets of the
// WHATWG URL Standard as lookup tables, percent-encoding and -decoding into caller-owned
// strings. Header-only, so the router decodes path parameters with the same code; otherwise
// internal to qlr_url. Stateless and thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace qlr::url::detail {

constexpr bool is_ascii_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
constexpr bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}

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

}  // namespace qlr::url::detail
