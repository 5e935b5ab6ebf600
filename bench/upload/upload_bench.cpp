// Upload timings: text, DOCX and PDF files of 100 KiB, 1 MiB and just under 2 MiB (the body
// limit counts the multipart framing too) uploaded through the real zelvo-backend, whose
// embeddings service is a zero-latency fake. The same files then go through each step of the
// pipeline in this process (multipart parse, store, extract, chunk, insert rows, vector add,
// save), so the table shows where an upload's time goes. The backend's own vector adds and save
// are timed by the backend itself (its debug log line): they work on its whole store, which grows
// with every upload of the run, while the in-process steps add to and save a store of one file's
// vectors. "Other" is the rest of the end-to-end time: the embeddings request and answer, the
// sign-in and access checks, HTTP. It is split into the fake service's own work (reading the
// request, computing the vectors, writing the answer's bytes, as the fake times it) and the
// backend's share (everything else: building and sending the texts, receiving and reading the
// answer).
//
// The vector-add stage is the store's batch add (every core); beside it, in the same run, the
// same vectors go one by one into a fresh store of the same kind: the floor the batch is held to.
// The backend's peak resident memory (VmHWM, reset before each upload) is set beside the bound
// index memory_usage + 3 x the document's vector bytes + 64 MiB, the index read back from the
// files the backend saved.
//
//   bench_upload [repetitions] [size]   (default 1; with more, each cell is the median; a size such
//                                        as "2 MiB" keeps only the files of that size)
// GCC 12 reports array bounds inside Asio's type-erased executors once it inlines the
// coroutine runner used for the in-process steps; the accesses are sound.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "common/bench_config.hpp"
#include "common/documents.hpp"
#include "db/db.hpp"
#include "extract/extract.hpp"
#include "http/multipart.hpp"
#include "routes/upload_storage.hpp"
#include "text_chunker/text_chunker.hpp"
#include "vector_store/vector_store.hpp"

#include "support/backend_process.hpp"
#include "support/fake_openai.hpp"
#include "support/http_client.hpp"
#include "support/requests.hpp"
#include "support/temp_dir.hpp"

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t dimensions = 1536;
using zelvo::bench::docx_of_size;
using zelvo::bench::kib;
using zelvo::bench::pdf_of_size;
using zelvo::bench::prose;

struct Input {
    std::string label;
    std::string file_name;
    std::string bytes;
};

std::vector<Input> inputs()
{
    // The largest size leaves room for the framing inside the 2,097,152-byte body limit.
    const std::pair<const char*, std::size_t> sizes[] = {
        {"100 KiB", 100 * kib}, {"1 MiB", 1024 * kib}, {"2 MiB", zelvo::bench::largest_upload}};
    std::vector<Input> out;
    for (const auto& [label, size] : sizes) {
        std::string text = prose(size, 7);
        text.resize(size);
        while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0x80))
            text.pop_back();
        out.push_back({std::string("txt ") + label, "bench.txt", text});
        out.push_back({std::string("docx ") + label, "bench.docx", docx_of_size(size)});
        out.push_back({std::string("pdf ") + label, "bench.pdf", pdf_of_size(size)});
    }
    return out;
}

std::string multipart(const Input& input)
{
    return zelvo::bench::multipart(input.file_name, input.bytes);
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

double ms_since(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Split {
    double parse = 0, store = 0, extract = 0, chunk = 0, rows = 0, vector_add = 0, one_by_one = 0, save = 0;
    std::size_t chunks = 0;
};

struct StoreWork {
    double add = 0, save = 0;
};

// The backend's own timing of its last upload's vector adds and save (its debug log line, written
// before the upload is answered); zeros when there is none.
StoreWork last_store_work(const zelvo::test::Backend& backend)
{
    const std::string out = backend.stdout_text();
    const std::size_t line = out.rfind("Vector store: ");
    StoreWork work;
    if (line == std::string::npos) return work;
    const std::size_t added = out.find(" vectors added in ", line);
    const std::size_t saved = out.find(" ms, saved in ", line);
    if (added == std::string::npos || saved == std::string::npos) return work;
    work.add = std::atof(out.c_str() + added + std::strlen(" vectors added in "));
    work.save = std::atof(out.c_str() + saved + std::strlen(" ms, saved in "));
    return work;
}

// A /proc/<pid>/status field in kB, as bytes; 0 when it cannot be read.
double status_bytes(pid_t pid, const std::string& field)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(field + ":", 0) == 0) return std::atof(line.c_str() + field.size() + 1) * 1024.0;
    return 0;
}

// Writing 5 to clear_refs sets the peak resident size back to the current one.
void reset_peak(pid_t pid)
{
    std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5\n";
}

