// Config: the backend's configuration record, read once at start-up from config.json in the
// working directory, or built from defaults when that file does not exist.
//
// Every setting is declared once, in config_fields: the reader of config.json, the start-up log
// rendering and both config routes walk that table, so a setting is added (or its visibility
// changed) in one place.
#pragma once

#include <boost/system/result.hpp>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace zelvo {

struct Config {
    std::string app_name;
    std::string version;
    std::string db_file;
    std::string data_dir;
    std::string upload_dir;
    std::string share_base_url;
    std::string llm_api_url;
    std::string llm_api_key;
    std::string llm_model;
    std::string embed_api_url;
    std::string embed_api_key;
    std::string embed_model;
    std::uint64_t embed_dimensions = 0;
    std::uint64_t chunk_size = 0;
    std::uint64_t chunk_overlap = 0;
    std::uint64_t top_k = 0;

    static Config defaults();
    // config.json of the working directory (or the defaults), then the two API-key overrides from
    // the environment. The error is a description of the cause.
    static boost::system::result<Config, std::string> load();
};

// One setting: its name in config.json and in the config routes, the member that holds it (a text
// or an unsigned 64-bit count), and who may see or change it.
struct ConfigField {
    std::string_view name;
    std::variant<std::string Config::*, std::uint64_t Config::*> member;
    bool secret;    // never written to the log nor answered
    bool shown;     // answered by GET /api/config
    bool updatable; // taken from the body of POST /api/config
};

// Every setting, in the order of config.json's array form and of the log rendering.
inline constexpr std::array<ConfigField, 16> config_fields{{
    {"app_name", &Config::app_name, false, true, false},
    {"version", &Config::version, false, true, false},
    {"db_file", &Config::db_file, false, false, false},
    {"data_dir", &Config::data_dir, false, false, false},
    {"upload_dir", &Config::upload_dir, false, false, false},
    {"share_base_url", &Config::share_base_url, false, true, false},
    {"llm_api_url", &Config::llm_api_url, false, true, true},
    {"llm_api_key", &Config::llm_api_key, true, false, true},
    {"llm_model", &Config::llm_model, false, true, true},
    {"embed_api_url", &Config::embed_api_url, false, true, true},
    {"embed_api_key", &Config::embed_api_key, true, false, true},
    {"embed_model", &Config::embed_model, false, true, true},
    {"embed_dimensions", &Config::embed_dimensions, false, true, false},
    {"chunk_size", &Config::chunk_size, false, true, true},
    {"chunk_overlap", &Config::chunk_overlap, false, true, true},
    {"top_k", &Config::top_k, false, true, true},
}};

static_assert(
    [] {
        for (const auto& field : config_fields)
            if (field.secret && field.shown) return false;
        return true;
    }(),
    "a secret setting is never answered");

// The start-up log rendering; it never contains a secret setting.
std::string render_for_log(const Config& config);

} // namespace zelvo
