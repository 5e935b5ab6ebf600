// The vector store over USearch's dense index: open (restore or create), add, remove, search,
// filtered search and save, each failure an English error text.
//
// Saving replaces each file atomically: the bytes go to "<file>.tmp" in the same folder, are
// flushed to disk, and the temporary file is renamed over the old one (the index first, then the
// mapping). A save that is interrupted or fails half-way therefore leaves the previous files
// whole, and never a file that stops the next start-up.
#include "vector_store/vector_store.hpp"

#include "utf8/utf8.hpp"
#include "vector_store/atomic_file.hpp"
#include "vector_store/kb_membership.hpp"

#include <usearch/index_dense.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <map>
#include <optional>
#include <unordered_map>

namespace zelvo {

namespace us = unum::usearch;

namespace {

const char* const wrong_length_text = "Vector length must match index dimensionality";

// Reads a USearch error's text and marks it handled (an unhandled one throws when destroyed).
std::string take_error(us::error_t& error)
{
    std::string text = error.what() ? error.what() : "unknown error";
    error.release();
    return text;
}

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
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return "boolean";
    case nlohmann::json::value_t::number_integer: return "integer";
    case nlohmann::json::value_t::number_unsigned: return "integer";
    case nlohmann::json::value_t::number_float: return "floating point number";
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::array: return "sequence";
    default: return "map";
    }
}

std::string describe(const nlohmann::json& value)
{
    std::string text = kind_name(value);
    if (value.is_primitive() && !value.is_null()) text += " " + value.dump();
    return text;
}

using ChunkIdToKey = std::unordered_map<std::string, std::uint64_t>;
using KeyToChunkId = std::unordered_map<std::uint64_t, std::string>;

boost::system::result<ChunkIdToKey, std::string> read_chunk_id_to_key(const nlohmann::json& value)
{
    if (!value.is_object()) return "invalid type: " + describe(value) + ", expected a map";
    ChunkIdToKey map;
    for (const auto& [name, key] : value.items()) {
        if (!key.is_number_unsigned()) {
            return "invalid type: " + describe(key) + ", expected u64 for \"" + name + "\"";
        }
        map[name] = key.get<std::uint64_t>();
    }
    return map;
}

boost::system::result<KeyToChunkId, std::string> read_key_to_chunk_id(const nlohmann::json& value)
{
    if (!value.is_object()) return "invalid type: " + describe(value) + ", expected a map";
    KeyToChunkId map;
    for (const auto& [name, chunk_id] : value.items()) {
        auto key = parse_key(name);
        if (!key) return "invalid value: \"" + name + "\", expected u64 as a map key";
        if (!chunk_id.is_string()) return "invalid type: " + describe(chunk_id) + ", expected a string";
        map[*key] = chunk_id.get<std::string>();
    }
    return map;
}

} // namespace

struct VectorStore::Impl {
    us::index_dense_t index;
    std::string index_path;
    ChunkIdToKey chunk_id_to_key;
    KeyToChunkId key_to_chunk_id;
    std::uint64_t next_key = 1;
    KbMembership membership;

    std::string mapping_path() const { return index_path + ".mapping.json"; }

    // Restores the maps from the mapping file; a missing file leaves them empty.
    Status read_mapping()
    {
        std::string path = mapping_path();
        std::error_code ec;
        if (!std::filesystem::exists(path, ec)) return {};

        auto bytes = read_whole_file(path);
        if (!bytes) return "Failed to read mapping file: " + bytes.error();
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
        chunk_id_to_key = std::move(*forward);
        key_to_chunk_id = std::move(*backward);
        next_key = next.is_number_unsigned() ? next.get<std::uint64_t>() : 1;
        return {};
    }

