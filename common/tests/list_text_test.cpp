/*
 * Tests split_list and join_list, which write a list as entries each followed by ';', and
 * split_pair, which cuts an entry at its first '='.
 */
#include "common/list_text.hpp"

#include <gtest/gtest.h>

using namespace korvel::common;
using List = std::vector<std::string>;

TEST(ListText, SplitKeepsOnlyEntriesEndedBySemicolon)
{
    // Text after the last ';' is dropped, so "c" is lost and "no end" gives nothing.
    EXPECT_EQ(split_list("a;b;c"), (List{"a", "b"}));
    EXPECT_EQ(split_list("a;;b;"), (List{"a", "", "b"}));
    EXPECT_EQ(split_list(""), List{});
    EXPECT_EQ(split_list("no end"), List{});
    EXPECT_EQ(split_list(";"), List{""});
    const List entries{"10.0.0.5=spam", "x=1=2", ""};
    EXPECT_EQ(join_list(entries), "10.0.0.5=spam;x=1=2;;");
    // Every entry, the empty last one included, ends in ';', so joining and splitting gives the
    // entries back unchanged.
    EXPECT_EQ(split_list(join_list(entries)), entries);
    EXPECT_EQ(join_list({}), "");
}

TEST(ListText, PairSplitsAtTheFirstEquals)
{
    // Only the first '=' splits; later ones stay in the value. With no '=', the value is empty.
    EXPECT_EQ(split_pair("name=value=x"), (std::pair<std::string, std::string>{"name", "value=x"}));
    EXPECT_EQ(split_pair("alone"), (std::pair<std::string, std::string>{"alone", ""}));
    EXPECT_EQ(split_pair("=v"), (std::pair<std::string, std::string>{"", "v"}));
    EXPECT_EQ(split_pair("k="), (std::pair<std::string, std::string>{"k", ""}));
}
