// Ingestion: a stored upload carried through text extraction, chunking, its rows, its
// embeddings and its vectors, as a job of its own.
//
// An upload route stores the file, starts its ingestion here and waits for the outcome. The job
// belongs to nobody but itself: it runs on the application's pool of blocking work, keeps its
// own copies of what it needs, and goes on to its end (rows, embeddings, vectors, the save, and
// the same log lines when a step fails) whether or not anybody still waits for it. A client who
// hangs up ends the wait, never the job.
//
// At most as many ingestions run at once as the pool has threads; later ones wait their turn
// without holding a thread. The files of one batch form a chain: each one starts when the one
// before it has ended, in the order they were added.
//
// Each step holds at most one lock: the database mutex once for all rows of the file, nothing
// while the text is extracted or the embeddings service answers, then the vector-store mutex
// once for all adds and the one save.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace zelvo {
class AppState;
}

namespace zelvo::ingest {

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
        job_failed,      // the job ended on an unexpected fault (logged already); error tells which
    } kind = Kind::job_failed;
    std::int32_t chunk_count = 0; // number of chunks the chunker made (indexed only)
    std::string error;            // parse_failed: the extraction's text; otherwise the database's
    // parse_failed: the database's description when its chunk_count-0 row could not be written.
    std::optional<std::string> placeholder_error;
};

// One started ingestion. Dropping the handle, or cancelling its wait, leaves the job running.
class Ingestion {
public:
    // The outcome once the job has ended; nullopt when the wait was cancelled (the client has
    // gone), and then it may be awaited again.
    boost::asio::awaitable<std::optional<IngestOutcome>> outcome() const;

    struct Slot;
    explicit Ingestion(std::shared_ptr<Slot> slot) : slot_(std::move(slot)) {}

private:
    std::shared_ptr<Slot> slot_;
};

// The files of one request, ingested strictly one after another in the order they are added.
class IngestionChain {
public:
    explicit IngestionChain(std::shared_ptr<const AppState> state) : state_(std::move(state)) {}

    // Starts the file's job, which waits for the job added before it to end.
    Ingestion add(StoredUpload upload, ChunkFailure on_chunk_failure);

    struct Finished;

private:
    std::shared_ptr<const AppState> state_;
    std::shared_ptr<Finished> last_; // ends when the last added job has ended
};

// A single file: a chain of one.
Ingestion start_ingestion(std::shared_ptr<const AppState> state, StoredUpload upload, ChunkFailure on_chunk_failure);

} // namespace zelvo::ingest
