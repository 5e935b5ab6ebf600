// Ingestion beside readers (384 dimensions, zero-latency fake model service).
//
// 1. A store of 300,000 chunks (seeded directly: bench/common/seed_store) and the real backend on
//    it; readers sample GET /api/health every 50 ms on 8 kept-alive and 8 fresh connections
//    (bench/common/readers) while, one after another, a 2 MiB PDF (many pages of text), a 2 MiB
//    DOCX (about 2 MB of text beside a stored picture) and a decompression bomb (a DOCX of about
//    1 MB whose document.xml inflates to about 250 MB) are uploaded. The backend's peak resident
//    set (VmHWM, reset before each upload) is kept for each. For the bomb the fake service answers
//    embeddings with a 500: a bomb that gets as far as the embeddings request has already cost
//    what is measured here (its extraction, chunking and rows), and an answer of half a million
//    vectors would cost this process more memory than the backend.
// 2. A store of 10,000 chunks: eight 2 MiB documents (four PDFs, four DOCX) uploaded one after
//    another, then on a fresh copy of the same store all eight at once, health sampled meanwhile.
//
//   bench_ingest [--skip-bomb] [--store N]   (N: the first store's chunks, default 300000)
//   ZELVO_BENCH_SEED_CACHE=dir   keeps the seeded stores there for later runs
// Prints Markdown tables on standard output, progress on standard error.
#include "common/bench_config.hpp"
#include "common/documents.hpp"
#include "common/readers.hpp"
#include "common/seed_store.hpp"

#include "support/backend_process.hpp"
#include "support/fake_openai.hpp"
#include "support/http_client.hpp"
#include "support/temp_dir.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

using zelvo::bench::Clock;
using zelvo::bench::ms_between;
using zelvo::bench::Probe;
using zelvo::bench::verdict;

constexpr std::size_t dimensions = 384;

struct Document {
    std::string label, file_name, bytes;
};

struct Upload {
    std::string label;
    std::size_t bytes = 0;
    int status = 0;
    long chunks = -1;
    std::string error;
    double ms = 0, peak_rss_mib = 0;
    zelvo::bench::Readers::Window window;
};

// The backend on a copy of a seeded store, with its token and health readers.
struct Session {
    explicit Session(std::size_t chunks) : fake(zelvo::bench::fake_service(dimensions))
    {
        // The same layout as the write benchmark's (three small knowledge bases beside the bulk),
        // so that both use one seeded store of 300,000 chunks.
        seed = zelvo::bench::seed_store(dir.path(), zelvo::bench::bench_layout(chunks, 3), dimensions,
                                        zelvo::bench::bench_layout_key(chunks, 3));
        zelvo::test::BackendOptions options;
        options.config_json = zelvo::bench::config_json(fake.base_url(), dimensions);
        backend.emplace(dir, options);
        token = zelvo::bench::admin_token();
        readers.emplace(zelvo::bench::ReaderOptions{.search_target = "", .token = token});
    }

    Upload upload(const Document& d)
    {
        Upload u;
        u.label = d.label;
        u.bytes = d.bytes.size();
        zelvo::test::HttpConnection c(zelvo::test::backend_port, std::chrono::minutes(60));
        const auto from = Clock::now();
        const auto r =
            c.request("POST", "/api/kb/kb-main/upload",
                      {{"Authorization", "Bearer " + token}, {"Content-Type", zelvo::bench::multipart_content_type()}},
                      zelvo::bench::multipart(d.file_name, d.bytes));
        const auto to = Clock::now();
        u.ms = ms_between(from, to);
        u.status = r.status;
        auto answer = nlohmann::json::parse(r.body, nullptr, false);
        if (answer.is_object() && answer["data"].is_object()) u.chunks = answer["data"].value("chunk_count", -1L);
        if (r.status != 200 || u.chunks < 0) u.error = r.body.substr(0, 160);
        u.window = readers->window(from, to);
        std::fprintf(stderr, "bench_ingest: %s: %d in %.1f s, %ld chunks\n", d.label.c_str(), r.status, u.ms / 1000,
                     u.chunks);
        return u;
    }

