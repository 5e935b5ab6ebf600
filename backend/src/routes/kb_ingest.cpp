// Ingestion of one stored upload (text, chunks, rows, embeddings, vectors).
#include "routes/kb_ingest.hpp"

#include "db/db.hpp"
#include "embedder/embedder.hpp"
#include "extract/extract.hpp"
#include "http/message.hpp"
#include "log/log.hpp"
#include "os/os.hpp"
#include "security/uuid.hpp"
#include "state/app_state.hpp"
#include "text_chunker/text_chunker.hpp"
#include "vector_store/vector_store.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace zelvo::routes {

namespace {

constexpr std::string_view log_target = "zelvo_backend::routes::kb";

void warn(const std::string& message)
{
    log::warn(log_target, message);
}

// The vectors go to the store in slices, each slice's embeddings freed once the index holds its
// copies, so a large document's vectors are never held twice over. A slice is large enough to
// keep every core busy between the waits.
constexpr std::size_t vectors_per_slice = 2048;

struct AddedVectors {
    std::vector<VectorStore::Status> statuses; // one per pair, in chunk order
    VectorStore::Status saved;
    std::chrono::steady_clock::duration adding{}, saving{};
};

// Adds each vector under its chunk's id, position by position (a shorter list leaves the last
// chunks without a vector, extra vectors are ignored), then saves once, also with nothing added.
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

// The store stays held for the whole batch; the insertions and the save, seconds for a large
// document, run on the store's worker threads while this task waits, so the I/O threads go on.
boost::asio::awaitable<void> add_vectors(const AppState& state, std::string_view kb_id,
                                         const std::vector<std::string>& chunk_ids, std::vector<Embedding> vectors)
{
    auto store = co_await state.vector_store->lock();
    auto done = co_await boost::asio::co_spawn(
        store->workers(),
        [&]() -> boost::asio::awaitable<AddedVectors> { co_return add_and_save(*store, kb_id, chunk_ids, vectors); },
        boost::asio::use_awaitable);
    for (std::size_t p = 0; p < done.statuses.size(); ++p) {
        if (!done.statuses[p]) warn("Failed to add vector for chunk " + chunk_ids[p] + ": " + done.statuses[p].error());
    }
    if (!done.saved) warn("Failed to save vector store: " + done.saved.error());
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

// The document row, then one chunk row per chunk with a fresh id (kept for alignment with its
// vector also when its row failed and the file goes on). The outcome when the file stops here.
std::optional<IngestOutcome> write_rows(db::Connection& conn, const StoredUpload& upload,
                                        std::span<const std::string_view> chunks, std::int32_t chunk_count,
                                        ChunkFailure on_chunk_failure, std::vector<std::string>& chunk_ids)
{
    using Kind = IngestOutcome::Kind;
    auto document = db::insert_document(conn, upload.document_id, upload.kb_id, upload.file_name, upload.file_name,
                                        chunk_count, upload.file_size);
    if (!document) return IngestOutcome{Kind::document_failed, 0, document.error().message, {}};
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        std::string chunk_id = security::new_uuid_v4();
        auto chunk =
            db::insert_chunk(conn, chunk_id, upload.document_id, upload.kb_id, static_cast<std::int32_t>(i), chunks[i]);
        if (!chunk) {
            if (on_chunk_failure == ChunkFailure::stop)
                return IngestOutcome{Kind::chunk_failed, chunk_count, chunk.error().message, {}};
            warn("Failed to create chunk: " + chunk.error().message);
        }
        chunk_ids.push_back(std::move(chunk_id));
    }
    return std::nullopt;
}

} // namespace

boost::asio::awaitable<IngestOutcome> ingest_upload(const AppState& state, const StoredUpload& upload,
                                                    ChunkFailure on_chunk_failure)
{
    using Kind = IngestOutcome::Kind;

    auto text = extract_text(upload.path, upload.file_name);
    if (!text) {
        warn("Failed to parse document " + upload.file_name + ": " + text.error());
        auto conn = co_await state.db->lock();
        auto row = db::insert_document(*conn, upload.document_id, upload.kb_id, upload.file_name, upload.file_name, 0,
                                       upload.file_size);
        conn.unlock();
        IngestOutcome outcome{Kind::parse_failed, 0, std::move(text.error()), {}};
        if (!row) outcome.placeholder_error = row.error().describe();
        co_return outcome;
    }

    auto config = state.config();
    const std::vector<std::string_view> chunks =
        TextChunker{config->chunk_size, config->chunk_overlap}.chunk_text(*text);
    // The upload body is capped at 2 MiB, so the count always fits; the clamp only keeps the
    // conversion defined.
    auto chunk_count = static_cast<std::int32_t>(
        std::min<std::size_t>(chunks.size(), std::size_t(std::numeric_limits<std::int32_t>::max())));

    std::vector<std::string> chunk_ids;
    chunk_ids.reserve(chunks.size());
    {
        auto conn = co_await state.db->lock();
        db::Transaction rows(*conn);
        auto stopped = write_rows(*conn, upload, chunks, chunk_count, on_chunk_failure, chunk_ids);
        auto committed = rows.commit();
        if (!committed) warn("Failed to commit the document's rows: " + committed.error().message);
        if (stopped) co_return std::move(*stopped);
        // The rows are gone, so the upload must not be reported as stored.
        if (!committed) co_return IngestOutcome{Kind::commit_failed, 0, std::move(committed.error().message), {}};
    }

    auto embedder = state.embedder();
    // A call started for a caller who has gone would no longer be cancelled by the hang-up; the
    // document stays without vectors, as when the service fails.
    boost::system::result<std::vector<Embedding>, std::string> vectors = std::string("the client has gone");
    if (!co_await http::client_left()) vectors = co_await embedder->embed_batch(chunks);
    if (!vectors) {
        warn("Failed to generate embeddings: " + vectors.error());
    } else {
        co_await add_vectors(state, upload.kb_id, chunk_ids, std::move(*vectors));
    }
    // The embeddings answer and the vectors are freed by now; the text (the chunks' bytes) is one
    // block, given back on its own when it goes.
    os::release_free_memory();
    co_return IngestOutcome{Kind::indexed, chunk_count, {}, {}};
}

} // namespace zelvo::routes
