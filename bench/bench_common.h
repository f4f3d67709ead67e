// Timing, memory and child-process helpers shared by the benchmarks.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace kv::bench {

// Wall-clock and processor seconds of one step. On a shared machine the
// processor time is the steadier figure of the two.
struct Seconds {
    double wall = 0;
    double cpu = 0;
};

inline double process_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

inline Seconds seconds_of(const std::function<void()>& f) {
    const double c0 = process_cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return {std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), process_cpu_seconds() - c0};
}

// The median of each figure over the runs.
inline Seconds median(const std::vector<Seconds>& runs) {
    std::vector<double> wall, cpu;
    for (const auto& r : runs) {
        wall.push_back(r.wall);
        cpu.push_back(r.cpu);
    }
    std::sort(wall.begin(), wall.end());
    std::sort(cpu.begin(), cpu.end());
    return {wall[wall.size() / 2], cpu[cpu.size() / 2]};
}

// "1.234 s (cpu 1.200 s)", the numbers right-aligned in `width` characters.
inline std::string text_of(Seconds s, int width = 0) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%*.3f s (cpu %*.3f s)", width, s.wall, width, s.cpu);
    return buf;
}

// Peak resident memory of the process so far, in MB.
inline double peak_memory_mb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
    return 0.0;
}

// Runs `argv` (no shell) and waits for it; true when it exits with status 0.
inline bool run_program(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        execv(args[0], args.data());
        std::perror(args[0]);
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace kv::bench