// The memory_usage of the index the backend saved.
double saved_index_bytes(const fs::path& data)
{
    auto store = zelvo::VectorStore::open(dimensions, (data / "vector_index.usearch").string());
    if (!store) return 0;
    double bytes = 0;
    zelvo::test::run([&]() -> boost::asio::awaitable<void> {
        auto guard = co_await (*store)->lock();
        bytes = double(guard->memory_usage());
    }());
    return bytes;
}

// One run of every pipeline step in this process, each timed on its own.
Split split_once(const Input& input, int run)
{
    Split s;
    zelvo::test::TempDir work;
    const auto old_cwd = fs::current_path();
    fs::current_path(work.path());

    auto t = Clock::now();
    zelvo::test::TestRequest request("POST", "/api/kb/kb/upload",
                                     {{"Content-Type", zelvo::bench::multipart_content_type()}}, multipart(input));
    std::string content = zelvo::test::run([&]() -> boost::asio::awaitable<std::string> {
        auto reader = zelvo::http::MultipartReader::from_request(request.request);
        std::string body;
        if (!reader) co_return body;
        while (true) {
            auto part = co_await reader->next_part();
            if (!part || !*part) break;
            auto read = co_await reader->read_body();
            if (read) body = std::move(*read);
        }
        co_return body;
    }());
    s.parse = ms_since(t);

    t = Clock::now();
    auto stored = zelvo::routes::store_upload("kb", "doc-" + std::to_string(run), input.file_name, content);
    s.store = ms_since(t);
    if (!stored) std::fprintf(stderr, "store failed: %s\n", stored.error().text.c_str());

    t = Clock::now();
    auto text = zelvo::extract_text(stored ? *stored : fs::path("missing"), input.file_name);
    s.extract = ms_since(t);
    if (!text) std::fprintf(stderr, "%s: %s\n", input.label.c_str(), text.error().c_str());

    t = Clock::now();
    auto chunks = zelvo::TextChunker{500, 50}.chunk_text(text ? std::string_view(*text) : std::string_view());
    s.chunk = ms_since(t);
    s.chunks = chunks.size();

    // Rows: a database of its own (the schema's default administrator owns the knowledge base).
    auto conn = zelvo::db::Connection::open("bench.db");
    if (conn && zelvo::db::create_tables(*conn) &&
        zelvo::db::insert_knowledge_base(*conn, "kb", "bench", "", 1, "private")) {
        // One transaction for the document and its chunks, as the upload writes them.
        t = Clock::now();
        sqlite3_exec(conn->get(), "BEGIN", nullptr, nullptr, nullptr);
        (void)zelvo::db::insert_document(*conn, "doc", "kb", input.file_name, input.file_name,
                                         static_cast<std::int32_t>(chunks.size()),
                                         static_cast<std::int64_t>(content.size()));
        for (std::size_t i = 0; i < chunks.size(); ++i)
            (void)zelvo::db::insert_chunk(*conn, "chunk-" + std::to_string(i), "doc", "kb",
                                          static_cast<std::int32_t>(i), chunks[i]);
        sqlite3_exec(conn->get(), "COMMIT", nullptr, nullptr, nullptr);
        s.rows = ms_since(t);
    }

    // Vectors as the fake service would answer them, then the adds and the save of a fresh store.
    std::vector<std::vector<float>> vectors;
    for (const auto& chunk : chunks)
        vectors.push_back(zelvo::test::FakeOpenAi::embedding_for(chunk, dimensions));
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < vectors.size(); ++i)
        ids.push_back("chunk-" + std::to_string(i));
    fs::create_directories("data");
    fs::create_directories("floor");
    auto store = zelvo::VectorStore::open(dimensions, "data/vector_index.usearch");
    auto floor = zelvo::VectorStore::open(dimensions, "floor/vector_index.usearch");
    if (store && floor) {
        zelvo::test::run([&]() -> boost::asio::awaitable<void> {
            auto guard = co_await (*store)->lock();
            auto at = Clock::now();
            auto statuses = guard->add_batch(ids, vectors);
            s.vector_add = ms_since(at);
            for (const auto& status : statuses)
                if (!status) std::fprintf(stderr, "batch add failed: %s\n", status.error().c_str());
            at = Clock::now();
            (void)guard->save();
            s.save = ms_since(at);

            auto one = co_await (*floor)->lock();
            at = Clock::now();
            for (std::size_t i = 0; i < vectors.size(); ++i)
                (void)one->add(ids[i], vectors[i]);
            s.one_by_one = ms_since(at);
        }());
    }
    fs::current_path(old_cwd);
    return s;
}

} // namespace

