/*
 * Tests hash_password, verify_password and is_password_hash. New hashes are argon2id strings. A
 * stored value that is not such a hash is compared as plain text, and hashing and verifying run on
 * several threads at once.
 */
#include "common/password_hash.hpp"

#include <gtest/gtest.h>
#include <thread>
#include <vector>

using namespace korvel::common;

TEST(PasswordHash, HashVerifiesAndIsSafeInListText)
{
    const std::string hash = hash_password("s3cret pass;word");
    EXPECT_TRUE(hash.starts_with("$argon2id$"));
    EXPECT_TRUE(is_password_hash(hash));
    // The hash holds no ';', blank, tab, CR or LF, so it can stand as one entry in ';'-ended list
    // text.
    EXPECT_EQ(hash.find_first_of("; \t\r\n"), std::string::npos);
    EXPECT_TRUE(verify_password(hash, "s3cret pass;word"));
    EXPECT_FALSE(verify_password(hash, "s3cret pass;wordx"));
    EXPECT_FALSE(verify_password(hash, ""));
    EXPECT_NE(hash_password("s3cret pass;word"), hash);  // salted
    // A value with the argon2id prefix but unreadable parameters fails to verify rather than
    // matching.
    EXPECT_FALSE(verify_password("$argon2id$garbage", "x"));
}

TEST(PasswordHash, LegacyPlainValues)
{
    EXPECT_FALSE(is_password_hash("secret"));
    // An argon2i prefix, without the "id", is not taken for a hash.
    EXPECT_FALSE(is_password_hash("$argon2i$v=19$m=4096,t=3,p=1$x$y"));
    // Plain values must match exactly, case included, and an empty value matches only an empty
    // password.
    EXPECT_TRUE(verify_password("secret", "secret"));
    EXPECT_FALSE(verify_password("secret", "Secret"));
    EXPECT_FALSE(verify_password("secret", "secret2"));
    EXPECT_TRUE(verify_password("", ""));
}

TEST(PasswordHash, ThreadSafe)
{
    std::vector<std::thread> threads;
    // Each thread writes only its own element, so results needs no lock; join makes the writes
    // visible before the check.
    std::vector<int> results(4, 0);
    for (int k = 0; k < 4; ++k)
        threads.emplace_back([&results, k] {
            const std::string word = "word" + std::to_string(k);
            results[k] = verify_password(hash_password(word), word) ? 1 : 0;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(results, std::vector<int>(4, 1));
}
