// The vector step: one sequence of the store's writer for the whole document. Searches are kept
// out only while the insertions change the index; the save then runs under a shared hold that
// lets them in and still keeps every other writer out, so the files always hold whole documents.
#include "ingest/vectors.hpp"

#include "ingest/pipeline.hpp"
#include "log/log.hpp"
#include "state/app_state.hpp"
#include "vector_store/vector_store.hpp"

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
    std::size_t held = 0; // vectors the store holds after the save
};

void add_all(AddedVectors& done, VectorStore& store, std::string_view kb_id, const std::vector<std::string>& chunk_ids,
             std::vector<Embedding>& vectors)
{
    const auto start = std::chrono::steady_clock::now();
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
    done.adding = std::chrono::steady_clock::now() - start;
}

} // namespace

// Runs on the job's pool thread: the insertions (spread over the store's own workers) and the
// save, seconds for a large document or a large store, block this thread and no other.
boost::asio::awaitable<void> add_vectors(const AppState& state, std::string_view kb_id,
                                         const std::vector<std::string>& chunk_ids, std::vector<Embedding> vectors)
{
    AddedVectors done;
    {
        auto store = co_await state.vector_store->lock();
        add_all(done, *store, kb_id, chunk_ids, vectors);
        auto reading = store.downgrade();
        const auto added = std::chrono::steady_clock::now();
        done.saved = reading->save();
        done.saving = std::chrono::steady_clock::now() - added;
        done.held = reading->size();
    }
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
                       " ms, saved in " + ms(done.saving) + " ms, " + std::to_string(done.held) + " vectors held");
    }
}

} // namespace zelvo::ingest
