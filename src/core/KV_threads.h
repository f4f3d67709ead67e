// How many threads one file's work may use (reading an output file,
// compressing its results file). The machine's processors by default; a
// batch worker, which shares the machine with other workers, asks for one.
#pragma once

#include <cstddef>
#include <functional>

namespace kv {

// 0 stands for the processors the process may run on (at most 8).
void set_work_threads(unsigned threads);
// The number asked for, 0 when none was.
unsigned asked_work_threads();
// The number to use: at least 1.
unsigned work_threads();

// Calls work(i, slot) for every i in [0, count), the indexes dealt in turn
// to min(threads, count) threads, the calling thread one of them; `slot` is
// the number of the thread (0 for the calling one), for per-thread scratch.
// `work` must not throw.
void for_each_spread(std::size_t count, std::size_t threads,
                     const std::function<void(std::size_t i, std::size_t slot)>& work);

}  // namespace kv
