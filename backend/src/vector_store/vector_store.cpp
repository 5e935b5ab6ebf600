// The vector store over USearch's dense index: open (restore or create), add, batch add (on
// every core), remove, search, filtered search, save and the reclaiming of stray vectors, each
// failure an English error text.
//
// Saving replaces each file atomically: the bytes go to "<file>.tmp" in the same folder, are
// flushed to disk, and the temporary file is renamed over the old one (the index first, then the
// mapping). A save that is interrupted or fails half-way therefore leaves the previous files
// whole, and never a file that stops the next start-up.
#include "vector_store/vector_store.hpp"

#include "os/os.hpp"
#include "utf8/utf8.hpp"
#include "vector_store/atomic_file.hpp"
#include "vector_store/kb_membership.hpp"

#include <usearch/index_dense.hpp>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <exception>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>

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

// One thread per core: the insertions of a batch are the only CPU-bound work the store spreads.
std::size_t core_count()
{
    return std::max(1u, std::thread::hardware_concurrency());
}

// The insertions of one batch, shared by the caller and the worker threads that help it. A helper
// that starts after every item is taken touches nothing but this counter block, so the caller
// may return as soon as the last item is done.
struct BatchWork {
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> done{0};
    std::size_t count = 0;
    std::function<void(std::size_t item, std::size_t thread)> insert;

    // Takes items until none is left; `thread` is the caller's own USearch thread context.
    void run(std::size_t thread)
    {
        for (std::size_t item; (item = next.fetch_add(1, std::memory_order_relaxed)) < count;) {
            insert(item, thread);
            if (done.fetch_add(1, std::memory_order_acq_rel) + 1 == count) done.notify_all();
        }
    }

    void wait()
    {
        for (std::size_t seen = done.load(std::memory_order_acquire); seen < count;
             seen = done.load(std::memory_order_acquire))
            done.wait(seen, std::memory_order_acquire);
    }
};

} // namespace

struct VectorStore::Impl {
    us::index_dense_t index;
    std::string index_path;
    ChunkIdToKey chunk_id_to_key;
    KeyToChunkId key_to_chunk_id;
    std::uint64_t next_key = 1;
    KbMembership membership;
    // Started at the first batch of more than one vector.
    std::optional<boost::asio::thread_pool> pool;

    std::string mapping_path() const { return index_path + ".mapping.json"; }

    boost::asio::thread_pool& workers()
    {
        if (!pool) pool.emplace(core_count());
        return *pool;
    }

    std::vector<us::default_key_t> index_keys() const
    {
        std::vector<us::default_key_t> keys(index.size());
        index.export_keys(keys.data(), 0, keys.size());
        return keys;
    }

    // A process ended between the index file's save and the mapping file's leaves keys in the
    // index that the mapping does not know; handing them out again would fail each such add as a
    // duplicate. Starting past the largest key the index holds keeps every new key free.
    void skip_held_keys()
    {
        auto keys = index_keys();
        if (keys.empty()) return;
        std::uint64_t largest = *std::max_element(keys.begin(), keys.end());
        if (largest >= next_key && largest != std::numeric_limits<std::uint64_t>::max()) next_key = largest + 1;
    }

