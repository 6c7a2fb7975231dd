// The host parser in one file, and longer than most: the standard's IPv4 (every numeric form),
// IPv6, opaque-host and domain algorithms share its percent-decoding and code-point checks, and
// read best beside each other in the standard's own order.
#include "url/host.hpp"

#include <idn2.h>

#include <array>
#include <cstdint>
#include <memory>

#include "text/ascii.hpp"
#include "text/utf8.hpp"
#include "url/encoding.hpp"

namespace qlr::url::detail {
namespace {

constexpr bool is_forbidden_host_byte(unsigned char c) {
  switch (c) {
    case 0x00:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

constexpr bool is_forbidden_domain_byte(unsigned char c) {
  return is_forbidden_host_byte(c) || c < 0x20 || c == '%' || c == 0x7f;
}

// 1 for bytes that make a domain invalid, 2 for bytes >= 0x80; the ASCII fast path tests both
// with one lookup per byte.
constexpr std::array<std::uint8_t, 256> kDomainByteKinds = [] {
  std::array<std::uint8_t, 256> kinds{};
  for (int b = 0; b < 256; ++b) {
    kinds[b] = b >= 0x80 ? 2 : is_forbidden_domain_byte(static_cast<unsigned char>(b)) ? 1 : 0;
  }
  return kinds;
}();

bool is_ascii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

bool starts_with_ace_prefix(std::string_view label) {
  return label.size() >= 4 && text::ascii_lower(label[0]) == 'x' &&
         text::ascii_lower(label[1]) == 'n' && label[2] == '-' && label[3] == '-';
}

// ---------------------------------------------------------------------------------------------
// IPv6

std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view in) {
  std::array<std::uint16_t, 8> address{};
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  if (!in.empty() && in[0] == ':') {
    if (in.size() < 2 || in[1] != ':') return std::nullopt;
    p = 2;
    compress = ++piece;
  }
  while (p < in.size()) {
    if (piece == 8) return std::nullopt;
    if (in[p] == ':') {
      if (compress != -1) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && p < in.size() && hex_value(in[p]) >= 0) {
      value = value * 16 + static_cast<unsigned>(hex_value(in[p]));
      ++p;
      ++length;
    }
    if (p < in.size() && in[p] == '.') {
      // Embedded IPv4 in the last 32 bits; the hex digits just read were its first number.
      if (length == 0) return std::nullopt;
      p -= length;
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (p < in.size()) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (in[p] == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (p >= in.size() || !is_ascii_digit(in[p])) return std::nullopt;
        while (p < in.size() && is_ascii_digit(in[p])) {
          const int number = in[p] - '0';
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            return std::nullopt;  // leading zero
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (p < in.size() && in[p] == ':') {
      ++p;
      if (p >= in.size()) return std::nullopt;
    } else if (p < in.size()) {
      return std::nullopt;
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress != -1) {
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

void append_ipv6(std::string& out, const std::array<std::uint16_t, 8>& address) {
  // Compress the first longest run of two or more zero pieces.
  int compress = -1;
  int best = 1;
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j == i ? i + 1 : j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out += '[';
  for (int i = 0; i < 8; ++i) {
    if (i == compress) {
      out += i == 0 ? "::" : ":";
      i += best - 1;
      continue;
    }
    const unsigned v = address[i];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned digit = (v >> shift) & 0xf;
      if (digit != 0 || started || shift == 0) {
        out += kHex[digit];
        started = true;
      }
    }
    if (i != 7) out += ':';
  }
  out += ']';
}

// ---------------------------------------------------------------------------------------------
// IPv4

// Any value this large already fails every range check, so saturating here keeps the arithmetic
// in 64 bits for inputs with thousands of digits.
constexpr std::uint64_t kIpv4Saturated = std::uint64_t{1} << 40;

std::optional<std::uint64_t> parse_ipv4_number(std::string_view in) {
  if (in.empty()) return std::nullopt;
  unsigned radix = 10;
  if (in.size() >= 2 && in[0] == '0' && (in[1] == 'x' || in[1] == 'X')) {
    in.remove_prefix(2);
    radix = 16;
  } else if (in.size() >= 2 && in[0] == '0') {
    in.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (char c : in) {
    const int digit = hex_value(c);
    if (digit < 0 || static_cast<unsigned>(digit) >= radix) return std::nullopt;
    value = value * radix + static_cast<unsigned>(digit);
    if (value > kIpv4Saturated) value = kIpv4Saturated;
  }
  return value;
}

// True when the last label (ignoring one trailing dot) is numeric, in which case the whole host
// must parse as IPv4: this is what makes "1.2.3.0x4" an address and "1.2.3.a" a domain.
bool ends_in_number(std::string_view domain) {
  if (domain.empty()) return false;
  if (domain.back() == '.') domain.remove_suffix(1);
  const std::size_t dot = domain.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? domain : domain.substr(dot + 1);
  if (!last.empty()) {
    bool all_digits = true;
    for (char c : last) all_digits = all_digits && is_ascii_digit(c);
    if (all_digits) return true;
  }
  return parse_ipv4_number(last).has_value();
}

std::optional<std::uint32_t> parse_ipv4(std::string_view in) {
  if (!in.empty() && in.back() == '.') in.remove_suffix(1);
  std::array<std::uint64_t, 4> numbers{};
  std::size_t count = 0;
  while (true) {
    const std::size_t dot = in.find('.');
    if (count == numbers.size()) return std::nullopt;
    const auto number = parse_ipv4_number(in.substr(0, dot));
    if (!number) return std::nullopt;
    numbers[count++] = *number;
    if (dot == std::string_view::npos) break;
    in.remove_prefix(dot + 1);
  }
  std::uint64_t ipv4 = numbers[count - 1];
  if (ipv4 >= (std::uint64_t{1} << (8 * (5 - count)))) return std::nullopt;
  for (std::size_t i = 0; i + 1 < count; ++i) {
    if (numbers[i] > 255) return std::nullopt;
    ipv4 += numbers[i] << (8 * (3 - i));
  }
  return static_cast<std::uint32_t>(ipv4);
}

void append_ipv4(std::string& out, std::uint32_t address) {
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((address >> shift) & 0xff);
    if (shift != 0) out += '.';
  }
}

// ---------------------------------------------------------------------------------------------
// Domains

struct Idn2Free {
  void operator()(void* p) const { idn2_free(p); }
};

// libidn2's checks for IDNA2008 that UTS #46, as the URL Standard applies it, does not make:
// symbols such as U+2603 and emoji are disallowed by IDNA2008 but valid in UTS #46, and the
// CONTEXTO rules do not exist in UTS #46 at all.
bool is_idna2008_only_error(int rc) {
  return rc == IDN2_DISALLOWED || rc == IDN2_CONTEXTO || rc == IDN2_CONTEXTO_NO_RULE ||
         rc == IDN2_UNASSIGNED;
}

// The four code points that transitional and nontransitional processing map differently
// (U+00DF, U+03C2, U+200C, U+200D).
bool has_deviation_character(std::string_view label) {
  for (std::string_view deviation : {"\xC3\x9F", "\xCF\x82", "\xE2\x80\x8C", "\xE2\x80\x8D"}) {
    if (label.find(deviation) != std::string_view::npos) return true;
  }
  return false;
}

// Code points of the right-to-left blocks (Hebrew, Arabic, Syriac, Thaana, NKo, ..., their
// presentation forms, and the RTL ranges of the supplementary planes). A label holding one makes
// the domain a Bidi domain name, whose labels must all pass the Bidi rule.
bool is_rtl_block(std::uint32_t cp) {
  return (cp >= 0x0590 && cp <= 0x08FF) || (cp >= 0xFB1D && cp <= 0xFDFF) ||
         (cp >= 0xFE70 && cp <= 0xFEFC) || (cp >= 0x10800 && cp <= 0x10FFF) ||
         (cp >= 0x1E800 && cp <= 0x1EFFF);
}

// `text` must be valid UTF-8.
bool has_rtl_code_point(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    std::uint32_t cp = lead & (0x7F >> length);
    for (std::size_t k = 1; k < length && i + k < text.size(); ++k) {
      cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    }
    if (is_rtl_block(cp)) return true;
    i += length;
  }
  return false;
}

bool is_bidi_domain(std::string_view domain) {
  if (has_rtl_code_point(domain)) return true;
  while (true) {
    const std::size_t dot = domain.find('.');
    const std::string_view label = domain.substr(0, dot);
    if (starts_with_ace_prefix(label) && is_ascii(label)) {
      std::string input(label);
      for (char& c : input) c = text::ascii_lower(c);
      char* raw = nullptr;
      const int rc = idn2_to_unicode_8z8z(input.c_str(), &raw, 0);
      const std::unique_ptr<char, Idn2Free> decoded(raw);
      if (rc == IDN2_OK && decoded && text::is_utf8(decoded.get()) &&
          has_rtl_code_point(decoded.get())) {
        return true;
      }
    }
    if (dot == std::string_view::npos) return false;
    domain.remove_prefix(dot + 1);
  }
}

// Converts one label with libidn2 (UTS #46 mapping, NFC, validity checks, Punycode) and appends
// the result. libidn2 applies the IDNA2008 repertoire on top of UTS #46; when only that stricter
// check fails, the label is converted again with transitional processing, which skips it and
// maps exactly as nontransitional processing does as long as no deviation character is present.
// That second pass also skips libidn2's Bidi check, so Bidi domains never take it
// (`allow_fallback` false) and are held to IDNA2008's repertoire instead.
bool append_label_ascii(std::string& out, std::string_view label, bool allow_fallback) {
  const std::string input(label);  // libidn2 takes NUL-terminated text
  std::uint8_t* raw = nullptr;
  int rc = idn2_lookup_u8(reinterpret_cast<const std::uint8_t*>(input.c_str()), &raw,
                          IDN2_NONTRANSITIONAL);
  std::unique_ptr<std::uint8_t, Idn2Free> result(raw);
  if (rc != IDN2_OK && allow_fallback && is_idna2008_only_error(rc) &&
      !has_deviation_character(label)) {
    raw = nullptr;
    rc = idn2_lookup_u8(reinterpret_cast<const std::uint8_t*>(input.c_str()), &raw,
                        IDN2_TRANSITIONAL);
    result.reset(raw);
  }
  if (rc != IDN2_OK || result == nullptr) return false;
  out += reinterpret_cast<const char*>(result.get());
  return true;
}

bool has_ace_label(std::string_view domain) {
  while (true) {
    const std::size_t dot = domain.find('.');
    if (starts_with_ace_prefix(domain.substr(0, dot))) return true;
    if (dot == std::string_view::npos) return false;
    domain.remove_prefix(dot + 1);
  }
}

// Checks that every "xn--" label of a lower-case ASCII domain decodes to a valid label. This is
// all UTS #46 ToASCII does to an ASCII domain besides lower-casing.
bool ascii_domain_valid(std::string_view domain) {
  if (!has_ace_label(domain)) return true;
  const bool allow_fallback = !is_bidi_domain(domain);
  std::string scratch;
  while (true) {
    const std::size_t dot = domain.find('.');
    const std::string_view label = domain.substr(0, dot);
    if (starts_with_ace_prefix(label)) {
      scratch.clear();
      if (!append_label_ascii(scratch, label, allow_fallback)) return false;
    }
    if (dot == std::string_view::npos) return true;
    domain.remove_prefix(dot + 1);
  }
}

// Length of a label separator at the start of `s`: '.' or one of the three full stops that
// UTS #46 maps to '.' (U+3002, U+FF0E, U+FF61); 0 if there is none.
std::size_t label_separator_length(std::string_view s) {
  if (s[0] == '.') return 1;
  if (s.size() >= 3 && (s.substr(0, 3) == "\xE3\x80\x82" || s.substr(0, 3) == "\xEF\xBC\x8E" ||
                        s.substr(0, 3) == "\xEF\xBD\xA1")) {
    return 3;
  }
  return 0;
}

// UTS #46 ToASCII of a domain holding non-ASCII text, label by label: ASCII labels are only
// lower-cased (the URL Standard does not check hyphens or lengths), the others go through
// libidn2. Splitting before mapping is equivalent to mapping first because the mapping works
// code point by code point and NFC never composes across a full stop.
bool append_unicode_domain_ascii(std::string& out, std::string_view domain) {
  const bool allow_fallback = !is_bidi_domain(domain);
  std::string scratch;
  std::size_t label_start = 0;
  for (std::size_t i = 0;;) {
    const std::size_t separator = i < domain.size() ? label_separator_length(domain.substr(i)) : 0;
    if (i < domain.size() && separator == 0) {
      ++i;
      continue;
    }
    const std::string_view label = domain.substr(label_start, i - label_start);
    if (is_ascii(label)) {
      const std::size_t start = out.size();
      for (char c : label) out += text::ascii_lower(c);
      if (starts_with_ace_prefix(label) &&
          !append_label_ascii(scratch, std::string_view(out).substr(start), allow_fallback)) {
        return false;
      }
    } else if (!append_label_ascii(out, label, allow_fallback)) {
      return false;
    }
    if (i >= domain.size()) return true;
    out += '.';
    i += separator;
    label_start = i;
  }
}

std::optional<HostKind> parse_domain(std::string_view input, std::string& out) {
  std::string decoded;
  std::string_view domain = input;
  if (input.find('%') != std::string_view::npos) {
    decoded.reserve(input.size());
    append_percent_decoded(decoded, input);
    domain = decoded;
  }
  // An ASCII character keeps its identity through UTS #46 mapping and Punycode, so a forbidden
  // one makes the host invalid whatever the rest of the domain is; checking first also keeps
  // NUL bytes away from libidn2.
  std::uint8_t kinds = 0;
  for (char c : domain) {
    const std::uint8_t kind = kDomainByteKinds[static_cast<unsigned char>(c)];
    if (kind == 1) return std::nullopt;
    kinds |= kind;
  }
  const std::size_t start = out.size();
  if (kinds == 0) {
    out.append(domain);
    for (std::size_t i = start; i < out.size(); ++i) out[i] = text::ascii_lower(out[i]);
    if (!ascii_domain_valid(std::string_view(out).substr(start))) return std::nullopt;
  } else {
    // Invalid UTF-8 decodes to U+FFFD, which UTS #46 disallows.
    if (!text::is_utf8(domain)) return std::nullopt;
    if (!append_unicode_domain_ascii(out, domain)) return std::nullopt;
    const std::string_view ascii_domain = std::string_view(out).substr(start);
    for (char c : ascii_domain) {
      if (is_forbidden_domain_byte(static_cast<unsigned char>(c))) return std::nullopt;
    }
    // The serialised host must parse back to itself, so it has to pass the checks an ASCII
    // domain gets; libidn2 may refuse, as an A-label, a label it produced itself.
    if (!ascii_domain_valid(ascii_domain)) return std::nullopt;
  }
  const std::string_view ascii_domain = std::string_view(out).substr(start);
  if (ascii_domain.empty()) return std::nullopt;
  if (ends_in_number(ascii_domain)) {
    const auto ipv4 = parse_ipv4(ascii_domain);
    if (!ipv4) return std::nullopt;
    out.resize(start);
    append_ipv4(out, *ipv4);
    return HostKind::Ipv4;
  }
  return HostKind::Domain;
}

}  // namespace

std::optional<HostKind> parse_host(std::string_view input, bool special, std::string& out) {
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return std::nullopt;
    const auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::nullopt;
    append_ipv6(out, *address);
    return HostKind::Ipv6;
  }
  if (!special) {
    for (char c : input) {
      if (is_forbidden_host_byte(static_cast<unsigned char>(c))) return std::nullopt;
    }
    if (input.empty()) return HostKind::Empty;
    append_percent_encoded(out, input, 0, kC0ControlBytes);
    return HostKind::Opaque;
  }
  if (input.empty()) return std::nullopt;
  return parse_domain(input, out);
}

}  // namespace qlr::url::detail
