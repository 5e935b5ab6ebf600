// VectorStore: the embedding vector of every text chunk in one approximate-nearest-neighbour
// index (USearch, f32, cosine, u64 keys), with the mapping between chunk ids and index keys.
//
// Both live in memory and are persisted in two files: the index file and, beside it, the mapping
// file (index path + ".mapping.json"). A save replaces each file atomically (temporary file in
// the same folder, flushed to disk, renamed over the old one; the index first), so an interrupted
// save leaves the previous files loadable. The store knows chunk ids and vectors only; it is used
// under the async mutex that open() places it in, and its operations are synchronous.
#pragma once

#include "async/async_mutex.hpp"

#include <boost/system/result.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zelvo {

struct VectorMatch {
    std::string chunk_id;
    float distance;  // 1 - cosine similarity: smaller is nearer
};

class VectorStore {
public:
    using Status = boost::system::result<void, std::string>;
    using Matches = boost::system::result<std::vector<VectorMatch>, std::string>;

    // Restores the index (and its mapping file, when present) from index_path, or creates a new
    // empty index of the given dimensions when nothing exists there. Writes no file.
    static boost::system::result<std::shared_ptr<AsyncMutex<VectorStore>>, std::string> open(
        std::uint64_t dimensions, std::string index_path);

    VectorStore(VectorStore&&) noexcept;
    VectorStore& operator=(VectorStore&&) noexcept;
    ~VectorStore();

    // Adds (or replaces) the vector of a chunk under a fresh key.
    Status add(std::string_view chunk_id, std::span<const float> vector);
    // Removes the chunk's vector; a chunk id the store does not hold is no error.
    Status remove(std::string_view chunk_id);
    // The k nearest chunks, nearest first; keys without a chunk id are skipped, so fewer may come.
    Matches search(std::span<const float> query, std::uint64_t k) const;
    // The k nearest chunks among those whose id `keep` accepts (the predicate must not throw).
    Matches search_filtered(std::span<const float> query, std::uint64_t k,
                            const std::function<bool(std::string_view chunk_id)>& keep) const;
    // Writes the index file, then the mapping file.
    Status save();

    std::size_t size() const;            // vectors that have a chunk id (entries of key_to_chunk_id)
    bool contains(std::string_view chunk_id) const;
    std::uint64_t next_key() const;
    std::size_t dimensions() const;
    std::size_t index_size() const;      // vectors the index holds, with or without a chunk id
    std::size_t index_capacity() const;
    const std::string& index_path() const;
    std::string mapping_path() const;

    struct Impl;

private:
    explicit VectorStore(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

} // namespace zelvo
