// The vector store's chunk tables and its mapping file ("<index path>.mapping.json").
//
// ChunkTables holds the two tables between chunk ids and index keys and the next key to hand
// out, each table kept in the order the file lists it, so that a save writes the file in one
// pass over them: chunk ids in a sorted map (byte order), and the keys of key_to_chunk_id in
// ascending numeric order beside their hash map (the searches look keys up there), from which
// the file's byte order of their decimal texts ("10" before "2") is merged run by run of equal
// length. The file is one JSON object of "chunk_id_to_key", "key_to_chunk_id" and "next_key",
// every object's members in ascending byte order of their names, pretty-printed with two spaces
// a level, strings escaped as the JSON library escapes them (the quotation mark, the backslash
// and control characters; other characters as they are): byte for byte what that library's
// dump(2) of the same tables gives, and its error text for a chunk id that is not UTF-8.
#pragma once

#include <boost/system/result.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace zelvo {

class ChunkTables {
public:
    using ChunkIdToKey = std::map<std::string, std::uint64_t, std::less<>>;
    using KeyToChunkId = std::unordered_map<std::uint64_t, std::string>;

    // Chunk id to key; changed directly (its order is its own).
    ChunkIdToKey chunk_id_to_key;
    std::uint64_t next_key = 1;

    // Key to chunk id: read here, changed through name() and unname() only, which keep the
    // keys' order.
    const KeyToChunkId& key_to_chunk_id() const { return key_to_chunk_id_; }
    void name(std::uint64_t key, std::string chunk_id);
    void unname(std::uint64_t key);
    // Replaces the key table whole (a restore).
    void set_key_to_chunk_id(KeyToChunkId table);

    // Calls visit(key, chunk_id) for each entry of key_to_chunk_id in the byte order of the
    // keys' decimal texts.
    void
    for_each_key_in_text_order(const std::function<void(std::uint64_t key, const std::string& chunk_id)>& visit) const;

private:
    KeyToChunkId key_to_chunk_id_;
    // Every key of key_to_chunk_id_, ascending, and keys unnamed since the last compaction: new
    // keys are the largest so far, so naming one appends, and unnaming leaves it to be skipped.
    std::vector<std::uint64_t> key_order_;
};

using MappingStatus = boost::system::result<void, std::string>;

// Restores the tables from the mapping file at `path`; a missing file leaves them as they are.
// Errors are the store's texts ("Failed to parse chunk_id_to_key: ...").
MappingStatus read_mapping_file(const std::string& path, ChunkTables& tables);

// Renders the mapping file's text and hands it to `put` piece by piece, in order (about a
// mebibyte a piece). Fails with the JSON library's text when a chunk id is not UTF-8; a `put`
// that answers false ends the rendering early without an error (the caller knows why).
MappingStatus render_mapping(const ChunkTables& tables, const std::function<bool(std::string_view piece)>& put);

} // namespace zelvo
