#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdlib>
#include <new>
#include <vector>

// An allocator for the receive path's large tables: a table of megabytes is
// looked up at a random cell for every datagram, and in pages of 4 KiB each
// look-up also misses the processor's address cache. Allocations of 2 MiB
// and more are aligned to that and asked to be backed by huge pages (the
// system may decline; they work the same, only slower).
template <class T> struct HugePageAllocator {
    using value_type = T;
    static constexpr size_t HUGE_PAGE = size_t(2) << 20;

    HugePageAllocator() = default;
    template <class U> HugePageAllocator(const HugePageAllocator<U> &) {}

    T *allocate(size_t n)
    {
        const size_t bytes = n * sizeof(T);
        void *p = nullptr;
        if (bytes >= HUGE_PAGE) {
            const size_t rounded = (bytes + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE;
            if (posix_memalign(&p, HUGE_PAGE, rounded) != 0)
                throw std::bad_alloc();
            madvise(p, rounded, MADV_HUGEPAGE);
        } else {
            p = std::malloc(bytes ? bytes : 1);
            if (!p)
                throw std::bad_alloc();
        }
        return static_cast<T *>(p);
    }
    void deallocate(T *p, size_t) { std::free(p); }

    template <class U> bool operator==(const HugePageAllocator<U> &) const { return true; }
    template <class U> bool operator!=(const HugePageAllocator<U> &) const { return false; }
};

template <class T> using HugePageVector = std::vector<T, HugePageAllocator<T>>;
