// What every benchmark's backend is set up with: both model services at one zero-latency fake
// service of the test tree, the default chunking, and the given embedding dimensions.
#pragma once

#include "support/fake_openai.hpp"
#include "support/http_client.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>

namespace zelvo::bench {

inline std::string config_json(const std::string& service_url, std::size_t dimensions)
{
    return nlohmann::json{{"app_name", "bench"},
                          {"version", "1.0.0"},
                          {"db_file", "zelvo.db"},
                          {"data_dir", "data"},
                          {"upload_dir", "uploads"},
                          {"share_base_url", "http://x"},
                          {"llm_api_url", service_url},
                          {"llm_api_key", ""},
                          {"llm_model", "m"},
                          {"embed_api_url", service_url},
                          {"embed_api_key", "k"},
                          {"embed_model", "e"},
                          {"embed_dimensions", dimensions},
                          {"chunk_size", 500},
                          {"chunk_overlap", 50},
                          {"top_k", 5}}
        .dump();
}

inline test::FakeOpenAi::Options fake_service(std::size_t dimensions)
{
    test::FakeOpenAi::Options options;
    options.dimensions = dimensions;
    options.zero_latency = true;
    return options;
}

// A token of the default administrator of a fresh database.
inline std::string admin_token()
{
    auto login = test::json_request("POST", "/api/login", R"({"username":"admin","password":"lorvex58"})");
    return nlohmann::json::parse(login.body)["data"]["token"].get<std::string>();
}

} // namespace zelvo::bench
