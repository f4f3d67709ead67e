// Big buffers. Output files run to hundreds of megabytes and their tables
// to as much again; Kelvane asks the system to back its large buffers with
// huge pages where it can, since filling fresh memory page by page costs
// more than the work done on it. The contents are ordinary vectors.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv {

// Reading an output file or loading a results file fills tens of megabytes
// of fresh memory in small pieces, and faulting it in 4 KiB at a time costs a
// fifth to a half of the whole run. On Linux with glibc, where transparent
// huge pages are given only to memory that asks for them, the C library can
// be told to ask for them on every block it takes from the system (the
// GLIBC_TUNABLES setting glibc.malloc.hugetlb=1), but only when a program
// starts. A user who sets glibc.malloc.hugetlb himself decides; elsewhere
// nothing of this happens.

// Starts `program` with `argv` in place of this process, with the setting
// where it helps; where it would not, only when `always` is true. Returns
// false, errno set, when nothing was started.
bool exec_with_big_pages(const char* program, char** argv, bool always);

// Called first thing in main(). A program started with the setting puts the
// environment back as the user gave it, so that SES and every other program
// it starts see exactly that; one started without it (a batch worker, say)
// starts itself again at once with it.
void start_with_big_pages(char** argv);

namespace detail {

// The GLIBC_TUNABLES value to restart with, given the current one (null when
// unset) and the line of /sys/kernel/mm/transparent_hugepage/enabled; none
// when restarting would change nothing.
std::optional<std::string> tunables_for_big_pages(const char* current, std::string_view huge_page_mode);

}  // namespace detail
}  // namespace kv

namespace kv::detail {

// Advice only: where the system cannot follow it nothing changes.
void advise_huge_pages(void* data, std::size_t bytes);

// Reserves room for `count` elements in an empty vector, with that advice.
template <class T>
void reserve_big(std::vector<T>& v, std::size_t count) {
    v.reserve(count);
    advise_huge_pages(v.data(), v.capacity() * sizeof(T));
}

inline void reserve_big(std::string& s, std::size_t count) {
    s.reserve(count);
    advise_huge_pages(s.data(), s.capacity());
}

// Appends, growing the vector by doubling into advised memory.
template <class T>
inline void push_big(std::vector<T>& v, const T& value) {
    if (v.size() == v.capacity()) {
        std::vector<T> bigger;
        reserve_big(bigger, v.capacity() < 1024 ? 1024 : v.capacity() * 2);
        bigger.insert(bigger.end(), v.begin(), v.end());
        v.swap(bigger);
    }
    v.push_back(value);
}

}  // namespace kv::detail
