// fill_budget.hpp — the time a chart's fill may take when it is timed against a
// quicker chart's: past it, the fill gives up.
#pragma once

#include <atomic>
#include <time.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace engine {

// What a fill has done by points along the way: after `rows` of its rows (the
// predicting chart fills from the last position back), the processor time the
// filling thread took (so that other work on the machine does not count) and the
// bytes its chart holds. Recorded at 16, 32, 64, ... rows when asked for.
struct FillCheckpoint {
    std::size_t rows = 0;
    double seconds = 0.0;
    std::size_t bytes = 0;
    std::uint64_t items = 0;  // (start, end, symbol) spans the chart keeps
};

struct FillProgress {
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    double started_cpu = thread_seconds();
    std::size_t next_rows = 16;
    std::vector<FillCheckpoint> checkpoints;
    std::uint64_t items = 0;  // counted by the fill as it stores rows

    bool due(std::size_t rows) const noexcept { return rows >= next_rows; }
    void record(std::size_t rows, std::size_t bytes) {
        checkpoints.push_back({rows, thread_seconds() - started_cpu, bytes, items});
        while (next_rows <= rows) next_rows *= 2;
    }
    static double thread_seconds() noexcept {
        timespec now{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
    }
};

struct FillBudget {
    using Clock = std::chrono::steady_clock;
    Clock::time_point until;
    bool spent = false;
    // Also spent once this flag is set (another thread asks the fill to stop).
    const std::atomic<bool>* stop = nullptr;
    // Where a fill that reports its progress records it (the predicting chart's does).
    FillProgress* progress = nullptr;

    // True, from then on, once the time is past or a stop is asked for.
    bool over() noexcept {
        if (!spent && ((stop != nullptr && stop->load(std::memory_order_relaxed)) || Clock::now() > until)) {
            spent = true;
        }
        return spent;
    }
};

}  // namespace engine
