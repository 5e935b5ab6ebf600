// The config.json of a benchmark's backend: both model services at one fake service of the test
// tree, the default chunking, and the given embedding dimensions.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>

namespace zelvo::bench {

inline std::string config_json(const std::string& service_url, std::size_t dimensions)
{
    return nlohmann::json{{"app_name", "bench"},           {"version", "1.0.0"},       {"db_file", "zelvo.db"},
                          {"data_dir", "data"},            {"upload_dir", "uploads"}, {"share_base_url", "http://x"},
                          {"llm_api_url", service_url},    {"llm_api_key", ""},       {"llm_model", "m"},
                          {"embed_api_url", service_url},  {"embed_api_key", "k"},    {"embed_model", "e"},
                          {"embed_dimensions", dimensions}, {"chunk_size", 500},      {"chunk_overlap", 50},
                          {"top_k", 5}}
        .dump();
}

} // namespace zelvo::bench
