// VectorStore: the embedding vector of every text chunk in one approximate-nearest-neighbour
// index (USearch, f32, cosine, u64 keys), with the mapping between chunk ids and index keys.
//
// Both live in memory and are persisted in two files: the index file and, beside it, the mapping
// file (index path + ".mapping.json"). A save replaces each file atomically (temporary file in
// the same folder, flushed to disk, renamed over the old one; the index first), so an interrupted
// save leaves the previous files loadable. Beside the files it keeps, in memory only, the
// knowledge base of each vector (told by its callers: see assign), so that one knowledge base
// can be searched without asking the database. Keys are never handed out twice: a store opened
// on an index that holds keys its mapping does not know (a process ended between the two writes
// of a save) starts past the largest of them. It is used under the async mutex that open()
// places it in, and its operations are synchronous: the const ones (the searches, the counts,
// the save) may run side by side under shared holds, every other one needs the exclusive hold.
// A writer therefore changes the store under the exclusive hold and saves it after downgrading
// to a shared one, so that searches go on while the files are written.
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
    float distance; // 1 - cosine similarity: smaller is nearer
};

class VectorStore {
public:
    using Status = boost::system::result<void, std::string>;
    using Matches = boost::system::result<std::vector<VectorMatch>, std::string>;

    // Restores the index (and its mapping file, when present) from index_path, or creates a new
    // empty index of the given dimensions when nothing exists there. Writes no file.
    static boost::system::result<std::shared_ptr<AsyncMutex<VectorStore>>, std::string> open(std::uint64_t dimensions,
                                                                                             std::string index_path);

    VectorStore(VectorStore&&) noexcept;
    VectorStore& operator=(VectorStore&&) noexcept;
    ~VectorStore();

    // Adds (or replaces) the vector of a chunk under a fresh key.
    Status add(std::string_view chunk_id, std::span<const float> vector);
    // Adds (or replaces) the vector of each chunk, pair by pair, as add() does one after another:
    // the keys are handed out in the given order and each pair's status stands at its position.
    // The insertions themselves run on every core (the store's worker threads and the caller's);
    // the call returns when all are done. Both spans must have the same length.
    std::vector<Status> add_batch(std::span<const std::string> chunk_ids, std::span<const std::vector<float>> vectors);
    // Removes the chunk's vector; a chunk id the store does not hold is no error.
    Status remove(std::string_view chunk_id);
    // The k nearest chunks, nearest first; keys without a chunk id are skipped, so fewer may come.
    Matches search(std::span<const float> query, std::uint64_t k) const;
    // The k nearest chunks among those whose id `keep` accepts (the predicate must not throw).
    Matches search_filtered(std::span<const float> query, std::uint64_t k,
                            const std::function<bool(std::string_view chunk_id)>& keep) const;
    // Writes the index file, then the mapping file; reads the store only.
    Status save() const;

    // The knowledge base of a chunk's vector, for search_kb; a chunk whose vector is added again
    // keeps it, a removed one loses it. False when the store holds no vector for the chunk.
    bool assign(std::string_view chunk_id, std::string_view kb_id);
    // Every vector of the knowledge base leaves it (the vectors themselves stay).
    void forget_kb(std::string_view kb_id);
    // The k nearest chunks of one knowledge base, nearest first. A knowledge base that is small
    // against the index is searched exactly over its own vectors; a large one goes through the
    // index's filtered graph walk, and exactly over its own vectors when that walk meets fewer
    // than k of them. No vector of another knowledge base is ever compared on its own.
    Matches search_kb(std::span<const float> query, std::uint64_t k, std::string_view kb_id) const;
    std::size_t kb_size(std::string_view kb_id) const; // vectors assigned to the knowledge base
    std::size_t membership_bytes() const;              // heap memory of the knowledge-base table
    struct Reclaimed {
        std::size_t mapping_entries = 0; // chunk ids dropped because their chunk row is gone
        std::size_t index_keys = 0;      // vectors dropped because no mapping entry names their key
    };
    // Removes the mapping entries (and vectors) of chunks for which `has_row` says no, then every
    // vector whose key no mapping entry names. Nothing is written: the next save gives the space
    // back. The predicate must not throw.
    boost::system::result<Reclaimed, std::string>
    reclaim(const std::function<bool(std::string_view chunk_id)>& has_row);

    std::size_t size() const; // vectors that have a chunk id (entries of key_to_chunk_id)
    bool contains(std::string_view chunk_id) const;
    std::uint64_t next_key() const;
    std::size_t dimensions() const;
    std::size_t index_size() const; // vectors the index holds, with or without a chunk id
    std::size_t index_capacity() const;
    std::size_t memory_usage() const; // the index's own count of the bytes it holds
    const std::string& index_path() const;
    std::string mapping_path() const;

    struct Impl;

private:
    explicit VectorStore(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

} // namespace zelvo
