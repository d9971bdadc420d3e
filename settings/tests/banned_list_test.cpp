#include "settings/settings.hpp"

#include "common/list_text.hpp"

#include <gtest/gtest.h>

using namespace korvel::settings;

TEST(BannedList, TwoEntriesWithAndWithoutTheFinalSemicolon)
{
    TSettings settings;
    settings.bannedlist = "10.0.0.5=spam;192.168.1.1-50=lan scan;";
    const std::pair<const char*, bool> cases[] = {
        {"10.0.0.5", true}, {"192.168.1.1", true}, {"192.168.1.25", true}, {"192.168.1.50", true},
        {"192.168.1.51", false}, {"10.0.0.4", false}, {"192.168.2.1", false}, {"::1", false},
    };
    for (const auto& [address, banned] : cases) EXPECT_EQ(settings.isbanned(address), banned) << address;

    settings.bannedlist = "10.0.0.5=spam;192.168.1.1-50=lan scan";
    EXPECT_TRUE(settings.isbanned("10.0.0.5"));
    EXPECT_FALSE(settings.isbanned("192.168.1.1"));

    settings.bannedlist = "10.0.0.1-9=x;*=everything?;10.0.0.7;";  // the last entry has no "="
    EXPECT_FALSE(settings.isbanned("10.0.0.10"));
    EXPECT_FALSE(settings.isbanned("1.2.3.4"));
    EXPECT_TRUE(settings.isbanned("10.0.0.1"));
    settings.bannedlist = "10.0.0.7;";
    EXPECT_FALSE(settings.isbanned("10.0.0.7"));
}

TEST(BannedList, AddBanned)
{
    TSettings settings;
    settings.bannedlist = "192.168.1.1-50=range;10.0.0.5=first reason;";
    settings.addbanned("10.0.0.5", "second reason");      // already listed: the first reason stays
    settings.addbanned("192.168.1.7", "autoban (login)");  // covered by a range only: added
    EXPECT_EQ(settings.getbannedlist(), "192.168.1.1-50=range;10.0.0.5=first reason;192.168.1.7=autoban (login);");
    settings.addbanned("192.168.1.7", "again");
    EXPECT_EQ(korvel::common::split_list(settings.getbannedlist()).size(), 3u);

    // A path with ";" in the reason stays one entry.
    settings.bannedlist.clear();
    settings.addbanned("10.1.1.1", "Autoban: File not found /a;b/c;1.2.3.4=x");
    EXPECT_EQ(settings.getbannedlist(), "10.1.1.1=Autoban: File not found /a,b/c,1.2.3.4=x;");
    EXPECT_FALSE(settings.isbanned("1.2.3.4"));
    EXPECT_TRUE(settings.isbanned("10.1.1.1"));

    // Text after the last ";" (hand-edited) is left alone, and the new entry does not merge with it.
    settings.bannedlist = "10.0.0.5=spam;10.0.0.6=typed without end";
    settings.addbanned("10.0.0.7", "new");
    EXPECT_EQ(settings.getbannedlist(), "10.0.0.5=spam;10.0.0.7=new;10.0.0.6=typed without end");
    EXPECT_TRUE(settings.isbanned("10.0.0.7"));
    EXPECT_FALSE(settings.isbanned("10.0.0.6"));

    // An entry without "=" has no pattern: it neither bans its address nor stops a ban of it.
    settings.bannedlist = "10.0.0.8;";
    settings.addbanned("10.0.0.8", "autoban (login)");
    EXPECT_EQ(settings.getbannedlist(), "10.0.0.8;10.0.0.8=autoban (login);");
    EXPECT_TRUE(settings.isbanned("10.0.0.8"));

    // The pattern text compares ignoring case.
    settings.bannedlist = "FE80::1=v6;";
    settings.addbanned("fe80::1", "again");
    EXPECT_EQ(settings.getbannedlist(), "FE80::1=v6;");
    // An IPv6 address is banned by its own entry, the one auto-ban adds (and by no IPv4 pattern).
    settings.bannedlist = "0-255.0-255.0-255.0-255=all of IPv4;";
    EXPECT_FALSE(settings.isbanned("2001:db8::7"));
    settings.addbanned("2001:db8::7", "autoban (login)");
    EXPECT_EQ(settings.getbannedlist(), "0-255.0-255.0-255.0-255=all of IPv4;2001:db8::7=autoban (login);");
    EXPECT_TRUE(settings.isbanned("2001:db8::7"));
    EXPECT_FALSE(settings.isbanned("2001:db8::8"));
    EXPECT_TRUE(settings.isbanned("10.1.2.3"));
}
