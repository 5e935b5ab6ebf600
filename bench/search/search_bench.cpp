// Search cost, memory and growth of the real backend on large knowledge bases.
//
// For each size (chunks of 384 dimensions in one knowledge base, beside a knowledge base of 5
// and one of 1,000 chunks in the same index), the database file and the vector files are seeded
// directly through the project's own db and vector_store libraries (building 100,000 chunks
// through the HTTP API would take far too long), then zelvo-backend is started on them with a
// zero-latency fake embeddings service, and:
//   - GET /api/kb/:id/search of each knowledge base is timed one request at a time (p50/p99),
//     each request followed by the floor: an unfiltered USearch k=5 search of the same index in
//     this process plus reading the 5 chunk rows by id (floor_ms), then by the fake's embeddings
//     round trip (the one the backend makes for the search), so all three are timed in the same
//     turns; the round trip is also timed back to back, for comparison;
//   - searches/s of the large knowledge base from one client, from 8 and from 64 clients at once;
//   - the knowledge-base table of the vector store, built here as the backend builds it at
//     start-up, in bytes per vector;
//   - the backend's resident memory is read next to the index's own footprint (USearch's
//     memory_usage of the same files);
//   - an upload of a 100 KiB text file is timed, and the whole-index save that every upload does.
//
//   bench_search [size ...]      (default 1000 10000 100000); prints Markdown tables.
//   bench_search --side-by-side [size ...]   only the searches/s from 1, 8 and 64 clients
//                                (default 20000 100000).
//   ZELVO_BENCH_SEED_CACHE=dir   keeps the seeded files of each size there for later runs.
#include "common/bench_config.hpp"
#include "db/db.hpp"
#include "routes/kb_vectors.hpp"
#include "vector_store/vector_store.hpp"

#include "support/backend_process.hpp"
#include "support/fake_openai.hpp"
#include "support/http_client.hpp"
#include "support/requests.hpp"
#include "support/temp_dir.hpp"

#include <usearch/index_dense.hpp>

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace us = unum::usearch;
using Clock = std::chrono::steady_clock;

constexpr std::size_t dimensions = 384;
constexpr std::size_t chunks_per_document = 100;
constexpr const char* kb_id = "kb-bench";
constexpr const char* small_kb_id = "kb-small"; // 5 chunks
constexpr const char* mid_kb_id = "kb-mid";     // 1,000 chunks
constexpr std::size_t small_chunks = 5, mid_chunks = 1000;
constexpr const char* boundary = "bench-boundary-5f1d";

double ms_since(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double percentile(std::vector<double> v, double p)
{
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * double(v.size())))];
}

std::string chunk_text(std::size_t i)
{
    const char* words[] = {"knowledge", "vector", "answer", "question", "retrieval", "document", "model", "chunk"};
    std::string text = "chunk " + std::to_string(i) + ":";
    std::uint64_t s = i * 0x9E3779B97F4A7C15ull + 1;
    while (text.size() < 400) {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        text += ' ';
        text += words[s % 8];
    }
    return text;
}

std::string question(std::size_t i)
{
    return "question number " + std::to_string(i) + " about vectors";
}

void check(bool ok, const char* what)
{
    if (!ok) {
        std::fprintf(stderr, "bench_search: %s failed\n", what);
        std::exit(1);
    }
}

// The chunks of one seeded knowledge base: their ids and texts are numbered from `first`.
struct SeededKb {
    const char* id;
    std::size_t chunks;
    std::size_t first;
};

std::string chunk_id(std::size_t i)
{
    return "chunk-" + std::to_string(i);
}

