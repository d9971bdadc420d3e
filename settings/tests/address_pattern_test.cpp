#include "settings/address_pattern.hpp"

#include <gtest/gtest.h>

using namespace korvel::settings;

TEST(AddressPattern, Table)
{
    // expected is the result address_matches has to give for this pair.
    struct Case { const char* address; const char* pattern; bool expected; };
    const Case cases[] = {
        {"10.0.0.5", "10.0.0.5", true},
        {"10.0.0.6", "10.0.0.5", false},
        {"192.168.1.1", "192.168.1.1-50", true},
        {"192.168.1.50", "192.168.1.1-50", true},
        {"192.168.1.51", "192.168.1.1-50", false},
        {"192.168.1.0", "192.168.1.1-50", false},
        {"10.0.0.10", "10.0.0.1-9", false},
        {"10.0.0.9", "10.0.0.1-9", true},
        {"8.8.4.4", "0-255.0-255.0-255.0-255", true},
        {"8.8.4.4", "0-255", true},                 // fewer parts: the last one repeats
        {"10.10.10.10", "10", true},
        {"10.0.0.0", "10.0", true},                 // "10.0" reads as 10.0.0.0 ...
        {"10.0", "10.0.0.0", true},                 // ... on either side
        {"10.0.0.1", "10.0", false},
        {"10.0.0.5", "10.0.0.*", false},            // "*" matches nothing
        {"10.0.0.5", "*", false},
        {"10.0.0.5", "", false},
        {"10.0.0.5", "10.0.0.-5", false},           // a range needs two numbers
        {"10.0.0.5", "10.0.0.9-1", false},          // low above high
        {"10.0.0.5", "10.0.0.5 ", false},
        {"10.0.0.5.7", "10.0.0.5", false},          // the fourth part is "5.7"
        {"::1", "0-255", false},                    // IPv6 matches only the same IPv6 address
        {"::ffff:10.0.0.5", "0-255", false},
        {"fe80::1", "fe80::1", true},
        {"fe80::1", "FE80:0:0:0:0:0:0:1", true},
        {"fe80::1", "fe80::2", false},
        {"fe80::1", "fe80::*", false},
        {"::1", "", false},
        {"::1", "1", false},
        {"10.0.0.5", "::ffff:10.0.0.5", false},
        {"10.0.0.99999999999", "10.0.0.0-4294967295", false},
    };
    // The streamed text names the failing pair, because one test covers the whole table.
    for (const Case& c : cases)
        EXPECT_EQ(address_matches(c.address, c.pattern), c.expected) << c.address << " vs " << c.pattern;
}
