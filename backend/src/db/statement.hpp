// The statement layer under every data-layer function: a prepared statement that always ends
// reset and kept for reuse (statement_cache.hpp) or finalized, positional binding from 1, and
// strict column reading.
//
// Reading rules: a text field takes only TEXT holding valid UTF-8, an integer field only INTEGER
// (a 32-bit field only within the signed 32-bit range), an optional text field NULL or TEXT.
// Anything else is an error naming the column's position and name and the value found.
#pragma once

#include "db/connection.hpp"

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3_stmt;

namespace zelvo::db {

class StatementCache;

// One positional parameter. Integers go in either as 64-bit integers or as their decimal text;
// each statement's binding says which.
struct Param {
    enum class Kind { text, integer, decimal } kind;
    std::string_view text_value;
    std::int64_t int_value = 0;
};
inline Param text(std::string_view v)
{
    return {Param::Kind::text, v, 0};
}
inline Param integer(std::int64_t v)
{
    return {Param::Kind::integer, {}, v};
}
inline Param decimal(std::int64_t v)
{
    return {Param::Kind::decimal, {}, v};
}

// The error SQLite holds on the connection after a failed call that returned rc.
Error sqlite_error(sqlite3* db, int rc);

class Statement {
public:
    static Result<Statement> prepare(Connection& conn, std::string_view sql);

    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&&) = delete;
    Statement(const Statement&) = delete;
    ~Statement();

    Result<void> bind(int position, const Param& param);
    Result<void> bind_all(std::initializer_list<Param> params) { return bind_all(params.begin(), params.size()); }
    Result<void> bind_all(const Param* params, std::size_t count);

    // true when a row is ready to read, false when the statement has finished.
    Result<bool> step();

    Result<std::string> read_text(int column);
    Result<std::optional<std::string>> read_optional_text(int column);
    Result<std::int64_t> read_int64(int column);
    Result<std::int32_t> read_int32(int column);

private:
    Statement(sqlite3* db, sqlite3_stmt* stmt, StatementCache* cache) noexcept : db_(db), stmt_(stmt), cache_(cache) {}
    Result<void> expect_type(int column, int type);
    Error column_error(ErrorKind kind, int column, const std::string& what);

    sqlite3* db_;
    sqlite3_stmt* stmt_;
    StatementCache* cache_; // where the statement goes back when it is done
};

// Reads one row field by field; the first failing column is remembered and the rest are skipped,
// so a row reader can be written as one braced initializer (evaluated left to right).
class RowReader {
public:
    explicit RowReader(Statement& stmt) : stmt_(stmt) {}

    std::string text(int column);
    std::optional<std::string> optional_text(int column);
    std::int64_t int64(int column);
    std::int32_t int32(int column);

    template <class T> Result<T> finish(T value)
    {
        if (error_) return *std::move(error_);
        return value;
    }

private:
    template <class T> T take(Result<T> r)
    {
        if (!r) {
            error_ = std::move(r.error());
            return T{};
        }
        return std::move(*r);
    }

    Statement& stmt_;
    std::optional<Error> error_;
};

// Prepares, binds and runs a statement that returns no rows (any rows are stepped over).
Result<void> execute(Connection& conn, std::string_view sql, std::initializer_list<Param> params = {});

// Prepares, binds and runs a query, reading every row with read_row(RowReader&) -> Result<T>.
// The first failing row fails the whole call.
template <class T, class ReadRow>
Result<std::vector<T>> query_all(Connection& conn, std::string_view sql, const Param* params, std::size_t count,
                                 ReadRow read_row)
{
    auto stmt = Statement::prepare(conn, sql);
    if (!stmt) return stmt.error();
    if (auto b = stmt->bind_all(params, count); !b) return b.error();
    std::vector<T> rows;
    for (;;) {
        auto more = stmt->step();
        if (!more) return more.error();
        if (!*more) return rows;
        RowReader reader(*stmt);
        Result<T> row = read_row(reader);
        if (!row) return row.error();
        rows.push_back(std::move(*row));
    }
}

template <class T, class ReadRow>
Result<std::vector<T>> query_all(Connection& conn, std::string_view sql, std::initializer_list<Param> params,
                                 ReadRow read_row)
{
    return query_all<T>(conn, sql, params.begin(), params.size(), read_row);
}

// The first row of a query, or none when it gives no row.
template <class T, class ReadRow>
Result<std::optional<T>> query_first(Connection& conn, std::string_view sql, std::initializer_list<Param> params,
                                     ReadRow read_row)
{
    auto stmt = Statement::prepare(conn, sql);
    if (!stmt) return stmt.error();
    if (auto b = stmt->bind_all(params); !b) return b.error();
    auto more = stmt->step();
    if (!more) return more.error();
    if (!*more) return std::optional<T>{};
    RowReader reader(*stmt);
    Result<T> row = read_row(reader);
    if (!row) return row.error();
    return std::optional<T>(std::move(*row));
}

// The first column of the first row of a count query, read with the given width.
Result<std::int64_t> query_count64(Connection& conn, std::string_view sql);
Result<std::int32_t> query_count32(Connection& conn, std::string_view sql);

} // namespace zelvo::db
