// Sampling readers and their figures.
#include "common/readers.hpp"

#include "support/http_client.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <stdexcept>

namespace zelvo::bench {

// Nearest-rank percentiles over the sorted samples: p is read at index floor(p * n), clamped to
// the last one. With 50 samples p99 is index 49, the maximum, and p50 of 4 samples is index 2. No
// samples leaves every figure at 0.
LatencyStats stats_of(std::vector<double> ms, std::size_t failed)
{
    LatencyStats s;
    s.samples = ms.size();
    s.failed = failed;
    if (ms.empty()) return s;
    std::sort(ms.begin(), ms.end());
    auto at = [&](double p) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(p * double(ms.size())))]; };
    s.p50 = at(0.5);
    s.p99 = at(0.99);
    s.max = ms.back();
    return s;
}

Readers::Readers(ReaderOptions options) : options_(std::move(options))
{
    // Readers come grouped by probe, health first, and within a probe per_group kept-alive ones
    // before per_group fresh ones: 32 readers with a search target at the default of 8.
    std::vector<Probe> probes{Probe::health};
    if (!options_.search_target.empty()) probes.push_back(Probe::search);
    for (Probe probe : probes)
        for (bool kept_alive : {true, false})
            for (unsigned i = 0; i < options_.per_group; ++i) {
                auto reader = std::make_unique<Reader>();
                reader->probe = probe;
                reader->kept_alive = kept_alive;
                readers_.push_back(std::move(reader));
            }
    // Threads start only once every reader exists, because run() reads readers_.size() for its
    // phase and readers_ must not grow while they run.
    for (std::size_t i = 0; i < readers_.size(); ++i)
        threads_.emplace_back([this, i] { run(*readers_[i], i); });
}

Readers::~Readers()
{
    // A reader sees stop_ only after its current sleep and request, so this waits up to a period
    // plus one request.
    stop_ = true;
    for (auto& t : threads_)
        t.join();
}

void Readers::run(Reader& reader, std::size_t index)
{
    const test::HeaderList auth{{"Authorization", "Bearer " + options_.token}};
    const auto timeout = std::chrono::minutes(10);
    std::optional<test::HttpConnection> kept;
    // The readers' phases are spread over the period, so that some reader is always close to a
    // write's first and last moment.
    Clock::time_point next = Clock::now() + std::chrono::duration_cast<Clock::duration>(options_.period) *
                                                static_cast<long>(index) / static_cast<long>(readers_.size());
    // Example of the phase: with a 50 ms period and 32 readers, reader 16 starts 25 ms after
    // reader 0.
    for (std::size_t n = 0; !stop_; ++n) {
        std::this_thread::sleep_until(next);
        Sample sample;
        sample.start = Clock::now();
        try {
            std::optional<test::HttpConnection> fresh;
            test::HttpConnection* c = nullptr;
            if (reader.kept_alive) {
                // A kept-alive reader connects once and reuses the connection; after a failure it
                // is reset and opened again on the next request.
                if (!kept) kept.emplace(test::backend_port, timeout);
                c = &*kept;
            } else {
                c = &fresh.emplace(test::backend_port, timeout);
            }
            const auto r =
                reader.probe == Probe::health
                    ? c->request("GET", "/api/health")
                    : c->request("GET",
                                 options_.search_target + "question+" + std::to_string(index) + "+" + std::to_string(n),
                                 auth);
            sample.ok = r.status == 200;
        } catch (const std::exception&) {
            // Any exception leaves ok false and drops the kept connection; the sample is still
            // recorded with its times.
            kept.reset();
        }
        sample.end = Clock::now();
        {
            std::lock_guard lock(reader.mutex);
            reader.samples.push_back(sample);
        }
        // A late answer brings no burst of catch-up requests: the next one goes out at once and
        // the schedule restarts from now.
        next = std::max<Clock::time_point>(next + options_.period, Clock::now());
    }
}

