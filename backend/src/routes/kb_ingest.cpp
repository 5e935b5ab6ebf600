// Ingestion of one stored upload (text, chunks, rows, embeddings, vectors).
#include "routes/kb_ingest.hpp"

#include "db/db.hpp"
#include "embedder/embedder.hpp"
#include "extract/extract.hpp"
#include "log/log.hpp"
#include "main/app_state.hpp"
#include "security/uuid.hpp"
#include "text_chunker/text_chunker.hpp"
#include "vector_store/vector_store.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <optional>
#include <string>
#include <limits>
#include <utility>
#include <vector>

namespace zelvo::routes {

namespace {

constexpr std::string_view log_target = "zelvo_backend::routes::kb";

void warn(const std::string& message) { log::warn(log_target, message); }

// The document row and its chunk rows go to disk in one transaction: one synced write instead
// of one per chunk (hundreds for a 100 KiB file). Whatever was inserted is committed, also when
// a chunk fails part way, so the rows that remain are the same as without the transaction.
class RowBatch {
public:
    explicit RowBatch(db::Connection& conn) : db_(conn.get())
    {
        open_ = sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    ~RowBatch() { (void)commit(); }
    RowBatch(const RowBatch&) = delete;
    RowBatch& operator=(const RowBatch&) = delete;

    // The error text when the rows could not be committed (they are then gone, so the upload
    // must not be reported as stored).
    std::optional<std::string> commit()
    {
        if (!std::exchange(open_, false)) return std::nullopt;
        if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK) return std::nullopt;
        std::string error = sqlite3_errmsg(db_);
        warn("Failed to commit the document's rows: " + error);
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        return error;
    }

private:
    sqlite3* db_;
    bool open_;
};

// A process ended between the index file's save and the mapping file's leaves keys in the index
// that the mapping does not know, and the store hands them out again: such an add fails as a
// duplicate but moves past the key. Trying again with the next key keeps the chunk's vector;
// there are never more held keys than vectors in the index.
VectorStore::Status add_past_held_keys(VectorStore& store, std::string_view chunk_id, std::span<const float> vector)
{
    constexpr std::string_view duplicate = "Duplicate keys not allowed";
    auto added = store.add(chunk_id, vector);
    for (std::size_t tries = store.index_size(); !added && tries > 0; --tries) {
        if (added.error().find(duplicate) == std::string::npos) break;
        added = store.add(chunk_id, vector);
    }
    return added;
}

// Adds each vector under its chunk's id, position by position (a shorter list leaves the last
// chunks without a vector, extra vectors are ignored), then saves once, also with nothing added.
boost::asio::awaitable<void> add_vectors(const AppState& state, std::string_view kb_id,
                                         const std::vector<std::string>& chunk_ids,
                                         const std::vector<Embedding>& vectors)
{
    auto store = co_await state.vector_store->lock();
    std::size_t pairs = std::min(chunk_ids.size(), vectors.size());
    for (std::size_t p = 0; p < pairs; ++p) {
        if (auto added = add_past_held_keys(*store, chunk_ids[p], vectors[p]); !added)
            warn("Failed to add vector for chunk " + chunk_ids[p] + ": " + added.error());
        else
            store->assign(chunk_ids[p], kb_id);
    }
    if (auto saved = store->save(); !saved) warn("Failed to save vector store: " + saved.error());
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
        co_return IngestOutcome{Kind::parse_failed, 0, std::move(text.error()), bool(row)};
    }

    auto config = state.config();
    std::vector<std::string> chunks = TextChunker{config->chunk_size, config->chunk_overlap}.chunk_text(*text);
    // The upload body is capped at 2 MiB, so the count always fits; the clamp only keeps the
    // conversion defined.
    auto chunk_count = static_cast<std::int32_t>(
        std::min<std::size_t>(chunks.size(), std::size_t(std::numeric_limits<std::int32_t>::max())));

    std::vector<std::string> chunk_ids;
    chunk_ids.reserve(chunks.size());
    {
        auto conn = co_await state.db->lock();
        RowBatch batch(*conn);
        auto document = db::insert_document(*conn, upload.document_id, upload.kb_id, upload.file_name,
                                            upload.file_name, chunk_count, upload.file_size);
        if (!document) co_return IngestOutcome{Kind::document_failed, 0, document.error().message, false};
        for (std::size_t i = 0; i < chunks.size(); ++i) {
            std::string chunk_id = security::new_uuid_v4();
            auto chunk = db::insert_chunk(*conn, chunk_id, upload.document_id, upload.kb_id,
                                          static_cast<std::int32_t>(i), chunks[i]);
            if (!chunk) {
                if (on_chunk_failure == ChunkFailure::stop)
                    co_return IngestOutcome{Kind::chunk_failed, chunk_count, chunk.error().message, false};
                warn("Failed to create chunk: " + chunk.error().message);
            }
            chunk_ids.push_back(std::move(chunk_id));
        }
        if (auto failed = batch.commit()) co_return IngestOutcome{Kind::document_failed, 0, std::move(*failed), false};
    }

    auto embedder = state.embedder();
    auto vectors = co_await embedder->embed_batch(std::move(chunks));
    if (!vectors) {
        warn("Failed to generate embeddings: " + vectors.error());
        co_return IngestOutcome{Kind::indexed, chunk_count, {}, false};
    }
    co_await add_vectors(state, upload.kb_id, chunk_ids, *vectors);
    co_return IngestOutcome{Kind::indexed, chunk_count, {}, false};
}

} // namespace zelvo::routes
