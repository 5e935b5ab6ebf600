// Search cost, memory and growth of the real backend on large knowledge bases.
//
// For each size (chunks of 384 dimensions), the database file and the vector files are seeded
// directly through the project's own db and vector_store libraries (building 100,000 chunks
// through the HTTP API would take far too long), then zelvo-backend is started on them with a
// zero-latency fake embeddings service, and:
//   - GET /api/kb/:id/search is timed one request at a time (p50/p99), each request followed by
//     its "raw" cost: the route's own database lookups and index search run in this process
//     (see raw_search_ms); then from several clients at once (requests per second);
//   - the backend's resident memory is read next to the index's own footprint (USearch's
//     memory_usage of the same files);
//   - an upload of a 100 KiB text file is timed, and the whole-index save that every upload does.
//
//   bench_search [size ...]      (default 1000 10000 100000); prints Markdown tables.
#include "common/bench_config.hpp"
#include "db/db.hpp"
#include "routes/retrieval.hpp"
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
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace us = unum::usearch;
using Clock = std::chrono::steady_clock;

constexpr std::size_t dimensions = 384;
constexpr std::size_t chunks_per_document = 100;
constexpr const char* kb_id = "kb-bench";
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

std::string question(std::size_t i) { return "question number " + std::to_string(i) + " about vectors"; }

void check(bool ok, const char* what)
{
    if (!ok) {
        std::fprintf(stderr, "bench_search: %s failed\n", what);
        std::exit(1);
    }
}

// The database (schema, one knowledge base of the default administrator, documents of 100 chunks)
// and the vector files, written as the backend itself writes them.
void seed(const fs::path& dir, std::size_t chunks)
{
    auto conn = zelvo::db::Connection::open((dir / "zelvo.db").string());
    check(bool(conn), "open database");
    check(bool(zelvo::db::create_tables(*conn)), "create tables");
    check(bool(zelvo::db::insert_knowledge_base(*conn, kb_id, "bench", "", 1, "private")), "insert kb");
    sqlite3_exec(conn->get(), "BEGIN", nullptr, nullptr, nullptr);
    for (std::size_t d = 0; d * chunks_per_document < chunks; ++d) {
        const std::string doc = "doc-" + std::to_string(d);
        const std::size_t n = std::min(chunks_per_document, chunks - d * chunks_per_document);
        check(bool(zelvo::db::insert_document(*conn, doc, kb_id, doc + ".txt", doc + ".txt",
                                              static_cast<std::int32_t>(n), 40000)),
              "insert document");
        for (std::size_t c = 0; c < n; ++c) {
            const std::size_t i = d * chunks_per_document + c;
            check(bool(zelvo::db::insert_chunk(*conn, "chunk-" + std::to_string(i), doc, kb_id,
                                               static_cast<std::int32_t>(c), chunk_text(i))),
                  "insert chunk");
        }
    }
    sqlite3_exec(conn->get(), "COMMIT", nullptr, nullptr, nullptr);

    fs::create_directories(dir / "data");
    auto store = zelvo::VectorStore::open(dimensions, (dir / "data" / "vector_index.usearch").string());
    check(bool(store), "open vector store");
    zelvo::test::run([&]() -> boost::asio::awaitable<void> {
        auto guard = co_await (*store)->lock();
        for (std::size_t i = 0; i < chunks; ++i)
            (void)guard->add("chunk-" + std::to_string(i),
                             zelvo::test::FakeOpenAi::embedding_for(chunk_text(i), dimensions));
        check(bool(guard->save()), "save vector store");
    }());
}

std::string search_target(std::size_t i)
{
    std::string q = question(i);
    std::replace(q.begin(), q.end(), ' ', '+');
    return std::string("/api/kb/") + kb_id + "/search?q=" + q + "&limit=5";
}

