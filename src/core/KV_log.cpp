/*
 * Keeps one process-wide log setting, made of the output stream and the lowest level shown,
 * guarded by a single mutex. log_line filters by level and prefixes a local timestamp with
 * milliseconds. write_log_text passes already-formatted text through with no filtering. Both fall
 * back to standard error while no stream is set.
 */
#include "KV_log.h"

#include <chrono>
#include <ctime>
#include <iomanip>
#include <iostream>
#include <mutex>
#include <sstream>

namespace kv {

namespace {
std::mutex g_mutex;
std::ostream* g_stream = nullptr;
LogLevel g_level = LogLevel::Info;

const char* level_name(LogLevel l) {
    switch (l) {
        case LogLevel::Debug:
            return "DEBUG";
        case LogLevel::Info:
            return "INFO";
        case LogLevel::Warning:
            return "WARNING";
        case LogLevel::Error:
            return "ERROR";
    }
    return "INFO";
}
}  // namespace

void set_log_level(LogLevel level) {
    std::lock_guard lock(g_mutex);
    g_level = level;
}

LogLevel log_level() {
    std::lock_guard lock(g_mutex);
    return g_level;
}

void set_log_stream(std::ostream* out) {
    std::lock_guard lock(g_mutex);
    g_stream = out;
}

void write_log_text(std::string_view text) {
    std::lock_guard lock(g_mutex);
    std::ostream& out = g_stream ? *g_stream : std::cerr;
    out << text << std::flush;
}

void log_line(LogLevel level, std::string_view message) {
    // The lock is held through the whole write, so lines from different threads never interleave.
    std::lock_guard lock(g_mutex);
    // The comparison relies on the enum order Debug < Info < Warning < Error, so at level Info a
    // Debug line is dropped and a Warning passes.
    if (level < g_level) return;
    auto now = std::chrono::system_clock::now();
    std::time_t t = std::chrono::system_clock::to_time_t(now);
    // This keeps only the milliseconds within the current second. For example, 12345 ms gives 345,
    // and 7 ms is printed as "007" by the zero fill.
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm tm{};
#ifdef _WIN32
    localtime_s(&tm, &t);
#else
    localtime_r(&t, &tm);
#endif
    std::ostream& out = g_stream ? *g_stream : std::cerr;
    out << ' ' << std::put_time(&tm, "%Y-%m-%d %H:%M:%S") << ',' << std::setw(3) << std::setfill('0') << ms
        << std::setfill(' ') << " -  " << level_name(level) << " -  " << message << '\n'
        << std::flush;
}

}  // namespace kv
