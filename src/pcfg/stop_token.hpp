// stop_token.hpp — how long-running work is asked to stop from another thread:
// the work polls a flag at points a few microseconds apart and unwinds with
// `Stopped` once it is set.
#pragma once

#include <atomic>

namespace engine::pcfg {

// Thrown out of any call polling a StopToken that was asked to stop. The call's
// results are incomplete and are discarded; the objects it used stay usable.
struct Stopped {};

class StopToken {
public:
    void request_stop() noexcept { flag_.store(true, std::memory_order_relaxed); }
    void reset() noexcept { flag_.store(false, std::memory_order_relaxed); }
    bool stop_requested() const noexcept { return flag_.load(std::memory_order_relaxed); }
    // For fills that poll a plain flag.
    const std::atomic<bool>& flag() const noexcept { return flag_; }

private:
    std::atomic<bool> flag_{false};
};

// One relaxed load and a branch: cheap enough for the innermost loops that run
// longer than a few microseconds.
inline void poll(const StopToken* token) {
    if (token != nullptr && token->stop_requested()) [[unlikely]] throw Stopped{};
}

}  // namespace engine::pcfg
