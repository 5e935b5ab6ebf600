// Vector store throughput next to a bare USearch index in the same run.
//
// For each size (10,000 and 100,000 vectors) and dimension count (384 and 1536): Add/* builds the
// index from nothing (one iteration: the whole build), Search/* runs k = 5 queries against it, and
// Save/* writes its files. AddBatch/Store is the store's batch add on every core, timed by the
// clock on the wall, beside Add/Bare: the same vectors one by one into a bare index. "Store" goes through VectorStore
// (chunk-id maps, checks, atomic files); "Bare" makes the same calls on an index_dense_t of the same options, growing
// it the same way. Pick a subset with --benchmark_filter, e.g. 'Search.*/10000/384'.
#include "vector_store/vector_store.hpp"

#include <usearch/index_dense.hpp>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <thread>
#include <unistd.h>

namespace us = unum::usearch;
namespace fs = std::filesystem;
using zelvo::AsyncMutex;
using zelvo::VectorStore;

namespace {

std::vector<float> random_vectors(std::size_t count, std::size_t dims, unsigned seed)
{
    std::mt19937 random(seed);
    std::normal_distribution<float> normal;
    std::vector<float> data(count * dims);
    for (auto& x : data)
        x = normal(random);
    return data;
}

fs::path scratch_folder()
{
    char pattern[] = "/tmp/zelvo-bench-vectors-XXXXXX";
    // mkdtemp replaces the trailing XXXXXX of the writable array in place with a new directory's
    // name, so the returned path is that directory; if it cannot be made, the run aborts.
    if (!::mkdtemp(pattern)) std::abort();
    return pattern;
}

// Holds one store and one bare index of the same dimensions, plus 1,000 query vectors; the store's
// lock is taken once in open_empty and kept in guard for the object's whole life, so benchmarks
// call store() without locking per operation.
struct Built {
    fs::path folder;
    std::shared_ptr<AsyncMutex<VectorStore>> mutex;
    std::optional<AsyncMutex<VectorStore>::Guard> guard;
    us::index_dense_t bare;
    std::vector<float> queries;