    boost::system::result<std::string, std::string> render_mapping() const
    {
        using Rendered = boost::system::result<std::string, std::string>;
        // std::map orders names by bytes, as the file form asks ("10" before "2").
        std::map<std::string, std::uint64_t> forward(chunk_id_to_key.begin(), chunk_id_to_key.end());
        std::map<std::string, std::string> backward;
        for (const auto& [key, chunk_id] : key_to_chunk_id) backward.emplace(std::to_string(key), chunk_id);
        try {
            nlohmann::json root = nlohmann::json::object();
            root["chunk_id_to_key"] = nlohmann::json::object();
            for (const auto& [name, key] : forward) root["chunk_id_to_key"][name] = key;
            root["key_to_chunk_id"] = nlohmann::json::object();
            for (const auto& [name, chunk_id] : backward) root["key_to_chunk_id"][name] = chunk_id;
            root["next_key"] = next_key;
            return Rendered(boost::system::in_place_value, root.dump(2, ' ', false, nlohmann::json::error_handler_t::strict));
        } catch (const nlohmann::json::exception& e) {
            return Rendered(boost::system::in_place_error, e.what());
        }
    }

    template <class Predicate>
    Matches find_nearest(std::span<const float> query, std::uint64_t k, Predicate&& keep) const
    {
        if (query.size() != index.dimensions()) return std::string("Search failed: ") + wrong_length_text;
        // Never ask for more room than the index holds: k may be as large as u64 allows.
        std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(k, index.size()));
        std::vector<VectorMatch> matches;
        if (wanted == 0) return matches;
        auto found = index.filtered_search(query.data(), wanted, keep);
        if (!found) return "Search failed: " + take_error(found.error);
        return named_matches(found);
    }

    // The hits of a graph walk under their chunk ids, nearest first.
    std::vector<VectorMatch> named_matches(const us::index_dense_t::search_result_t& found) const
    {
        std::vector<VectorMatch> matches;
        matches.reserve(found.size());
        for (std::size_t i = 0; i < found.size(); ++i) {
            auto match = found[i];
            auto it = key_to_chunk_id.find(static_cast<std::uint64_t>(match.member.key));
            if (it != key_to_chunk_id.end()) matches.push_back({it->second, match.distance});
        }
        return matches;
    }

    // The graph walk compares some thousands of vectors whatever the knowledge base's share, and
    // more as the share shrinks (it passes rejected vectors by): about expansion x connectivity /
    // share. An exact pass compares the knowledge base's own vectors only. The two meet where
    // own^2 is about that product times the index size; below it, and when k asks for most of the
    // knowledge base anyway, the exact pass is the cheaper.
    bool exact_is_cheaper(std::size_t own, std::size_t wanted) const
    {
        constexpr std::size_t walk_cost = 256;
        constexpr std::size_t always_exact = 1024;
        if (own <= always_exact || wanted * 4 >= own) return true;
        return own <= index.size() / own * walk_cost;
    }

    // The `wanted` nearest of the knowledge base's own vectors, by the index's own metric, so the
    // distances are those a graph walk would give; equal distances keep the older key first.
    std::vector<VectorMatch> exact_search(std::span<const float> query, std::size_t wanted, KbMembership::Number kb) const
    {
        struct Scored {
            float distance;
            std::uint64_t key;
            bool operator<(const Scored& o) const { return distance < o.distance || (distance == o.distance && key < o.key); }
        };
        std::vector<Scored> scored;
        scored.reserve(membership.count(kb));
        std::vector<float> vector(index.dimensions());
        const auto& metric = index.metric();
        const auto* q = reinterpret_cast<const us::byte_t*>(query.data());
        membership.for_each_key(kb, [&](std::uint64_t key) {
            if (!index.get(key, vector.data())) return;
            scored.push_back({static_cast<float>(metric(reinterpret_cast<const us::byte_t*>(vector.data()), q)), key});
        });
        const std::size_t n = std::min(wanted, scored.size());
        std::partial_sort(scored.begin(), scored.begin() + static_cast<std::ptrdiff_t>(n), scored.end());
        std::vector<VectorMatch> matches;
        matches.reserve(n);
        for (std::size_t i = 0; i < n; ++i) {
            auto it = key_to_chunk_id.find(scored[i].key);
            if (it != key_to_chunk_id.end()) matches.push_back({it->second, scored[i].distance});
        }
        return matches;
    }
};

