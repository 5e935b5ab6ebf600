// Password hashing for the user accounts: bcrypt (version 2b, cost 12, a fresh random 16-byte
// salt) through libxcrypt. Shared by the default administrator, the sign-in and the user routes.
//
// One bcrypt step holds a processor for about a quarter of a second, so the routes run it on the
// password workers, a small pool of threads of its own: the I/O threads go on serving meanwhile,
// and a flood of sign-ins queues there instead of taking every processor.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace zelvo::security {

// The 60-character "$2b$12$..." hash of the password. Fails when the system gives no random
// bytes for the salt, or when the password holds a NUL byte (bcrypt would silently stop there).
boost::system::result<std::string, std::string> hash_password(std::string_view password);

// Whether the password matches the stored hash. A stored text that is not a bcrypt hash
// ($2a$/$2b$/$2y$, 60 characters) is an error, never handed to crypt as some other scheme.
boost::system::result<bool, std::string> verify_password(std::string_view password, std::string_view hash);

// hash_password on the password workers; the caller resumes on its own executor.
boost::asio::awaitable<boost::system::result<std::string, std::string>> hash_password_on_workers(std::string password);

// The sign-in check on the password workers: true only when the password matches the stored
// hash. No hash (an unknown user name) and a stored text that is no bcrypt hash cost one bcrypt
// check as well, against a fixed hash of the same cost, so the time taken does not tell an
// unknown name from a wrong password.
boost::asio::awaitable<bool> check_sign_in_on_workers(std::string password, std::optional<std::string> stored_hash);

} // namespace zelvo::security