// The database (schema, the knowledge bases of the default administrator, documents of 100
// chunks) and the vector files, written as the backend itself writes them.
void seed(const fs::path& dir, const std::vector<SeededKb>& kbs)
{
    auto conn = zelvo::db::Connection::open((dir / "zelvo.db").string());
    check(bool(conn), "open database");
    check(bool(zelvo::db::create_tables(*conn)), "create tables");
    sqlite3_exec(conn->get(), "BEGIN", nullptr, nullptr, nullptr);
    for (const SeededKb& kb : kbs) {
        check(bool(zelvo::db::insert_knowledge_base(*conn, kb.id, kb.id, "", 1, "private")), "insert kb");
        for (std::size_t d = 0; d * chunks_per_document < kb.chunks; ++d) {
            const std::string doc = std::string(kb.id) + "-doc-" + std::to_string(d);
            const std::size_t n = std::min(chunks_per_document, kb.chunks - d * chunks_per_document);
            check(bool(zelvo::db::insert_document(*conn, doc, kb.id, doc + ".txt", doc + ".txt",
                                                  static_cast<std::int32_t>(n), 40000)),
                  "insert document");
            for (std::size_t c = 0; c < n; ++c) {
                const std::size_t i = kb.first + d * chunks_per_document + c;
                check(bool(zelvo::db::insert_chunk(*conn, chunk_id(i), doc, kb.id, static_cast<std::int32_t>(c),
                                                   chunk_text(i))),
                      "insert chunk");
            }
        }
    }
    sqlite3_exec(conn->get(), "COMMIT", nullptr, nullptr, nullptr);

    fs::create_directories(dir / "data");
    auto store = zelvo::VectorStore::open(dimensions, (dir / "data" / "vector_index.usearch").string());
    check(bool(store), "open vector store");
    // In one batch on every core, as an upload adds its vectors.
    std::vector<std::string> ids;
    std::vector<std::vector<float>> vectors;
    for (const SeededKb& kb : kbs)
        for (std::size_t i = kb.first; i < kb.first + kb.chunks; ++i) {
            ids.push_back(chunk_id(i));
            vectors.push_back(zelvo::test::FakeOpenAi::embedding_for(chunk_text(i), dimensions));
        }
    zelvo::test::run([&]() -> boost::asio::awaitable<void> {
        auto guard = co_await (*store)->lock();
        for (const auto& status : guard->add_batch(ids, vectors))
            check(bool(status), "add vector");
        check(bool(guard->save()), "save vector store");
    }());
}

// The seeded files of one size, kept in $ZELVO_BENCH_SEED_CACHE/<size> when that is set (so that
// repeated runs need not seed again: seeding 100,000 vectors takes minutes), copied into `dir`.
void seed_into(const fs::path& dir, std::size_t chunks, const std::vector<SeededKb>& kbs)
{
    const char* cache = std::getenv("ZELVO_BENCH_SEED_CACHE");
    if (!cache || !*cache) return seed(dir, kbs);
    const fs::path kept = fs::path(cache) / std::to_string(chunks);
    if (!fs::exists(kept / "done")) {
        fs::remove_all(kept);
        fs::create_directories(kept);
        seed(kept, kbs);
        std::ofstream(kept / "done") << "seeded\n";
    }
    fs::create_directories(dir / "data");
    for (const char* name : {"zelvo.db", "data/vector_index.usearch", "data/vector_index.usearch.mapping.json"})
        fs::copy_file(kept / name, dir / name, fs::copy_options::overwrite_existing);
}

std::string search_target(const char* kb, std::size_t i)
{
    std::string q = question(i);
    std::replace(q.begin(), q.end(), ' ', '+');
    return std::string("/api/kb/") + kb + "/search?q=" + q + "&limit=5";
}

