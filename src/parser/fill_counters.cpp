/*
 * Gives each thread its own fill counters, built only with ENGINE_FILL_COUNTERS.
 */
#include "fill_counters.hpp"

namespace engine {

#ifdef ENGINE_FILL_COUNTERS
FillCounters& fill_counters() noexcept {
    // thread_local, so fills on different threads never add to each other's counts.
    thread_local FillCounters counters;
    return counters;
}
#endif

}  // namespace engine
