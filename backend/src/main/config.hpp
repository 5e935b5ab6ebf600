// Config: the backend's configuration record, read once at start-up from config.json in the
// working directory, or built from defaults when that file does not exist.
#pragma once

#include <boost/system/result.hpp>

#include <cstdint>
#include <string>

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

// The start-up log rendering; it never contains llm_api_key or embed_api_key.
std::string render_for_log(const Config& config);

} // namespace zelvo
