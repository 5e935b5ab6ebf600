// Writes beside readers, on stores of 300,000 and 1,000,000 chunks (384 dimensions).
//
// Each store is seeded directly (rows through the db layer, random unit vectors through the
// VectorStore: bench/common/seed_store), then, before the backend starts, the same store is
// opened in this process and saved three times, each save beside a `cp` (and a cp followed by
// fsync, as the save syncs) of the same two files on the same disk: the floor. The save is split
// into its index part and its mapping part by watching the two files being replaced. Then the
// real zelvo-backend starts on the store (its start-up timed, its resident set set beside the
// index's own memory_usage() plus the mapping file), with the zero-latency fake model service,
// and readers sample GET /api/kb/:id/search and GET /api/health every 50 ms on 8 kept-alive and
// 8 fresh connections each (bench/common/readers), first on the quiet store (the idle figures),
// then during each write: an upload of a 12-chunk text document, the deletion of a 100-chunk
// document, the deletion of a 60-chunk knowledge base (each `runs` times, their samples pooled)
// and, on the 1M store, the deletion of a knowledge base of 100 documents of 3,000 chunks.
//
//   bench_write [--runs N] [size ...]    (default: 3 runs; sizes 300000 1000000)
//   bench_write --seed-only [size ...]   only fills the seed cache
//   ZELVO_BENCH_SEED_CACHE=dir           keeps each seeded store there for later runs
// Prints Markdown tables on standard output, progress on standard error.
#include "common/bench_config.hpp"
#include "common/documents.hpp"
#include "common/readers.hpp"
#include "common/seed_store.hpp"
#include "vector_store/vector_store.hpp"

#include "support/backend_process.hpp"
#include "support/fake_openai.hpp"
#include "support/http_client.hpp"
#include "support/requests.hpp"
#include "support/temp_dir.hpp"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using zelvo::bench::Clock;
using zelvo::bench::ms_between;
using zelvo::bench::Probe;
using zelvo::bench::verdict;

constexpr std::size_t dimensions = 384;

void check(bool ok, const std::string& what)
{
    if (!ok) {
        std::fprintf(stderr, "bench_write: %s failed\n", what.c_str());
        std::exit(1);
    }
}

