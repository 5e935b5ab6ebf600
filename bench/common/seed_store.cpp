// Seeding of large stores: rows in one transaction, vectors in batches on every core, one save.
#include "common/seed_store.hpp"

#include "common/documents.hpp"
#include "db/db.hpp"
#include "vector_store/vector_store.hpp"

#include "support/requests.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <thread>

namespace zelvo::bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The files of one seeded directory, relative to it, laid out as the bench configuration names
// them (db_file, data_dir), with the mapping file beside the index; seed_store copies exactly
// these out of the cache.
const char* const store_files[] = {"zelvo.db", "data/vector_index.usearch", "data/vector_index.usearch.mapping.json"};

void check(bool ok, const char* what)
{
    // Any failed step ends the process with status 1; nothing seeded so far is removed.
    if (!ok) {
        std::fprintf(stderr, "seed_store: %s failed\n", what);
        std::exit(1);
    }
}

// Chunk ids shaped as the backend's own (UUID v4 text, 36 characters), so that the mapping file
// is as large as a real store's; derived from the chunk's number, so every seeding agrees.
std::string chunk_uuid(std::uint64_t n)
{
    auto mix = [](std::uint64_t z) {
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    };
    // Two mixed values from distinct inputs (2n + 1 and 2n + 2) supply 60 + 62 bits; the version
    // digit 4 is literal and the variant field is 0x8000 plus 14 bits of b, so it reads 8 to b.
    // The 36 characters fit the 40-byte buffer.
    const std::uint64_t a = mix(2 * n + 1), b = mix(2 * n + 2);
    char text[40];
    std::snprintf(text, sizeof text, "%08x-%04x-4%03x-%04x-%012llx", unsigned(a >> 32), unsigned(a >> 16) & 0xffff,
                  unsigned(a) & 0xfff, unsigned(0x8000 | ((b >> 48) & 0x3fff)),
                  static_cast<unsigned long long>(b & 0xffffffffffffull));
    return text;
}

// Random unit vectors, filled on every core.
std::vector<std::vector<float>> unit_vectors(std::size_t count, std::size_t dimensions, std::uint64_t seed)
{
    std::vector<std::vector<float>> out(count, std::vector<float>(dimensions));
    const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            // Thread t fills rows t, t + threads and so on from its own generator, so threads
            // share no state and need no lock; which generator fills a row depends on the core
            // count, so the vectors differ between machines with different counts.
            std::mt19937_64 random(seed * 7919 + t);
            std::normal_distribution<float> normal;
            for (std::size_t i = t; i < count; i += threads) {
                double norm = 0;
                for (auto& x : out[i]) {
                    x = normal(random);
                    norm += double(x) * x;
                }
                // Scaling Gaussian draws to length 1 spreads the directions evenly over the
                // sphere.
                const float scale = float(1.0 / std::sqrt(norm));
                for (auto& x : out[i])
                    x *= scale;
            }
        });
    for (auto& t : pool)
        t.join();
    return out;
}

