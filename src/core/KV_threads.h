// How many threads one file's work may use (reading an output file,
// compressing its results file). The machine's processors by default; a
// batch worker, which shares the machine with other workers, asks for one.
#pragma once

namespace kv {

// 0 stands for the machine's processors (at most 8).
void set_work_threads(unsigned threads);
// The number asked for, 0 when none was.
unsigned asked_work_threads();
// The number to use: at least 1.
unsigned work_threads();

}  // namespace kv
