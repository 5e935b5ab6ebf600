// The steps of one ingestion, in order: extract the text, cut it into chunks, write the document
// row and its chunk rows, embed all chunks in one request and add their vectors to the store.
//
// The single and the batch upload share these steps and differ only in what a failed chunk row
// means (stop, or log and go on). The steps run where their caller runs: the job
// (ingest_job.cpp) runs them on the pool of blocking work.
#pragma once

#include "ingest/ingest.hpp"

#include <boost/asio/awaitable.hpp>

#include <string_view>

namespace zelvo::ingest {

// The warnings of a failed step keep the target they have always had, so that log filters and
// readers of the log find them where they did.
inline constexpr std::string_view log_target = "zelvo_backend::routes::kb";

boost::asio::awaitable<IngestOutcome> ingest_upload(const AppState& state, const StoredUpload& upload,
                                                    ChunkFailure on_chunk_failure);

} // namespace zelvo::ingest
