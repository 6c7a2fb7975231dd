// The basic URL parser as one state machine, in the standard's order of states: split up, its
// states would only pass the half-built URL between files.
#include "url/url.hpp"

#include <utility>

#include "text/ascii.hpp"
#include "text/utf8.hpp"
#include "url/encoding.hpp"
#include "url/host.hpp"

namespace qlr::url {
namespace detail {
namespace {

constexpr bool is_scheme_char(char c) {
  return is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.';
}

constexpr bool is_c0_control_or_space(char c) {
  return static_cast<unsigned char>(c) <= 0x20;
}
constexpr bool is_tab_or_newline(char c) {
  return c == '\t' || c == '\n' || c == '\r';
}

struct SpecialScheme {
  std::string_view name;
  int default_port;  // -1: none
};
constexpr SpecialScheme kSpecialSchemes[] = {
    {"ftp", 21}, {"file", -1}, {"http", 80}, {"https", 443}, {"ws", 80}, {"wss", 443},
};

// Alpha followed by ':' or '|', the form "C:" takes in a file path.
bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

bool equals_lower(std::string_view s, std::string_view lower) {
  if (s.size() != lower.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (text::ascii_lower(s[i]) != lower[i]) return false;
  }
  return true;
}

// Path segments that mean "this directory" / "parent directory", also when the dots arrive
// percent-encoded (the path percent-encode set leaves '%' alone, so the text is as typed).
bool is_single_dot(std::string_view s) {
  return s == "." || equals_lower(s, "%2e");
}
bool is_double_dot(std::string_view s) {
  return s == ".." || equals_lower(s, ".%2e") || equals_lower(s, "%2e.") ||
         equals_lower(s, "%2e%2e");
}

}  // namespace

// Builds one Url while walking the (already cleaned) input once, writing the serialisation
// straight into the href buffer. Each member follows a state, or a run of states, of the WHATWG
// URL Standard's basic URL parser with no base URL and no state override; the output always comes
// out in href order, so no component is ever moved after it is written (except the "/." prefix
// that keeps a host-less path starting with "//" from reading as an authority).
class UrlBuilder {
 public:
  explicit UrlBuilder(std::string_view in) : in_(in), out_(url_.href_) {}

  std::optional<Url> build();

 private:
  bool is_slash(char c) const { return c == '/' || (url_.special_ && c == '\\'); }
  void set_no_authority();
  bool parse_authority(std::size_t& pos);
  bool parse_file_authority(std::size_t pos);
  void parse_path_start(std::size_t pos);
  void parse_path(std::size_t pos);
  void shorten_path();
  void parse_opaque_path(std::size_t pos);
  void parse_query_and_fragment(std::size_t pos);

  std::string_view in_;
  Url url_;
  std::string& out_;
  int default_port_ = -1;
  bool file_ = false;
};

std::optional<Url> UrlBuilder::build() {
  const std::size_t n = in_.size();
  if (n == 0 || !is_ascii_alpha(in_[0])) return std::nullopt;
  std::size_t colon = 1;
  while (colon < n && is_scheme_char(in_[colon])) ++colon;
  if (colon == n || in_[colon] != ':') return std::nullopt;

  // Inputs are usually serialised URLs already; the slack absorbs a few escapes.
  out_.reserve(n + 16);
  for (std::size_t i = 0; i < colon; ++i) out_ += text::ascii_lower(in_[i]);
  url_.scheme_end_ = colon;
  out_ += ':';
  const std::string_view scheme(out_.data(), colon);
  for (const auto& special : kSpecialSchemes) {
    if (scheme == special.name) {
      url_.special_ = true;
      default_port_ = special.default_port;
      file_ = special.name == "file";
    }
  }

  std::size_t pos = colon + 1;
  if (file_) {
    if (!parse_file_authority(pos)) return std::nullopt;
  } else if (url_.special_) {
    // Any run of slashes and backslashes introduces the authority, even none at all.
    while (pos < n && is_slash(in_[pos])) ++pos;
    if (!parse_authority(pos)) return std::nullopt;
    parse_path_start(pos);
  } else if (pos < n && in_[pos] == '/') {
    if (pos + 1 < n && in_[pos + 1] == '/') {
      pos += 2;
      if (!parse_authority(pos)) return std::nullopt;
      parse_path_start(pos);
    } else {
      set_no_authority();
      parse_path(pos + 1);
    }
  } else {
    set_no_authority();
    parse_opaque_path(pos);
  }
  return std::move(url_);
}

void UrlBuilder::set_no_authority() {
  const std::size_t at = out_.size();
  url_.username_start_ = url_.username_end_ = at;
  url_.password_start_ = url_.password_end_ = at;
  url_.host_start_ = url_.host_end_ = url_.port_end_ = at;
  url_.host_kind_ = HostKind::None;
}

// Authority, host and port states. On success `pos` is left at the character that ends the
// authority.
bool UrlBuilder::parse_authority(std::size_t& pos) {
  const std::size_t n = in_.size();
  // The authority ends where the path, query or fragment begins.
  const ByteClasses& path_bytes = url_.special_ ? kSpecialPathBytes : kPathBytes;
  std::size_t end = pos;
  while (end < n && path_bytes[in_[end]] != kStop) ++end;
  std::string_view authority = in_.substr(pos, end - pos);
  pos = end;

  out_ += "//";
  url_.username_start_ = url_.username_end_ = out_.size();
  url_.password_start_ = url_.password_end_ = out_.size();
  // The last '@' ends the userinfo; earlier ones belong to it and get percent-encoded, which
  // is what the parser's repeated "%40" prepending amounts to.
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    authority.remove_prefix(at + 1);
    if (authority.empty()) return false;
    const std::size_t colon = userinfo.find(':');
    append_percent_encoded(out_, userinfo.substr(0, colon), 0, kUserinfoBytes);
    url_.username_end_ = url_.password_start_ = url_.password_end_ = out_.size();
    if (colon != std::string_view::npos && colon + 1 < userinfo.size()) {
      out_ += ':';
      url_.password_start_ = out_.size();
      append_percent_encoded(out_, userinfo.substr(colon + 1), 0, kUserinfoBytes);
      url_.password_end_ = out_.size();
    }
    if (out_.size() != url_.username_start_) out_ += '@';
  }

