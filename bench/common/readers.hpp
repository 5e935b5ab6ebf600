// Readers that sample the backend while a write runs: each one sends a request every period (the
// next one right away when an answer came late), on a kept-alive connection of its own or on a
// new connection each time, and keeps when each request started and ended. A window's figures
// are taken from the samples that overlap it, so a request stalled across a write counts whole,
// and so do the samples it held back: one due every period while it waited, each timed from the
// moment it was due to the stalled answer (what a user arriving then would have waited).
//
//   Readers readers({.search_target = "/api/kb/kb-main/search?limit=5&q=", .token = token});
//   auto from = Clock::now(); ... the write ...; auto to = Clock::now();
//   auto w = readers.window(from, to);
//   w.pooled(Probe::search).p50; w.per_reader(Probe::health, true)   // one entry per connection
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zelvo::bench {

using Clock = std::chrono::steady_clock;

enum class Probe { search, health };

struct LatencyStats {
    std::size_t samples = 0, failed = 0;
    double p50 = 0, p99 = 0, max = 0; // milliseconds
};

LatencyStats stats_of(std::vector<double> ms, std::size_t failed = 0);

struct ReaderOptions {
    std::string search_target; // the question is appended; empty: no search readers
    std::string token;
    unsigned per_group = 8; // readers of each probe on kept-alive and on fresh connections
    std::chrono::milliseconds period{50};
};

class Readers {
public:
    struct Sample {
        Clock::time_point start, end;
        bool ok = false;
    };
    struct Reader {
        Probe probe = Probe::health;
        bool kept_alive = false;
        std::mutex mutex;
        std::vector<Sample> samples;
    };
    struct Window {
        struct Entry {
            Probe probe;
            bool kept_alive;
            LatencyStats stats;
            std::vector<double> ms;
        };
        std::vector<Entry> readers;
        LatencyStats pooled(Probe probe) const;
        // One entry per reader (per connection, for the kept-alive ones) of that probe and kind.
        std::vector<LatencyStats> per_reader(Probe probe, bool kept_alive) const;
        double worst_p99(Probe probe, bool kept_alive) const;
        // Adds another window of the same readers (the runs of one write, pooled).
        void merge(const Window& other);
    };

    explicit Readers(ReaderOptions options);
    ~Readers(); // stops and joins the readers
    Readers(const Readers&) = delete;
    Readers& operator=(const Readers&) = delete;

    Window window(Clock::time_point from, Clock::time_point to) const;

private:
    void run(Reader& reader, std::size_t index);
    ReaderOptions options_;
    std::vector<std::unique_ptr<Reader>> readers_;
    std::vector<std::thread> threads_;
    std::atomic<bool> stop_{false};
};

// Text of one reader kind's per-connection p99s, for a table cell: "3.1 2.8 ... 4.0".
std::string p99_list(const std::vector<LatencyStats>& per_reader);

// /proc/<pid>/status fields in MiB (VmRSS, VmHWM); reset_peak sets VmHWM back to VmRSS.
double status_mib(int pid, const std::string& field);
void reset_peak(int pid);

double ms_between(Clock::time_point from, Clock::time_point to);
const char* verdict(bool met);

} // namespace zelvo::bench