std::size_t seed(const fs::path& dir, const std::vector<SeedKb>& kbs, std::size_t dimensions)
{
    const auto start = Clock::now();
    std::vector<std::string> ids;
    {
        // All rows go in one transaction; the connection closes at the end of this block, before
        // the vector store is opened.
        auto conn = db::Connection::open((dir / "zelvo.db").string());
        check(bool(conn), "open database");
        check(bool(db::create_tables(*conn)), "create tables");
        db::Transaction transaction(*conn);
        for (const SeedKb& kb : kbs) {
            check(bool(db::insert_knowledge_base(*conn, kb.id, kb.id, "", 1, "private")), "insert kb");
            for (std::size_t d = 0; d < kb.documents; ++d) {
                const std::string doc = document_id(kb.id, d);
                check(bool(db::insert_document(*conn, doc, kb.id, doc + ".txt", doc + ".txt",
                                               static_cast<std::int32_t>(kb.chunks_per_document),
                                               static_cast<std::int64_t>(kb.chunks_per_document * 450))),
                      "insert document");
                for (std::size_t c = 0; c < kb.chunks_per_document; ++c) {
                    // ids.size() before the push is the chunk's number across all knowledge bases,
                    // so every seeding of one layout gives the same ids; the chunk's prose seed is
                    // that number plus 1.
                    ids.push_back(chunk_uuid(ids.size()));
                    check(bool(db::insert_chunk(*conn, ids.back(), doc, kb.id, static_cast<std::int32_t>(c),
                                                prose(450, ids.size()))),
                          "insert chunk");
                }
            }
        }
        check(bool(transaction.commit()), "commit rows");
    }
    std::fprintf(stderr, "seed_store: %zu rows in %.1f s\n", ids.size(),
                 std::chrono::duration<double>(Clock::now() - start).count());
    // The index folder is made first: open writes no file, but save writes its temporary files in
    // that folder.
    fs::create_directories(dir / "data");
    auto store = VectorStore::open(dimensions, (dir / "data" / "vector_index.usearch").string());
    check(bool(store), "open vector store");
    // In batches, so that the vectors waiting to be added never outweigh the index.
    constexpr std::size_t batch = 100'000;
    test::run([&]() -> boost::asio::awaitable<void> {
        // The exclusive hold is kept across every batch and the save.
        auto guard = co_await (*store)->lock();
        for (std::size_t at = 0; at < ids.size(); at += batch) {
            const std::size_t n = std::min(batch, ids.size() - at);
            // Each batch's vectors are made just before it is added, seeded by its offset plus 1,
            // and freed at the end of the iteration.
            const auto vectors = unit_vectors(n, dimensions, at + 1);
            for (const auto& status : guard->add_batch(std::span(ids).subspan(at, n), vectors))
                check(bool(status), "add vector");
            std::fprintf(stderr, "seed_store: %zu of %zu vectors after %.1f s\n", at + n, ids.size(),
                         std::chrono::duration<double>(Clock::now() - start).count());
        }
        check(bool(guard->save()), "save vector store");
    }());
    return ids.size();
}

} // namespace

std::string document_id(const std::string& kb_id, std::size_t document)
{
    return kb_id + "-doc-" + std::to_string(document);
}

std::vector<SeedKb> bench_layout(std::size_t chunks, int small_kbs)
{
    constexpr std::size_t per_document = 100, small_chunks = 60, large_documents = 100, large_chunks = 3000;
    const bool large = chunks >= large_store;
    // Example below large_store: 50,000 chunks and 4 small knowledge bases leave rest = 49,760, so
    // kb-main gets 497 documents of 100 and the layout holds 49,940 chunks, since rest is rounded
    // down to whole documents. At or above large_store, kb-large's 300,000 chunks come out of rest
    // too.
    const std::size_t rest =
        chunks - std::size_t(small_kbs) * small_chunks - (large ? large_documents * large_chunks : 0);
    std::vector<SeedKb> kbs{{"kb-main", rest / per_document, per_document}};
    for (int n = 0; n < small_kbs; ++n)
        kbs.push_back({small_kb(n), 1, small_chunks});
    if (large) kbs.push_back({"kb-large", large_documents, large_chunks});
    return kbs;
}

std::string bench_layout_key(std::size_t chunks, int small_kbs)
{
    // Names the cache folder of a layout from its chunk count and its number of small knowledge
    // bases.
    return "store-v2-" + std::to_string(chunks) + "-small" + std::to_string(small_kbs);
}

std::string small_kb(int n)
{
    return "kb-sixty-" + std::to_string(n);
}

SeedReport seed_store(const fs::path& dir, const std::vector<SeedKb>& kbs, std::size_t dimensions,
                      const std::string& cache_key)
{
    SeedReport report;
    for (const auto& kb : kbs)
        report.chunks += kb.documents * kb.chunks_per_document;
    const auto start = Clock::now();
    const char* cache = std::getenv("ZELVO_BENCH_SEED_CACHE");
    // Without ZELVO_BENCH_SEED_CACHE, or with it empty, every run seeds the directory itself.
    if (!cache || !*cache) {
        seed(dir, kbs, dimensions);
    } else {
        const fs::path kept = fs::path(cache) / cache_key;
        // The done marker is written only after a seeding returns, so a folder left by an
        // interrupted one is wiped and seeded again.
        if (!fs::exists(kept / "done")) {
            fs::remove_all(kept);
            fs::create_directories(kept);
            seed(kept, kbs, dimensions);
            std::ofstream(kept / "done") << "seeded\n";
        } else {
            report.from_cache = true;
        }
        fs::create_directories(dir / "data");
        // The cached copy stays untouched; each run works on its own copies and overwrites any
        // files already in dir.
        for (const char* name : store_files)
            fs::copy_file(kept / name, dir / name, fs::copy_options::overwrite_existing);
    }
    // The time covers the seeding or the copy, whichever ran.
    report.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return report;
}

} // namespace zelvo::bench
