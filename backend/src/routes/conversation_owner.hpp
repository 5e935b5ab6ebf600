// check_conversation_owner: a conversation is open only to the user who created it, and only
// under the knowledge base it was created in. Administrators get no exception.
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

// Success when conv_id is one of the caller's conversations of kb_id; otherwise the answer to
// give unchanged: bare 403, or bare 500 when the database fails.
boost::asio::awaitable<boost::system::result<void, http::Response>> check_conversation_owner(const AppState& state,
                                                                                             const db::User& caller,
                                                                                             std::string_view kb_id,
                                                                                             std::string_view conv_id);

} // namespace zelvo::routes
