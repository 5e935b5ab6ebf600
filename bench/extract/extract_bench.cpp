// Throughput of text extraction and chunking on upload-sized inputs (up to the 2 MiB body
// limit): UTF-8 text, DOCX with each compression method, PDF next to poppler's own pdftotext on
// the very same file in the same run (each on its own, and both in turns for their ratio), and
// the chunker with the default settings.
#include "extract/extract.hpp"
#include "text_chunker/text_chunker.hpp"

#include "backend/extract/pdf_writer.hpp"
#include "backend/extract/zip_writer.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <stdlib.h>

namespace {

namespace fs = std::filesystem;
using zelvo::test::ZipMethod;

constexpr std::size_t two_mib = 2u << 20;

// Sentences of mixed length with Latin and Chinese text, line breaks now and then.
std::string sample_text(std::size_t bytes)
{
    const char* pieces[] = {"The quick brown fox jumps over the lazy dog. ",
                            "知识库中的文档被切分成片段，然后计算向量。",
                            "Retrieval finds the passages closest to the question! ", "每个片段最多五百个字符？",
                            "Line ends matter too.\n"};
    std::string text;
    for (std::size_t i = 0; text.size() < bytes; ++i)
        text += pieces[(i * 7 + i / 3) % 5];
    text.resize(bytes);
    while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0xC0) == 0x80)
        text.pop_back(); // do not end inside a character
    if (!text.empty() && static_cast<unsigned char>(text.back()) >= 0xC0) text.pop_back();
    return text;
}

// Paragraphs of words drawn at random from a small vocabulary, so that the archive compresses
// about as well as a real document does (a repeated sentence would shrink to nothing).
std::string document_xml(std::size_t bytes)
{
    const char* words[] = {"knowledge", "base",      "document", "chunk", "vector", "embedding", "question",
                           "answer",    "retrieval", "model",    "知识",  "文档",   "向量",      "检索",
                           "模型",      "the",       "of",       "and",   "a",      "in",        "is",
                           "for",       "with",      "on",       "by"};
    std::uint64_t seed = 0x9E3779B97F4A7C15ull;
    const auto next = [&] {
        seed ^= seed << 13;
        seed ^= seed >> 7;
        seed ^= seed << 17;
        return seed;
    };
    std::vector<std::string> paragraphs;
    std::size_t total = 0;
    while (total < bytes) {
        std::string paragraph;
        const std::size_t length = 20 + next() % 120;
        for (std::size_t w = 0; w < length; ++w) {
            paragraph += words[next() % std::size(words)];
            paragraph += next() % 12 == 0 ? ". " : " ";
        }
        total += paragraph.size() + 120; // run, properties and tags around the text
        paragraphs.push_back(std::move(paragraph));
    }
    return zelvo::test::document_xml_of(paragraphs);
}

struct Files {
    fs::path dir;
    fs::path txt, pdf;
    std::vector<std::pair<std::string, fs::path>> docx;
    std::size_t pdf_pages = 0;
};

