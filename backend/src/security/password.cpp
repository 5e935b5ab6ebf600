// bcrypt through libxcrypt. crypt_data is 32 KiB, so each call takes it from the heap, zeroed,
// and wipes it afterwards: it holds the password-derived state.
#include "security/password.hpp"

#include <crypt.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace zelvo::security {
namespace {

constexpr int bcrypt_cost = 12;
constexpr std::size_t bcrypt_hash_length = 60;

struct CryptArea {
    CryptArea() : data(std::make_unique<crypt_data>()) { std::memset(data.get(), 0, sizeof(crypt_data)); }
    ~CryptArea() { explicit_bzero(data.get(), sizeof(crypt_data)); }
    std::unique_ptr<crypt_data> data;
};

using TextResult = boost::system::result<std::string, std::string>;

// Value and error are both text here, so each side is named explicitly.
TextResult failure(std::string message) { return TextResult(boost::system::in_place_error, std::move(message)); }
TextResult success(std::string value) { return TextResult(boost::system::in_place_value, std::move(value)); }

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
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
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
        return failure(std::string("bcrypt salt generation failed: ") + (err != 0 ? std::strerror(err) : "unknown error"));
    }
    auto hashed = run_crypt(password, salt);
    if (!hashed) return hashed;
    if (!is_bcrypt_hash(*hashed)) return failure("bcrypt produced an unexpected hash");
    return hashed;
}

boost::system::result<bool, std::string> verify_password(std::string_view password, std::string_view hash)
{
    if (!is_bcrypt_hash(hash)) return boost::system::result<bool, std::string>(boost::system::in_place_error, "stored password hash is not a bcrypt hash");
    // A password with a NUL byte cannot be the one hashed (hash_password refuses it); crypt would
    // compare only its part before the NUL.
    if (password.find('\0') != std::string_view::npos) return false;
    auto computed = run_crypt(password, std::string(hash));
    if (!computed) return boost::system::result<bool, std::string>(boost::system::in_place_error, computed.error());
    return constant_time_equal(*computed, hash);
}

} // namespace zelvo::security