long resident_kib(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

struct Row {
    std::size_t chunks = 0;
    double http_p50 = 0, http_p99 = 0, http_rps = 0;
    double raw_p50 = 0, raw_p99 = 0, embed_p50 = 0;
    double upload_ms = 0, save_ms = 0;
    long rss_kib = 0, rss_empty_kib = 0;
    double index_kib = 0;
};

// The route's own database and index work for one question, in this process: the caller's
// account and visible knowledge bases (what the sign-in and access checks read), the query's
// vector (computed locally), the knowledge base's chunk ids, the filtered USearch search, the
// chunk rows and the document list, up to the freeing of what they built; without HTTP, the
// token check, the locks and the embeddings round trip.
double raw_search_ms(zelvo::db::Connection& conn, const zelvo::VectorStore& store, std::size_t i)
{
    auto start = Clock::now();
    {
        auto user = zelvo::db::get_user_by_id(conn, 1);
        check(user && *user, "raw user lookup");
        auto visible = zelvo::db::list_knowledge_bases(conn, (*user)->id, (*user)->role);
        check(visible && std::any_of(visible->begin(), visible->end(), [](const auto& kb) { return kb.id == kb_id; }),
              "raw access check");
        auto vector = zelvo::test::FakeOpenAi::embedding_for(question(i), dimensions);
        auto allowed = zelvo::routes::kb_chunk_ids(conn, kb_id);
        auto ranked = zelvo::routes::nearest_chunk_ids(store, vector, 5, *allowed);
        auto hits = zelvo::routes::load_hits(conn, kb_id, ranked);
        check(hits && hits->size() == 5, "raw search");
    }
    return ms_since(start);
}

Row measure(std::size_t chunks, const std::string& token_hint, long rss_empty)
{
    (void)token_hint;
    Row row;
    row.chunks = chunks;
    row.rss_empty_kib = rss_empty;
    zelvo::test::TempDir dir;
    auto seed_start = Clock::now();
    seed(dir.path(), chunks);
    std::fprintf(stderr, "bench_search: seeded %zu chunks in %.1f s\n", chunks, ms_since(seed_start) / 1000);

    zelvo::test::FakeOpenAi fake(zelvo::bench::fake_service(dimensions));
    zelvo::test::BackendOptions options;
    options.config_json = zelvo::bench::config_json(fake.base_url(), dimensions);
    zelvo::test::Backend backend(dir, options);

    const auto token = zelvo::bench::admin_token();
    const zelvo::test::HeaderList auth{{"Authorization", "Bearer " + token}};

    // The raw calls run on a copy of the vector files (a save must not touch the backend's own).
    const fs::path copy = dir.path() / "raw";
    fs::create_directories(copy);
    fs::copy_file(dir.path() / "data" / "vector_index.usearch", copy / "vector_index.usearch");
    fs::copy_file(dir.path() / "data" / "vector_index.usearch.mapping.json", copy / "vector_index.usearch.mapping.json");
    auto raw_conn = zelvo::db::Connection::open((dir.path() / "zelvo.db").string());
    auto raw_store = zelvo::VectorStore::open(dimensions, (copy / "vector_index.usearch").string());
    check(raw_conn && raw_store, "open raw copies");

    // One client, one request at a time, each search followed by the same search done raw: the
    // two sides alternate, so a noisy moment of the machine falls on both alike.
    zelvo::test::run([&]() -> boost::asio::awaitable<void> {
        auto guard = co_await (*raw_store)->lock();
        zelvo::test::HttpConnection c;
        for (std::size_t i = 0; i < 50; ++i) {
            c.request("GET", search_target(i), auth);
            raw_search_ms(*raw_conn, *guard, i);
        }
        std::vector<double> http_times, raw_times;
        for (std::size_t i = 0; i < 400; ++i) {
            auto start = Clock::now();
            auto r = c.request("GET", search_target(1000 + i), auth);
            http_times.push_back(ms_since(start));
            check(r.status == 200, "search request");
            raw_times.push_back(raw_search_ms(*raw_conn, *guard, 1000 + i));
        }
        row.http_p50 = percentile(http_times, 0.5);
        row.http_p99 = percentile(http_times, 0.99);
        row.raw_p50 = percentile(raw_times, 0.5);
        row.raw_p99 = percentile(raw_times, 0.99);
    }());
    // Several clients at once for a fixed time.
    {
        const unsigned clients = 8;
        std::atomic<std::size_t> done{0}, failed{0};
        const auto until = Clock::now() + std::chrono::seconds(3);
        std::vector<std::thread> threads;
        for (unsigned t = 0; t < clients; ++t)
            threads.emplace_back([&, t] {
                zelvo::test::HttpConnection c;
                for (std::size_t i = t * 100000; Clock::now() < until; ++i) {
                    if (c.request("GET", search_target(i), auth).status == 200) ++done; else ++failed;
                }
            });
        for (auto& th : threads) th.join();
        row.http_rps = double(done) / 3.0;
        check(failed == 0, "concurrent searches");
    }
    row.rss_kib = resident_kib(backend.pid());

    // The embeddings round trip the backend makes for every search, on its own.
    {
        zelvo::test::HttpConnection c(fake.port());
        std::vector<double> times;
        for (std::size_t i = 0; i < 200; ++i) {
            auto start = Clock::now();
            auto r = c.request("POST", "/v1/embeddings", {{"Content-Type", "application/json"}},
                               nlohmann::json{{"model", "e"}, {"input", question(i)}}.dump());
            times.push_back(ms_since(start));
            check(r.status == 200, "embeddings request");
        }
        row.embed_p50 = percentile(times, 0.5);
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
        for (std::size_t i = 0; text.size() < 100 * 1024; ++i) text += chunk_text(900000 + i) + ". ";
        text.resize(100 * 1024);
        std::vector<double> times;
        for (int i = 0; i < 3; ++i) {
            const std::string body = std::string("--") + boundary +
                                     "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"up" +
                                     std::to_string(i) + ".txt\"\r\nContent-Type: text/plain\r\n\r\n" + text +
                                     "\r\n--" + boundary + "--\r\n";
            auto start = Clock::now();
            auto r = zelvo::test::http_request(
                "POST", std::string("/api/kb/") + kb_id + "/upload",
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

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::size_t> sizes;
    for (int i = 1; i < argc; ++i) sizes.push_back(std::strtoull(argv[i], nullptr, 10));
    if (sizes.empty()) sizes = {1000, 10000, 100000};

    const long rss_empty = empty_backend_rss();
    std::vector<Row> rows;
    for (auto n : sizes) rows.push_back(measure(n, "", rss_empty));

    std::printf("### Search (k = 5, %zu dimensions, one knowledge base holding every chunk)\n\n", dimensions);
    std::printf("| chunks | backend p50 ms | backend p99 ms | raw p50 ms | raw p99 ms | p50 overhead | target < 20%% "
                "| embeddings round trip p50 ms | backend req/s (8 clients) |\n"
                "|---:|---:|---:|---:|---:|---:|---|---:|---:|\n");
    for (const auto& r : rows) {
        const double overhead = r.raw_p50 > 0 ? (r.http_p50 / r.raw_p50 - 1) * 100 : 0;
        std::printf("| %zu | %.3f | %.3f | %.3f | %.3f | %.0f%% | %s | %.3f | %.0f |\n", r.chunks, r.http_p50,
                    r.http_p99, r.raw_p50, r.raw_p99, overhead,
                    r.chunks < 10000 ? "(not a target size)" : (overhead < 20 ? "met" : "MISSED"), r.embed_p50,
                    r.http_rps);
    }
    std::printf("\n\"raw\" is the route's own database and index work in one process: the caller's account and "
                "visible knowledge bases (what the sign-in and access checks read), the query vector (computed "
                "locally), the knowledge base's chunk ids, the filtered USearch search, the chunk rows and the "
                "document list, up to the freeing of what they built. The backend also makes an embeddings request "
                "over loopback for each search (shown on its own).\n\n");

    std::printf("### Memory (resident set of zelvo-backend after the searches)\n\n");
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
        std::printf("| %zu | %.3f | %.1f | %.1f | %.0f%% |\n", r.chunks, r.http_p50, r.upload_ms, r.save_ms,
                    r.upload_ms > 0 ? r.save_ms / r.upload_ms * 100 : 0);
    return 0;
}
