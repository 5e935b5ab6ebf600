// The vector-store steps that follow the database work of the knowledge-base routes. Each runs
// under one hold of the vector-store mutex, which the caller must take while holding no other
// lock, and ends with one save of the store's files.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>
#include <vector>

namespace zelvo {
class AppState;
}

namespace zelvo::routes {

// Removes the vectors of deleted chunks and saves once; both results are ignored, since the rows
// are already gone and a left-over vector leads to no row. With no ids the store is not touched.
boost::asio::awaitable<void> remove_vectors(const AppState& state, const std::vector<std::string>& chunk_ids);

} // namespace zelvo::routes