boost::system::result<std::shared_ptr<AsyncMutex<VectorStore>>, std::string> VectorStore::open(std::uint64_t dimensions,
                                                                                           std::string index_path)
{
    auto impl = std::make_unique<Impl>();
    impl->index_path = std::move(index_path);
    std::error_code ec;
    if (std::filesystem::exists(impl->index_path, ec)) {
        if (!std::filesystem::exists(impl->index_path, ec)) return "Index file does not exist: " + impl->index_path;
        auto restored = us::index_dense_t::make(impl->index_path.c_str());
        if (!restored) return "Failed to restore index: " + take_error(restored.error);
        impl->index = std::move(restored.index);
        if (auto mapping = impl->read_mapping(); !mapping) return mapping.error();
    } else {
        us::metric_punned_t metric(static_cast<std::size_t>(dimensions), us::metric_kind_t::cos_k,
                                   us::scalar_kind_t::f32_k);
        us::index_dense_config_t config(0, 0, 0);  // 0: the library's default graph options
        config.multi = false;
        auto created = us::index_dense_t::make(metric, config);
        if (!created) return "Failed to create index: " + take_error(created.error);
        impl->index = std::move(created.index);
    }
    return std::make_shared<AsyncMutex<VectorStore>>(VectorStore(std::move(impl)));
}

VectorStore::VectorStore(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
VectorStore::VectorStore(VectorStore&&) noexcept = default;
VectorStore& VectorStore::operator=(VectorStore&&) noexcept = default;
VectorStore::~VectorStore() = default;

VectorStore::Status VectorStore::add(std::string_view chunk_id, std::span<const float> vector)
{
    Impl& s = *impl_;
    std::string id(chunk_id);
    // The chunk's new vector stays in its knowledge base.
    std::optional<std::string> kb_id;
    if (auto old = s.chunk_id_to_key.find(id); old != s.chunk_id_to_key.end()) {
        auto removed = s.index.remove(old->second);
        if (!removed) return "Failed to remove existing vector: " + take_error(removed.error);
        s.key_to_chunk_id.erase(old->second);
        if (auto kb = s.membership.kb_of(old->second); kb != 0) kb_id = std::string(s.membership.kb_id_of(kb));
        s.membership.release(old->second);
    }
    // Used up from here on, whatever happens next.
    std::uint64_t key = s.next_key++;

    if (s.index.size() >= s.index.capacity()) {
        // Doubling spreads the cost of growing over the insertions.
        std::size_t room = std::max<std::size_t>(s.index.size() * 2, 1);
        if (!s.index.try_reserve(us::index_limits_t(room))) return std::string("Failed to add vector: failed to reserve memory");
    }
    // The library reads as many floats as the index has dimensions: check before it does.
    if (vector.size() != s.index.dimensions()) return std::string("Failed to add vector: ") + wrong_length_text;
    auto added = s.index.add(key, vector.data());
    if (!added) return "Failed to add vector: " + take_error(added.error);

    s.chunk_id_to_key[id] = key;
    s.key_to_chunk_id[key] = std::move(id);
    if (kb_id) s.membership.assign(key, *kb_id);
    return {};
}

VectorStore::Status VectorStore::remove(std::string_view chunk_id)
{
    Impl& s = *impl_;
    auto it = s.chunk_id_to_key.find(std::string(chunk_id));
    if (it == s.chunk_id_to_key.end()) return {};
    std::uint64_t key = it->second;
    s.chunk_id_to_key.erase(it);
    s.membership.release(key);
    auto removed = s.index.remove(key);
    if (!removed) return "Failed to remove vector: " + take_error(removed.error);
    s.key_to_chunk_id.erase(key);
    return {};
}

VectorStore::Matches VectorStore::search(std::span<const float> query, std::uint64_t k) const
{
    return impl_->find_nearest(query, k, [](us::default_key_t) noexcept { return true; });
}

VectorStore::Matches VectorStore::search_filtered(std::span<const float> query, std::uint64_t k,
                                                  const std::function<bool(std::string_view chunk_id)>& keep) const
{
    const KeyToChunkId& names = impl_->key_to_chunk_id;
    auto allowed = [&](us::default_key_t key) noexcept {
        auto it = names.find(static_cast<std::uint64_t>(key));
        if (it == names.end()) return false;
        try {
            return keep(it->second);
        } catch (...) {
            return false;
        }
    };
    auto matches = impl_->find_nearest(query, k, allowed);
    if (!matches) return matches;
    // The graph walk may stop before it meets k accepted vectors when they are few or far
    // apart; then an exact pass over every vector makes sure none of the nearest is missed.
    std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(k, impl_->index.size()));
    if (matches->size() >= wanted) return matches;
    std::vector<VectorMatch> exact;
    auto found = impl_->index.filtered_search(query.data(), wanted, allowed, us::index_dense_t::any_thread(), true);
    if (!found) return "Search failed: " + take_error(found.error);
    for (std::size_t i = 0; i < found.size(); ++i) {
        auto match = found[i];
        auto it = names.find(static_cast<std::uint64_t>(match.member.key));
        if (it != names.end()) exact.push_back({it->second, match.distance});
    }
    return exact;
}