    // Restores the maps from the mapping file; a missing file leaves them empty.
    Status read_mapping()
    {
        std::string path = mapping_path();
        std::error_code ec;
        if (!std::filesystem::exists(path, ec)) return {};

        auto bytes = os::read_whole_file(path.c_str());
        if (!bytes) return "Failed to read mapping file: " + os::error_text(bytes.error().error_number);
        if (!utf8::is_valid(*bytes))
            return std::string("Failed to read mapping file: stream did not contain valid UTF-8");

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
        for (const auto& [key, chunk_id] : key_to_chunk_id)
            backward.emplace(std::to_string(key), chunk_id);
        try {
            nlohmann::json root = nlohmann::json::object();
            root["chunk_id_to_key"] = nlohmann::json::object();
            for (const auto& [name, key] : forward)
                root["chunk_id_to_key"][name] = key;
            root["key_to_chunk_id"] = nlohmann::json::object();
            for (const auto& [name, chunk_id] : backward)
                root["key_to_chunk_id"][name] = chunk_id;
            root["next_key"] = next_key;
            return Rendered(boost::system::in_place_value,
                            root.dump(2, ' ', false, nlohmann::json::error_handler_t::strict));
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
        return named_matches(found, found.size(), [](std::uint64_t) { return true; });
    }

    // The same, of the hits whose key `keep` accepts, at most `limit` of them.
    template <class Keep>
    std::vector<VectorMatch> named_matches(const us::index_dense_t::search_result_t& found, std::size_t limit,
                                           Keep&& keep) const
    {
        std::vector<VectorMatch> matches;
        matches.reserve(std::min(found.size(), limit));
        for (std::size_t i = 0; i < found.size() && matches.size() < limit; ++i) {
            auto match = found[i];
            const auto key = static_cast<std::uint64_t>(match.member.key);
            if (!keep(key)) continue;
            auto it = key_to_chunk_id.find(key);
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

    // A knowledge base that holds most of the index meets mostly its own vectors on a plain walk,
    // and the walk's whole beam comes back at no extra cost (it is as wide whatever k asks). A
    // filtered walk would read the key of every vector it meets, in the graph and in the table,
    // and walk further to pass the others by.
    bool plain_walk_serves(std::size_t own, std::size_t wanted) const
    {
        return own * 4 >= index.size() * 3 && wanted * 2 <= index.expansion_search();
    }

    // The knowledge base's own vectors among a plain walk's beam, nearest first: fewer than
    // `wanted` when the beam lay mostly among other knowledge bases' vectors.
    std::vector<VectorMatch> own_in_plain_walk(std::span<const float> query, std::size_t wanted,
                                               KbMembership::Number kb) const
    {
        auto found = index.search(query.data(), index.expansion_search());
        if (!found) {
            found.error.release();
            return {};
        }
        return named_matches(found, wanted, [&](std::uint64_t key) { return membership.kb_of(key) == kb; });
    }

    // The `wanted` nearest of the knowledge base's own vectors, by the index's own metric, so the
    // distances are those a graph walk would give; equal distances keep the older key first.
    std::vector<VectorMatch> exact_search(std::span<const float> query, std::size_t wanted,
                                          KbMembership::Number kb) const
    {
        struct Scored {
            float distance;
            std::uint64_t key;
            bool operator<(const Scored& o) const
            {
                return distance < o.distance || (distance == o.distance && key < o.key);
            }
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
        auto restored = us::index_dense_t::make(impl->index_path.c_str());
        if (!restored) return "Failed to restore index: " + take_error(restored.error);
        impl->index = std::move(restored.index);
        if (auto mapping = impl->read_mapping(); !mapping) return mapping.error();
        impl->skip_held_keys();
    } else {
        us::metric_punned_t metric(static_cast<std::size_t>(dimensions), us::metric_kind_t::cos_k,
                                   us::scalar_kind_t::f32_k);
        us::index_dense_config_t config(0, 0, 0); // 0: the library's default graph options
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
    const std::string id(chunk_id);
    const std::vector<float> copy(vector.begin(), vector.end());
    return std::move(add_batch(std::span(&id, 1), std::span(&copy, 1)).front());
}

std::vector<VectorStore::Status> VectorStore::add_batch(std::span<const std::string> chunk_ids,
                                                        std::span<const std::vector<float>> vectors)
{
    Impl& s = *impl_;
    const std::size_t count = std::min(chunk_ids.size(), vectors.size());
    std::vector<Status> statuses(count);

    // In order, as one add after another would: the old vector of a chunk goes first, then the
    // chunk's key is used up whatever happens next. A chunk named again later in the batch only
    // keeps its key used: the later pair replaces it.
    std::vector<std::uint64_t> keys(count);
    // A chunk whose vector is added again stays in its knowledge base.
    std::vector<KbMembership::Number> kept_kb(count, 0);
    std::vector<std::size_t> inserts;
    inserts.reserve(count);
    std::unordered_map<std::string_view, std::size_t> last_of;
    for (std::size_t i = 0; i < count; ++i) {
        if (auto old = s.chunk_id_to_key.find(chunk_ids[i]); old != s.chunk_id_to_key.end()) {
            auto removed = s.index.remove(old->second);
            if (!removed) {
                statuses[i] = "Failed to remove existing vector: " + take_error(removed.error);
                continue;
            }
            kept_kb[i] = s.membership.kb_of(old->second);
            s.membership.release(old->second);
            s.key_to_chunk_id.erase(old->second);
            s.chunk_id_to_key.erase(old);
        }
        keys[i] = s.next_key++;
        if (auto [earlier, fresh] = last_of.try_emplace(chunk_ids[i], i); !fresh) earlier->second = i;
        inserts.push_back(i);
    }
    std::erase_if(inserts, [&](std::size_t i) { return last_of.at(chunk_ids[i]) != i; });

    // The library reads as many floats as the index has dimensions: check before it does.
    for (std::size_t i = 0; i < count; ++i) {
        if (statuses[i] && vectors[i].size() != s.index.dimensions())
            statuses[i] = std::string("Failed to add vector: ") + wrong_length_text;
    }
    std::erase_if(inserts, [&](std::size_t i) { return !statuses[i]; });
    if (inserts.empty()) return statuses;

    // Each thread that inserts needs a context of its own in the index.
    const std::size_t threads = std::min(core_count(), inserts.size());
    const std::size_t needed = s.index.size() + inserts.size();
    if (needed > s.index.capacity() || s.index.limits().threads() < threads) {
        // Doubling spreads the cost of growing over the insertions.
        std::size_t room = std::max({needed, s.index.size() * 2, s.index.capacity()});
        if (!s.index.try_reserve(us::index_limits_t(room, core_count()))) {
            for (std::size_t i : inserts)
                statuses[i] = std::string("Failed to add vector: failed to reserve memory");
            return statuses;
        }
    }

    auto work = std::make_shared<BatchWork>();
    work->count = inserts.size();
    work->insert = [&](std::size_t item, std::size_t thread) {
        const std::size_t i = inserts[item];
        try {
            auto added = s.index.add(keys[i], vectors[i].data(), thread);
            if (!added) statuses[i] = "Failed to add vector: " + take_error(added.error);
        } catch (const std::exception& e) {
            statuses[i] = std::string("Failed to add vector: ") + e.what();
        }
    };
    for (std::size_t helper = 1; helper < threads; ++helper)
        boost::asio::post(impl_->workers(), [work, helper] { work->run(helper); });
    work->run(0);
    work->wait();

    for (std::size_t i : inserts) {
        if (!statuses[i]) continue;
        s.chunk_id_to_key[chunk_ids[i]] = keys[i];
        s.key_to_chunk_id[keys[i]] = chunk_ids[i];
    }
    // The kept knowledge base of a chunk named twice travels to its last pair.
    for (std::size_t i = 0; i < count; ++i) {
        if (kept_kb[i] == 0) continue;
        const std::size_t last = last_of.at(chunk_ids[i]);
        if (statuses[last]) s.membership.assign(keys[last], std::string(s.membership.kb_id_of(kept_kb[i])));
    }
    return statuses;
}

boost::asio::any_io_executor VectorStore::workers()
{
    return impl_->workers().get_executor();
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
        auto result =
            s.index.save_to_stream([&](void const* data, std::size_t length) { return out.write(data, length); });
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

void VectorStore::forget_kb(std::string_view kb_id)
{
    impl_->membership.forget(kb_id);
}

VectorStore::Matches VectorStore::search_kb(std::span<const float> query, std::uint64_t k, std::string_view kb_id) const
{
    const Impl& s = *impl_;
    if (query.size() != s.index.dimensions()) return std::string("Search failed: ") + wrong_length_text;
    const KbMembership::Number kb = s.membership.number_of(kb_id);
    const std::size_t own = s.membership.count(kb);
    const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(k, own));
    std::vector<VectorMatch> matches;
    if (wanted == 0) return matches;

    if (s.exact_is_cheaper(own, wanted)) return s.exact_search(query, wanted, kb);
    if (s.plain_walk_serves(own, wanted)) {
        matches = s.own_in_plain_walk(query, wanted, kb);
        if (matches.size() >= wanted) return matches;
    }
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
    return s.exact_search(query, wanted, kb);
}

std::size_t VectorStore::kb_size(std::string_view kb_id) const
{
    return impl_->membership.count(impl_->membership.number_of(kb_id));
}

std::size_t VectorStore::membership_bytes() const
{
    return impl_->membership.memory_bytes();
}

boost::system::result<VectorStore::Reclaimed, std::string>
VectorStore::reclaim(const std::function<bool(std::string_view chunk_id)>& has_row)
{
    Impl& s = *impl_;
    std::vector<us::default_key_t> unnamed;
    for (us::default_key_t key : s.index_keys())
        if (!s.key_to_chunk_id.contains(static_cast<std::uint64_t>(key))) unnamed.push_back(key);

    std::unordered_set<std::string> gone;
    std::vector<std::uint64_t> dropped_keys;
    for (auto it = s.chunk_id_to_key.begin(); it != s.chunk_id_to_key.end();) {
        if (has_row(it->first)) {
            ++it;
            continue;
        }
        dropped_keys.push_back(it->second);
        gone.insert(it->first);
        it = s.chunk_id_to_key.erase(it);
    }
    for (auto it = s.key_to_chunk_id.begin(); it != s.key_to_chunk_id.end();) {
        if (!gone.contains(it->second) && has_row(it->second)) {
            ++it;
            continue;
        }
        dropped_keys.push_back(it->first);
        gone.insert(it->second);
        it = s.key_to_chunk_id.erase(it);
    }
    Reclaimed reclaimed;
    reclaimed.mapping_entries = gone.size();
    reclaimed.index_keys = unnamed.size();
    // A key the index does not hold is no error: its removal completes nothing.
    dropped_keys.insert(dropped_keys.end(), unnamed.begin(), unnamed.end());
    for (std::uint64_t key : dropped_keys) {
        if (s.key_to_chunk_id.contains(key)) continue; // still named by a chunk that has its row
        s.membership.release(key);
        auto removed = s.index.remove(key);
        if (!removed) return "Failed to remove vector: " + take_error(removed.error);
    }
    return reclaimed;
}

std::size_t VectorStore::size() const
{
    return impl_->key_to_chunk_id.size();
}
bool VectorStore::contains(std::string_view chunk_id) const
{
    return impl_->chunk_id_to_key.count(std::string(chunk_id)) != 0;
}
std::uint64_t VectorStore::next_key() const
{
    return impl_->next_key;
}
std::size_t VectorStore::dimensions() const
{
    return impl_->index.dimensions();
}
std::size_t VectorStore::index_size() const
{
    return impl_->index.size();
}
std::size_t VectorStore::index_capacity() const
{
    return impl_->index.capacity();
}
std::size_t VectorStore::memory_usage() const
{
    return impl_->index.memory_usage();
}
const std::string& VectorStore::index_path() const
{
    return impl_->index_path;
}
std::string VectorStore::mapping_path() const
{
    return impl_->mapping_path();
}

} // namespace zelvo