    zelvo::test::TempDir dir;
    zelvo::test::FakeOpenAi fake;
    zelvo::bench::SeedReport seed;
    std::optional<zelvo::test::Backend> backend;
    std::string token;
    std::optional<zelvo::bench::Readers> readers;
};

std::vector<Document> eight_documents()
{
    std::vector<Document> out;
    for (std::uint64_t i = 0; i < 4; ++i) {
        out.push_back({"pdf " + std::to_string(i), "paper-" + std::to_string(i) + ".pdf",
                       zelvo::bench::pdf_of_size(zelvo::bench::largest_upload, 10 + i)});
        out.push_back({"docx " + std::to_string(i), "report-" + std::to_string(i) + ".docx",
                       zelvo::bench::docx_with_text(2'000'000, zelvo::bench::largest_upload, 20 + i)});
    }
    return out;
}

void print_health_row(const std::string& what, const Upload& u, const char* extra)
{
    const auto h = u.window.pooled(Probe::health);
    const double kept = u.window.worst_p99(Probe::health, true), fresh = u.window.worst_p99(Probe::health, false);
    std::printf("| %s | %zu | %d%s%s | %ld | %.2f | %.0f | %zu | %.1f / %.1f | %.1f | %zu | %s%s |\n", what.c_str(),
                u.bytes, u.status, u.error.empty() ? "" : ": ", u.error.c_str(), u.chunks, u.ms / 1000, u.peak_rss_mib,
                h.samples, kept, fresh, h.max, h.failed, verdict(std::max(kept, fresh) <= 20 && h.max <= 100), extra);
}

void print_connections(const std::string& what, const zelvo::bench::Readers::Window& w)
{
    std::printf("| %s | %s | %s |\n", what.c_str(), zelvo::bench::p99_list(w.per_reader(Probe::health, true)).c_str(),
                zelvo::bench::p99_list(w.per_reader(Probe::health, false)).c_str());
}

} // namespace

