// Config::load and the start-up rendering. The file is read with the strict record reader, so
// every fault is a description with its line and column; nothing falls back to the defaults once
// the file exists.
#include "state/config.hpp"

#include "os/os.hpp"
#include "utf8/utf8.hpp"
#include "json/record.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <type_traits>
#include <utility>
#include <variant>

namespace zelvo {

namespace {

constexpr const char* config_file = "config.json";

// The record that config.json is read into: every setting, in table order.
const json::RecordType& config_type()
{
    static const json::RecordType type = [] {
        json::RecordType t{"struct Config", {}};
        for (const auto& field : config_fields) {
            const bool text = std::holds_alternative<std::string Config::*>(field.member);
            t.fields.push_back({field.name, text ? json::FieldKind::string : json::FieldKind::u64});
        }
        return t;
    }();
    return type;
}

// Config is an aggregate, so a bare text would also build a Config (into its first field): a
// failure is named as one.
boost::system::result<Config, std::string> load_error(std::string why)
{
    return {boost::system::in_place_error, std::move(why)};
}

// The record holds one value per setting, of the kind config_type declared for it.
Config from_record(json::Record record)
{
    Config c;
    for (std::size_t i = 0; i < config_fields.size(); ++i) {
        std::visit(
            [&](auto member) {
                using Value = std::remove_reference_t<decltype(c.*member)>;
                c.*member = std::move(std::get<Value>(record[i]));
            },
            config_fields[i].member);
    }
    return c;
}

void override_from_environment(const char* name, std::string& field)
{
    const char* value = std::getenv(name);
    if (value && utf8::is_valid(value)) field = value;
}

void append_quoted(std::string& out, std::string_view text)
{
    out.push_back('"');
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        // C1 controls arrive as two UTF-8 bytes: C2 80 .. C2 9F.
        if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F &&
            static_cast<unsigned char>(text[i + 1]) >= 0x80) {
            char buf[16];
            std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned char>(text[i + 1]));
            out.append(buf);
            i += 2;
            continue;
        }
        switch (c) {
        case '"':
            out.append("\\\"");
            break;
        case '\\':
            out.append("\\\\");
            break;
        case '\t':
            out.append("\\t");
            break;
        case '\n':
            out.append("\\n");
            break;
        case '\r':
            out.append("\\r");
            break;
        case '\0':
            out.append("\\0");
            break;
        default:
            if (c < 0x20 || c == 0x7F) {
                char buf[16];
                std::snprintf(buf, sizeof buf, "\\u{%x}", c);
                out.append(buf);
            } else {
                out.push_back(static_cast<char>(c));
            }
        }
        ++i;
    }
    out.push_back('"');
}

} // namespace

Config Config::defaults()
{
    Config c;
    c.app_name = "Quorvel - 本地AI知识库";
    c.version = "1.0.0";
    c.db_file = "zelvo.db";
    c.data_dir = "data";
    c.upload_dir = "uploads";
    c.share_base_url = "http://127.0.0.1:8145";
    c.llm_api_url = "https://api.openai.com/v1";
    c.llm_api_key = "";
    c.llm_model = "gpt-3.5-turbo";
    c.embed_api_url = c.llm_api_url;
    c.embed_api_key = "";
    c.embed_model = "text-embedding-3-small";
    c.embed_dimensions = 1536;
    c.chunk_size = 500;
    c.chunk_overlap = 50;
    c.top_k = 5;
    return c;
}

boost::system::result<Config, std::string> Config::load()
{
    Config config;
    struct stat st {};
    if (::stat(config_file, &st) != 0) {
        // Only "not found" means there is no file; anything else is a fault to report.
        if (errno != ENOENT && errno != ENOTDIR)
            return load_error("cannot test whether " + std::string(config_file) + " exists: " + os::error_text(errno));
        config = defaults();
    } else {
        auto text = os::read_whole_file(config_file);
        if (!text) {
            const char* step = text.error().step == os::ReadError::Step::open ? "cannot open " : "cannot read ";
            return load_error(step + std::string(config_file) + ": " + os::error_text(text.error().error_number));
        }
        if (!utf8::is_valid(*text)) return load_error(std::string(config_file) + " is not valid UTF-8");
        auto record = json::read_record(*text, config_type());
        if (!record) return load_error(std::string(config_file) + ": " + record.error());
        config = from_record(std::move(*record));
    }
    override_from_environment("DASHSCOPE_API_KEY", config.llm_api_key);
    override_from_environment("SILICONFLOW_API_KEY", config.embed_api_key);
    return config;
}

std::string render_for_log(const Config& c)
{
    std::string out = "Config { ";
    bool first = true;
    for (const auto& field : config_fields) {
        if (field.secret) continue;
        if (!first) out.append(", ");
        first = false;
        out.append(field.name).append(": ");
        std::visit(
            [&](auto member) {
                if constexpr (std::is_same_v<decltype(member), std::string Config::*>)
                    append_quoted(out, c.*member);
                else
                    out.append(std::to_string(c.*member));
            },
            field.member);
    }
    out.append(" }");
    return out;
}

} // namespace zelvo
