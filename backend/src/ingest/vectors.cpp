// The vector step: the store is held once for the whole document, the insertions and the save
// run on the store's worker threads.
#include "ingest/vectors.hpp"

#include "ingest/pipeline.hpp"
#include "log/log.hpp"
#include "state/app_state.hpp"
#include "vector_store/vector_store.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <span>
#include <utility>

namespace zelvo::ingest {

namespace {

// The vectors go to the store in slices, each slice's embeddings freed once the index holds its
// copies, so a large document's vectors are never held twice over. A slice is large enough to
// keep every core busy between the waits.
constexpr std::size_t vectors_per_slice = 2048;

struct AddedVectors {
    std::vector<VectorStore::Status> statuses; // one per pair, in chunk order
    VectorStore::Status saved;
    std::chrono::steady_clock::duration adding{}, saving{};
};

AddedVectors add_and_save(VectorStore& store, std::string_view kb_id, const std::vector<std::string>& chunk_ids,
                          std::vector<Embedding>& vectors)
{
    using Clock = std::chrono::steady_clock;
    AddedVectors done;
    const auto start = Clock::now();
    const std::size_t pairs = std::min(chunk_ids.size(), vectors.size());
    done.statuses.reserve(pairs);
    for (std::size_t at = 0; at < pairs; at += vectors_per_slice) {
        const std::size_t n = std::min(vectors_per_slice, pairs - at);
        auto statuses = store.add_batch(std::span(chunk_ids).subspan(at, n), std::span(vectors).subspan(at, n));
        for (std::size_t i = 0; i < n; ++i) {
            if (statuses[i]) store.assign(chunk_ids[at + i], kb_id);
            done.statuses.push_back(std::move(statuses[i]));
        }
        for (std::size_t i = at; i < at + n; ++i)
            Embedding().swap(vectors[i]);
    }
    const auto added = Clock::now();
    done.saved = store.save();
    done.adding = added - start;
    done.saving = Clock::now() - added;
    return done;
}

} // namespace

// The store stays held for the whole document; the insertions and the save, seconds for a large
// document, run on the store's worker threads while this task waits.
boost::asio::awaitable<void> add_vectors(const AppState& state, std::string_view kb_id,
                                         const std::vector<std::string>& chunk_ids, std::vector<Embedding> vectors)
{
    auto store = co_await state.vector_store->lock();
    auto done = co_await boost::asio::co_spawn(
        store->workers(),
        [&]() -> boost::asio::awaitable<AddedVectors> { co_return add_and_save(*store, kb_id, chunk_ids, vectors); },
        boost::asio::use_awaitable);
    for (std::size_t p = 0; p < done.statuses.size(); ++p) {
        if (!done.statuses[p])
            log::warn(log_target, "Failed to add vector for chunk " + chunk_ids[p] + ": " + done.statuses[p].error());
    }
    if (!done.saved) log::warn(log_target, "Failed to save vector store: " + done.saved.error());
    // What the store's own work costs (it grows with the store), for measuring an upload.
    if (log::enabled(log::Level::debug, log_target)) {
        auto ms = [](auto duration) {
            return std::to_string(std::chrono::duration<double, std::milli>(duration).count());
        };
        log::write(log::Level::debug, log_target,
                   "Vector store: " + std::to_string(done.statuses.size()) + " vectors added in " + ms(done.adding) +
                       " ms, saved in " + ms(done.saving) + " ms, " + std::to_string(store->size()) + " vectors held");
    }
}

} // namespace zelvo::ingest
