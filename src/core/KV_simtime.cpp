/*
 * Picks the simulation time a product uses from the distinct times of a table's Time level. It
 * falls back to the last time or the next later time, and it reads the requested time from the
 * settings.
 */
#include "KV_simtime.h"

#include <cmath>
#include <stdexcept>
#include <unordered_set>

#include "KV_text.h"

namespace kv {

std::vector<double> candidate_times(const Table& table) {
    const Column& time = table.level("Time");
    std::vector<double> out;
    // Holds every time already listed, so a time that recurs in separate runs of rows still
    // appears once, at its first row.
    std::unordered_set<double> seen;
    for (std::size_t r = 0; r < time.size(); ++r) {
        const double t = time.real(r);
        // Sorted tables repeat each time over many rows: skip those without
        // a look-up.
        if (std::isnan(t) || (!out.empty() && out.back() == t)) continue;
        if (seen.insert(t).second) out.push_back(t);
    }
    return out;
}

double valid_simtime(double requested, const Table& table, StatusSink* gui) {
    if (std::isnan(requested)) throw std::invalid_argument("the requested simulation time is not a number");
    const std::vector<double> times = candidate_times(table);
    if (times.empty()) throw TableError("table " + table.name() + " has no simulation times");
    // -1 is tested before any comparison, so it always means the last time; for times {0, 100,
    // 200}, a request of 250 also gives 200.
    if (requested == -1 || requested > times.back()) return times.back();
    // The request is not past the last time, so some candidate (the last
    // one at least) is later.
    double later = times.back();
    bool found_later = false;
    // In ascending order the first later time is the one right after the request: with {0, 100,
    // 200}, a request of 150 gives 200 and a status line.
    for (double t : times) {
        if (t == requested) return t;
        if (!found_later && t > requested) {
            later = t;
            found_later = true;
        }
    }
    run_msg(gui, "Could not find requested simulation time. Using " + simtime_text(later));
    return later;
}

double requested_simtime(const Settings& settings) {
    const Value* v = settings.get("simtime");
    if (!v || !v->is_number() || std::isnan(v->as_number()))
        throw std::invalid_argument(
            "The setting 'simtime' must be a simulation time in seconds, or -1 for the last "
            "time; it is " +
            (v ? v->repr() : std::string("missing")) + ".");
    return v->as_number();
}

std::string simtime_text(double time) { return shortest_real_text(time); }

}  // namespace kv
