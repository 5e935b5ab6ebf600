// Reading the mapping file (through the JSON library, each fault its own text) and rendering it
// straight from the chunk tables into pieces of text, without a JSON document between them.
#include "vector_store/mapping_file.hpp"

#include "os/os.hpp"
#include "utf8/utf8.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <filesystem>
#include <optional>

namespace zelvo {

namespace {

// A decimal u64 written as digits only.
std::optional<std::uint64_t> parse_key(std::string_view text)
{
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::string kind_name(const nlohmann::json& value)
{
    switch (value.type()) {
    case nlohmann::json::value_t::null:
        return "null";
    case nlohmann::json::value_t::boolean:
        return "boolean";
    case nlohmann::json::value_t::number_integer:
        return "integer";
    case nlohmann::json::value_t::number_unsigned:
        return "integer";
    case nlohmann::json::value_t::number_float:
        return "floating point number";
    case nlohmann::json::value_t::string:
        return "string";
    case nlohmann::json::value_t::array:
        return "sequence";
    default:
        return "map";
    }
}

std::string describe(const nlohmann::json& value)
{
    std::string text = kind_name(value);
    if (value.is_primitive() && !value.is_null()) text += " " + value.dump();
    return text;
}

boost::system::result<ChunkTables::ChunkIdToKey, std::string> read_chunk_id_to_key(const nlohmann::json& value)
{
    if (!value.is_object()) return "invalid type: " + describe(value) + ", expected a map";
    ChunkTables::ChunkIdToKey map;
    // The JSON library hands the members over in the same byte order: each goes in at the end.
    for (const auto& [name, key] : value.items()) {
        if (!key.is_number_unsigned()) {
            return "invalid type: " + describe(key) + ", expected u64 for \"" + name + "\"";
        }
        map.insert_or_assign(map.end(), name, key.get<std::uint64_t>());
    }
    return map;
}

boost::system::result<ChunkTables::KeyToChunkId, std::string> read_key_to_chunk_id(const nlohmann::json& value)
{
    if (!value.is_object()) return "invalid type: " + describe(value) + ", expected a map";
    ChunkTables::KeyToChunkId map;
    map.reserve(value.size());
    for (const auto& [name, chunk_id] : value.items()) {
        auto key = parse_key(name);
        if (!key) return "invalid value: \"" + name + "\", expected u64 as a map key";
        if (!chunk_id.is_string()) return "invalid type: " + describe(chunk_id) + ", expected a string";
        map[*key] = chunk_id.get<std::string>();
    }
    return map;
}

// The text in pieces: small appends into one buffer, handed on whenever it fills.
class PieceWriter {
public:
    explicit PieceWriter(const std::function<bool(std::string_view)>& put) : put_(put) { buffer_.reserve(piece_size); }

    void append(std::string_view text)
    {
        buffer_.append(text);
        if (buffer_.size() >= piece_size) flush();
    }
    void append(char c) { buffer_.push_back(c); }

    void number(std::uint64_t value)
    {
        std::array<char, 20> digits;
        auto end = std::to_chars(digits.data(), digits.data() + digits.size(), value).ptr;
        buffer_.append(digits.data(), end);
    }

    // A JSON string as the JSON library writes it without escaping non-ASCII text; false (with
    // the library's own error text) when it is not UTF-8.
    bool string(const std::string& text)
    {
        if (!utf8::is_valid(text)) return library_string(text);
        buffer_.push_back('"');
        std::size_t plain = 0; // start of the run of bytes that need no escape
        for (std::size_t i = 0; i < text.size(); ++i) {
            const auto c = static_cast<unsigned char>(text[i]);
            if (c >= 0x20 && c != '"' && c != '\\') continue;
            buffer_.append(text, plain, i - plain);
            plain = i + 1;
            escape(c);
        }
        buffer_.append(text, plain, text.size() - plain);
        buffer_.push_back('"');
        if (buffer_.size() >= piece_size) flush();
        return true;
    }

    const std::string& error() const { return error_; }
    bool stopped() const { return stopped_; }

    bool flush()
    {
        if (!stopped_ && !buffer_.empty() && !put_(buffer_)) stopped_ = true;
        buffer_.clear();
        return !stopped_;
    }

private:
    static constexpr std::size_t piece_size = std::size_t(1) << 20;

    void escape(unsigned char c)
    {
        switch (c) {
        case '"':
            buffer_.append("\\\"");
            return;
        case '\\':
            buffer_.append("\\\\");
            return;
        case '\b':
            buffer_.append("\\b");
            return;
        case '\f':
            buffer_.append("\\f");
            return;
        case '\n':
            buffer_.append("\\n");
            return;
        case '\r':
            buffer_.append("\\r");
            return;
        case '\t':
            buffer_.append("\\t");
            return;
        default: {
            static constexpr char hex[] = "0123456789abcdef";
            const char code[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
            buffer_.append(code, sizeof code);
        }
        }
    }

    // Text that is not UTF-8 goes to the library itself, so that its refusal (or, should it
    // take the text after all, its writing) is exactly the library's.
    bool library_string(const std::string& text)
    {
        try {
            buffer_.append(nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::strict));
            return true;
        } catch (const nlohmann::json::exception& e) {
            error_ = e.what();
            return false;
        }
    }

    const std::function<bool(std::string_view)>& put_;
    std::string buffer_;
    std::string error_;
    bool stopped_ = false;
};

// Decimal texts of equal length sort as their numbers do; against a longer text, a shorter one
// compares as itself padded with zeros, and goes first when that makes them equal ("1" < "10").
struct TextOrder {
    unsigned __int128 padded; // the number followed by zeros to 20 digits
    unsigned length;
    bool operator<(const TextOrder& o) const { return padded < o.padded || (padded == o.padded && length < o.length); }
};

unsigned decimal_length(std::uint64_t value)
{
    unsigned length = 1;
    for (; value >= 10; value /= 10)
        ++length;
    return length;
}

} // namespace

void ChunkTables::name(std::uint64_t key, std::string chunk_id)
{
    key_to_chunk_id_.insert_or_assign(key, std::move(chunk_id));
    if (key_order_.empty() || key > key_order_.back()) {
        key_order_.push_back(key);
        return;
    }
    // Only a restored mapping that names keys at or past its own next key comes here.
    auto at = std::lower_bound(key_order_.begin(), key_order_.end(), key);
    if (at == key_order_.end() || *at != key) key_order_.insert(at, key);
}

void ChunkTables::unname(std::uint64_t key)
{
    key_to_chunk_id_.erase(key);
    // The keys left behind are skipped when the file is written; once they outnumber both the
    // named ones and 1024, one pass drops them.
    if (key_order_.size() - key_to_chunk_id_.size() > std::max<std::size_t>(key_to_chunk_id_.size(), 1024))
        std::erase_if(key_order_, [&](std::uint64_t k) { return !key_to_chunk_id_.contains(k); });
}

void ChunkTables::set_key_to_chunk_id(KeyToChunkId table)
{
    key_to_chunk_id_ = std::move(table);
    key_order_.clear();
    key_order_.reserve(key_to_chunk_id_.size());
    for (const auto& entry : key_to_chunk_id_)
        key_order_.push_back(entry.first);
    std::sort(key_order_.begin(), key_order_.end());
}

void ChunkTables::for_each_key_in_text_order(
    const std::function<void(std::uint64_t key, const std::string& chunk_id)>& visit) const
{
    // The ascending keys fall into runs of equal decimal length, each already in text order;
    // merging the (at most 20) runs gives the text order of them all.
    struct Run {
        std::size_t at, end;
        unsigned length;
        unsigned __int128 scale;
        TextOrder head(const std::vector<std::uint64_t>& keys) const
        {
            return {static_cast<unsigned __int128>(keys[at]) * scale, length};
        }
    };
    std::vector<Run> runs;
    for (std::size_t at = 0; at < key_order_.size();) {
        const unsigned length = decimal_length(key_order_[at]);
        std::size_t end = at;
        while (end < key_order_.size() && decimal_length(key_order_[end]) == length)
            ++end;
        unsigned __int128 scale = 1;
        for (unsigned i = length; i < 20; ++i)
            scale *= 10;
        runs.push_back({at, end, length, scale});
        at = end;
    }
    while (!runs.empty()) {
        std::size_t best = 0;
        TextOrder best_head = runs[0].head(key_order_);
        for (std::size_t r = 1; r < runs.size(); ++r) {
            TextOrder head = runs[r].head(key_order_);
            if (head < best_head) {
                best = r;
                best_head = head;
            }
        }
        const std::uint64_t key = key_order_[runs[best].at];
        if (auto it = key_to_chunk_id_.find(key); it != key_to_chunk_id_.end()) visit(key, it->second);
        if (++runs[best].at == runs[best].end) runs.erase(runs.begin() + static_cast<std::ptrdiff_t>(best));
    }
}

MappingStatus read_mapping_file(const std::string& path, ChunkTables& tables)
{
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return {};

    auto bytes = os::read_whole_file(path.c_str());
    if (!bytes) return "Failed to read mapping file: " + os::error_text(bytes.error().error_number);
    if (!utf8::is_valid(*bytes)) return std::string("Failed to read mapping file: stream did not contain valid UTF-8");

    nlohmann::json root;
    try {
        root = nlohmann::json::parse(*bytes);
    } catch (const nlohmann::json::exception& e) {
        return std::string("Failed to parse mapping file: ") + e.what();
    }
    auto member = [&](const char* name) {
        if (!root.is_object()) return nlohmann::json();
        auto it = root.find(name);
        return it == root.end() ? nlohmann::json() : *it;
    };
    auto forward = read_chunk_id_to_key(member("chunk_id_to_key"));
    if (!forward) return "Failed to parse chunk_id_to_key: " + forward.error();
    auto backward = read_key_to_chunk_id(member("key_to_chunk_id"));
    if (!backward) return "Failed to parse key_to_chunk_id: " + backward.error();
    nlohmann::json next = member("next_key");
    tables.chunk_id_to_key = std::move(*forward);
    tables.set_key_to_chunk_id(std::move(*backward));
    tables.next_key = next.is_number_unsigned() ? next.get<std::uint64_t>() : 1;
    return {};
}

MappingStatus render_mapping(const ChunkTables& tables, const std::function<bool(std::string_view piece)>& put)
{
    PieceWriter out(put);
    bool valid = true;
    // Members at the second level of nesting, as the JSON library's pretty form lays them out.
    auto member_separator = [&](bool& first) {
        out.append(first ? "\n    " : ",\n    ");
        first = false;
    };
    auto close = [&](bool empty) { out.append(empty ? "}" : "\n  }"); };

    out.append("{\n  \"chunk_id_to_key\": {");
    bool first = true;
    for (const auto& [chunk_id, key] : tables.chunk_id_to_key) {
        member_separator(first);
        if (!(valid = out.string(chunk_id))) break;
        out.append(": ");
        out.number(key);
        if (out.stopped()) return {};
    }
    if (!valid) return out.error();
    close(first);

    out.append(",\n  \"key_to_chunk_id\": {");
    first = true;
    tables.for_each_key_in_text_order([&](std::uint64_t key, const std::string& chunk_id) {
        if (!valid || out.stopped()) return;
        member_separator(first);
        out.append('"');
        out.number(key);
        out.append("\": ");
        valid = out.string(chunk_id);
    });
    if (!valid) return out.error();
    close(first);

    out.append(",\n  \"next_key\": ");
    out.number(tables.next_key);
    out.append("\n}");
    out.flush();
    return {};
}

} // namespace zelvo
