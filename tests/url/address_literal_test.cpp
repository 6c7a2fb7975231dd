// IP address literals as the upstream client tells them from names: the plain IPv4 and IPv6 text
// forms and their bytes, and what is not one.
#include "url/address_literal.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace qlr::url {
namespace {

using Family = AddressLiteral::Family;

TEST(AddressLiteral, PlainFormsAndTheirBytes) {
  const struct {
    std::string_view text;
    Family family;
    std::array<unsigned char, 16> bytes;
  } cases[] = {
      {"127.0.0.1", Family::Ipv4, {127, 0, 0, 1}},
      {"0.0.0.0", Family::Ipv4, {}},
      {"255.255.255.255", Family::Ipv4, {255, 255, 255, 255}},
      {"::1", Family::Ipv6, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
      {"2001:DB8::ff",
       Family::Ipv6,
       {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff}},
      {"::ffff:10.1.2.3", Family::Ipv6, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 1, 2, 3}},
      {"ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255",
       Family::Ipv6,
       {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
        0xff}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    const std::optional<AddressLiteral> a = parse_address_literal(c.text);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->family, c.family);
    EXPECT_EQ(a->bits(), c.family == Family::Ipv4 ? 32u : 128u);
    EXPECT_EQ(a->bytes, c.bytes);
    EXPECT_TRUE(is_address_literal(c.text));
  }
}

TEST(AddressLiteral, NamesAndOtherFormsAreNot) {
  using namespace std::string_view_literals;
  for (const std::string_view text : {
           ""sv,
           "localhost"sv,
           "s3.amazonaws.com"sv,
           "127.0.0.1."sv,  // a name ending in a dot
           "127.1"sv,       // a numeric form browsers take, not dotted decimal
           "0x7f.0.0.1"sv,
           "256.0.0.1"sv,
           "[::1]"sv,  // brackets belong to the URL, not the address
           "fe80::1%eth0"sv,
           " 127.0.0.1"sv,
           "127.0.0.1\0.evil"sv,  // a NUL would end the text early for the C library
           "::1\0"sv,
       }) {
    SCOPED_TRACE(std::string(text));
    EXPECT_FALSE(parse_address_literal(text));
    EXPECT_FALSE(is_address_literal(text));
  }
  EXPECT_FALSE(is_address_literal(std::string(100, '1')));
}

}  // namespace
}  // namespace qlr::url
