// Opening the backend's one SQLite connection with the settings the data layer depends on.
#include "db/connection.hpp"

#include "db/statement_cache.hpp"

#include <sqlite3.h>

#include <stdexcept>
#include <utility>

namespace zelvo::db {

std::string Error::describe() const
{
    if (kind != ErrorKind::sqlite) return message;
    return message + " (code " + std::to_string(code) + ")";
}

void throw_exception_from_error(const Error& e, const boost::source_location&)
{
    throw std::runtime_error(e.describe());
}

namespace {

Error handle_error(sqlite3* handle, int rc)
{
    Error e;
    e.code = handle != nullptr ? sqlite3_extended_errcode(handle) : rc;
    e.message = handle != nullptr ? sqlite3_errmsg(handle) : sqlite3_errstr(rc);
    return e;
}

} // namespace

Result<Connection> Connection::open(const std::string& path)
{
    // No SQLite mutex: the async mutex in AppState already serialises every use.
    constexpr int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    static_assert(flags == 0x8046);
    // SQLite reads the name up to its first NUL; a name holding one would open some other file.
    if (path.find('\0') != std::string::npos)
        return Error{ErrorKind::sqlite, SQLITE_CANTOPEN, sqlite3_errstr(SQLITE_CANTOPEN)};
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
    Connection conn(raw); // closes on every failure path below
    if (rc != SQLITE_OK) return handle_error(raw, rc);
    if (raw == nullptr) return Error{ErrorKind::sqlite, SQLITE_NOMEM, sqlite3_errstr(SQLITE_NOMEM)};

    // Without extended codes errors would only be coarser; the open goes on either way.
    (void)sqlite3_extended_result_codes(raw, 1);

    rc = sqlite3_busy_timeout(raw, 5000);
    if (rc != SQLITE_OK) return handle_error(raw, rc);

    // Enforced from the first statement on, without a PRAGMA of our own.
    int enabled = 0;
    rc = sqlite3_db_config(raw, SQLITE_DBCONFIG_ENABLE_FKEY, 1, &enabled);
    if (rc != SQLITE_OK) return handle_error(raw, rc);
    if (enabled != 1) return Error{ErrorKind::sqlite, SQLITE_ERROR, "foreign-key enforcement could not be enabled"};

    return conn;
}

Connection::Connection(sqlite3* handle) : handle_(handle), statements_(std::make_unique<StatementCache>()) {}

Connection::Connection(Connection&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), statements_(std::move(other.statements_))
{
}

Connection& Connection::operator=(Connection&& other) noexcept
{
    if (this != &other) {
        close();
        handle_ = std::exchange(other.handle_, nullptr);
        statements_ = std::move(other.statements_);
    }
    return *this;
}

Connection::~Connection()
{
    close();
}

void Connection::close() noexcept
{
    // The kept statements go first: a handle with statements left open is only half closed.
    statements_.reset();
    if (handle_ != nullptr) sqlite3_close_v2(handle_);
    handle_ = nullptr;
}

} // namespace zelvo::db