VectorStore::Status VectorStore::save()
{
    Impl& s = *impl_;
    auto saved = write_file_atomically(s.index_path, [&](BufferedWriter& out) -> Status {
        auto result = s.index.save_to_stream(
            [&](void const* data, std::size_t length) { return out.write(data, length); });
        if (!result) {
            std::string text = take_error(result.error);
            return out.error() ? *out.error() : text;
        }
        return {};
    });
    if (!saved) return "Failed to save index: " + saved.error();

    auto text = s.render_mapping();
    if (!text) return "Failed to serialize mapping: " + text.error();
    auto written = write_file_atomically(s.mapping_path(), [&](BufferedWriter& out) -> Status {
        out.write(text->data(), text->size());
        if (out.error()) return *out.error();
        return {};
    });
    if (!written) return "Failed to write mapping file: " + written.error();
    return {};
}

bool VectorStore::assign(std::string_view chunk_id, std::string_view kb_id)
{
    Impl& s = *impl_;
    auto it = s.chunk_id_to_key.find(std::string(chunk_id));
    if (it == s.chunk_id_to_key.end()) return false;
    s.membership.assign(it->second, kb_id);
    return true;
}

void VectorStore::forget_kb(std::string_view kb_id) { impl_->membership.forget(kb_id); }

VectorStore::Matches VectorStore::search_kb(std::span<const float> query, std::uint64_t k,
                                            std::string_view kb_id) const
{
    const Impl& s = *impl_;
    if (query.size() != s.index.dimensions()) return std::string("Search failed: ") + wrong_length_text;
    const KbMembership::Number kb = s.membership.number_of(kb_id);
    const std::size_t own = s.membership.count(kb);
    const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(k, own));
    std::vector<VectorMatch> matches;
    if (wanted == 0) return matches;

    if (!s.exact_is_cheaper(own, wanted)) {
        auto found = s.index.filtered_search(query.data(), wanted, [&](us::default_key_t key) noexcept {
            return s.membership.kb_of(static_cast<std::uint64_t>(key)) == kb;
        });
        // A failed walk (all of the index's search contexts taken, say) still has the exact road.
        if (!found) {
            found.error.release();
        } else {
            matches = s.named_matches(found);
            if (matches.size() >= wanted) return matches;
        }
    }
    return s.exact_search(query, wanted, kb);
}

std::size_t VectorStore::kb_size(std::string_view kb_id) const
{
    return impl_->membership.count(impl_->membership.number_of(kb_id));
}

std::size_t VectorStore::membership_bytes() const { return impl_->membership.memory_bytes(); }

std::size_t VectorStore::size() const { return impl_->key_to_chunk_id.size(); }
bool VectorStore::contains(std::string_view chunk_id) const
{
    return impl_->chunk_id_to_key.count(std::string(chunk_id)) != 0;
}
std::uint64_t VectorStore::next_key() const { return impl_->next_key; }
std::size_t VectorStore::dimensions() const { return impl_->index.dimensions(); }
std::size_t VectorStore::index_size() const { return impl_->index.size(); }
std::size_t VectorStore::index_capacity() const { return impl_->index.capacity(); }
const std::string& VectorStore::index_path() const { return impl_->index_path; }
std::string VectorStore::mapping_path() const { return impl_->mapping_path(); }

} // namespace zelvo