long resident_kib(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

// One knowledge base's searches, one client at a time, beside the floor.
struct Timing {
    double http_p50 = 0, http_p99 = 0, floor_p50 = 0, floor_p99 = 0;
    // The fake's embeddings round trip, timed in the same turns as the searches.
    double round_trip_p50 = 0;
    // In this process: an unfiltered k=5 search, and the store's own search of the knowledge base.
    double walk_p50 = 0, kb_search_p50 = 0;
};

// Searches of the large knowledge base from `clients` connections at once for a fixed time: how
// many were answered per second, and the median time of one.
struct Throughput {
    double per_second = 0, p50_ms = 0;
};

struct Row {
    std::size_t chunks = 0, index_vectors = 0;
    Timing large, small, mid;
    double back_to_back_round_trip_p50 = 0;
    Throughput rps_one, rps_eight, rps_sixty_four;
    double membership_bytes_per_vector = 0;
    double upload_ms = 0, save_ms = 0;
    long rss_kib = 0, rss_empty_kib = 0;
    double index_kib = 0;
};

// The least work any search must do, in this process: an unfiltered USearch k=5 search of the
// same index and the 5 chunk rows read by id (the query vector is computed beforehand; no
// sign-in, access check or knowledge-base filter, which the route needs but no floor counts).
double floor_ms(zelvo::db::Connection& conn, const zelvo::VectorStore& store, const std::vector<float>& query)
{
    auto start = Clock::now();
    {
        auto matches = store.search(query, 5);
        check(matches && matches->size() == 5, "floor search");
        std::vector<std::string> ids;
        for (auto& m : *matches)
            ids.push_back(std::move(m.chunk_id));
        auto rows = zelvo::db::get_chunks_by_ids(conn, ids);
        check(rows && rows->size() == 5, "floor rows");
    }
    return ms_since(start);
}

// One embeddings request of the kind every search makes, straight to the fake.
double round_trip_ms(zelvo::test::HttpConnection& service, std::size_t i)
{
    auto start = Clock::now();
    auto r = service.request("POST", "/v1/embeddings", {{"Content-Type", "application/json"}},
                             nlohmann::json{{"model", "e"}, {"input", question(i)}}.dump());
    const double took = ms_since(start);
    check(r.status == 200, "embeddings request");
    return took;
}

constexpr std::size_t timed_turns = 450, warm_up_turns = 50, turns_per_connection = 25;

// Searches of one knowledge base, each followed by the floor and by the fake's round trip, so
// that all three meet the machine in the same state: between two turns every process waits, its
// processor idles and its caches cool. (Timed back to back, the fake's round trip is half as
// long, as its processor never idles; no search's embedding call meets the fake like that.)
// Then, in turns of their own so that they warm neither side's caches above, an unfiltered
// search and the store's own search of the knowledge base in this process: what the backend's
// vector step costs beside a plain walk.
Timing time_searches(const char* kb, const zelvo::test::HeaderList& auth, zelvo::db::Connection& conn,
                     const zelvo::VectorStore& store, std::uint16_t service_port)
{
    Timing timing;
    std::optional<zelvo::test::HttpConnection> c;
    zelvo::test::HttpConnection service(service_port);
    std::vector<double> http_times, floor_times, round_trips, walk_times, kb_search_times;
    for (std::size_t i = 0; i < timed_turns; ++i) {
        const auto query = zelvo::test::FakeOpenAi::embedding_for(question(1000 + i), dimensions);
        // A connection belongs to one of the backend's worker threads (the listener hands them out
        // in turn), and each thread meets the machine in its own way: the searches go over a new
        // connection every turns_per_connection, so that every worker serves its share of them.
        if (i % turns_per_connection == 0) c.emplace();
        auto start = Clock::now();
        auto r = c->request("GET", search_target(kb, 1000 + i), auth);
        const double http = ms_since(start);
        check(r.status == 200, "search request");
        check(nlohmann::json::parse(r.body)["data"].size() == 5, "five hits");
        const double floor = floor_ms(conn, store, query);
        const double round_trip = round_trip_ms(service, 100000 + i);
        if (i < warm_up_turns) continue;
        http_times.push_back(http);
        floor_times.push_back(floor);
        round_trips.push_back(round_trip);
    }
    for (std::size_t i = 0; i < timed_turns; ++i) {
        // Each walk for a question of its own, so neither finds the other's nodes in the cache.
        const auto other = zelvo::test::FakeOpenAi::embedding_for(question(200000 + i), dimensions);
        const auto own = zelvo::test::FakeOpenAi::embedding_for(question(300000 + i), dimensions);
        auto walk_start = Clock::now();
        check(store.search(other, 5).has_value(), "unfiltered search");
        const double walk = ms_since(walk_start);
        walk_start = Clock::now();
        check(store.search_kb(own, 5, kb).has_value(), "knowledge-base search");
        const double kb_search = ms_since(walk_start);
        if (i < warm_up_turns) continue;
        walk_times.push_back(walk);
        kb_search_times.push_back(kb_search);
    }
    timing.walk_p50 = percentile(walk_times, 0.5);
    timing.kb_search_p50 = percentile(kb_search_times, 0.5);
    timing.http_p50 = percentile(http_times, 0.5);
    timing.http_p99 = percentile(http_times, 0.99);
    timing.floor_p50 = percentile(floor_times, 0.5);
    timing.floor_p99 = percentile(floor_times, 0.99);
    timing.round_trip_p50 = percentile(round_trips, 0.5);
    return timing;
}

// Searches of the large knowledge base from `clients` connections at once for a fixed time.
Throughput searches_per_second(unsigned clients, const zelvo::test::HeaderList& auth)
{
    std::atomic<std::size_t> done{0}, failed{0};
    const auto seconds = std::chrono::seconds(3);
    const auto until = Clock::now() + seconds;
    std::vector<std::vector<double>> times(clients);
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < clients; ++t)
        threads.emplace_back([&, t] {
            // As in the timed searches, a client's connection is renewed now and then, so that
            // one client is not served by one worker thread alone.
            std::optional<zelvo::test::HttpConnection> c;
            for (std::size_t i = t * 100000, n = 0; Clock::now() < until; ++i, ++n) {
                if (n % turns_per_connection == 0) c.emplace();
                const auto start = Clock::now();
                if (c->request("GET", search_target(kb_id, i), auth).status == 200) {
                    times[t].push_back(ms_since(start));
                    ++done;
                } else {
                    ++failed;
                }
            }
        });
    for (auto& th : threads)
        th.join();
    check(failed == 0, "concurrent searches");
    std::vector<double> all;
    for (const auto& v : times)
        all.insert(all.end(), v.begin(), v.end());
    return {double(done) / double(seconds.count()), percentile(all, 0.5)};
}