int main(int argc, char** argv)
{
    bool skip_bomb = false;
    std::size_t store = 300'000;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--skip-bomb") == 0) skip_bomb = true;
        if (std::strcmp(argv[i], "--store") == 0 && i + 1 < argc) store = std::strtoull(argv[++i], nullptr, 10);
    }
    std::fprintf(stderr, "bench_ingest: writing the documents\n");
    const std::vector<Document> singles{
        {"PDF", "paper.pdf", zelvo::bench::pdf_of_size(zelvo::bench::largest_upload)},
        {"DOCX", "report.docx", zelvo::bench::docx_with_text(2'000'000, zelvo::bench::largest_upload)},
        {"decompression bomb DOCX", "bomb.docx", zelvo::bench::bomb_docx(250'000'000, 1'000'000)}};
    const auto eight = eight_documents();

    std::vector<Upload> big;
    zelvo::bench::Readers::Window big_idle;
    {
        std::fprintf(stderr, "bench_ingest: store of %zu chunks\n", store);
        Session s(store);
        std::this_thread::sleep_for(std::chrono::seconds(3));
        big_idle = s.readers->window(Clock::now() - std::chrono::seconds(3), Clock::now());
        for (const auto& d : singles) {
            if (skip_bomb && d.file_name == "bomb.docx") continue;
            if (d.file_name == "bomb.docx") s.fake.set_embeddings_fault(zelvo::test::FakeOpenAi::Fault::status_500);
            zelvo::bench::reset_peak(s.backend->pid());
            big.push_back(s.upload(d));
            big.back().peak_rss_mib = zelvo::bench::status_mib(s.backend->pid(), "VmHWM");
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
    }

    // The eight one after another, then at once, each on a fresh copy of the 10,000-chunk store.
    std::vector<Upload> one_by_one;
    double one_by_one_ms = 0, one_by_one_peak = 0;
    {
        std::fprintf(stderr, "bench_ingest: eight uploads one after another\n");
        Session s(10'000);
        zelvo::bench::reset_peak(s.backend->pid());
        for (const auto& d : eight) {
            one_by_one.push_back(s.upload(d));
            one_by_one_ms += one_by_one.back().ms;
        }
        one_by_one_peak = zelvo::bench::status_mib(s.backend->pid(), "VmHWM");
    }
    std::vector<Upload> at_once(eight.size());
    Upload together;
    {
        std::fprintf(stderr, "bench_ingest: eight uploads at once\n");
        Session s(10'000);
        zelvo::bench::reset_peak(s.backend->pid());
        const auto from = Clock::now();
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < eight.size(); ++i)
            threads.emplace_back([&, i] { at_once[i] = s.upload(eight[i]); });
        for (auto& t : threads)
            t.join();
        const auto to = Clock::now();
        together.label = "eight at once";
        together.ms = ms_between(from, to);
        together.status = 200;
        together.chunks = 0;
        for (const auto& u : at_once) {
            together.bytes += u.bytes;
            together.chunks += u.chunks;
            if (u.status != 200) together.status = u.status;
        }
        together.window = s.readers->window(from, to);
        together.peak_rss_mib = zelvo::bench::status_mib(s.backend->pid(), "VmHWM");
    }

    std::printf("### Ingestion beside readers (GET /api/health every 50 ms on 8 kept-alive and 8 fresh "
                "connections; 384 dimensions)\n\n");
    std::printf("Targets: health p99 at most 20 ms on every connection and no answer over 100 ms. Quiet store of "
                "%zu chunks (3 s): health p99 worst kept-alive %.1f / fresh %.1f ms, max %.1f ms.\n\n",
                store, big_idle.worst_p99(Probe::health, true), big_idle.worst_p99(Probe::health, false),
                big_idle.pooled(Probe::health).max);
    std::printf("| upload | bytes | status | chunks | takes s | backend peak RSS MiB | health samples | health p99 ms, "
                "worst kept-alive / worst fresh connection | health max ms | failed | target |\n"
                "|---|---:|---|---:|---:|---:|---:|---:|---:|---:|---|\n");
    for (const auto& u : big)
        print_health_row(u.label + ", store of " + std::to_string(store) + " chunks", u,
                         u.label.find("bomb") != std::string::npos ? " (embeddings answered 500)" : "");
    Upload sequential;
    sequential.label = "eight one after another";
    sequential.ms = one_by_one_ms;
    sequential.peak_rss_mib = one_by_one_peak;
    sequential.status = 200;
    sequential.chunks = 0;
    for (const auto& u : one_by_one) {
        sequential.bytes += u.bytes;
        sequential.chunks += u.chunks;
        sequential.window.merge(u.window);
        if (u.status != 200) sequential.status = u.status;
    }
    print_health_row("eight 2 MiB documents one after another, store of 10,000 chunks", sequential, "");
    print_health_row("eight 2 MiB documents at once, store of 10,000 chunks", together, "");

    const double ratio = one_by_one_ms > 0 ? together.ms / one_by_one_ms : 0;
    std::printf("\nEight uploads at once / one after another: %.2f s / %.2f s = **%.2f** (target at most 0.33 on "
                "%u hardware threads: %s). Each upload at once took (s):",
                together.ms / 1000, one_by_one_ms / 1000, ratio, std::thread::hardware_concurrency(),
                verdict(ratio <= 1.0 / 3.0));
    for (const auto& u : at_once)
        std::printf(" %.1f", u.ms / 1000);
    std::printf("; one after another:");
    for (const auto& u : one_by_one)
        std::printf(" %.1f", u.ms / 1000);
    std::printf(".\n");
    for (const auto& u : big)
        if (u.label.find("bomb") != std::string::npos)
            std::printf("Backend's peak resident set during the bomb's upload: **%.0f MiB** (the ingestion memory "
                        "bound is to be set against this).\n",
                        u.peak_rss_mib);

    std::printf("\nHealth p99 (ms) on each connection\n\n| upload | kept-alive | fresh |\n|---|---|---|\n");
    for (const auto& u : big)
        print_connections(u.label, u.window);
    print_connections("eight one after another", sequential.window);
    print_connections("eight at once", together.window);
    return 0;
}
