// stoppable_call.hpp — running a core so that Ctrl-C stops it: the work runs on a
// worker thread with the interpreter lock released, while the calling thread waits
// in short slices, taking the lock between them to run the signal handlers.
#pragma once

#include <Python.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "core/stop_request.hpp"
#include "pcfg/stop_token.hpp"

namespace engine::toolkit_module {

// How long the calling thread waits between two looks at the signal handlers. A
// stopped core notices within a millisecond or so of its own work, so Ctrl-C ends a
// call within about this slice plus that.
inline constexpr std::chrono::milliseconds kSignalSlice{10};

// Threads (by Python thread identifier) whose running call is to stop.
class CancelledThreads {
public:
    void cancel(unsigned long thread) {
        const std::lock_guard lock(mutex_);
        if (std::find(threads_.begin(), threads_.end(), thread) == threads_.end()) threads_.push_back(thread);
    }
    // Whether `thread` was cancelled; the request is used up.
    bool take(unsigned long thread) {
        const std::lock_guard lock(mutex_);
        const auto found = std::find(threads_.begin(), threads_.end(), thread);
        if (found == threads_.end()) return false;
        threads_.erase(found);
        return true;
    }

private:
    std::mutex mutex_;
    std::vector<unsigned long> threads_;
};

inline CancelledThreads cancelled_threads;

// Runs work(stop) on a worker thread// Runs work(stop) on a worker thread with the interpreter lock released. The stop
// token is also installed as the worker's stop request (core/stop_request.hpp), so
// the cores that poll either one stop. Returns false with the signal handler's
// exception set when one interrupted the work (the worker has been stopped and
// joined by then), or InterruptedError when the calling thread was cancelled
// (cancelled_threads) during the call; exceptions of the work itself are rethrown.
// A cancellation made before the call started is dropped: thread identifiers are
// reused, so one left over from an ended thread must not stop a new one.
template <class Work>
bool run_stoppable(Work&& work) {
    pcfg::StopToken stop;
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    std::exception_ptr error;
    bool interrupted = false;
    bool cancelled = false;
    const unsigned long thread = PyThread_get_thread_ident();
    cancelled_threads.take(thread);
    PyThreadState* state = PyEval_SaveThread();
    {
        std::thread worker([&] {
            try {
                const StopScope scope(&stop.flag());
                work(stop);
            } catch (...) {
                error = std::current_exception();
            }
            const std::lock_guard lock(mutex);
            done = true;
            finished.notify_one();
        });
        for (;;) {
            std::unique_lock lock(mutex);
            if (finished.wait_for(lock, kSignalSlice, [&] { return done; })) break;
            lock.unlock();
            if (cancelled_threads.take(thread)) {
                cancelled = true;
                stop.request_stop();
                break;
            }
            PyEval_RestoreThread(state);
            const int signalled = PyErr_CheckSignals();
            state = PyEval_SaveThread();
            if (signalled < 0) {
                interrupted = true;
                stop.request_stop();
                break;
            }
        }
        worker.join();
    }
    PyEval_RestoreThread(state);
    if (interrupted) return false;
    if (cancelled) {
        PyErr_SetString(PyExc_InterruptedError, "the call was cancelled");
        return false;
    }
    if (error) std::rethrow_exception(error);
    return true;
}

}  // namespace engine::toolkit_module
