// bcrypt hashing and verification: the stored form, salts, foreign hash forms, the inputs
// that must never reach crypt as some other scheme, and the sign-in check on the password
// workers.
#include "security/password.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace {

using zelvo::security::hash_password;
using zelvo::security::verify_password;

TEST(Password, HashIsBcrypt2bCost12AndVerifies)
{
    auto hash = hash_password("lorvex58");
    ASSERT_TRUE(hash) << hash.error();
    EXPECT_EQ(hash->size(), 60u);
    EXPECT_EQ(hash->substr(0, 7), "$2b$12$");

    auto good = verify_password("lorvex58", *hash);
    ASSERT_TRUE(good) << good.error();
    EXPECT_TRUE(*good);
    auto bad = verify_password("lorvex59", *hash);
    ASSERT_TRUE(bad) << bad.error();
    EXPECT_FALSE(*bad);
    auto empty = verify_password("", *hash);
    ASSERT_TRUE(empty);
    EXPECT_FALSE(*empty);
}

TEST(Password, EverySaltIsNew)
{
    auto a = hash_password("same");
    auto b = hash_password("same");
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
    EXPECT_TRUE(*verify_password("same", *b));
}

// Hashes made elsewhere in the three accepted version forms (known vectors of the bcrypt
// algorithm; 2a, 2b and 2y agree for ASCII passwords).
TEST(Password, VerifiesForeignBcryptVersions)
{
    for (const char* hash : {"$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW",
                             "$2b$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW",
                             "$2y$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW"}) {
        auto ok = verify_password("U*U", hash);
        ASSERT_TRUE(ok) << hash << ": " << ok.error();
        EXPECT_TRUE(*ok) << hash;
        EXPECT_FALSE(*verify_password("U*V", hash)) << hash;
    }
}

// Texts that crypt would take as DES, MD5 or SHA settings, or malformed bcrypt, are refused
// before crypt sees them.
TEST(Password, RefusesStoredTextsThatAreNotBcrypt)
{
    const std::string des = "abJnggxhB/yWI";
    const std::string md5 = "$1$saltsalt$qjXMvbEw8oaL.CzflDugX/";
    const std::string sha512 = "$6$saltsalt$" + std::string(86, 'a');
    const std::string short_bcrypt = "$2b$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOe";
    const std::string other_version = "$2x$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW";
    std::string with_nul = "$2b$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW";
    with_nul[20] = '\0';
    for (const std::string& stored : {std::string(), des, md5, sha512, short_bcrypt, other_version, with_nul}) {
        auto r = verify_password("anything", stored);
        EXPECT_FALSE(r) << stored;
    }
}

// crypt would stop at a NUL byte, so "ab\0cd" would log in as "ab".
TEST(Password, NulBytesNeverTruncateAPassword)
{
    using namespace std::string_literals;
    EXPECT_FALSE(hash_password("ab\0cd"s));
    auto hash = hash_password("ab");
    ASSERT_TRUE(hash);
    auto r = verify_password("ab\0cd"s, *hash);
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
}

TEST(Password, NonAsciiPasswordsRoundTrip)
{
    auto hash = hash_password("密码🔑");
    ASSERT_TRUE(hash);
    EXPECT_TRUE(*verify_password("密码🔑", *hash));
    EXPECT_FALSE(*verify_password("密码", *hash));
}

TEST(PasswordWorkers, SignInCheckIsTrueOnlyForTheRightPasswordAndAUsableHash)
{
    auto hash = hash_password("lorvex58");
    ASSERT_TRUE(hash);
    struct Case {
        const char* what;
        std::string password;
        std::optional<std::string> stored;
        bool matches;
    };
    const Case cases[] = {
        {"right password", "lorvex58", *hash, true},
        {"wrong password", "lorvex59", *hash, false},
        {"no such user", "lorvex58", std::nullopt, false},
        {"stored text no bcrypt hash", "lorvex58", "lorvex58", false},
        {"empty stored text", "", "", false},
    };
    boost::asio::io_context io;
    std::vector<std::optional<bool>> seen(std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        boost::asio::co_spawn(
            io,
            [&, i]() -> boost::asio::awaitable<void> {
                seen[i] = co_await zelvo::security::check_sign_in_on_workers(cases[i].password, cases[i].stored);
            },
            boost::asio::detached);
    }
    io.run();
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(seen[i], cases[i].matches) << cases[i].what;
}

TEST(PasswordWorkers, TheCallersThreadServesOtherWorkMeanwhile)
{
    // One thread runs the io_context: were bcrypt run on it, the timer could not fire before
    // both checks were done (a quarter of a second each).
    boost::asio::io_context io;
    std::vector<std::string> order;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
            auto hashed = co_await zelvo::security::hash_password_on_workers("lorvex58");
            order.push_back(hashed && hashed->starts_with("$2b$12$") ? "hashed" : "hash failed");
            const bool matches = co_await zelvo::security::check_sign_in_on_workers("lorvex58", *hashed);
            order.push_back(matches ? "checked" : "check failed");
        },
        boost::asio::detached);
    boost::asio::steady_timer timer(io, std::chrono::milliseconds(20));
    timer.async_wait([&](boost::system::error_code) { order.push_back("timer"); });
    io.run();
    EXPECT_EQ(order, (std::vector<std::string>{"timer", "hashed", "checked"}));
}

} // namespace
