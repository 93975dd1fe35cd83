/*
 * Table test for ClientAddressText, which reduces a remote endpoint text to its host. It drops the
 * port and the IPv6 brackets, turns an IPv4-mapped IPv6 address into its IPv4 form and keeps a
 * zone suffix. Unclosed brackets and empty input still give text.
 */
#include "Velkorn/Util/client_address.h"

#include <gtest/gtest.h>

namespace korvald::util {
namespace {

TEST(ClientAddressText, OneTextPerClientWhateverTheEndpointForm) {
  struct Case {
    const char* remote;
    const char* text;
  } cases[] = {
      {"192.0.2.7:50312", "192.0.2.7"},
      {"192.0.2.7", "192.0.2.7"},
      {"[2001:db8::1]:50312", "2001:db8::1"},
      {"2001:db8::1", "2001:db8::1"},
      {"[::1]:7779", "::1"},
      {"::1", "::1"},
      {"[::ffff:192.0.2.7]:80", "192.0.2.7"},
      {"::ffff:192.0.2.7", "192.0.2.7"},
      {"[fe80::1%eth0]:80", "fe80::1%eth0"},
      {"localhost:80", "localhost"},
      {"[2001:db8::1", "2001:db8::1"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ClientAddressText(c.remote), c.text) << c.remote;
}

}  // namespace
}  // namespace korvald::util
