// Fuzzes Config::load with arbitrary config.json contents. The fuzzer works in a private
// temporary folder (config.json is read from the working directory). A configuration that
// loads must render for the log without either API key.
#include "state/config.hpp"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

void enter_private_folder()
{
    static bool entered = false;
    if (entered) return;
    char dir[] = "/tmp/zelvo-fuzz-config-XXXXXX";
    if (!mkdtemp(dir) || chdir(dir) != 0) std::abort();
    ::unsetenv("DASHSCOPE_API_KEY");
    ::unsetenv("SILICONFLOW_API_KEY");
    entered = true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    enter_private_folder();
    std::FILE* f = std::fopen("config.json", "wb");
    if (!f) std::abort();
    if (size && std::fwrite(data, 1, size, f) != size) std::abort();
    std::fclose(f);

    auto config = zelvo::Config::load();
    if (config) {
        const std::string rendered = zelvo::render_for_log(*config);
        if (config->llm_api_key.size() >= 8 && rendered.find(config->llm_api_key) != std::string::npos) std::abort();
        if (config->embed_api_key.size() >= 8 && rendered.find(config->embed_api_key) != std::string::npos)
            std::abort();
    } else if (config.error().empty()) {
        std::abort();
    }
    return 0;
}
