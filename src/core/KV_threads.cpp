#include "KV_threads.h"

#include <algorithm>
#include <atomic>
#include <thread>

namespace kv {

namespace {
std::atomic<unsigned> g_threads{0};
}  // namespace

void set_work_threads(unsigned threads) { g_threads = threads; }

unsigned asked_work_threads() { return g_threads.load(); }

unsigned work_threads() {
    const unsigned n = g_threads.load();
    if (n != 0) return n;
    return std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
}

}  // namespace kv