int main(int argc, char** argv)
{
    const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1;
    const std::string only = argc > 2 ? argv[2] : "";
    std::setvbuf(stdout, nullptr, _IOLBF, 0); // each row as soon as it is measured

    zelvo::test::FakeOpenAi fake(zelvo::bench::fake_service(dimensions));
    zelvo::test::BackendOptions options;
    options.config_json = zelvo::bench::config_json(fake.base_url(), dimensions);
    options.env = {{"ZELVO_LOG", "info,zelvo_backend::routes::kb=debug"}};
    zelvo::test::Backend backend(options);

    const auto token = zelvo::bench::admin_token();
    auto created = zelvo::test::json_request("POST", "/api/kb", R"({"name":"bench"})", token);
    const auto kb = nlohmann::json::parse(created.body)["data"]["id"].get<std::string>();
    const auto files = inputs();

    std::printf("Upload timings, median of %d runs, in milliseconds (embeddings: zero-latency fake, %zu dims; "
                "%u hardware threads)\n\n",
                repetitions, dimensions, std::thread::hardware_concurrency());
    std::printf(
        "| file | bytes | chunks | total | parse | store | extract | chunk | insert rows | vector add | save "
        "| backend's add | backend's save | other | fake's own | backend's share | one by one | add speed-up |\n"
        "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
    struct Peak {
        std::string label;
        std::size_t chunks;
        double hwm, index, vectors;
    };
    std::vector<Peak> peaks;
    for (const auto& input : files) {
        if (!only.empty() && input.label.find(only) == std::string::npos) continue;
        std::vector<double> total, parse, store, extract, chunk, rows, add, one_by_one, save, fake_own, backend_add,
            backend_save;
        std::size_t chunks = 0;
        bool failed = false;
        for (int run = 0; run < repetitions; ++run) {
            reset_peak(backend.pid());
            const auto fake_before = fake.embeddings_work();
            auto start = Clock::now();
            zelvo::test::HttpConnection connection(zelvo::test::backend_port, std::chrono::minutes(30));
            auto r = connection.request(
                "POST", "/api/kb/" + kb + "/upload",
                {{"Authorization", "Bearer " + token}, {"Content-Type", zelvo::bench::multipart_content_type()}},
                multipart(input));
            total.push_back(ms_since(start));
            fake_own.push_back(std::chrono::duration<double, std::milli>(fake.embeddings_work() - fake_before).count());
            if (r.status != 200) failed = true;
            const StoreWork work = last_store_work(backend);
            backend_add.push_back(work.add);
            backend_save.push_back(work.save);
            const double hwm = status_bytes(backend.pid(), "VmHWM");

            Split s = split_once(input, run);
            parse.push_back(s.parse);
            store.push_back(s.store);
            extract.push_back(s.extract);
            chunk.push_back(s.chunk);
            rows.push_back(s.rows);
            add.push_back(s.vector_add);
            one_by_one.push_back(s.one_by_one);
            save.push_back(s.save);
            chunks = s.chunks;
            if (input.label.find("2 MiB") != std::string::npos && run == 0)
                peaks.push_back({input.label, s.chunks, hwm, saved_index_bytes(backend.dir().path() / "data"),
                                 double(s.chunks) * dimensions * sizeof(float)});
        }
        // The backend's own adds and save stand for the in-process ones: the same work on its store.
        const double steps = median(parse) + median(store) + median(extract) + median(chunk) + median(rows) +
                             median(backend_add) + median(backend_save);
        const double other = std::max(0.0, median(total) - steps);
        std::printf("| %s%s | %zu | %zu | %.1f | %.1f | %.1f | %.1f | %.1f | %.1f | %.1f | %.1f | %.1f | %.1f | %.1f "
                    "| %.1f | %.1f | %.1f | %.1fx |\n",
                    input.label.c_str(), failed ? " (upload failed)" : "", input.bytes.size(), chunks, median(total),
                    median(parse), median(store), median(extract), median(chunk), median(rows), median(add),
                    median(save), median(backend_add), median(backend_save), other, median(fake_own),
                    std::max(0.0, other - median(fake_own)), median(one_by_one),
                    median(add) > 0 ? median(one_by_one) / median(add) : 0.0);
    }
    std::printf("\n\"Vector add\" and \"save\" are the in-process steps on a store of one file's vectors; the "
                "backend's add and save, on its whole store that grows with every upload of the run, are the ones "
                "\"other\" is counted without.\n");

    constexpr double mib = 1024.0 * 1024.0;
    std::printf("\nPeak resident memory of the backend during each 2 MiB upload (VmHWM), in MiB\n\n"
                "| file | chunks | peak RSS | index memory_usage | vector bytes | bound (index + 3 x vectors + 64) "
                "| target |\n|---|---:|---:|---:|---:|---:|---|\n");
    for (const auto& p : peaks) {
        const double bound = p.index + 3 * p.vectors + 64 * mib;
        std::printf("| %s | %zu | %.1f | %.1f | %.1f | %.1f | %s |\n", p.label.c_str(), p.chunks, p.hwm / mib,
                    p.index / mib, p.vectors / mib, bound / mib, p.hwm <= bound ? "met" : "missed");
    }
    return 0;
}
