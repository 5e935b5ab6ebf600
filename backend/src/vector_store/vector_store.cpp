// The vector store over USearch's dense index: open (restore or create), add, batch add (on
// every core), remove, the searches (whole index, filtered, one knowledge base), save and the
// reclaiming of stray vectors, each failure an English error text. The chunk tables and the
// mapping file's form are mapping_file's.
//
// Saving replaces each file atomically: the bytes go to "<file>.tmp" in the same folder, are
// flushed to disk, and the temporary file is renamed over the old one (the index first, then the
// mapping). A save that is interrupted or fails half-way therefore leaves the previous files
// whole, and never a file that stops the next start-up. A save only reads the store, so it may
// run beside the searches under a shared hold.
#include "vector_store/vector_store.hpp"

#include "vector_store/atomic_file.hpp"
#include "vector_store/kb_membership.hpp"
#include "vector_store/mapping_file.hpp"

#include <usearch/index_dense.hpp>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <atomic>
#include <exception>
#include <filesystem>
#include <limits>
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
    ChunkTables tables;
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
        if (largest >= tables.next_key && largest != std::numeric_limits<std::uint64_t>::max())
            tables.next_key = largest + 1;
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
            auto it = tables.key_to_chunk_id().find(static_cast<std::uint64_t>(match.member.key));
            if (it != tables.key_to_chunk_id().end()) matches.push_back({it->second, match.distance});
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
            auto it = tables.key_to_chunk_id().find(scored[i].key);
            if (it != tables.key_to_chunk_id().end()) matches.push_back({it->second, scored[i].distance});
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
        if (auto mapping = read_mapping_file(impl->mapping_path(), impl->tables); !mapping) return mapping.error();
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
        if (auto old = s.tables.chunk_id_to_key.find(chunk_ids[i]); old != s.tables.chunk_id_to_key.end()) {
            auto removed = s.index.remove(old->second);
            if (!removed) {
                statuses[i] = "Failed to remove existing vector: " + take_error(removed.error);
                continue;
            }
            kept_kb[i] = s.membership.kb_of(old->second);
            s.membership.release(old->second);
            s.tables.unname(old->second);
            s.tables.chunk_id_to_key.erase(old);
        }
        keys[i] = s.tables.next_key++;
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
        s.tables.chunk_id_to_key.insert_or_assign(chunk_ids[i], keys[i]);
        s.tables.name(keys[i], chunk_ids[i]);
    }
    // The kept knowledge base of a chunk named twice travels to its last pair.
    for (std::size_t i = 0; i < count; ++i) {
        if (kept_kb[i] == 0) continue;
        const std::size_t last = last_of.at(chunk_ids[i]);
        if (statuses[last]) s.membership.assign(keys[last], std::string(s.membership.kb_id_of(kept_kb[i])));
    }
    return statuses;
}

VectorStore::Status VectorStore::remove(std::string_view chunk_id)
{
    Impl& s = *impl_;
    auto it = s.tables.chunk_id_to_key.find(chunk_id);
    if (it == s.tables.chunk_id_to_key.end()) return {};
    std::uint64_t key = it->second;
    s.tables.chunk_id_to_key.erase(it);
    s.membership.release(key);
    auto removed = s.index.remove(key);
    if (!removed) return "Failed to remove vector: " + take_error(removed.error);
    s.tables.unname(key);
    return {};
}

VectorStore::Matches VectorStore::search(std::span<const float> query, std::uint64_t k) const
{
    return impl_->find_nearest(query, k, [](us::default_key_t) noexcept { return true; });
}

VectorStore::Matches VectorStore::search_filtered(std::span<const float> query, std::uint64_t k,
                                                  const std::function<bool(std::string_view chunk_id)>& keep) const
{
    const ChunkTables::KeyToChunkId& names = impl_->tables.key_to_chunk_id();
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

VectorStore::Status VectorStore::save() const
{
    const Impl& s = *impl_;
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

    // Rendered straight into the file; a chunk id that cannot be written leaves the old file.
    std::optional<std::string> unserializable;
    auto written = write_file_atomically(s.mapping_path(), [&](BufferedWriter& out) -> Status {
        auto rendered =
            render_mapping(s.tables, [&](std::string_view piece) { return out.write(piece.data(), piece.size()); });
        if (!rendered) {
            unserializable = rendered.error();
            return rendered;
        }
        if (out.error()) return *out.error();
        return {};
    });
    if (unserializable) return "Failed to serialize mapping: " + *unserializable;
    if (!written) return "Failed to write mapping file: " + written.error();
    return {};
}

bool VectorStore::assign(std::string_view chunk_id, std::string_view kb_id)
{
    Impl& s = *impl_;
    auto it = s.tables.chunk_id_to_key.find(chunk_id);
    if (it == s.tables.chunk_id_to_key.end()) return false;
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
    const ChunkTables::KeyToChunkId& names = s.tables.key_to_chunk_id();
    std::vector<us::default_key_t> unnamed;
    for (us::default_key_t key : s.index_keys())
        if (!names.contains(static_cast<std::uint64_t>(key))) unnamed.push_back(key);

    std::unordered_set<std::string> gone;
    std::vector<std::uint64_t> dropped_keys;
    for (auto it = s.tables.chunk_id_to_key.begin(); it != s.tables.chunk_id_to_key.end();) {
        if (has_row(it->first)) {
            ++it;
            continue;
        }
        dropped_keys.push_back(it->second);
        gone.insert(it->first);
        it = s.tables.chunk_id_to_key.erase(it);
    }
    std::vector<std::uint64_t> unnamed_now;
    for (const auto& [key, chunk_id] : names) {
        if (gone.contains(chunk_id) || !has_row(chunk_id)) {
            unnamed_now.push_back(key);
            gone.insert(chunk_id);
        }
    }
    for (std::uint64_t key : unnamed_now)
        s.tables.unname(key);
    dropped_keys.insert(dropped_keys.end(), unnamed_now.begin(), unnamed_now.end());
    Reclaimed reclaimed;
    reclaimed.mapping_entries = gone.size();
    reclaimed.index_keys = unnamed.size();
    // A key the index does not hold is no error: its removal completes nothing.
    dropped_keys.insert(dropped_keys.end(), unnamed.begin(), unnamed.end());
    for (std::uint64_t key : dropped_keys) {
        if (names.contains(key)) continue; // still named by a chunk that has its row
        s.membership.release(key);
        auto removed = s.index.remove(key);
        if (!removed) return "Failed to remove vector: " + take_error(removed.error);
    }
    return reclaimed;
}

std::size_t VectorStore::size() const
{
    return impl_->tables.key_to_chunk_id().size();
}
bool VectorStore::contains(std::string_view chunk_id) const
{
    return impl_->tables.chunk_id_to_key.contains(chunk_id);
}
std::uint64_t VectorStore::next_key() const
{
    return impl_->tables.next_key;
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
