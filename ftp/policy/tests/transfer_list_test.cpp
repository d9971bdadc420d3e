/*
 * Tests Tftptransferlist: the first transferupdate for an id adds an entry, later ones for that id
 * change only its figures, transferremove drops an id and ignores unknown ones, and transferrows
 * rebuilds a row vector with one formatted line per entry. The last test checks that updates,
 * removals and row reads on several threads keep each entry whole.
 */
#include <gtest/gtest.h>

#include <thread>

#include "ftp/policy/transfer_list.hpp"

using korvel::ftp::policy::Tftptransferdata;
using korvel::ftp::policy::Tftptransferlist;

TEST(TransferList, UpdateAddsOnceThenFollowsTheTransfer)
{
    Tftptransferlist list;
    EXPECT_TRUE(list.transferidfree(7));
    list.transferupdate("10.0.0.1:4000", "bob", "/srv/a.iso", 7, 10, 100, 5);
    list.transferupdate("10.0.0.2:4000", "eve", "/srv/b.iso", 8, 10, 100, 5);
    // Address, user and filename stay as first given; size becomes 200, pos 50, and the remaining
    // field 20.
    list.transferupdate("ignored:1", "ignored", "/ignored", 7, 20, 200, 50);  // same id: only the figures change
    EXPECT_FALSE(list.transferidfree(7));
    ASSERT_EQ(list.count(), 2);
    EXPECT_EQ(list.items()[0], (Tftptransferdata{7, "bob", "10.0.0.1:4000", "/srv/a.iso", 200, 50, 20}));
    list.transferremove(7);
    list.transferremove(7);   // gone already: nothing happens
    list.transferremove(99);
    ASSERT_EQ(list.count(), 1);
    EXPECT_EQ(list.items()[0].id, 8);
    EXPECT_TRUE(list.transferidfree(7));
}

TEST(TransferList, RowsShowSpeedAndTimeLeft)
{
    Tftptransferlist list;
    // 1048576 of 2097152 bytes in 2000 ms is 512 KB/s, so the remaining 1 MB shows as 2 s.
    list.transferupdate("10.0.0.1:4000", "bob", "/srv/half.iso", 1, 2000, 2097152, 1048576);  // a download
    list.transferupdate("10.0.0.1:4001", "bob", "/tmp/x{krvtmp}", 2, 4000, 4096, 4096);       // an upload
    list.transferupdate("10.0.0.1:4002", "eve", "/srv/new.bin", 3, 0, 1000, 0);              // not started
    // One byte in 1000000 ms is below 1 byte/s, so the speed shows as 0 and the time left as "-".
    list.transferupdate("10.0.0.1:4003", "eve", "/srv/slow.bin", 4, 1000000, 10000000, 1);   // under 1 byte/s
    std::vector<std::string> rows{"stale row"};
    // The stale row is not in the expected result, so rows is cleared before it is filled.
    list.transferrows(rows);
    const std::vector<std::string> expected{
        "bob (10.0.0.1:4000)||/srv/half.iso||1,00 MB||2,00 MB||512,00 KB/s||2 s||",
        "bob (10.0.0.1:4001)||/tmp/x{krvtmp}||4,00 KB||4,00 KB||1,00 KB/s||-||",
        "eve (10.0.0.1:4002)||/srv/new.bin||0 Byte(s)||1000 Byte(s)||0 Byte(s)/s||-||",
        "eve (10.0.0.1:4003)||/srv/slow.bin||1 Byte(s)||9,54 MB||0 Byte(s)/s||-||",
    };
    EXPECT_EQ(rows, expected);
}

TEST(TransferList, StreamsOnManyThreadsKeepTheirOwnEntries)
{
    Tftptransferlist list;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&list, t] {
            for (int i = 0; i < 500; ++i) {
                const std::int32_t id = t * 1000 + i;
                list.transferupdate("k", "u", "f", id, 1, 2, 1);
                list.transferupdate("k", "u", "f", id, 2, 2, 2);
                if (i % 2) list.transferremove(id);
            }
        });
    }
    std::vector<std::string> rows;
    for (int i = 0; i < 50; ++i) list.transferrows(rows);  // the window reads meanwhile
    for (auto& thread : threads) thread.join();
    // Each thread removes its odd ids, leaving 250 of its 500.
    EXPECT_EQ(list.count(), 4 * 250);
    for (const auto& entry : list.items()) EXPECT_EQ(entry.pos, 2);
}
