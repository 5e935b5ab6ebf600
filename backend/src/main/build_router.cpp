// The route table. The order of registration is the order of the "allow" lists of 405 answers.
#include "main/build_router.hpp"

#include "routes/handlers.hpp"
#include "state/app_state.hpp"

namespace zelvo {

namespace {

using Route = routes::Reply (*)(routes::State, http::Request&);

// Copies the state pointer into a handler's captures, so the shared state lives at least as long
// as any route handler the router keeps; each call passes that pointer and the request to the
// plain route function.
http::Handler bind_state(std::shared_ptr<AppState> state, Route route)
{
    // The handler takes its own copy of the state pointer into its coroutine frame.
    return [state = std::move(state), route](http::Request& request) { return route(state, request); };
}

} // namespace

// Each table row becomes one router entry with its own copy of the state pointer; the table order
// fixes the "allow" order, so a 405 at /api/users/:user_id lists PUT before DELETE.
http::Router build_router(std::shared_ptr<AppState> state)
{
    // One row of the route table; method and path are string literals that live for the whole
    // program.
    struct Entry {
        const char* method;
        const char* path;
        Route handler;
    };
    // Static, so the table is built once and reused if build_router is called again.
    static const Entry table[] = {
        {"GET", "/health", routes::get_health},
        {"GET", "/api/health", routes::get_health},
        {"POST", "/api/login", routes::login},
        {"POST", "/api/logout", routes::logout},
        {"GET", "/api/me", routes::get_current_user},
        {"GET", "/api/users/list", routes::list_users},
        {"POST", "/api/users/create", routes::create_user},
        {"PUT", "/api/users/:user_id", routes::update_user_role},
        {"DELETE", "/api/users/:user_id", routes::delete_user},
        {"PUT", "/api/users/:user_id/password", routes::change_password},
        {"GET", "/api/kb", routes::list_knowledge_bases},
        {"POST", "/api/kb", routes::create_knowledge_base},
        {"DELETE", "/api/kb/:kb_id", routes::delete_knowledge_base},
        {"GET", "/api/kb/:kb_id/permissions", routes::list_permissions},
        {"POST", "/api/kb/:kb_id/permissions", routes::set_permissions},
        {"DELETE", "/api/kb/:kb_id/permissions/:perm_id", routes::delete_permission},
        {"GET", "/api/kb/:kb_id/documents", routes::list_documents},
        {"GET", "/api/kb/:kb_id/search", routes::search_knowledge_base},
        {"POST", "/api/kb/:kb_id/upload", routes::upload_document},
        {"POST", "/api/kb/:kb_id/batch-upload", routes::batch_upload_documents},
        {"DELETE", "/api/kb/:kb_id/documents/:doc_id", routes::delete_document},
        {"POST", "/api/kb/:kb_id/chat", routes::chat_with_knowledge_base},
        {"GET", "/api/kb/:kb_id/conversations", routes::list_conversations},
        {"POST", "/api/kb/:kb_id/conversations", routes::create_conversation},
        {"GET", "/api/kb/:kb_id/conversations/:conv_id", routes::get_conversation_messages},
        {"DELETE", "/api/kb/:kb_id/conversations/:conv_id", routes::delete_conversation},
        {"GET", "/api/embed/snippet", routes::get_embed_snippet},
        {"GET", "/api/status", routes::get_status},
        {"GET", "/api/config", routes::get_config},
        {"POST", "/api/config", routes::update_config},
        {"GET", "/api/audit/logs", routes::list_audit_logs},
        {"GET", "/api/audit/stats", routes::get_audit_stats},
    };
    http::Router router;
    for (const auto& e : table)
        router.add(e.method, e.path, bind_state(state, e.handler));
    // Requests that no table row takes go to serve_frontend, which gets the same state pointer as
    // the routes.
    router.fallback(bind_state(state, routes::serve_frontend));
    return router;
}

// The first list holds Origin values with their scheme, the second the matching Host values; both
// must name the port that startup binds (8145), or requests from our own page stop counting as
// ours.
http::OwnAddresses own_addresses()
{
    return {{"http://127.0.0.1:8145", "http://localhost:8145"}, {"127.0.0.1:8145", "localhost:8145"}};
}

} // namespace zelvo