Row measure(std::size_t chunks, long rss_empty)
{
    Row row;
    row.chunks = chunks;
    row.rss_empty_kib = rss_empty;
    row.index_vectors = chunks + small_chunks + mid_chunks;
    zelvo::test::TempDir dir;
    auto seed_start = Clock::now();
    seed_into(dir.path(), chunks,
              {{kb_id, chunks, 0}, {small_kb_id, small_chunks, 10'000'000}, {mid_kb_id, mid_chunks, 20'000'000}});
    std::fprintf(stderr, "bench_search: seeded %zu vectors in %.1f s\n", row.index_vectors,
                 ms_since(seed_start) / 1000);

    zelvo::test::FakeOpenAi fake(zelvo::bench::fake_service(dimensions));
    zelvo::test::BackendOptions options;
    options.config_json = zelvo::bench::config_json(fake.base_url(), dimensions);
    zelvo::test::Backend backend(dir, options);

    const auto token = zelvo::bench::admin_token();
    const zelvo::test::HeaderList auth{{"Authorization", "Bearer " + token}};

    // The floor runs on a copy of the vector files (a save must not touch the backend's own).
    const fs::path copy = dir.path() / "raw";
    fs::create_directories(copy);
    fs::copy_file(dir.path() / "data" / "vector_index.usearch", copy / "vector_index.usearch");
    fs::copy_file(dir.path() / "data" / "vector_index.usearch.mapping.json",
                  copy / "vector_index.usearch.mapping.json");
    auto raw_conn = zelvo::db::Connection::open((dir.path() / "zelvo.db").string());
    auto raw_store = zelvo::VectorStore::open(dimensions, (copy / "vector_index.usearch").string());
    check(raw_conn && raw_store, "open raw copies");

    zelvo::test::run([&]() -> boost::asio::awaitable<void> {
        auto guard = co_await (*raw_store)->lock();
        // The knowledge-base table, built as the backend builds it at start-up.
        auto rows = zelvo::db::list_chunk_kbs(*raw_conn);
        check(rows && zelvo::routes::assign_vectors_to_kbs(*rows, *guard) == row.index_vectors, "knowledge-base table");
        row.membership_bytes_per_vector = double(guard->membership_bytes()) / double(guard->size());

        row.large = time_searches(kb_id, auth, *raw_conn, *guard, fake.port());
        row.small = time_searches(small_kb_id, auth, *raw_conn, *guard, fake.port());
        row.mid = time_searches(mid_kb_id, auth, *raw_conn, *guard, fake.port());
    }());
    row.rps_one = searches_per_second(1, auth);
    row.rps_eight = searches_per_second(8, auth);
    row.rps_sixty_four = searches_per_second(64, auth);
    row.rss_kib = resident_kib(backend.pid());

    // The same round trip timed back to back, shown beside the one in the bound.
    {
        zelvo::test::HttpConnection c(fake.port());
        std::vector<double> times;
        for (std::size_t i = 0; i < 200; ++i)
            times.push_back(round_trip_ms(c, i));
        row.back_to_back_round_trip_p50 = percentile(times, 0.5);
    }

    // The whole-index save that every upload does, on the copy.
    zelvo::test::run([&]() -> boost::asio::awaitable<void> {
        auto guard = co_await (*raw_store)->lock();
        std::vector<double> saves;
        for (int i = 0; i < 3; ++i) {
            auto start = Clock::now();
            check(bool(guard->save()), "save");
            saves.push_back(ms_since(start));
        }
        row.save_ms = percentile(saves, 0.5);
    }());
    if (auto index = us::index_dense_t::make((copy / "vector_index.usearch").c_str()))
        row.index_kib = double(index.index.memory_usage()) / 1024.0;

    // Uploads of a 100 KiB text file (each one saves the whole index).
    {
        std::string text;
        for (std::size_t i = 0; text.size() < 100 * 1024; ++i)
            text += chunk_text(900000 + i) + ". ";
        text.resize(100 * 1024);
        std::vector<double> times;
        for (int i = 0; i < 3; ++i) {
            const std::string body = std::string("--") + boundary +
                                     "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"up" +
                                     std::to_string(i) + ".txt\"\r\nContent-Type: text/plain\r\n\r\n" + text +
                                     "\r\n--" + boundary + "--\r\n";
            auto start = Clock::now();
            auto r =
                zelvo::test::http_request("POST", std::string("/api/kb/") + kb_id + "/upload",
                                          {{"Authorization", "Bearer " + token},
                                           {"Content-Type", std::string("multipart/form-data; boundary=") + boundary}},
                                          body);
            times.push_back(ms_since(start));
            check(r.status == 200, "upload");
        }
        row.upload_ms = percentile(times, 0.5);
    }
    return row;
}

