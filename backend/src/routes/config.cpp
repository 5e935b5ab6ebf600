// The running configuration: GET /api/config shows its public part, POST /api/config lets an
// administrator change the model-service settings and the chunking and retrieval numbers.
//
// An accepted change replaces the whole configuration at once (readers keep whichever copy they
// hold), so it applies from the next request on; the embeddings and chat clients are each rebuilt
// when their own settings change. Nothing is written to config.json, which stays the one
// persistent place. Which settings are answered and which may be changed is read from the table
// of settings (config_fields): the two API keys and the file-system paths never appear in an
// answer.
#include "routes/handlers.hpp"

#include "chat_client/chat_client.hpp"
#include "embedder/embedder.hpp"
#include "http/extract.hpp"
#include "http/responses.hpp"
#include "log/log.hpp"
#include "routes/auth.hpp"
#include "routes/server_error.hpp"
#include "state/app_state.hpp"

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace zelvo::routes {

namespace {

constexpr std::string_view log_target = "zelvo_backend::routes::config";

// Serialises the read-copy-replace of concurrent updates so that none is lost. Held only for
// plain copies and for building (not using) the model-service clients.
std::mutex update_mutex;

void take(const nlohmann::json& body, std::string_view key, std::string& field)
{
    auto it = body.find(key);
    if (it != body.end() && it->is_string()) field = it->get<std::string>();
}

// Only numbers written as plain digits are taken: the JSON reader keeps those, and only those,
// as unsigned integers (a sign, fraction, exponent or value of 2^64 and more makes another kind).
void take(const nlohmann::json& body, std::string_view key, std::uint64_t& field)
{
    auto it = body.find(key);
    if (it != body.end() && it->is_number_unsigned()) field = it->get<std::uint64_t>();
}

// A member of the wrong kind, or of a setting that cannot be changed, is ignored.
Config apply_update(Config config, const nlohmann::json& body)
{
    if (!body.is_object()) return config;
    for (const auto& field : config_fields) {
        if (field.updatable) std::visit([&](auto member) { take(body, field.name, config.*member); }, field.member);
    }
    return config;
}

bool embedding_settings_differ(const Config& a, const Config& b)
{
    return a.embed_api_url != b.embed_api_url || a.embed_api_key != b.embed_api_key || a.embed_model != b.embed_model;
}

bool chat_settings_differ(const Config& a, const Config& b)
{
    return a.llm_api_url != b.llm_api_url || a.llm_api_key != b.llm_api_key || a.llm_model != b.llm_model;
}

} // namespace

Reply get_config(State state, http::Request&)
{
    auto config = state->config();
    nlohmann::json data = nlohmann::json::object();
    for (const auto& field : config_fields) {
        if (field.shown) std::visit([&](auto member) { data[field.name] = (*config).*member; }, field.member);
    }
    co_return http::ok_data(std::move(data));
}

Reply update_config(State state, http::Request& request)
{
    auto body = co_await http::json_body(request);
    if (!body) co_return std::move(body.error());
    auto caller = co_await require_admin(*state, request.headers);
    if (!caller) co_return std::move(caller.error());

    auto executor = co_await boost::asio::this_coro::executor;
    std::lock_guard lk(update_mutex);
    auto current = state->config();
    Config updated = apply_update(*current, *body);
    // The clients are built before anything is replaced, so a failure leaves the old settings and
    // the old clients in place together.
    std::shared_ptr<Embedder> embedder;
    if (embedding_settings_differ(*current, updated)) {
        // Like the one built at start-up: a client per worker thread of the server.
        auto built =
            state->workers.empty()
                ? Embedder::create(executor, updated.embed_api_url, updated.embed_api_key, updated.embed_model)
                : Embedder::create(state->workers, updated.embed_api_url, updated.embed_api_key, updated.embed_model);
        if (!built) co_return server_error(log_target, "build the embeddings client", built.error());
        embedder = std::move(*built);
    }
    std::shared_ptr<const ChatClient> chat;
    if (chat_settings_differ(*current, updated)) {
        auto built = ChatClient::create(executor, updated.llm_api_url, updated.llm_api_key, updated.llm_model);
        if (!built) co_return server_error(log_target, "build the chat client", built.error());
        chat = std::move(*built);
    }
    if (embedder) state->set_embedder(std::move(embedder));
    if (chat) state->set_chat_client(std::move(chat));
    state->set_config(std::move(updated));
    co_return http::ok_message("Config updated successfully");
}

} // namespace zelvo::routes
