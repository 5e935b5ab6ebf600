// Prepared statements with strict reading. The Statement destructor is the one place that
// finishes a statement (reset and kept for reuse, or finalized), so every path out of a
// data-layer function leaves no statement running.
#include "db/statement.hpp"

#include "db/statement_cache.hpp"

#include "utf8/utf8.hpp"

#include <sqlite3.h>

#include <limits>

namespace zelvo::db {
namespace {

// Names the storage classes for the column type error messages.
const char* storage_class_name(int type)
{
    switch (type) {
    case SQLITE_INTEGER:
        return "INTEGER";
    case SQLITE_FLOAT:
        return "REAL";
    case SQLITE_TEXT:
        return "TEXT";
    case SQLITE_BLOB:
        return "BLOB";
    case SQLITE_NULL:
        return "NULL";
    default:
        return "unknown";
    }
}

} // namespace

Error sqlite_error(sqlite3* db, int rc)
{
    Error e;
    e.kind = ErrorKind::sqlite;
    // The connection's own code is the extended form of rc when it belongs to this failure.
    int ext = db != nullptr ? sqlite3_extended_errcode(db) : rc;
    // Example: rc 19 (SQLITE_CONSTRAINT) with extended code 2067 (SQLITE_CONSTRAINT_UNIQUE) share
    // the low byte, so 2067 is kept. When the connection's last code belongs to another failure,
    // rc is used as is.
    e.code = (ext & 0xff) == (rc & 0xff) ? ext : rc;
    // Without a connection only rc's generic text is available.
    e.message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    return e;
}

Result<Statement> Statement::prepare(Connection& conn, std::string_view sql)
{
    sqlite3* db = conn.get();
    // sqlite3_prepare_v2 takes the length as an int, so a longer text is refused before the cast.
    if (sql.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        return Error{ErrorKind::sqlite, SQLITE_TOOBIG, "statement too long"};
    StatementCache& cache = conn.statements();
    // A cached statement is reused without preparing it again.
    if (sqlite3_stmt* kept = cache.take(sql)) return Statement(db, kept, &cache);
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) {
        Error e = sqlite_error(db, rc);
        // prepare_v2 leaves stmt null on error, and finalizing null does nothing.
        sqlite3_finalize(stmt);
        return e;
    }
    // SQLite returns OK with no statement for text that is empty or only comments; that case is an
    // error here.
    if (stmt == nullptr) return Error{ErrorKind::sqlite, SQLITE_MISUSE, "empty statement"};
    return Statement(db, stmt, &cache);
}

// Nulling the other's handle leaves the moved-from destructor nothing to give back, so each handle
// returns to the cache once.
Statement::Statement(Statement&& other) noexcept
    : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)), cache_(other.cache_)
{
}

Statement::~Statement()
{
    // Kept under the text SQLite holds for it, which stays valid as long as the statement does.
    if (stmt_ != nullptr) cache_->give_back(sqlite3_sql(stmt_), stmt_);
}

