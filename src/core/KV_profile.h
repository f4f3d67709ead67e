// A light per-operation timing profile. Operations mark themselves with
// KV_PROFILE_SCOPE("name"); while a profile is being recorded, the time spent
// in each named operation (and how often it ran) is added up. When no profile
// is recording, a scope costs one relaxed atomic load.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace kv::profile {

struct Entry {
    std::string name;
    long long calls = 0;
    double seconds = 0;  // inclusive wall-clock time
};

// Starts recording a new profile (clears the previous one).
void start();
// Stops recording and returns the entries, slowest first.
std::vector<Entry> stop();
bool recording();
// Renders entries as a text table with the total wall time of the run.
std::string render(const std::vector<Entry>& entries, double total_seconds);

class Scope {
public:
    explicit Scope(const char* name);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

private:
    const char* name_;
    std::chrono::steady_clock::time_point start_;
    bool active_;
};

}  // namespace kv::profile

#define KV_PROFILE_CONCAT2(a, b) a##b
#define KV_PROFILE_CONCAT(a, b) KV_PROFILE_CONCAT2(a, b)
#define KV_PROFILE_SCOPE(name) ::kv::profile::Scope KV_PROFILE_CONCAT(kv_profile_scope_, __LINE__)(name)
