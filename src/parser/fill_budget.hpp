// fill_budget.hpp — the time a chart's fill may take when it is timed against a
// quicker chart's: past it, the fill gives up.
#pragma once

#include <atomic>
#include <chrono>

namespace engine {

struct FillBudget {
    using Clock = std::chrono::steady_clock;
    Clock::time_point until;
    bool spent = false;
    // Also spent once this flag is set (another thread asks the fill to stop).
    const std::atomic<bool>* stop = nullptr;

    // True, from then on, once the time is past or a stop is asked for.
    bool over() noexcept {
        if (!spent && ((stop != nullptr && stop->load(std::memory_order_relaxed)) || Clock::now() > until)) {
            spent = true;
        }
        return spent;
    }
};

}  // namespace engine
