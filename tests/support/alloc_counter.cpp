/*
 * Replaces every global operator new and delete so that heap allocations made by a thread are
 * counted while an AllocationScope is open. Each form of new goes through one of two helpers,
 * which bump a thread-local counter only when the thread's counting flag is set, and each form of
 * delete frees with free. AllocationScope notes the counter when it opens and reports the
 * difference.
 */
#include "support/alloc_counter.h"

#include <cstdlib>
#include <new>

namespace {
// Per thread, so a worker thread of the test does not disturb the count of the thread under test.
thread_local bool counting = false;
thread_local std::size_t allocations = 0;

void* allocate(std::size_t size) {
    if (counting) ++allocations;
    // malloc(0) may return null, which would read as failure; asking for one byte keeps a
    // zero-size new returning a usable pointer.
    if (size == 0) size = 1;
    if (void* p = std::malloc(size)) return p;
    throw std::bad_alloc();
}

void* allocate_aligned(std::size_t size, std::align_val_t align) {
    if (counting) ++allocations;
    if (size == 0) size = 1;
    std::size_t a = static_cast<std::size_t>(align);
    // aligned_alloc wants a size that is a multiple of the alignment, so, for example, size 10 at
    // alignment 64 becomes 64.
    std::size_t rounded = (size + a - 1) / a * a;
    if (void* p = std::aligned_alloc(a, rounded)) return p;
    throw std::bad_alloc();
}
}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, std::align_val_t a) { return allocate_aligned(size, a); }
void* operator new[](std::size_t size, std::align_val_t a) { return allocate_aligned(size, a); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
// Aligned blocks also come from a C allocator, so free releases them as well.
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace test_support {

// Restoring was_counting_ in the destructor keeps an outer scope counting after an inner one
// closes.
AllocationScope::AllocationScope() : start_(allocations), was_counting_(counting) { counting = true; }
AllocationScope::~AllocationScope() { counting = was_counting_; }
std::size_t AllocationScope::count() const { return allocations - start_; }

}  // namespace test_support