  // The host ends at the first ':' that is not inside an IPv6 literal.
  std::size_t port_colon = std::string_view::npos;
  bool inside_brackets = false;
  for (std::size_t i = 0; i < authority.size(); ++i) {
    const char c = authority[i];
    if (c == '[') {
      inside_brackets = true;
    } else if (c == ']') {
      inside_brackets = false;
    } else if (c == ':' && !inside_brackets) {
      port_colon = i;
      break;
    }
  }
  const std::string_view host_text = authority.substr(0, port_colon);
  if (host_text.empty() && (port_colon != std::string_view::npos || url_.special_)) return false;
  url_.host_start_ = out_.size();
  const auto kind = parse_host(host_text, url_.special_, out_);
  if (!kind) return false;
  url_.host_kind_ = *kind;
  url_.host_end_ = url_.port_end_ = out_.size();

  if (port_colon != std::string_view::npos) {
    const std::string_view digits = authority.substr(port_colon + 1);
    std::int32_t port = 0;
    for (char c : digits) {
      if (!is_ascii_digit(c)) return false;
      port = port * 10 + (c - '0');
      if (port > 65535) return false;
    }
    if (!digits.empty() && port != default_port_) {
      out_ += ':';
      out_ += std::to_string(port);
      url_.port_end_ = out_.size();
      url_.port_ = port;
    }
  }
  return true;
}

// File, file slash and file host states. A file URL always has a host, empty unless one is
// spelled out; "localhost" also means the empty host.
bool UrlBuilder::parse_file_authority(std::size_t pos) {
  const std::size_t n = in_.size();
  out_ += "//";
  set_no_authority();
  url_.host_kind_ = HostKind::Empty;
  if (pos >= n || !is_slash(in_[pos])) {
    parse_path(pos);
    return true;
  }
  if (pos + 1 >= n || !is_slash(in_[pos + 1])) {
    parse_path(pos + 1);
    return true;
  }
  const std::size_t host_begin = pos + 2;
  std::size_t host_end = host_begin;
  while (host_end < n && !is_slash(in_[host_end]) && in_[host_end] != '?' && in_[host_end] != '#') {
    ++host_end;
  }
  const std::string_view host_text = in_.substr(host_begin, host_end - host_begin);
  if (is_windows_drive_letter(host_text)) {
    // "file://C:/x" names a drive, not a host: the text becomes the first path segment.
    parse_path(host_begin);
    return true;
  }
  if (!host_text.empty()) {
    const auto kind = parse_host(host_text, true, out_);
    if (!kind) return false;
    url_.host_kind_ = *kind;
    if (std::string_view(out_).substr(url_.host_start_) == "localhost") {
      out_.resize(url_.host_start_);
      url_.host_kind_ = HostKind::Empty;
    }
    url_.host_end_ = url_.port_end_ = out_.size();
  }
  parse_path_start(host_end);
  return true;
}

// Path start state, entered at the character that ended the authority.
void UrlBuilder::parse_path_start(std::size_t pos) {
  const std::size_t n = in_.size();
  if (url_.special_) {
    parse_path(pos < n && is_slash(in_[pos]) ? pos + 1 : pos);
    return;
  }
  if (pos < n && in_[pos] == '/') {
    parse_path(pos + 1);
    return;
  }
  url_.path_start_ = url_.path_end_ = out_.size();
  parse_query_and_fragment(pos);
}

// Path state, entered just after a '/' (or where a special URL's path begins without one). Each
// segment is written as "/segment" and then taken back if it is a dot segment.
void UrlBuilder::parse_path(std::size_t pos) {
  const std::size_t n = in_.size();
  const ByteClasses& path_bytes = url_.special_ ? kSpecialPathBytes : kPathBytes;
  url_.path_start_ = out_.size();
  while (true) {
    const std::size_t segment_start = out_.size();
    out_ += '/';
    const std::size_t end = append_percent_encoded(out_, in_, pos, path_bytes);
    const std::string_view segment = std::string_view(out_).substr(segment_start + 1);
    const bool slash_follows = end < n && is_slash(in_[end]);
    if (is_double_dot(segment)) {
      out_.resize(segment_start);
      shorten_path();
      // "a/.." ends in a directory: the path keeps an empty last segment.
      if (!slash_follows) out_ += '/';
    } else if (is_single_dot(segment)) {
      out_.resize(segment_start);
      if (!slash_follows) out_ += '/';
    } else if (file_ && segment_start == url_.path_start_ && is_windows_drive_letter(segment)) {
      out_[segment_start + 2] = ':';
    }
    if (!slash_follows) {
      pos = end;
      break;
    }
    pos = end + 1;
  }
  // Without a host, a path starting with an empty segment would serialise as "scheme://...",
  // which would re-parse with an authority; "/." keeps it a path. pathname() leaves it out.
  if (url_.host_kind_ == HostKind::None && out_.size() - url_.path_start_ >= 2 &&
      out_[url_.path_start_ + 1] == '/') {
    out_.insert(url_.path_start_, "/.");
    url_.path_start_ += 2;
  }
  url_.path_end_ = out_.size();
  parse_query_and_fragment(pos);
}

void UrlBuilder::shorten_path() {
  const std::string_view path = std::string_view(out_).substr(url_.path_start_);
  if (path.empty()) return;
  // ".." never climbs above a drive letter in a file path.
  if (file_ && path.size() == 3 && is_ascii_alpha(path[1]) && path[2] == ':') return;
  out_.resize(url_.path_start_ + path.rfind('/'));
}

// Opaque path state: the rest of a "scheme:text" URL up to '?' or '#', kept nearly as is.
void UrlBuilder::parse_opaque_path(std::size_t pos) {
  url_.opaque_path_ = true;
  url_.path_start_ = out_.size();
  const std::size_t end = append_percent_encoded(out_, in_, pos, kOpaquePathBytes);
  url_.path_end_ = out_.size();
  parse_query_and_fragment(end);
}

// Query and fragment states; `pos` is at '?', '#' or the end of the input.
void UrlBuilder::parse_query_and_fragment(std::size_t pos) {
  const std::size_t n = in_.size();
  if (pos < n && in_[pos] == '?') {
    url_.query_start_ = out_.size();
    out_ += '?';
    pos = append_percent_encoded(out_, in_, pos + 1,
                                 url_.special_ ? kSpecialQueryBytes : kQueryBytes);
  }
  if (pos < n && in_[pos] == '#') {
    url_.fragment_start_ = out_.size();
    out_ += '#';
    append_percent_encoded(out_, in_, pos + 1, kFragmentBytes);
  }
}

}  // namespace detail

