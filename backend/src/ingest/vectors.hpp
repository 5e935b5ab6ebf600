// The vector step of an ingestion: a document's vectors added to the store and the store saved,
// in one writer's sequence of the store (searches kept out only while the adds change the index).
#pragma once

#include "embedder/embedder.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace zelvo {
class AppState;
}

namespace zelvo::ingest {

// Adds each vector under its chunk's id, position by position (a shorter list leaves the last
// chunks without a vector, extra vectors are ignored), assigns each added one to the knowledge
// base, then saves once, also with nothing added. Failures are logged, one line per chunk and
// one for the save.
boost::asio::awaitable<void> add_vectors(const AppState& state, std::string_view kb_id,
                                         const std::vector<std::string>& chunk_ids, std::vector<Embedding> vectors);

} // namespace zelvo::ingest
