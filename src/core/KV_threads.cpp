/*
 * Keeps one process-wide thread count and deals indexed work over threads. set_work_threads stores
 * the asked number in an atomic, so any thread may set or read it. work_threads returns that
 * number when it is nonzero, otherwise the processors the process may use, clamped to 1..8.
 * for_each_spread gives index i to slot i mod threads, the caller working as slot 0, and returns
 * only after every helper has finished, because each jthread joins when the vector is destroyed.
 */
#include "KV_threads.h"

#if defined(__linux__)
#include <sched.h>
#endif

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace kv {

namespace {
std::atomic<unsigned> g_threads{0};
}  // namespace

void set_work_threads(unsigned threads) { g_threads = threads; }

unsigned asked_work_threads() { return g_threads.load(); }

unsigned work_threads() {
    const unsigned n = g_threads.load();
    if (n != 0) return n;
    unsigned processors = std::thread::hardware_concurrency();
#if defined(__linux__)
    // The processors this process may run on: a cluster task or a program
    // started under taskset gets fewer than the machine has.
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        processors = static_cast<unsigned>(CPU_COUNT(&set));
#endif
    // The lower bound covers hardware_concurrency returning 0, which the standard allows when the
    // count is unknown.
    return std::clamp(processors, 1u, 8u);
}

void for_each_spread(std::size_t count, std::size_t threads,
                     const std::function<void(std::size_t i, std::size_t slot)>& work) {
    // Zero threads or zero count give one thread, and no more threads than indexes are started:
    // count 3 with threads 8 gives 3.
    threads = std::clamp<std::size_t>(threads, 1, std::max<std::size_t>(count, 1));
    std::vector<std::jthread> helpers;
    for (std::size_t t = 1; t < threads; ++t)
        helpers.emplace_back([&, t] {
            for (std::size_t i = t; i < count; i += threads) work(i, t);
        });
    for (std::size_t i = 0; i < count; i += threads) work(i, 0);
}

}  // namespace kv
