// Conformance of qlr::url::parse against tests/data/url_cases.json (WHATWG URL Standard, no base
// URL), plus the proxy's upstream-URL classification and the pieces of a URL it sends upstream.
#include "url/url.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

namespace qlr::url {
namespace {

std::string testdata_dir() {
  if (const char* dir = std::getenv("QLR_TESTDATA"); dir != nullptr && *dir != '\0') return dir;
  return QLR_TESTDATA_FALLBACK;
}

// Inputs hold control bytes and non-ASCII text; show them unambiguously in failure messages.
std::string printable(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7f && c != '"' && c != '\\') {
      out += c;
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
      out += escaped;
    }
  }
  return out + "\"";
}

// Inputs whose expected result libidn2 2.3.3 cannot reproduce. Empty: every case matches.
const std::set<std::string> kKnownDifferences = {};

TEST(UrlConformance, AllCasesOfUrlCasesJson) {
  const std::string path = testdata_dir() + "/url_cases.json";
  std::ifstream file(path);
  ASSERT_TRUE(file) << "cannot open " << path;
  const auto data = nlohmann::json::parse(file);
  const auto& cases = data.at("cases");
  ASSERT_EQ(cases.size(), 596u);

  int checked = 0;
  for (const auto& c : cases) {
    const std::string input = c.at("input").get<std::string>();
    if (kKnownDifferences.count(input) != 0) continue;
    ++checked;
    SCOPED_TRACE("input " + printable(input));
    const auto url = parse(input);
    if (c.value("failure", false)) {
      EXPECT_FALSE(url.has_value()) << "parsed as " << printable(url->href());
      continue;
    }
    ASSERT_TRUE(url.has_value()) << "failed to parse";
    EXPECT_EQ(url->href(), c.at("href").get<std::string>());
    EXPECT_EQ(url->protocol(), c.at("protocol").get<std::string>());
    EXPECT_EQ(url->username(), c.at("username").get<std::string>());
    EXPECT_EQ(url->password(), c.at("password").get<std::string>());
    EXPECT_EQ(url->host(), c.at("host").get<std::string>());
    EXPECT_EQ(url->hostname(), c.at("hostname").get<std::string>());
    EXPECT_EQ(url->port(), c.at("port").get<std::string>());
    EXPECT_EQ(url->pathname(), c.at("pathname").get<std::string>());
    EXPECT_EQ(url->search(), c.at("search").get<std::string>());
    EXPECT_EQ(url->hash(), c.at("hash").get<std::string>());
    // A serialised URL parses back to itself.
    const auto again = parse(url->href());
    ASSERT_TRUE(again.has_value()) << "href does not re-parse: " << printable(url->href());
    EXPECT_TRUE(*again == *url) << "href re-parses differently: " << printable(url->href());
  }
  EXPECT_EQ(checked + static_cast<int>(kKnownDifferences.size()), 596);
}

TEST(UrlParse, ReplacesInvalidUtf8BeforeRemovingTabs) {
  // The bytes are decoded first, so a tab inside a sequence breaks it: three U+FFFD, not a '€'.
  const auto url = parse(std::string_view("https://h/\xE2\t\x82\xAC|\xFF", 17));
  ASSERT_TRUE(url);
  EXPECT_EQ(url->pathname(), "/%EF%BF%BD%EF%BF%BD%EF%BF%BD|%EF%BF%BD");
}

TEST(UrlParse, KeepsNulBytesAsData) {
  const std::string input("sc://h/a\0b?c\0d#e\0f", 19);
  const auto url = parse(input);
  ASSERT_TRUE(url);
  EXPECT_EQ(url->href(), "sc://h/a%00b?c%00d#e%00f");
  EXPECT_FALSE(parse(std::string_view("https://a\0b/", 12)));
}

TEST(UrlParse, MapsEachLabelOfAnInternationalDomain) {
  // ASCII labels get no hyphen or length checks even when another label is non-ASCII.
  const auto url = parse(
      "https://ab--c.B\xC3\xBC"
      "cher.example/");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->hostname(), "ab--c.xn--bcher-kva.example");
  const auto snowman = parse("https://\xE2\x98\x83.example/");
  ASSERT_TRUE(snowman);
  EXPECT_EQ(snowman->hostname(), "xn--n3h.example");
  EXPECT_EQ(parse(snowman->href())->hostname(), "xn--n3h.example");
  // A domain with right-to-left text is a Bidi domain: a label starting with a symbol breaks the
  // Bidi rule, whichever label holds the Hebrew letter and however it is spelled.
  EXPECT_FALSE(parse("http://\xE2\x98\x83.\xD7\x90/"));
  EXPECT_FALSE(parse("http://\xE2\x98\x83.xn--4db/"));
  EXPECT_EQ(parse("http://\xD7\x90.com/")->hostname(), "xn--4db.com");
  // U+00DF stays itself (nontransitional processing) rather than becoming "ss".
  EXPECT_EQ(parse("https://stra\xC3\x9F"
                  "e.example/")
                ->hostname(),
            "xn--strae-oqa.example");
}

