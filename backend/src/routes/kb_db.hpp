// The few statements of the knowledge-base routes that the shared data layer does not hold: the
// grants of kb_permissions (set, list, revoke) and the test whether a conversation still names a
// knowledge base. They follow the data layer's rules: fresh statements, positional binding,
// strict reading, errors handed back unchanged, no lock of their own (the caller holds the
// database mutex).
#pragma once

#include "db/db.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zelvo::routes::kb_db {

// One kb_permissions row with the name of the user it grants access to.
struct Permission {
    std::string id;
    std::string kb_id;
    std::int64_t user_id = 0;
    std::string username;
    std::string permission;
    std::string created_at;
};

// Gives the user access to the knowledge base. The table keeps at most one row per knowledge
// base and user (the knowledge-base list would otherwise show the knowledge base once per row):
// an existing row gets the new permission text, else a row with new_id is inserted.
db::Result<void> set_permission(db::Connection& conn, std::string_view kb_id, std::int64_t user_id,
                                std::string_view permission, std::string_view new_id);

// The rows of one knowledge base, newest first (the later insert first within one second).
db::Result<std::vector<Permission>> list_permissions(db::Connection& conn, std::string_view kb_id);

// Removes the row perm_id only when it belongs to kb_id; no matching row is no error.
db::Result<void> delete_permission(db::Connection& conn, std::string_view kb_id, std::string_view perm_id);

// How many conversations name the knowledge base.
db::Result<std::int64_t> count_conversations(db::Connection& conn, std::string_view kb_id);

} // namespace zelvo::routes::kb_db
