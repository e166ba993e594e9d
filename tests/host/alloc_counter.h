// Counts the heap allocations made through operator new while a counter is alive.
#pragma once

#include <cstddef>

namespace alloc_counter {

// While an object of this class lives, count() is the number of operator new calls.
class Counting {
public:
    Counting();
    ~Counting();
    Counting(const Counting&) = delete;
    Counting& operator=(const Counting&) = delete;
    std::size_t count() const;
};

}  // namespace alloc_counter
