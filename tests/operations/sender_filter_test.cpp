/*
 * Tests which peers a list of allowed senders lets in and how often a refused peer gets a log
 * line. The list tests walk tables and parse the text of a row afresh, so rows do not affect one
 * another; one table expects a verdict, the other an exact error text. The log tests build a
 * RefusalLog over a clock that stands still until the test advances it, so a minute passes without
 * waiting.
 */
#include "operations/sender_filter.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace tessarune::sender_filter {
namespace {

// Without an error code argument make_address throws on malformed text, so a typo in a table fails
// the test instead of passing as a mismatch.
asio::ip::address ip(const char* text) { return asio::ip::make_address(text); }

struct MatchCase {
  const char* list;
  const char* peer;
  bool allowed;
};

const MatchCase match_cases[] = {
    // Empty lists allow everyone, as without the setting.
    {"", "203.0.113.9", true},
    {" \n\t , ", "2001:db8::1", true},
    // Single addresses, IPv4 and IPv6, with any mix of separators.
    {"192.0.2.10", "192.0.2.10", true},
    {"192.0.2.10", "192.0.2.11", false},
    {"192.0.2.1,192.0.2.10", "192.0.2.10", true},
    {"192.0.2.1 ,\n\t192.0.2.10", "192.0.2.10", true},
    {"2001:db8::1", "2001:db8::1", true},
    {"2001:db8::1", "2001:db8::2", false},
    {"2001:DB8:0:0::1", "2001:db8::1", true},
    // CIDR edges: first and last address inside, neighbours outside.
    {"10.20.0.0/16", "10.20.0.0", true},
    {"10.20.0.0/16", "10.20.255.255", true},
    {"10.20.0.0/16", "10.19.255.255", false},
    {"10.20.0.0/16", "10.21.0.0", false},
    {"192.0.2.64/27", "192.0.2.95", true},
    {"192.0.2.64/27", "192.0.2.96", false},
    {"192.0.2.64/27", "192.0.2.63", false},
    {"10.20.30.40/16", "10.20.99.1", true},  // host bits of an entry are ignored
    {"0.0.0.0/0", "198.51.100.7", true},
    {"0.0.0.0/0", "2001:db8::1", false},
    {"192.0.2.10/32", "192.0.2.10", true},
    {"2001:db8::/32", "2001:db8:ffff:ffff::1", true},
    {"2001:db8::/32", "2001:db9::", false},
    {"2001:db8::/33", "2001:db8:7fff::1", true},
    {"2001:db8::/33", "2001:db8:8000::", false},
    {"::/0", "fe80::1", true},
    {"::/0", "127.0.0.1", false},
    // IPv4-mapped peers (a dual-stack listener) are compared as IPv4, and mapped entries too.
    {"192.0.2.10", "::ffff:192.0.2.10", true},
    {"10.0.0.0/8", "::ffff:10.1.2.3", true},
    {"10.0.0.0/8", "::ffff:11.1.2.3", false},
    {"::ffff:192.0.2.10", "192.0.2.10", true},
    {"::ffff:10.0.0.0/104", "10.200.0.1", true},
    {"::ffff:10.0.0.0/104", "11.0.0.1", false},
    {"::ffff:192.0.2.10", "192.0.2.11", false},
    // The IPv4 loopback and its IPv6 counterpart are different senders.
    {"127.0.0.1", "::1", false},
    {"::1", "127.0.0.1", false},
};

TEST(AllowedSenders, Matching) {
  for (const auto& c : match_cases) {
    SCOPED_TRACE(std::string(c.list) + " / " + c.peer);
    auto senders = AllowedSenders::parse(c.list);
    // A failed ASSERT leaves the whole test, so the rows after it do not run; a wrong verdict
    // below lets the loop go on.
    ASSERT_TRUE(senders) << senders.error();
    EXPECT_EQ(senders->allows(ip(c.peer)), c.allowed);
  }
}

struct InvalidCase {
  const char* list;
  const char* error;
};

const InvalidCase invalid_cases[] = {
    {"192.0.2.300", "AllowedSenders: invalid entry `192.0.2.300`: not an IPv4 or IPv6 address"},
    {"10.0.0.1 host.example",
     "AllowedSenders: invalid entry `host.example`: not an IPv4 or IPv6 address"},
    {"10.0.0.0/33",
     "AllowedSenders: invalid entry `10.0.0.0/33`: prefix length is not a number from 0 to 32"},
    {"2001:db8::/129",
     "AllowedSenders: invalid entry `2001:db8::/129`: prefix length is not a number from 0 to "
     "128"},
    {"10.0.0.0/",
     "AllowedSenders: invalid entry `10.0.0.0/`: prefix length is not a number from "
     "0 to 32"},
    {"10.0.0.0/+8",
     "AllowedSenders: invalid entry `10.0.0.0/+8`: prefix length is not a number "
     "from 0 to 32"},
    {"10.0.0.0/8/8",
     "AllowedSenders: invalid entry `10.0.0.0/8/8`: prefix length is not a number "
     "from 0 to 32"},
    {"/8", "AllowedSenders: invalid entry `/8`: not an IPv4 or IPv6 address"},
    {"10.0.0.1;10.0.0.2",
     "AllowedSenders: invalid entry `10.0.0.1;10.0.0.2`: not an IPv4 or IPv6 address"},
    {"[2001:db8::1]", "AllowedSenders: invalid entry `[2001:db8::1]`: not an IPv4 or IPv6 address"},
    {"fe80::1%1", "AllowedSenders: invalid entry `fe80::1%1`: not an IPv4 or IPv6 address"},
    {"10.0.0.1:5000", "AllowedSenders: invalid entry `10.0.0.1:5000`: not an IPv4 or IPv6 address"},
    {"10.1", "AllowedSenders: invalid entry `10.1`: not an IPv4 or IPv6 address"},
    {"010.0.0.1", "AllowedSenders: invalid entry `010.0.0.1`: not an IPv4 or IPv6 address"},
    {"[2001:db8::1]:5000",
     "AllowedSenders: invalid entry `[2001:db8::1]:5000`: not an IPv4 or IPv6 address"},
};

TEST(AllowedSenders, InvalidEntriesAreNamed) {
  for (const auto& c : invalid_cases) {
    SCOPED_TRACE(c.list);
    auto senders = AllowedSenders::parse(c.list);
    ASSERT_FALSE(senders);
    EXPECT_EQ(senders.error(), c.error);
  }
}

// A clock the test moves by hand.
struct ManualClock {
  // Starts an hour past the epoch, so a zero time point lies well outside the one-minute interval.
  RefusalLog::Clock::time_point now{std::chrono::hours(1)};
};

TEST(RefusalLog, OncePerMinutePerAddress) {
  ManualClock clock;
  // The lambda holds the clock by reference, so later changes to `now` reach the log. The clock is
  // declared first and therefore outlives it.
  RefusalLog log([&clock] { return clock.now; });
  const auto a = ip("192.0.2.1");
  const auto b = ip("2001:db8::1");

  EXPECT_TRUE(log.should_log(a));
  EXPECT_FALSE(log.should_log(a));
  EXPECT_FALSE(log.should_log(ip("::ffff:192.0.2.1")));  // the same sender seen through IPv6
  EXPECT_TRUE(log.should_log(b));
  clock.now += std::chrono::seconds(59);
  EXPECT_FALSE(log.should_log(a));
  // 59 + 1 = 60 seconds since the first line, and the boundary itself counts as elapsed. The
  // refused call at 59 seconds did not restart the minute.
  clock.now += std::chrono::seconds(1);
  EXPECT_TRUE(log.should_log(a));
  EXPECT_TRUE(log.should_log(b));
  EXPECT_FALSE(log.should_log(b));
}

TEST(RefusalLog, AScanFromManyAddressesStaysBounded) {
  ManualClock clock;
  RefusalLog log([&clock] { return clock.now; });
  std::size_t logged = 0;
  for (std::uint32_t i = 0; i < RefusalLog::max_addresses + 100; ++i) {
    if (log.should_log(asio::ip::make_address_v4(0x0A000000 + i))) ++logged;
  }
  EXPECT_EQ(logged, RefusalLog::max_addresses);
  // A minute later the old entries make room again.
  clock.now += RefusalLog::interval;
  EXPECT_TRUE(log.should_log(ip("192.0.2.200")));
  // This was the scan's first address (i = 0), so its old entry must have expired as well.
  EXPECT_TRUE(log.should_log(ip("10.0.0.0")));
}

}  // namespace
}  // namespace tessarune::sender_filter