// Resident memory of a backend on an empty data folder: what the process costs without vectors.
long empty_backend_rss()
{
    zelvo::test::FakeOpenAi fake(zelvo::bench::fake_service(dimensions));
    zelvo::test::BackendOptions options;
    options.config_json = zelvo::bench::config_json(fake.base_url(), dimensions);
    zelvo::test::Backend backend(options);
    (void)zelvo::test::http_request("GET", "/api/health");
    return resident_kib(backend.pid());
}

const char* verdict(bool met)
{
    return met ? "met" : "MISSED";
}

// Searches side by side: 8 connections must serve at least 4 times one connection's searches/s,
// and 64 at least as many as 8 (targets at 20,000 chunks and more).
void print_side_by_side(const std::vector<Row>& rows)
{
    std::printf("\n### Searches side by side (the large knowledge base, searches/s, p50 ms in brackets)\n\n");
    std::printf("| chunks | 1 client | 8 clients | 64 clients | 8 / 1 | target 8 / 1 at least 4 | 64 / 8 | "
                "target 64 / 8 at least 1 |\n|---:|---:|---:|---:|---:|---|---:|---|\n");
    for (const auto& r : rows) {
        const double eight = r.rps_one.per_second > 0 ? r.rps_eight.per_second / r.rps_one.per_second : 0;
        const double sixty_four = r.rps_eight.per_second > 0 ? r.rps_sixty_four.per_second / r.rps_eight.per_second : 0;
        const bool target = r.chunks >= 20000;
        std::printf("| %zu | %.0f (%.2f) | %.0f (%.2f) | %.0f (%.2f) | %.2f | %s | %.2f | %s |\n", r.chunks,
                    r.rps_one.per_second, r.rps_one.p50_ms, r.rps_eight.per_second, r.rps_eight.p50_ms,
                    r.rps_sixty_four.per_second, r.rps_sixty_four.p50_ms, eight,
                    target ? verdict(eight >= 4) : "(not a target size)", sixty_four,
                    target ? verdict(sixty_four >= 1) : "(not a target size)");
    }
}

