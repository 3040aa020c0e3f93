// stop_request.hpp — how a caller asks the parsing cores to stop a long call from
// another thread without passing a flag through every layer: it installs the flag
// for the calling thread with a StopScope, and the cores poll it where they spend
// their time (each string a parser takes, each row of a chart's fill, each block
// of lines counted). A stopped call unwinds with `WorkStopped`; its results are
// incomplete and discarded, and the objects it used stay usable.
//
// With no scope installed (the engine module's calls) nothing is ever requested,
// and a poll is one thread-local load.
#pragma once

#include <atomic>

namespace engine {

struct WorkStopped {};

namespace detail {
inline thread_local const std::atomic<bool>* current_stop_flag = nullptr;
}

// Installs `flag` as the calling thread's stop request for the scope's lifetime
// (restoring the one before it afterwards).
class StopScope {
public:
    explicit StopScope(const std::atomic<bool>* flag) noexcept : previous_(detail::current_stop_flag) {
        detail::current_stop_flag = flag;
    }
    ~StopScope() { detail::current_stop_flag = previous_; }
    StopScope(const StopScope&) = delete;
    StopScope& operator=(const StopScope&) = delete;

private:
    const std::atomic<bool>* previous_;
};

// The calling thread's stop flag, or null when no scope is installed.
inline const std::atomic<bool>* current_stop_flag() noexcept { return detail::current_stop_flag; }

inline bool stop_requested() noexcept {
    const std::atomic<bool>* flag = detail::current_stop_flag;
    return flag != nullptr && flag->load(std::memory_order_relaxed);
}

// Throws WorkStopped once a stop is requested.
inline void poll_stop() {
    if (stop_requested()) [[unlikely]] throw WorkStopped{};
}

}  // namespace engine
