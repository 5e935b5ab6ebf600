// The one SQLite connection of the backend and the error value that every database call returns.
//
// A Connection owns its sqlite3 handle and closes it when it goes away; it is move-only, so the
// handle has exactly one owner (at run time: the async mutex in AppState). Opening applies every
// setting the data layer relies on: read-write with creation, file: URIs accepted, no SQLite
// mutex of its own, extended result codes, a 5000 ms busy timeout and enforced foreign keys.
#pragma once

#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>

#include <memory>
#include <string>

struct sqlite3;

namespace zelvo::db {

class StatementCache;

enum class ErrorKind {
    sqlite,       // SQLite reported it; code and message are SQLite's own
    column_type,  // a column held NULL or a value of the wrong storage class
    out_of_range, // an integer did not fit the field (a 32-bit field above all)
    conversion,   // a text value was not valid UTF-8
    hashing,      // the default administrator's password could not be hashed
};

struct Error {
    ErrorKind kind = ErrorKind::sqlite;
    int code = 0;        // SQLite's extended result code (SQLITE_MISMATCH / SQLITE_RANGE for reading errors)
    std::string message; // SQLite's message, or a description naming the column

    // "message (code N)", the form start-up and logs show.
    std::string describe() const;
};

template <class T> using Result = boost::system::result<T, Error>;

// Lets Result<T>::value() compile; it throws std::runtime_error with describe(). Callers inside
// the system test the result instead of calling value().
[[noreturn]] void throw_exception_from_error(const Error& e, const boost::source_location& loc);

class Connection {
public:
    // Opens db_file exactly as given (relative to the working directory). A missing file is
    // created; a missing folder fails. A failure to set the busy timeout or to switch on foreign
    // keys closes the handle and fails the open.
    static Result<Connection> open(const std::string& path);

    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    sqlite3* get() const noexcept { return handle_; }

    // The statements this connection keeps prepared for reuse (see statement_cache.hpp).
    StatementCache& statements() const noexcept { return *statements_; }

private:
    explicit Connection(sqlite3* handle);
    void close() noexcept;

    sqlite3* handle_ = nullptr;
    // Its own allocation, so statements in use keep their cache when the connection moves.
    std::unique_ptr<StatementCache> statements_;
};

} // namespace zelvo::db