// Only the searches side by side, on a store of one knowledge base of `chunks` chunks (beside
// the two small ones): the quick run for the readers' scaling.
Row measure_side_by_side(std::size_t chunks)
{
    Row row;
    row.chunks = chunks;
    zelvo::test::TempDir dir;
    seed_into(dir.path(), chunks,
              {{kb_id, chunks, 0}, {small_kb_id, small_chunks, 10'000'000}, {mid_kb_id, mid_chunks, 20'000'000}});
    zelvo::test::FakeOpenAi fake(zelvo::bench::fake_service(dimensions));
    zelvo::test::BackendOptions options;
    options.config_json = zelvo::bench::config_json(fake.base_url(), dimensions);
    zelvo::test::Backend backend(dir, options);
    std::fprintf(stderr, "bench_search: backend pid %d on %zu chunks\n", int(backend.pid()), chunks);
    const zelvo::test::HeaderList auth{{"Authorization", "Bearer " + zelvo::bench::admin_token()}};
    (void)searches_per_second(8, auth); // warm-up: the index's pages and every worker's caches
    row.rps_one = searches_per_second(1, auth);
    row.rps_eight = searches_per_second(8, auth);
    row.rps_sixty_four = searches_per_second(64, auth);
    return row;
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::size_t> sizes;
    bool side_by_side_only = false;
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--side-by-side")
            side_by_side_only = true;
        else
            sizes.push_back(std::strtoull(argv[i], nullptr, 10));
    }
    if (side_by_side_only) {
        if (sizes.empty()) sizes = {20000, 100000};
        std::vector<Row> rows;
        for (auto n : sizes)
            rows.push_back(measure_side_by_side(n));
        print_side_by_side(rows);
        return 0;
    }
    if (sizes.empty()) sizes = {1000, 10000, 100000};

    const long rss_empty = empty_backend_rss();
    std::vector<Row> rows;
    for (auto n : sizes)
        rows.push_back(measure(n, rss_empty));

    std::printf("### Search (k = 5, %zu dimensions)\n\n", dimensions);
    std::printf("Each knowledge base's searches, one client, each request followed by the floor (an unfiltered "
                "USearch k=5 search of the same index in one process plus reading the 5 chunk rows by id) and by "
                "the fake's embeddings round trip (the request every search makes, sent straight to the fake), so "
                "that the three meet the machine alike. The bound is floor + round trip (p50s), times 1.5 for the "
                "large knowledge base (targets at 10,000 and 100,000 chunks) and times 2 for the 5- and 1,000-chunk "
                "ones (target in the index of about 100,000 vectors). \"Back to back\": the same round trip timed "
                "in a loop of its own, in no bound (the fake's processor never idles there, unlike in any search). "
                "\"In process\": an unfiltered k=5 search and the vector store's own k=5 search of the knowledge "
                "base, each for a question of its own, timed in this process in turns of their own after the "
                "searches (in no bound: they tell the vector step from the rest).\n\n");
    std::printf(
        "| chunks in the large kb | index vectors | searched kb | backend p50 ms | backend p99 ms | floor p50 ms "
        "| floor p99 ms | embeddings round trip p50 ms | back to back p50 ms "
        "| in process: unfiltered search / kb search p50 ms | backend / (floor + round trip) | bound | target |\n"
        "|---:|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|\n");
    for (const auto& r : rows) {
        const struct {
            const char* name;
            const Timing& t;
            double factor;
            bool target_size;
        } kbs[] = {{"large (all but 1,005)", r.large, 1.5, r.chunks >= 10000},
                   {"5 chunks", r.small, 2.0, r.chunks >= 100000},
                   {"1,000 chunks", r.mid, 2.0, r.chunks >= 100000}};
        for (const auto& kb : kbs) {
            const double base = kb.t.floor_p50 + kb.t.round_trip_p50;
            const double ratio = base > 0 ? kb.t.http_p50 / base : 0;
            std::printf(
                "| %zu | %zu | %s | %.3f | %.3f | %.3f | %.3f | %.3f | %.3f | %.3f / %.3f | %.2f | %.1f | %s |\n",
                r.chunks, r.index_vectors, kb.name, kb.t.http_p50, kb.t.http_p99, kb.t.floor_p50, kb.t.floor_p99,
                kb.t.round_trip_p50, r.back_to_back_round_trip_p50, kb.t.walk_p50, kb.t.kb_search_p50, ratio, kb.factor,
                kb.target_size ? verdict(ratio <= kb.factor) : "(not a target size)");
        }
    }
    print_side_by_side(rows);
    std::printf("\n### The vector store's knowledge-base table (built from the chunk rows, as at start-up)\n\n");
    std::printf("| index vectors | bytes per vector | target at most 16 |\n|---:|---:|---|\n");
    for (const auto& r : rows)
        std::printf("| %zu | %.2f | %s |\n", r.index_vectors, r.membership_bytes_per_vector,
                    verdict(r.membership_bytes_per_vector <= 16));

    std::printf("\n### Memory (resident set of zelvo-backend after the searches)\n\n");
    std::printf("| chunks | backend RSS MiB | empty backend RSS MiB | index memory_usage MiB | RSS / index | "
                "(RSS - empty) / index | target <= 1.3 |\n|---:|---:|---:|---:|---:|---:|---|\n");
    for (const auto& r : rows) {
        const double ratio = r.index_kib > 0 ? double(r.rss_kib) / r.index_kib : 0;
        const double net = r.index_kib > 0 ? double(r.rss_kib - r.rss_empty_kib) / r.index_kib : 0;
        std::printf("| %zu | %.1f | %.1f | %.1f | %.2f | %.2f | %s |\n", r.chunks, r.rss_kib / 1024.0,
                    r.rss_empty_kib / 1024.0, r.index_kib / 1024.0, ratio, net,
                    r.chunks < 100000 ? "(not a target size)" : (ratio <= 1.3 ? "met" : "MISSED"));
    }
    std::printf("\n### Growth (upload of a 100 KiB text file, about 230 chunks, into the seeded knowledge base)\n\n");
    std::printf("| chunks | search p50 ms | upload median ms | whole-index save ms | save share of upload |\n"
                "|---:|---:|---:|---:|---:|\n");
    for (const auto& r : rows)
        std::printf("| %zu | %.3f | %.1f | %.1f | %.0f%% |\n", r.chunks, r.large.http_p50, r.upload_ms, r.save_ms,
                    r.upload_ms > 0 ? r.save_ms / r.upload_ms * 100 : 0);
    return 0;
}
