#pragma once
// Counts heap allocations made by the current thread while a scope is open, so tests can show
// that a real-time entry point allocates nothing. The replaced global operator new lives in
// alloc_counter.cpp and is linked into every test program.

#include <cstddef>

namespace test_support {

// Allocations made by this thread since the innermost open AllocationScope began.
class AllocationScope {
public:
    AllocationScope();
    ~AllocationScope();
    AllocationScope(const AllocationScope&) = delete;
    AllocationScope& operator=(const AllocationScope&) = delete;

    std::size_t count() const;

private:
    std::size_t start_;
    bool was_counting_;
};

}  // namespace test_support
