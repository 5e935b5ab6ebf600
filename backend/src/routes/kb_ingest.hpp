// The ingestion of one stored upload: extract its text, cut it into chunks, write the document
// row and its chunk rows, embed all chunks in one request and add their vectors to the store.
//
// The single and the batch upload share these steps and differ only in what a failed chunk row
// means (stop, or log and go on) and in how they report each outcome. Each step holds at most
// one lock: the database mutex once for all rows of the file, nothing while the embeddings
// service answers, then the vector-store mutex once for all adds and the one save.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace zelvo {
class AppState;
}

namespace zelvo::routes {

// The stored file and what the client said about it.
struct StoredUpload {
    std::string kb_id;
    std::string document_id;
    std::string file_name;
    std::filesystem::path path;
    std::int64_t file_size = 0;
};

enum class ChunkFailure {
    stop,       // end the file at once: no later chunk row, no embedding
    log_and_go, // log the failure and go on; the chunk's id stays for alignment with its vector
};

struct IngestOutcome {
    enum class Kind {
        indexed,         // rows written; embedding and vector failures are only logged
        parse_failed,    // text extraction failed; a document row with chunk_count 0 was tried
        document_failed, // the document row could not be written; no chunk row either
        chunk_failed,    // a chunk row could not be written (ChunkFailure::stop only)
        commit_failed,   // the rows were written but their commit failed and took them (logged already)
    } kind;
    std::int32_t chunk_count = 0; // number of chunks the chunker made (indexed only)
    std::string error;            // parse_failed: the extraction's text; otherwise the database's
    // parse_failed: the database's description when its chunk_count-0 row could not be written.
    std::optional<std::string> placeholder_error;
};

boost::asio::awaitable<IngestOutcome> ingest_upload(const AppState& state, const StoredUpload& upload,
                                                    ChunkFailure on_chunk_failure);

} // namespace zelvo::routes
