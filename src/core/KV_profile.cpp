/*
 * Builds a timing profile shared by all threads. start clears the name-keyed table under the mutex
 * and turns the recording flag on. Each Scope reads the flag once when built and, if it was on,
 * adds its elapsed steady-clock time and one call to its name's entry when destroyed. stop turns
 * the flag off and returns the entries slowest first, and render prints them as a table.
 */
#include "KV_profile.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>

namespace kv::profile {

namespace {
std::atomic<bool> g_recording{false};
std::mutex g_mutex;
// A function-local static, built on first use. Keying by name makes every scope with the same name
// add into one entry.
std::map<std::string, Entry>& table() {
    static std::map<std::string, Entry> t;
    return t;
}
}  // namespace

void start() {
    std::lock_guard lock(g_mutex);
    table().clear();
    g_recording.store(true, std::memory_order_relaxed);
}

std::vector<Entry> stop() {
    g_recording.store(false, std::memory_order_relaxed);
    std::lock_guard lock(g_mutex);
    std::vector<Entry> out;
    for (auto& [name, e] : table()) out.push_back(e);
    std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.seconds > b.seconds; });
    return out;
}

bool recording() { return g_recording.load(std::memory_order_relaxed); }

std::string render(const std::vector<Entry>& entries, double total_seconds) {
    std::string out;
    char line[256];
    std::snprintf(line, sizeof line, "Kelvane timing profile\ntotal wall time: %.6f s\n\n", total_seconds);
    out += line;
    std::snprintf(line, sizeof line, "%-40s %10s %14s %8s\n", "operation", "calls", "seconds", "share");
    out += line;
    for (const auto& e : entries) {
        // The total is guarded against zero, which gives 0 rather than a division by zero; 0.5 s
        // of a 2 s run prints 25.0%.
        double share = total_seconds > 0 ? 100.0 * e.seconds / total_seconds : 0.0;
        std::snprintf(line, sizeof line, "%-40s %10lld %14.6f %7.1f%%\n", e.name.c_str(), e.calls, e.seconds, share);
        out += line;
    }
    return out;
}

// active_ is fixed here, so a scope built while recording still adds its time if stop runs before
// it ends; the next start clears that.
Scope::Scope(const char* name) : name_(name), active_(recording()) {
    if (active_) start_ = std::chrono::steady_clock::now();
}

Scope::~Scope() {
    if (!active_) return;
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    std::lock_guard lock(g_mutex);
    // operator[] creates a zeroed entry the first time a name is seen; the name is copied in
    // because stop returns only the entries.
    Entry& e = table()[name_];
    e.name = name_;
    e.calls += 1;
    e.seconds += s;
}

}  // namespace kv::profile
