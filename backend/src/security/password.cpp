// bcrypt through libxcrypt. crypt_data is 32 KiB, so each call takes it from the heap, zeroed,
// and wipes it afterwards: it holds the password-derived state. The password workers are one
// process-wide thread pool; a password handed to them is wiped once it has been used.
#include "security/password.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <crypt.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>
#include <utility>

namespace zelvo::security {
namespace {

constexpr int bcrypt_cost = 12;
constexpr std::size_t bcrypt_hash_length = 60;

// What a sign-in without a usable stored hash is checked against: a hash of the same cost as
// every hash this system writes, of a password nobody is told.
constexpr std::string_view sign_in_stand_in_hash = "$2b$12$2FmbBVb54EnDV2pZJwGAYOk8L4P2db94pp0n6oVxKNqXAEZK8v7HG";

struct CryptArea {
    CryptArea() : data(std::make_unique<crypt_data>()) { std::memset(data.get(), 0, sizeof(crypt_data)); }
    ~CryptArea() { explicit_bzero(data.get(), sizeof(crypt_data)); }
    std::unique_ptr<crypt_data> data;
};

using TextResult = boost::system::result<std::string, std::string>;

// Value and error are both text here, so each side is named explicitly.
TextResult failure(std::string message)
{
    return TextResult(boost::system::in_place_error, std::move(message));
}
TextResult success(std::string value)
{
    return TextResult(boost::system::in_place_value, std::move(value));
}

bool is_bcrypt_hash(std::string_view hash)
{
    if (hash.size() != bcrypt_hash_length) return false;
    if (!(hash.starts_with("$2a$") || hash.starts_with("$2b$") || hash.starts_with("$2y$"))) return false;
    return hash.find('\0') == std::string_view::npos;
}

// Runs crypt_rn on the password with the setting (a salt or a stored hash). The password must
// not contain NUL; callers check.
TextResult run_crypt(std::string_view password, const std::string& setting)
{
    std::string pw(password);
    CryptArea area;
    errno = 0;
    const char* out = crypt_rn(pw.c_str(), setting.c_str(), area.data.get(), sizeof(crypt_data));
    explicit_bzero(pw.data(), pw.size());
    // libxcrypt marks a failure either with a null result or with a text starting with '*'.
    if (out == nullptr || out[0] == '*') {
        int err = errno;
        return failure(std::string("bcrypt failed: ") + (err != 0 ? std::strerror(err) : "invalid setting"));
    }
    return success(out);
}

bool constant_time_equal(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

// A quarter of the processors, at least one and at most four: enough that sign-ins do not wait
// long behind each other, few enough that a flood of them leaves the I/O threads their share.
boost::asio::thread_pool& password_workers()
{
    // Never destroyed: the process ends from outside with sign-ins possibly in flight, and a pool
    // torn down at exit would destroy the waiting requests' handlers after their io_context.
    static auto* pool = new boost::asio::thread_pool(std::clamp(std::thread::hardware_concurrency() / 4, 1u, 4u));
    return *pool;
}

// Runs work() on the password workers and completes with its value on the awaiting
// coroutine's own executor.
template <class T, class Work> boost::asio::awaitable<T> on_workers(Work work)
{
    // A named initiation: g++ 12 mishandles temporaries that live across a co_await.
    auto initiation = [](auto handler, Work work) {
        auto home = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                        boost::asio::execution::outstanding_work.tracked);
        boost::asio::post(password_workers(), [handler = std::move(handler), work = std::move(work),
                                               home = std::move(home)]() mutable {
            T value = work();
            boost::asio::post(home, [handler = std::move(handler), value = std::move(value)]() mutable {
                std::move(handler)(std::move(value));
            });
        });
    };
    T value = co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(T)>(
        initiation, boost::asio::use_awaitable, std::move(work));
    co_return value;
}

} // namespace

boost::system::result<std::string, std::string> hash_password(std::string_view password)
{
    if (password.find('\0') != std::string_view::npos) return failure("password contains a NUL byte");
    char salt[CRYPT_GENSALT_OUTPUT_SIZE] = {};
    errno = 0;
    // A null random-bytes argument makes libxcrypt draw the 16 salt bytes from the system.
    if (crypt_gensalt_rn("$2b$", bcrypt_cost, nullptr, 0, salt, sizeof salt) == nullptr) {
        int err = errno;
        return failure(std::string("bcrypt salt generation failed: ") +
                       (err != 0 ? std::strerror(err) : "unknown error"));
    }
    auto hashed = run_crypt(password, salt);
    if (!hashed) return hashed;
    if (!is_bcrypt_hash(*hashed)) return failure("bcrypt produced an unexpected hash");
    return hashed;
}

boost::system::result<bool, std::string> verify_password(std::string_view password, std::string_view hash)
{
    if (!is_bcrypt_hash(hash)) return std::string("stored password hash is not a bcrypt hash");
    // A password with a NUL byte cannot be the one hashed (hash_password refuses it); crypt would
    // compare only its part before the NUL.
    if (password.find('\0') != std::string_view::npos) return false;
    auto computed = run_crypt(password, std::string(hash));
    if (!computed) return computed.error();
    return constant_time_equal(*computed, hash);
}

boost::asio::awaitable<boost::system::result<std::string, std::string>> hash_password_on_workers(std::string password)
{
    return on_workers<TextResult>([password = std::move(password)]() mutable {
        auto hashed = hash_password(password);
        explicit_bzero(password.data(), password.size());
        return hashed;
    });
}

boost::asio::awaitable<bool> check_sign_in_on_workers(std::string password, std::optional<std::string> stored_hash)
{
    return on_workers<bool>([password = std::move(password), stored_hash = std::move(stored_hash)]() mutable {
        const bool usable = stored_hash && is_bcrypt_hash(*stored_hash);
        auto matches = verify_password(password, usable ? std::string_view(*stored_hash) : sign_in_stand_in_hash);
        explicit_bzero(password.data(), password.size());
        return usable && matches && *matches;
    });
}

} // namespace zelvo::security
