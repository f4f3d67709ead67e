// Big buffers. Output files run to hundreds of megabytes and their tables
// to as much again; Kelvane asks the system to back its large buffers with
// huge pages where it can, since filling fresh memory page by page costs
// more than the work done on it. The contents are ordinary vectors.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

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
