// The running configuration: GET /api/config shows its public part, POST /api/config lets an
// administrator change the model-service settings and the chunking and retrieval numbers.
//
// An accepted change replaces the whole configuration at once (readers keep whichever copy they
// hold), so it applies from the next request on; the embeddings client is rebuilt when its own
// settings change. Nothing is written to config.json, which stays the one persistent place.
// The two API keys and the file-system paths never appear in an answer.
#include "routes/handlers.hpp"

#include "embedder/embedder.hpp"
#include "http/extract.hpp"
#include "http/responses.hpp"
#include "main/app_state.hpp"
#include "routes/auth.hpp"

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace zelvo::routes {

namespace {

// Serialises the read-copy-replace of concurrent updates so that none is lost. Held only for
// plain copies and for building (not using) an embeddings client.
std::mutex update_mutex;

void take_text(const nlohmann::json& body, std::string_view key, std::string& field)
{
    auto it = body.find(key);
    if (it != body.end() && it->is_string()) field = it->get<std::string>();
}

// Only numbers written as plain digits are taken: the JSON reader keeps those, and only those,
// as unsigned integers (a sign, fraction, exponent or value of 2^64 and more makes another kind).
void take_count(const nlohmann::json& body, std::string_view key, std::uint64_t& field)
{
    auto it = body.find(key);
    if (it != body.end() && it->is_number_unsigned()) field = it->get<std::uint64_t>();
}

Config apply_update(Config config, const nlohmann::json& body)
{
    if (!body.is_object()) return config;
    take_text(body, "llm_api_url", config.llm_api_url);
    take_text(body, "llm_api_key", config.llm_api_key);
    take_text(body, "llm_model", config.llm_model);
    take_text(body, "embed_api_url", config.embed_api_url);
    take_text(body, "embed_api_key", config.embed_api_key);
    take_text(body, "embed_model", config.embed_model);
    take_count(body, "chunk_size", config.chunk_size);
    take_count(body, "chunk_overlap", config.chunk_overlap);
    take_count(body, "top_k", config.top_k);
    return config;
}

bool embedding_settings_differ(const Config& a, const Config& b)
{
    return a.embed_api_url != b.embed_api_url || a.embed_api_key != b.embed_api_key || a.embed_model != b.embed_model;
}

} // namespace

Reply get_config(State state, http::Request&)
{
    auto config = state->config();
    co_return http::ok_data({
        {"app_name", config->app_name},
        {"version", config->version},
        {"share_base_url", config->share_base_url},
        {"llm_api_url", config->llm_api_url},
        {"llm_model", config->llm_model},
        {"embed_api_url", config->embed_api_url},
        {"embed_model", config->embed_model},
        {"embed_dimensions", config->embed_dimensions},
        {"chunk_size", config->chunk_size},
        {"chunk_overlap", config->chunk_overlap},
        {"top_k", config->top_k},
    });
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
    if (embedding_settings_differ(*current, updated)) {
        // The client is built before anything is replaced, so a failure leaves the old settings
        // and the old client in place together.
        std::shared_ptr<Embedder> embedder;
        try {
            embedder = Embedder::create(executor, updated.embed_api_url, updated.embed_api_key, updated.embed_model);
        } catch (const std::exception&) {
            co_return http::status_only(500);
        }
        state->set_embedder(std::move(embedder));
    }
    state->set_config(std::move(updated));
    co_return http::ok_message("Config updated successfully");
}

} // namespace zelvo::routes
