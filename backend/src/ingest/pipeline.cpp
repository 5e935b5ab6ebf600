// The steps of one ingestion (text, chunks, rows, embeddings, vectors).
#include "ingest/pipeline.hpp"

#include "db/db.hpp"
#include "embedder/embedder.hpp"
#include "extract/extract.hpp"
#include "ingest/vectors.hpp"
#include "log/log.hpp"
#include "security/uuid.hpp"
#include "state/app_state.hpp"
#include "text_chunker/text_chunker.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace zelvo::ingest {

namespace {

void warn(const std::string& message)
{
    log::warn(log_target, message);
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
    // A document's text is at most extracted_text_limit (32 MiB) and each chunk starts at least
    // one character after the one before, so the count always fits; the clamp only keeps the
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

    // Made whether or not anybody still waits for the answer: the rows are written, and without
    // their vectors no search would ever find them.
    auto embedder = state.embedder();
    auto vectors = co_await embedder->embed_batch(chunks);
    if (!vectors) {
        warn("Failed to generate embeddings: " + vectors.error());
    } else {
        co_await add_vectors(state, upload.kb_id, chunk_ids, std::move(*vectors));
    }
    co_return IngestOutcome{Kind::indexed, chunk_count, {}, {}};
}

} // namespace zelvo::ingest
