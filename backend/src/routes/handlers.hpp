// Every route handler of the backend, by route area. Each handler first extracts its declared
// inputs (path parameters, then query or body) through http/extract.hpp, answering a rejection
// at once, and only then runs its own steps (sign-in check first where the route is protected).
#pragma once

#include "http/message.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>

namespace zelvo {
class AppState;
}

namespace zelvo::routes {

using State = std::shared_ptr<AppState>;
using Reply = boost::asio::awaitable<http::Response>;

// health.cpp: no state, no sign-in.
Reply get_health(State state, http::Request& request);
Reply serve_frontend(State state, http::Request& request);

// auth.cpp
Reply login(State state, http::Request& request);
Reply logout(State state, http::Request& request);
Reply get_current_user(State state, http::Request& request);

// users.cpp
Reply list_users(State state, http::Request& request);
Reply create_user(State state, http::Request& request);
Reply update_user_role(State state, http::Request& request);
Reply delete_user(State state, http::Request& request);
Reply change_password(State state, http::Request& request);

// kb.cpp
Reply list_knowledge_bases(State state, http::Request& request);
Reply create_knowledge_base(State state, http::Request& request);
Reply delete_knowledge_base(State state, http::Request& request);
Reply list_permissions(State state, http::Request& request);
Reply set_permissions(State state, http::Request& request);
Reply delete_permission(State state, http::Request& request);
Reply list_documents(State state, http::Request& request);
Reply delete_document(State state, http::Request& request);

// kb_upload.cpp
Reply upload_document(State state, http::Request& request);
Reply batch_upload_documents(State state, http::Request& request);

// kb_search.cpp
Reply search_knowledge_base(State state, http::Request& request);

// kb_chat.cpp
Reply chat_with_knowledge_base(State state, http::Request& request);

// kb_conversations.cpp
Reply list_conversations(State state, http::Request& request);
Reply create_conversation(State state, http::Request& request);
Reply get_conversation_messages(State state, http::Request& request);
Reply delete_conversation(State state, http::Request& request);

// embed.cpp
Reply get_embed_snippet(State state, http::Request& request);

// status.cpp
Reply get_status(State state, http::Request& request);

// config.cpp
Reply get_config(State state, http::Request& request);
Reply update_config(State state, http::Request& request);

// audit.cpp
Reply list_audit_logs(State state, http::Request& request);
Reply get_audit_stats(State state, http::Request& request);

} // namespace zelvo::routes
