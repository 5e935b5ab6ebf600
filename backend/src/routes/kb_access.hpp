// check_kb_access: the read and write check of a signed-in caller on one knowledge base, run by
// every route under /api/kb/:kb_id right after the sign-in check and before anything else.
//
// Read access is exactly what the caller's list of knowledge bases shows; write access needs in
// addition the role "admin" or ownership. Nothing is cached, so a new grant, a deletion or a
// role change counts from the next request on.
#pragma once

#include "db/db.hpp"
#include "http/message.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include <string_view>

namespace zelvo {
class AppState;
}

namespace zelvo::routes {

enum class KbAccess { read, write };

// The knowledge base's row when access is granted, else the answer to give unchanged: bare 403
// (unknown id, not visible, or write refused) or bare 500 (the database failed). Takes and
// releases the database mutex on its own.
boost::asio::awaitable<boost::system::result<db::KnowledgeBase, http::Response>>
check_kb_access(const AppState& state, const db::User& caller, std::string_view kb_id, KbAccess access);

// The same check on a connection the caller already holds.
boost::system::result<db::KnowledgeBase, http::Response>
check_kb_access_on(db::Connection& conn, const db::User& caller, std::string_view kb_id, KbAccess access);

// The first two steps of every route under /api/kb/:kb_id: AuthUser on the headers, then
// check_kb_access, both under one hold of the database mutex (a search's sign-in and access check
// are then one wait for the mutex, not two). The signed-in caller, or the answer of the step that
// refused.
boost::asio::awaitable<boost::system::result<db::User, http::Response>>
authorize_kb(const AppState& state, const http::Headers& headers, std::string_view kb_id, KbAccess access);

} // namespace zelvo::routes
