// Password hashing for the user accounts: bcrypt (version 2b, cost 12, a fresh random 16-byte
// salt) through libxcrypt. Shared by the default administrator and the user routes.
#pragma once

#include <boost/system/result.hpp>

#include <string>
#include <string_view>

namespace zelvo::security {

// The 60-character "$2b$12$..." hash of the password. Fails when the system gives no random
// bytes for the salt, or when the password holds a NUL byte (bcrypt would silently stop there).
boost::system::result<std::string, std::string> hash_password(std::string_view password);

// Whether the password matches the stored hash. A stored text that is not a bcrypt hash
// ($2a$/$2b$/$2y$, 60 characters) is an error, never handed to crypt as some other scheme.
boost::system::result<bool, std::string> verify_password(std::string_view password, std::string_view hash);

} // namespace zelvo::security