    VectorStore& store() { return **guard; }
    // The guard is released before remove_all deletes the folder holding the store's files.
    ~Built()
    {
        guard.reset();
        fs::remove_all(folder);
    }
};

std::unique_ptr<Built> open_empty(std::size_t dims)
{
    auto built = std::make_unique<Built>();
    built->folder = scratch_folder();
    auto opened = VectorStore::open(dims, (built->folder / "vector_index.usearch").string());
    if (!opened) std::abort();
    built->mutex = *opened;
    // The lock is awaited in a coroutine on a local io_context; run() returns once no work is
    // left, so the guard has been emplaced when open_empty goes on.
    boost::asio::io_context io;
    boost::asio::co_spawn(
        io, [&]() -> boost::asio::awaitable<void> { built->guard.emplace(co_await built->mutex->lock()); },
        boost::asio::detached);
    io.run();
    us::index_dense_config_t config(0, 0, 0);
    // With multi false, each key holds one vector, matching the store's one vector per chunk id.
    config.multi = false;
    built->bare =
        us::index_dense_t::make(us::metric_punned_t(dims, us::metric_kind_t::cos_k, us::scalar_kind_t::f32_k), config)
            .index;
    // Queries use seed 99, while the indexed data uses seed 1, so searches do not look up vectors
    // that are already stored.
    built->queries = random_vectors(1000, dims, 99);
    return built;
}

void bare_add(us::index_dense_t& index, std::uint64_t key, const float* vector)
{
    // Capacity doubles when full: from 0 it reserves 1, then 2, 4, and so on; at 1,024 vectors of
    // capacity 1,024 it reserves 2,048.
    if (index.size() >= index.capacity()) index.reserve(std::max<std::size_t>(index.size() * 2, 1));
    auto added = index.add(key, vector);
    // Any failed add aborts the run rather than skewing the timing.
    if (!added) std::abort();
}

// Built once per (count, dims) and shared by the search and save benchmarks.
Built& built_index(std::size_t count, std::size_t dims)
{
    // Entries live until static destruction, when ~Built deletes each folder; a (count, dims) pair
    // is built on first use and reused by every later Search and Save benchmark.
    static std::map<std::pair<std::size_t, std::size_t>, std::unique_ptr<Built>> cache;
    auto& slot = cache[{count, dims}];
    if (!slot) {
        slot = open_empty(dims);
        auto data = random_vectors(count, dims, 1);
        for (std::size_t i = 0; i < count; ++i) {
            const float* v = data.data() + i * dims;
            // Chunk i in the store and key i + 1 in the bare index get the same vector; both keep
            // the order of the data.
            if (!slot->store().add("chunk-" + std::to_string(i), std::span<const float>(v, dims))) std::abort();
            bare_add(slot->bare, i + 1, v);
        }
    }
    return *slot;
}

void add_store(benchmark::State& state)
{
    std::size_t count = state.range(0), dims = state.range(1);
    // Seed 1 gives the same vectors that built_index stores, so Add and Search see identical data.
    auto data = random_vectors(count, dims, 1);
    for (auto _ : state) {
        // open_empty runs inside the timed loop, so each iteration's time includes creating the
        // folder and, at scope end, deleting it.
        auto built = open_empty(dims);
        // The label names the SIMD kernel set the metric picked, which differs between machines.
        state.SetLabel(std::string("kernels: ") + built->bare.metric().isa_name());
        for (std::size_t i = 0; i < count; ++i) {
            auto added =
                built->store().add("chunk-" + std::to_string(i), std::span<const float>(data.data() + i * dims, dims));
            benchmark::DoNotOptimize(added);
        }
    }
    state.SetItemsProcessed(state.iterations() * count);
}

// The store's batch add, in the slices an upload hands it (2,048 vectors), every core inserting.
void add_batch_store(benchmark::State& state)
{
    std::size_t count = state.range(0), dims = state.range(1);
    constexpr std::size_t slice = 2048;
    auto data = random_vectors(count, dims, 1);
    std::vector<std::string> ids;
    std::vector<std::vector<float>> vectors;
    for (std::size_t i = 0; i < count; ++i) {
        ids.push_back("chunk-" + std::to_string(i));
        vectors.emplace_back(data.begin() + i * dims, data.begin() + (i + 1) * dims);
    }
    for (auto _ : state) {
        auto built = open_empty(dims);
        for (std::size_t at = 0; at < count; at += slice) {
            // The last slice is shorter: for 10,000 vectors, slices start at 0, 2,048, ..., 8,192,
            // and the last holds 10,000 - 8,192 = 1,808.
            const std::size_t n = std::min(slice, count - at);
            auto statuses = built->store().add_batch(std::span(ids).subspan(at, n), std::span(vectors).subspan(at, n));
            for (const auto& status : statuses)
                if (!status) std::abort();
        }
    }
    state.SetItemsProcessed(state.iterations() * count);
    // hardware_concurrency may return 0, so the counter reports at least 1.
    state.counters["threads"] = double(std::max(1u, std::thread::hardware_concurrency()));
}

void add_bare(benchmark::State& state)
{
    std::size_t count = state.range(0), dims = state.range(1);
    auto data = random_vectors(count, dims, 1);
    for (auto _ : state) {
        auto built = open_empty(dims);
        for (std::size_t i = 0; i < count; ++i)
            bare_add(built->bare, i + 1, data.data() + i * dims);
    }
    state.SetItemsProcessed(state.iterations() * count);
}

void search_store(benchmark::State& state)
{
    Built& built = built_index(state.range(0), state.range(1));
    std::size_t dims = state.range(1), q = 0;
    for (auto _ : state) {
        auto matches =
            built.store().search(std::span<const float>(built.queries.data() + (q++ % 1000) * dims, dims), 5);
        benchmark::DoNotOptimize(matches);
    }
    state.SetItemsProcessed(state.iterations());
}

void search_bare(benchmark::State& state)
{
    Built& built = built_index(state.range(0), state.range(1));
    std::size_t dims = state.range(1), q = 0;
    for (auto _ : state) {
        auto found = built.bare.search(built.queries.data() + (q++ % 1000) * dims, 5);
        // Only the count is kept alive, so the search call itself cannot be dropped by the
        // optimizer.
        benchmark::DoNotOptimize(found.size());
    }
    state.SetItemsProcessed(state.iterations());
}

void save_store(benchmark::State& state)
{
    Built& built = built_index(state.range(0), state.range(1));
    for (auto _ : state) {
        // Each iteration rewrites the same files of the cached store.
        if (!built.store().save()) std::abort();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void save_bare(benchmark::State& state)
{
    Built& built = built_index(state.range(0), state.range(1));
    // The bare file sits beside the store's files, so ~Built removes it too; each iteration
    // overwrites it.
    std::string path = (built.folder / "bare.usearch").string();
    for (auto _ : state) {
        auto saved = built.bare.save(path.c_str());
        if (!saved) std::abort();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void sizes(benchmark::internal::Benchmark* b)
{
    // Registers four argument pairs: 10,000 or 100,000 vectors times 384 or 1,536 dimensions.
    for (long count : {10000L, 100000L}) {
        for (long dims : {384L, 1536L})
            b->Args({count, dims});
    }
    b->ArgNames({"vectors", "dims"})->Unit(benchmark::kMillisecond);
}

} // namespace

BENCHMARK(add_store)->Apply(sizes)->Iterations(1)->Name("Add/Store");
BENCHMARK(add_bare)->Apply(sizes)->Iterations(1)->Name("Add/Bare");
// Wall-clock time is used because add_batch spreads work over threads, and the CPU time of the
// calling thread would leave most of it out.
BENCHMARK(add_batch_store)->Apply(sizes)->Iterations(1)->UseRealTime()->Name("AddBatch/Store");
// Search runs have no fixed iteration count, so the library picks how many queries to run.
BENCHMARK(search_store)->Apply(sizes)->Unit(benchmark::kMicrosecond)->Name("Search/Store");
BENCHMARK(search_bare)->Apply(sizes)->Unit(benchmark::kMicrosecond)->Name("Search/Bare");
// Three iterations per size, each a full save of the index built in built_index.
BENCHMARK(save_store)->Apply(sizes)->Iterations(3)->Name("Save/Store");
BENCHMARK(save_bare)->Apply(sizes)->Iterations(3)->Name("Save/Bare");

BENCHMARK_MAIN();