Result<void> Statement::bind(int position, const Param& param)
{
    int rc = SQLITE_OK;
    switch (param.kind) {
    case Param::Kind::text: {
        // An empty view may carry a null pointer, which SQLite would bind as NULL.
        const char* data = param.text_value.data() != nullptr ? param.text_value.data() : "";
        // SQLITE_TRANSIENT makes SQLite copy the bytes, so the view need not outlive the call.
        rc = sqlite3_bind_text64(stmt_, position, data, param.text_value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        break;
    }
    case Param::Kind::integer:
        rc = sqlite3_bind_int64(stmt_, position, param.int_value);
        break;
    case Param::Kind::decimal: {
        // Example: 42 binds as the text "42". The local string dies at the end of this case, which
        // the SQLITE_TRANSIENT copy allows.
        std::string digits = std::to_string(param.int_value);
        rc = sqlite3_bind_text64(stmt_, position, digits.data(), digits.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        break;
    }
    }
    if (rc != SQLITE_OK) return sqlite_error(db_, rc);
    return {};
}

Result<void> Statement::bind_all(const Param* params, std::size_t count)
{
    // Positions are 1-based, so count must leave room for i + 1 in an int.
    if (count > static_cast<std::size_t>(std::numeric_limits<int>::max() - 1))
        return Error{ErrorKind::sqlite, SQLITE_RANGE, "too many SQL variables"};
    for (std::size_t i = 0; i < count; ++i) {
        if (auto r = bind(static_cast<int>(i) + 1, params[i]); !r) return r;
    }
    return {};
}

Result<bool> Statement::step()
{
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    // Any other code, such as SQLITE_BUSY or a constraint failure, comes back as an error.
    return sqlite_error(db_, rc);
}

Error Statement::column_error(ErrorKind kind, int column, const std::string& what)
{
    const char* name = sqlite3_column_name(stmt_, column);
    Error e;
    e.kind = kind;
    // Example message: "column 2 (user_id): expected INTEGER, found TEXT".
    e.code = kind == ErrorKind::out_of_range ? SQLITE_RANGE : SQLITE_MISMATCH;
    e.message = "column " + std::to_string(column) + " (" + (name != nullptr ? name : "?") + "): " + what;
    return e;
}

Result<void> Statement::expect_type(int column, int type)
{
    int found = sqlite3_column_type(stmt_, column);
    // No conversion between storage classes: a NULL or an integer in a text column fails here.
    if (found == type) return {};
    return column_error(ErrorKind::column_type, column,
                        std::string("expected ") + storage_class_name(type) + ", found " + storage_class_name(found));
}

Result<std::string> Statement::read_text(int column)
{
    if (auto t = expect_type(column, SQLITE_TEXT); !t) return t.error();
    // The text is fetched before its byte count, the order SQLite needs for the count to match the
    // UTF-8 form.
    const unsigned char* data = sqlite3_column_text(stmt_, column);
    int size = sqlite3_column_bytes(stmt_, column);
    // A null pointer here is told apart by the connection's code: SQLITE_NOMEM is an error,
    // anything else reads as an empty string.
    if (data == nullptr) {
        if (sqlite3_errcode(db_) == SQLITE_NOMEM) return sqlite_error(db_, SQLITE_NOMEM);
        return std::string();
    }
    std::string value(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size));
    // Bytes that are not valid UTF-8 fail as a conversion error rather than reaching callers.
    if (!utf8::is_valid(value)) return column_error(ErrorKind::conversion, column, "text is not valid UTF-8");
    return value;
}

Result<std::optional<std::string>> Statement::read_optional_text(int column)
{
    // Only NULL is absent; an integer or blob still fails in read_text.
    if (sqlite3_column_type(stmt_, column) == SQLITE_NULL) return std::optional<std::string>{};
    auto value = read_text(column);
    if (!value) return value.error();
    return std::optional<std::string>(std::move(*value));
}

Result<std::int64_t> Statement::read_int64(int column)
{
    if (auto t = expect_type(column, SQLITE_INTEGER); !t) return t.error();
    return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, column));
}

Result<std::int32_t> Statement::read_int32(int column)
{
    auto wide = read_int64(column);
    if (!wide) return wide.error();
    // Example: 3000000000 fits int64 but not int32, so it fails as out_of_range with SQLITE_RANGE.
    if (*wide < std::numeric_limits<std::int32_t>::min() || *wide > std::numeric_limits<std::int32_t>::max())
        return column_error(ErrorKind::out_of_range, column,
                            "value " + std::to_string(*wide) + " out of range for a 32-bit integer");
    return static_cast<std::int32_t>(*wide);
}

std::string RowReader::text(int column)
{
    // After the first failure, the remaining reads are skipped and return empty values.
    if (error_) return {};
    return take(stmt_.read_text(column));
}

std::optional<std::string> RowReader::optional_text(int column)
{
    if (error_) return {};
    return take(stmt_.read_optional_text(column));
}

std::int64_t RowReader::int64(int column)
{
    if (error_) return 0;
    return take(stmt_.read_int64(column));
}

std::int32_t RowReader::int32(int column)
{
    if (error_) return 0;
    return take(stmt_.read_int32(column));
}

Result<void> execute(Connection& conn, std::string_view sql, std::initializer_list<Param> params)
{
    auto stmt = Statement::prepare(conn, sql);
    if (!stmt) return stmt.error();
    if (auto b = stmt->bind_all(params); !b) return b;
    // Rows a statement yields are stepped over and dropped; only the end or an error stops the
    // loop.
    for (;;) {
        auto more = stmt->step();
        if (!more) return more.error();
        if (!*more) return {};
    }
}

namespace {

Result<std::int64_t> first_column_of_first_row(Connection& conn, std::string_view sql, bool narrow)
{
    auto stmt = Statement::prepare(conn, sql);
    if (!stmt) return stmt.error();
    auto more = stmt->step();
    if (!more) return more.error();
    // An empty result is an error with code SQLITE_DONE rather than a zero count.
    if (!*more) return Error{ErrorKind::sqlite, SQLITE_DONE, "query returned no rows"};
    // The narrow path reads through read_int32, so a value beyond 32 bits fails instead of being
    // truncated.
    if (narrow) {
        auto v = stmt->read_int32(0);
        if (!v) return v.error();
        return static_cast<std::int64_t>(*v);
    }
    return stmt->read_int64(0);
}

} // namespace

Result<std::int64_t> query_count64(Connection& conn, std::string_view sql)
{
    return first_column_of_first_row(conn, sql, false);
}

Result<std::int32_t> query_count32(Connection& conn, std::string_view sql)
{
    auto v = first_column_of_first_row(conn, sql, true);
    if (!v) return v.error();
    // The cast cannot lose digits, because the narrow read already checked the range.
    return static_cast<std::int32_t>(*v);
}

} // namespace zelvo::db