Readers::Window Readers::window(Clock::time_point from, Clock::time_point to) const
{
    // A request stalled by the write ends after it: wait until every reader has started one
    // after the window, so that the stalled ones are counted (the worst of them most of all).
    const auto give_up = Clock::now() + std::chrono::minutes(15);
    // Polls every 10 ms and gives up after 15 minutes, counting whatever samples exist by then.
    for (bool all = false; !all && Clock::now() < give_up;) {
        all = true;
        for (const auto& reader : readers_) {
            std::lock_guard lock(reader->mutex);
            if (reader->samples.empty() || reader->samples.back().start <= to) all = false;
        }
        if (!all) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    Window w;
    for (const auto& reader : readers_) {
        std::vector<double> ms;
        std::size_t failed = 0;
        std::lock_guard lock(reader->mutex);
        for (const auto& s : reader->samples) {
            // Keeps every sample that overlaps [from, to], including one begun before the window
            // or ended after it.
            if (s.end < from || s.start > to) continue;
            if (!s.ok) ++failed;
            ms.push_back(ms_between(s.start, s.end));
            // The samples a stalled request held back count too, each from the moment it was due:
            // otherwise a reader stalled for seconds gives one sample where it would have given
            // dozens, and a connection held up for most of a long write keeps a quiet p99.
            for (auto due = s.start + options_.period; due < s.end && due <= to; due += options_.period)
                ms.push_back(ms_between(due, s.end));
        }
        w.readers.push_back({reader->probe, reader->kept_alive, stats_of(ms, failed), std::move(ms)});
    }
    return w;
}

LatencyStats Readers::Window::pooled(Probe probe) const
{
    std::vector<double> all;
    std::size_t failed = 0;
    for (const auto& r : readers)
        if (r.probe == probe) {
            // Pools the raw milliseconds, so the percentiles are taken over every sample of the
            // probe.
            all.insert(all.end(), r.ms.begin(), r.ms.end());
            failed += r.stats.failed;
        }
    return stats_of(std::move(all), failed);
}

std::vector<LatencyStats> Readers::Window::per_reader(Probe probe, bool kept_alive) const
{
    std::vector<LatencyStats> out;
    for (const auto& r : readers)
        if (r.probe == probe && r.kept_alive == kept_alive) out.push_back(r.stats);
    return out;
}

double Readers::Window::worst_p99(Probe probe, bool kept_alive) const
{
    // 0 when no reader matches.
    double worst = 0;
    for (const auto& s : per_reader(probe, kept_alive))
        worst = std::max(worst, s.p99);
    return worst;
}

void Readers::Window::merge(const Window& other)
{
    // An empty window takes the other one whole; otherwise entries pair by position, which matches
    // only for windows of the same Readers, and entries beyond the shorter list are left out.
    if (readers.empty()) {
        readers = other.readers;
        return;
    }
    for (std::size_t i = 0; i < readers.size() && i < other.readers.size(); ++i) {
        auto& r = readers[i];
        r.ms.insert(r.ms.end(), other.readers[i].ms.begin(), other.readers[i].ms.end());
        r.stats = stats_of(r.ms, r.stats.failed + other.readers[i].stats.failed);
    }
}

std::string p99_list(const std::vector<LatencyStats>& per_reader)
{
    std::string out;
    char cell[32];
    for (const auto& s : per_reader) {
        // One decimal below 10 ms, whole milliseconds above, separated by spaces.
        std::snprintf(cell, sizeof cell, s.p99 < 10 ? "%s%.1f" : "%s%.0f", out.empty() ? "" : " ", s.p99);
        out += cell;
    }
    return out;
}

double status_mib(int pid, const std::string& field)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(field + ":", 0) == 0) return std::atof(line.c_str() + field.size() + 1) / 1024.0;
    return 0;
}

void reset_peak(int pid)
{
    // Writing 5 to clear_refs resets the process's peak resident set size (Linux); a failure to
    // open the file goes unreported.
    std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5\n";
}

double ms_between(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double, std::milli>(to - from).count();
}

const char* verdict(bool met)
{
    return met ? "met" : "MISSED";
}

} // namespace zelvo::bench
