// Large stores written directly, as a benchmark's own set-up (uploading a million chunks through
// the API would take hours): the database through the backend's db layer, the vector files
// through its VectorStore (random unit vectors), so that the backend opens them as its own.
//
//   seed_store(dir, {{"kb-main", 2990, 100}, {"kb-sixty-0", 1, 60}}, 384, "write-300000");
//     dir/zelvo.db (schema, default administrator, the knowledge bases owned by it, documents
//     "<kb>-doc-<n>" of the given number of chunks each, chunk ids shaped as UUIDs) and
//     dir/data/vector_index.usearch(.mapping.json).
//     With ZELVO_BENCH_SEED_CACHE set, the files are seeded once into $ZELVO_BENCH_SEED_CACHE/<key>
//     and copied from there on later runs (the key names the layout: change it with the layout).
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace zelvo::bench {

struct SeedKb {
    std::string id;
    std::size_t documents = 0;
    std::size_t chunks_per_document = 0;
};

struct SeedReport {
    double seconds = 0; // seeding, or copying from the cache
    bool from_cache = false;
    std::size_t chunks = 0;
};

std::string document_id(const std::string& kb_id, std::size_t document);

// The benchmarks' store of about `chunks` chunks: "kb-main" of documents of 100 chunks,
// `small_kbs` knowledge bases small_kb(n) of one 60-chunk document and, from a million chunks
// on, "kb-large" of 100 documents of 3,000 chunks; and the cache key that names it.
std::vector<SeedKb> bench_layout(std::size_t chunks, int small_kbs);
std::string bench_layout_key(std::size_t chunks, int small_kbs);
std::string small_kb(int n);
inline constexpr std::size_t large_store = 1'000'000;

SeedReport seed_store(const std::filesystem::path& dir, const std::vector<SeedKb>& kbs, std::size_t dimensions,
                      const std::string& cache_key);

} // namespace zelvo::bench