TEST(UrlParse, Ports) {
  EXPECT_EQ(parse("https://h:443/")->port_number(), std::nullopt);
  EXPECT_EQ(parse("https://h:00080/")->port_number(), 80);
  EXPECT_EQ(parse("https://h:65535/")->port(), "65535");
  EXPECT_FALSE(parse("https://h:65536/"));
  EXPECT_FALSE(parse("https://h:99999999999999999999/"));
}

TEST(UpstreamUrl, ClassifiesByParseAndScheme) {
  const auto ok = classify_upstream_url("HTTPS://Bucket.s3.amazonaws.com/k");
  EXPECT_EQ(ok.kind, UpstreamUrlKind::Ok);
  ASSERT_TRUE(ok.url);
  EXPECT_EQ(ok.host(), "bucket.s3.amazonaws.com");
  EXPECT_EQ(ok.url->href(), "https://bucket.s3.amazonaws.com/k");

  const auto http = classify_upstream_url("http://bucket.s3.amazonaws.com/k");
  EXPECT_EQ(http.kind, UpstreamUrlKind::NotHttps);
  EXPECT_EQ(http.host(), "bucket.s3.amazonaws.com");

  // Parseable, but with no host at all.
  const auto opaque = classify_upstream_url("mailto:ops@example.com");
  EXPECT_EQ(opaque.kind, UpstreamUrlKind::NotHttps);
  EXPECT_EQ(opaque.host(), "unknown");
  EXPECT_EQ(classify_upstream_url("s3://bucket/key").kind, UpstreamUrlKind::NotHttps);

  for (const char* invalid : {"", "garbage", "/bucket/key", "https://", "https://a b/k",
                              "https://[::1/k", "https://h:99999/k", "//bucket/key"}) {
    const auto result = classify_upstream_url(invalid);
    EXPECT_EQ(result.kind, UpstreamUrlKind::Invalid) << printable(invalid);
    EXPECT_FALSE(result.url) << printable(invalid);
    EXPECT_EQ(result.host(), "unknown");
  }
  const auto ipv6 = classify_upstream_url("https://[0:0::1]:8443/k");
  EXPECT_EQ(ipv6.kind, UpstreamUrlKind::Ok);
  EXPECT_EQ(ipv6.host(), "[::1]");
}

TEST(UpstreamUrl, PresignedS3UrlIsSentAsItCame) {
  const std::string target =
      "/videos/clip%20one.mp4?X-Amz-Algorithm=AWS4-HMAC-SHA256"
      "&X-Amz-Credential=AKIAIOSFODNN7EXAMPLE%2F20240101%2Fus-east-1%2Fs3%2Faws4_request"
      "&X-Amz-Date=20240101T000000Z&X-Amz-Expires=3600&X-Amz-SignedHeaders=host"
      "&X-Amz-Signature=0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  const std::string input = "https://bucket.s3.us-east-1.amazonaws.com" + target;
  const auto result = classify_upstream_url(input);
  ASSERT_EQ(result.kind, UpstreamUrlKind::Ok);
  const Url& url = *result.url;
  // The signature covers the path and query bytes: they must leave unchanged.
  EXPECT_EQ(url.href(), input);
  EXPECT_EQ(url.request_target(), target);
  EXPECT_EQ(url.host(), "bucket.s3.us-east-1.amazonaws.com");
  EXPECT_EQ(url.port_number(), std::nullopt);

  // What the parser normalises: the fragment stays local, spaces and quotes are escaped, a
  // non-default port belongs to the authority.
  const auto other = parse("https://b.example:8443/a b/../k?x='1 2'#frag");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->request_target(), "/k?x=%271%202%27");
  EXPECT_EQ(other->host(), "b.example:8443");
  EXPECT_EQ(other->hostname(), "b.example");
}

}  // namespace
}  // namespace qlr::url