double median(std::vector<double> v)
{
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct SaveFigures {
    double save = 0, index_part = 0, mapping_part = 0, cp = 0, cp_fsync = 0; // ms, medians
    double memory_usage_mib = 0, mapping_mib = 0, index_file_mib = 0;
    std::size_t vectors = 0;
};

ino_t inode_of(const fs::path& p)
{
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

void fsync_file(const fs::path& p)
{
    const int fd = ::open(p.c_str(), O_RDONLY);
    if (fd >= 0) {
        (void)::fsync(fd);
        ::close(fd);
    }
}

// Saves of the seeded store in this process, each beside a cp of its two files (then their
// fsync) into another folder of the same disk. The save replaces the index file first, then the
// mapping file: a watcher that sees the index file's inode change splits the save into its index
// part (up to that moment) and its mapping part (the rest).
SaveFigures measure_saves(const fs::path& dir)
{
    SaveFigures f;
    const fs::path index = dir / "data" / "vector_index.usearch";
    const fs::path mapping = dir / "data" / "vector_index.usearch.mapping.json";
    const fs::path floor = dir / "floor";
    fs::create_directories(floor);
    f.mapping_mib = double(fs::file_size(mapping)) / (1 << 20);
    f.index_file_mib = double(fs::file_size(index)) / (1 << 20);
    auto store = zelvo::VectorStore::open(dimensions, index.string());
    check(bool(store), "open the seeded store");
    struct Round {
        double save = 0, index_part = 0, mapping_part = 0;
    };
    std::vector<Round> rounds;
    std::vector<double> cps, cp_syncs;
    zelvo::test::run([&]() -> boost::asio::awaitable<void> {
        auto guard = co_await (*store)->lock();
        f.memory_usage_mib = double(guard->memory_usage()) / (1 << 20);
        f.vectors = guard->size();
        for (int round = 0; round < 3; ++round) {
            const ino_t index_before = inode_of(index);
            std::atomic<bool> done{false};
            Clock::time_point index_at{};
            const auto start = Clock::now();
            std::thread watcher([&] {
                auto look = [&] {
                    if (index_at == Clock::time_point{} && inode_of(index) != index_before) index_at = Clock::now();
                };
                while (!done) {
                    look();
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                }
                look();
            });
            check(bool(guard->save()), "save");
            const auto end = Clock::now();
            done = true;
            watcher.join();
            Round round_figures{ms_between(start, end), 0, 0};
            if (index_at != Clock::time_point{}) {
                round_figures.index_part = ms_between(start, index_at);
                round_figures.mapping_part = ms_between(index_at, end);
            }
            rounds.push_back(round_figures);

            const auto cp_start = Clock::now();
            const std::string command =
                "cp '" + index.string() + "' '" + mapping.string() + "' '" + floor.string() + "'";
            check(std::system(command.c_str()) == 0, "cp");
            const auto cp_end = Clock::now();
            fsync_file(floor / index.filename());
            fsync_file(floor / mapping.filename());
            cps.push_back(ms_between(cp_start, cp_end));
            cp_syncs.push_back(ms_between(cp_start, Clock::now()));
            fs::remove(floor / index.filename());
            fs::remove(floor / mapping.filename());
        }
    }());
    // The parts of the median save (medians taken apart would not add up).
    std::sort(rounds.begin(), rounds.end(), [](const Round& a, const Round& b) { return a.save < b.save; });
    f.save = rounds[rounds.size() / 2].save;
    f.index_part = rounds[rounds.size() / 2].index_part;
    f.mapping_part = rounds[rounds.size() / 2].mapping_part;
    f.cp = median(cps);
    f.cp_fsync = median(cp_syncs);
    return f;
}

// The backend's own timing of its last upload's save (its debug log line); 0 when there is none.
double last_logged_save(const zelvo::test::Backend& backend)
{
    const std::string out = backend.stdout_text();
    const std::size_t line = out.rfind("Vector store: ");
    if (line == std::string::npos) return 0;
    const std::size_t saved = out.find(" saved in ", line);
    return saved == std::string::npos ? 0 : std::atof(out.c_str() + saved + std::strlen(" saved in "));
}

struct WriteRow {
    explicit WriteRow(std::string n) : name(std::move(n)) {}
    std::string name;
    std::vector<double> takes_ms;
    std::vector<double> logged_save_ms;
    zelvo::bench::Readers::Window window;
    std::string note;
};

struct SizeResult {
    std::size_t size = 0;
    zelvo::bench::SeedReport seed;
    SaveFigures saves;
    double start_up_ms = 0, rss_mib = 0;
    zelvo::bench::Readers::Window idle;
    std::vector<WriteRow> writes;
};

SizeResult measure(std::size_t size, int runs)
{
    SizeResult result;
    result.size = size;
    zelvo::test::TempDir dir;
    std::fprintf(stderr, "bench_write: seeding %zu chunks\n", size);
    result.seed = zelvo::bench::seed_store(dir.path(), zelvo::bench::bench_layout(size, runs), dimensions,
                                           zelvo::bench::bench_layout_key(size, runs));
    std::fprintf(stderr, "bench_write: seeded in %.1f s%s; saving\n", result.seed.seconds,
                 result.seed.from_cache ? " (copied from the cache)" : "");
    result.saves = measure_saves(dir.path());

    zelvo::test::FakeOpenAi fake(zelvo::bench::fake_service(dimensions));
    zelvo::test::BackendOptions options;
    options.config_json = zelvo::bench::config_json(fake.base_url(), dimensions);
    options.env = {{"ZELVO_LOG", "info,zelvo_backend::routes::kb=debug"}};
    const auto start = Clock::now();
    zelvo::test::Backend backend(dir, options);
    result.start_up_ms = ms_between(start, Clock::now());
    std::fprintf(stderr, "bench_write: backend listening after %.1f s\n", result.start_up_ms / 1000);

    const auto token = zelvo::bench::admin_token();
    const zelvo::test::HeaderList auth{{"Authorization", "Bearer " + token}};
    zelvo::bench::Readers readers({.search_target = "/api/kb/kb-main/search?limit=5&q=", .token = token});
    const auto idle_from = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(5));
    result.idle = readers.window(idle_from, Clock::now());
    result.rss_mib = zelvo::bench::status_mib(backend.pid(), "VmRSS");

    // One write, timed, its readers' window kept; then a quiet second before the next one.
    auto timed = [&](WriteRow& row, const std::string& method, const std::string& target,
                     const zelvo::test::HeaderList& headers, const std::string& body) {
        zelvo::test::HttpConnection c(zelvo::test::backend_port, std::chrono::minutes(30));
        const auto from = Clock::now();
        const auto r = c.request(method, target, headers, body);
        const auto to = Clock::now();
        check(r.status == 200, row.name + " (" + std::to_string(r.status) + " " + r.body.substr(0, 200) + ")");
        row.takes_ms.push_back(ms_between(from, to));
        row.window.merge(readers.window(from, to));
        std::fprintf(stderr, "bench_write: %s took %.2f s\n", row.name.c_str(), row.takes_ms.back() / 1000);
        std::this_thread::sleep_for(std::chrono::seconds(1));
        return r;
    };

    WriteRow upload{"upload of a 12-chunk document"};
    zelvo::test::HeaderList upload_headers = auth;
    upload_headers.emplace_back("Content-Type", zelvo::bench::multipart_content_type());
    for (int r = 0; r < runs; ++r) {
        const auto answer =
            timed(upload, "POST", "/api/kb/kb-main/upload", upload_headers,
                  zelvo::bench::multipart("note-" + std::to_string(r) + ".txt", zelvo::bench::prose(5400, 900 + r)));
        upload.logged_save_ms.push_back(last_logged_save(backend));
        upload.note = std::to_string(nlohmann::json::parse(answer.body)["data"].value("chunk_count", 0)) + " chunks";
    }
    result.writes.push_back(std::move(upload));

    WriteRow document{"delete one document"};
    document.note = "100 chunks";
    for (int r = 0; r < runs; ++r)
        timed(document, "DELETE", "/api/kb/kb-main/documents/" + zelvo::bench::document_id("kb-main", r), auth, "");
    result.writes.push_back(std::move(document));

    WriteRow small{"delete a 60-chunk knowledge base"};
    small.note = "1 document";
    for (int r = 0; r < runs; ++r)
        timed(small, "DELETE", "/api/kb/" + zelvo::bench::small_kb(r), auth, "");
    result.writes.push_back(std::move(small));

    if (size >= zelvo::bench::large_store) {
        WriteRow large{"delete a knowledge base of 100 x 3,000 chunks"};
        large.note = "300,000 chunks";
        timed(large, "DELETE", "/api/kb/kb-large", auth, "");
        result.writes.push_back(std::move(large));
    }
    return result;
}

std::string seconds_list(const std::vector<double>& ms)
{
    std::string out;
    char cell[32];
    for (double v : ms) {
        std::snprintf(cell, sizeof cell, "%s%.2f", out.empty() ? "" : ", ", v / 1000);
        out += cell;
    }
    return out;
}

void print(const std::vector<SizeResult>& results, int runs)
{
    std::printf("### Writes beside readers (384 dimensions; readers every 50 ms on 8 kept-alive and 8 fresh "
                "connections for search and for health; %d run(s) of each write, samples pooled)\n\n",
                runs);
    std::printf("A sample counts for a write when its request overlaps the write's request. Targets: search p50 at "
                "most 2 x idle p50 and p99 at most 100 ms, health p99 at most 20 ms on every connection.\n\n");
    std::printf("| store | write | takes s (each run) | search samples | search p50 ms (idle) | p50 / idle | search "
                "p99 ms | search max ms | health p99 ms, worst kept-alive / worst fresh connection | health max ms | "
                "failed | targets |\n|---:|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---|\n");
    for (const auto& r : results) {
        const auto idle = r.idle.pooled(Probe::search);
        const auto idle_health = r.idle.pooled(Probe::health);
        std::printf("| %zu | quiet store (5 s) | | %zu | %.2f | | %.2f | %.2f | %.2f / %.2f | %.2f | %zu | |\n", r.size,
                    idle.samples, idle.p50, idle.p99, idle.max, r.idle.worst_p99(Probe::health, true),
                    r.idle.worst_p99(Probe::health, false), idle_health.max, idle.failed + idle_health.failed);
        for (const auto& w : r.writes) {
            const auto s = w.window.pooled(Probe::search);
            const auto h = w.window.pooled(Probe::health);
            const double ratio = idle.p50 > 0 ? s.p50 / idle.p50 : 0;
            const double worst_kept = w.window.worst_p99(Probe::health, true);
            const double worst_fresh = w.window.worst_p99(Probe::health, false);
            const bool met = ratio <= 2 && s.p99 <= 100 && std::max(worst_kept, worst_fresh) <= 20;
            std::printf("| %zu | %s (%s) | %s | %zu | %.2f (%.2f) | %.2f | %.1f | %.1f | %.1f / %.1f | %.1f | %zu | "
                        "%s |\n",
                        r.size, w.name.c_str(), w.note.c_str(), seconds_list(w.takes_ms).c_str(), s.samples, s.p50,
                        idle.p50, ratio, s.p99, s.max, worst_kept, worst_fresh, h.max, s.failed + h.failed,
                        verdict(met));
        }
    }

    std::printf("\nHealth p99 (ms) on each connection during each write (kept-alive: one connection each; fresh: "
                "one reader each, a new connection per sample)\n\n| store | write | kept-alive | fresh | search p99 "
                "per kept-alive connection |\n|---:|---|---|---|---|\n");
    for (const auto& r : results)
        for (const auto& w : r.writes)
            std::printf("| %zu | %s | %s | %s | %s |\n", r.size, w.name.c_str(),
                        zelvo::bench::p99_list(w.window.per_reader(Probe::health, true)).c_str(),
                        zelvo::bench::p99_list(w.window.per_reader(Probe::health, false)).c_str(),
                        zelvo::bench::p99_list(w.window.per_reader(Probe::search, true)).c_str());

    std::printf("\n### Saves of the whole store beside cp of its two files (medians of 3, in this process, before "
                "the backend starts; the backend's own save from its upload log line)\n\n");
    std::printf("| store | vectors | index file MiB | mapping MiB | save s | index part s | mapping part s | backend's "
                "save in an upload s | cp s | cp + fsync s | save / (cp + fsync) | save <= 3 s | mapping <= 0.5 s "
                "|\n|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|---|\n");
    for (const auto& r : results) {
        const auto& f = r.saves;
        double logged = 0;
        for (const auto& w : r.writes)
            if (!w.logged_save_ms.empty()) logged = median(w.logged_save_ms);
        const bool target_size = r.size >= zelvo::bench::large_store;
        std::printf("| %zu | %zu | %.0f | %.0f | %.2f | %.2f | %.2f | %.2f | %.2f | %.2f | %.1f | %s | %s |\n", r.size,
                    f.vectors, f.index_file_mib, f.mapping_mib, f.save / 1000, f.index_part / 1000,
                    f.mapping_part / 1000, logged / 1000, f.cp / 1000, f.cp_fsync / 1000,
                    f.cp_fsync > 0 ? f.save / f.cp_fsync : 0,
                    target_size ? verdict(f.save <= 3000) : "(not a target size)",
                    target_size ? verdict(f.mapping_part <= 500) : "(not a target size)");
    }

    std::printf(
        "\n### Deletions at a million chunks\n\n| store | write | takes s (median) | beyond the save s | target "
        "|\n|---:|---|---:|---:|---|\n");
    for (const auto& r : results) {
        if (r.size < zelvo::bench::large_store) continue;
        for (const auto& w : r.writes) {
            const double takes = median(w.takes_ms);
            if (w.name == "delete one document")
                std::printf("| %zu | %s | %.2f | %.2f | at most 1 s beyond the save: %s |\n", r.size, w.name.c_str(),
                            takes / 1000, (takes - r.saves.save) / 1000, verdict(takes - r.saves.save <= 1000));
            else if (w.name.find("100 x 3,000") != std::string::npos)
                std::printf("| %zu | %s | %.2f | %.2f | at most 10 s: %s |\n", r.size, w.name.c_str(), takes / 1000,
                            (takes - r.saves.save) / 1000, verdict(takes <= 10000));
        }
    }

    std::printf("\n### Start-up and memory\n\n| store | seeding s | start-up s (spawn to listening) | target <= 10 s | "
                "RSS MiB (after 5 s of readers) | index memory_usage MiB | mapping file MiB | bound 1.3 x "
                "memory_usage + mapping | RSS / bound | target |\n|---:|---:|---:|---|---:|---:|---:|---:|---:|---|\n");
    for (const auto& r : results) {
        const double bound = 1.3 * r.saves.memory_usage_mib + r.saves.mapping_mib;
        const bool target_size = r.size >= zelvo::bench::large_store;
        std::printf("| %zu | %.1f%s | %.2f | %s | %.0f | %.0f | %.0f | %.0f | %.2f | %s |\n", r.size, r.seed.seconds,
                    r.seed.from_cache ? " (cache)" : "", r.start_up_ms / 1000,
                    target_size ? verdict(r.start_up_ms <= 10000) : "(not a target size)", r.rss_mib,
                    r.saves.memory_usage_mib, r.saves.mapping_mib, bound, bound > 0 ? r.rss_mib / bound : 0,
                    target_size ? verdict(r.rss_mib <= bound) : "(not a target size)");
    }
}

} // namespace

int main(int argc, char** argv)
{
    int runs = 3;
    bool seed_only = false;
    std::vector<std::size_t> sizes;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc)
            runs = std::max(1, std::atoi(argv[++i]));
        else if (std::strcmp(argv[i], "--seed-only") == 0)
            seed_only = true;
        else
            sizes.push_back(std::strtoull(argv[i], nullptr, 10));
    }
    if (sizes.empty()) sizes = {300'000, 1'000'000};
    if (seed_only) {
        // Fills the seed cache (ZELVO_BENCH_SEED_CACHE) ahead of a run, e.g. at a low priority.
        for (auto size : sizes) {
            zelvo::test::TempDir dir;
            (void)zelvo::bench::seed_store(dir.path(), zelvo::bench::bench_layout(size, runs), dimensions,
                                           zelvo::bench::bench_layout_key(size, runs));
        }
        return 0;
    }
    std::vector<SizeResult> results;
    for (auto size : sizes)
        results.push_back(measure(size, runs));
    print(results, runs);
    return 0;
}