Files& files()
{
    static Files f = [] {
        Files made;
        std::string pattern = (fs::temp_directory_path() / "zelvo-bench-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) std::abort();
        made.dir = pattern;
        const auto write = [&](const std::string& name, const std::string& bytes) {
            const auto path = made.dir / name;
            std::ofstream(path, std::ios::binary) << bytes;
            return path;
        };
        made.txt = write("text.txt", sample_text(two_mib));
        // About 12 MiB of XML: deflated, a DOCX just under the 2 MiB body limit.
        const std::string xml = document_xml(6 * two_mib);
        for (auto [name, method] : {std::pair{"stored", ZipMethod::stored}, std::pair{"deflate", ZipMethod::deflate},
                                    std::pair{"bzip2", ZipMethod::bzip2}, std::pair{"zstd", ZipMethod::zstd}})
            made.docx.emplace_back(name, write(std::string(name) + ".docx", zelvo::test::make_docx(xml, method)));
        // 300 pages of 50 lines each.
        std::vector<std::vector<std::string>> pages(300);
        for (std::size_t p = 0; p < pages.size(); ++p)
            for (std::size_t l = 0; l < 50; ++l)
                pages[p].push_back("Page " + std::to_string(p) + " line " + std::to_string(l) +
                                   ": the quick brown fox jumps over the lazy dog.");
        made.pdf = write("document.pdf", zelvo::test::make_pdf(pages));
        made.pdf_pages = pages.size();
        return made;
    }();
    return f;
}

void extract(benchmark::State& state, const fs::path& path, const std::string& name)
{
    const auto size = fs::file_size(path);
    std::size_t text_bytes = 0;
    for (auto _ : state) {
        auto text = zelvo::extract_text(path, name);
        if (!text) {
            state.SkipWithError(text.error().c_str());
            return;
        }
        text_bytes = text->size();
        benchmark::DoNotOptimize(text);
    }
    // Throughput in text produced, so that every format and pdftotext compare on one scale.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text_bytes));
    state.counters["file_bytes"] = static_cast<double>(size);
    state.counters["text_bytes"] = static_cast<double>(text_bytes);
}

// One run of pdftotext on the file; the size of the text it wrote, or none when it failed.
std::optional<std::size_t> run_pdftotext(const fs::path& path)
{
    const std::string command = "pdftotext -q '" + path.string() + "' -";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return std::nullopt;
    char buffer[65536];
    std::size_t text_bytes = 0;
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        text_bytes += got;
    if (pclose(pipe) != 0) return std::nullopt;
    return text_bytes;
}

void pdftotext(benchmark::State& state, const fs::path& path)
{
    const auto size = fs::file_size(path);
    std::size_t text_bytes = 0;
    for (auto _ : state) {
        auto written = run_pdftotext(path);
        if (!written) {
            state.SkipWithError("pdftotext failed (is poppler-utils installed?)");
            return;
        }
        text_bytes = *written;
    }
    // Throughput in text produced, so that every format and pdftotext compare on one scale.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text_bytes));
    state.counters["file_bytes"] = static_cast<double>(size);
    state.counters["text_bytes"] = static_cast<double>(text_bytes);
}

// Our extraction and pdftotext in turns on the same file, each timed on its own: a slow moment of
// a shared machine falls on both alike, where two benchmarks run one after the other can each
// meet a different one. Counters: each side's MB/s of text and their ratio.
void pdf_side_by_side(benchmark::State& state, const fs::path& path)
{
    using Clock = std::chrono::steady_clock;
    Clock::duration ours{}, theirs{};
    std::size_t our_bytes = 0, their_bytes = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        auto text = zelvo::extract_text(path, "a.pdf");
        ours += Clock::now() - start;
        if (!text) {
            state.SkipWithError(text.error().c_str());
            return;
        }
        our_bytes += text->size();
        start = Clock::now();
        auto written = run_pdftotext(path);
        theirs += Clock::now() - start;
        if (!written) {
            state.SkipWithError("pdftotext failed (is poppler-utils installed?)");
            return;
        }
        their_bytes += *written;
    }
    const auto rate = [](std::size_t bytes, Clock::duration time) {
        return double(bytes) / 1e6 / std::chrono::duration<double>(time).count();
    };
    state.counters["ours_MBps"] = rate(our_bytes, ours);
    state.counters["pdftotext_MBps"] = rate(their_bytes, theirs);
    state.counters["ratio"] = rate(our_bytes, ours) / rate(their_bytes, theirs);
}

void chunk(benchmark::State& state, std::uint64_t chunk_size, std::uint64_t overlap)
{
    const std::string text = sample_text(static_cast<std::size_t>(state.range(0)));
    std::size_t count = 0;
    for (auto _ : state) {
        auto chunks = zelvo::TextChunker{chunk_size, overlap}.chunk_text(text);
        count = chunks.size();
        benchmark::DoNotOptimize(chunks);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    state.counters["chunks"] = static_cast<double>(count);
}

void register_all()
{
    const Files& f = files();
    benchmark::RegisterBenchmark("extract/txt_2MiB", extract, f.txt, std::string("a.txt"))
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    for (const auto& [method, path] : f.docx)
        benchmark::RegisterBenchmark(("extract/docx_" + method).c_str(), extract, path, std::string("a.docx"))
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("extract/pdf_300_pages", extract, f.pdf, std::string("a.pdf"))
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("pdftotext/pdf_300_pages", pdftotext, f.pdf)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("side_by_side/pdf_300_pages", pdf_side_by_side, f.pdf)
        ->UseRealTime()
        ->Iterations(20)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("chunk/defaults", chunk, 500, 50)
        ->Arg(100 << 10)
        ->Arg(1 << 20)
        ->Arg(two_mib)
        ->Unit(benchmark::kMillisecond);
    // The worst case of the rules: every window starts one character after the previous one.
    benchmark::RegisterBenchmark("chunk/overlap_beyond_chunk", chunk, 500, 600)
        ->Arg(64 << 10)
        ->Unit(benchmark::kMillisecond);
}

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    register_all();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ignored;
    fs::remove_all(files().dir, ignored);
    return 0;
}
