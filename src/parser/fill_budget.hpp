// fill_budget.hpp — the time a chart's fill may take when it is timed against a
// quicker chart's: past it, the fill gives up.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <vector>

namespace engine {

// What a fill has done by points along the way: after `rows` of its rows (the
// predicting chart fills from the last position back), the time taken and the
// bytes its chart holds. Recorded at 16, 32, 64, ... rows when asked for.
struct FillCheckpoint {
    std::size_t rows = 0;
    double seconds = 0.0;
    std::size_t bytes = 0;
};

struct FillProgress {
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    std::size_t next_rows = 16;
    std::vector<FillCheckpoint> checkpoints;

    bool due(std::size_t rows) const noexcept { return rows >= next_rows; }
    void record(std::size_t rows, std::size_t bytes) {
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
        checkpoints.push_back({rows, took.count(), bytes});
        while (next_rows <= rows) next_rows *= 2;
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