std::string_view Url::search() const noexcept {
  if (query_start_ == kAbsent || query_end() - query_start_ <= 1) return {};
  return view(query_start_, query_end());
}

std::string_view Url::hash() const noexcept {
  if (fragment_start_ == kAbsent || href_.size() - fragment_start_ <= 1) return {};
  return view(fragment_start_, href_.size());
}

std::string_view Url::request_target() const noexcept {
  return view(path_start_, query_end());
}

std::optional<Url> parse(std::string_view input) {
  while (!input.empty() && detail::is_c0_control_or_space(input.front())) input.remove_prefix(1);
  while (!input.empty() && detail::is_c0_control_or_space(input.back())) input.remove_suffix(1);

  // Branch-free so that the common case, nothing to clean, costs one quick pass.
  unsigned tabs_or_newlines = 0;
  unsigned char all_bits = 0;
  for (char c : input) {
    tabs_or_newlines |= static_cast<unsigned>(c == '\t') | static_cast<unsigned>(c == '\n') |
                        static_cast<unsigned>(c == '\r');
    all_bits |= static_cast<unsigned char>(c);
  }
  const bool has_tab_or_newline = tabs_or_newlines != 0;
  const bool has_non_ascii = (all_bits & 0x80) != 0;
  // Copies are made only for the rare inputs that need cleaning. Invalid UTF-8 is replaced
  // before tabs and newlines go, as it would be when the bytes are decoded to text first.
  std::string decoded;
  if (has_non_ascii && !text::is_utf8(input)) {
    decoded.reserve(input.size() + 16);
    text::append_utf8_replacing_errors(decoded, input);
    input = decoded;
  }
  std::string stripped;
  if (has_tab_or_newline) {
    stripped.reserve(input.size());
    for (char c : input) {
      if (!detail::is_tab_or_newline(c)) stripped += c;
    }
    input = stripped;
  }
  return detail::UrlBuilder(input).build();
}

std::string_view UpstreamUrl::host() const noexcept {
  if (!url || url->hostname().empty()) return "unknown";
  return url->hostname();
}

UpstreamUrl classify_upstream_url(std::string_view value) {
  UpstreamUrl result;
  result.url = parse(value);
  if (!result.url) return result;
  result.kind = result.url->scheme() == "https" ? UpstreamUrlKind::Ok : UpstreamUrlKind::NotHttps;
  return result;
}

}  // namespace qlr::url
