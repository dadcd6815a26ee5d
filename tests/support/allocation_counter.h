// Test helper: counts heap allocations made by the process while an
// allocation_window is open, to prove that audio calls allocate nothing; and
// refuses allocations while an allocation_refusal is open, to show what code
// does when memory runs out.
//
// Counts the replaceable operator new (all forms reach the single-object
// form) and, outside sanitizer builds, the C allocator's malloc, calloc,
// realloc, aligned_alloc, posix_memalign and memalign, by forwarding them to
// glibc's own entry points, and anonymous mmap, by making the system call;
// there it also counts free (which operator delete reaches) and munmap.
// The replacements are weak, so several test files may include this header,
// and a stronger replacement elsewhere wins; then counting_works() is false
// and a test should skip rather than pass blindly.
#ifndef QVN_TEST_ALLOCATION_COUNTER_H
#define QVN_TEST_ALLOCATION_COUNTER_H

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QVN_TEST_COUNT_MALLOC 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QVN_TEST_COUNT_MALLOC 0
#endif
#endif
#ifndef QVN_TEST_COUNT_MALLOC
#define QVN_TEST_COUNT_MALLOC 1
#endif

#if QVN_TEST_COUNT_MALLOC
#include <cerrno>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace qvn_test {
inline std::atomic<bool> counting_allocations{false};
inline std::atomic<long> allocations{0};
inline std::atomic<long> releases{0};  // C heap frees and unmappings, where counted

// Allocations still to refuse, and the smallest size refused.
inline std::atomic<long> refusals_left{0};
inline std::atomic<std::size_t> refused_from_bytes{0};
inline std::atomic<long> refusals_made{0};

inline void note_allocation() {
    if (counting_allocations.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
}
inline void note_release() {
    if (counting_allocations.load(std::memory_order_relaxed)) releases.fetch_add(1, std::memory_order_relaxed);
}

// True when this allocation of size bytes is to fail (and counts it).
inline bool refuse_allocation(std::size_t size) {
    if (refusals_left.load(std::memory_order_relaxed) <= 0 || size < refused_from_bytes.load(std::memory_order_relaxed))
        return false;
    if (refusals_left.fetch_sub(1, std::memory_order_relaxed) <= 0) return false;
    refusals_made.fetch_add(1, std::memory_order_relaxed);
    return true;
}
}  // namespace qvn_test

__attribute__((weak)) void* operator new(std::size_t size) {
    qvn_test::note_allocation();
    if (qvn_test::refuse_allocation(size)) throw std::bad_alloc();
    void* p = std::malloc(size != 0 ? size : 1);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}
// Paired with the replacement above so every block goes back to the allocator
// that made it (sanitizers check the pairing).
__attribute__((weak)) void operator delete(void* p) noexcept { std::free(p); }
__attribute__((weak)) void operator delete(void* p, std::size_t) noexcept { std::free(p); }

#if QVN_TEST_COUNT_MALLOC
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void __libc_free(void*);

__attribute__((weak)) void* malloc(std::size_t size) {
    qvn_test::note_allocation();
    if (qvn_test::refuse_allocation(size)) return nullptr;
    return __libc_malloc(size);
}
__attribute__((weak)) void free(void* p) {
    if (p != nullptr) qvn_test::note_release();
    __libc_free(p);
}
__attribute__((weak)) void* calloc(std::size_t count, std::size_t size) {
    qvn_test::note_allocation();
    if (qvn_test::refuse_allocation(count * size)) return nullptr;
    return __libc_calloc(count, size);
}
__attribute__((weak)) void* realloc(void* p, std::size_t size) {
    qvn_test::note_allocation();
    if (qvn_test::refuse_allocation(size)) return nullptr;
    return __libc_realloc(p, size);
}
__attribute__((weak)) void* aligned_alloc(std::size_t alignment, std::size_t size) {
    qvn_test::note_allocation();
    if (qvn_test::refuse_allocation(size)) return nullptr;
    return __libc_memalign(alignment, size);
}
__attribute__((weak)) void* memalign(std::size_t alignment, std::size_t size) {
    qvn_test::note_allocation();
    if (qvn_test::refuse_allocation(size)) return nullptr;
    return __libc_memalign(alignment, size);
}
__attribute__((weak)) int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
    qvn_test::note_allocation();
    if (qvn_test::refuse_allocation(size)) return 12;  // ENOMEM
    void* p = __libc_memalign(alignment, size);
    if (p == nullptr) return 12;  // ENOMEM
    *out = p;
    return 0;
}
// The engine maps its large blocks from the system: anonymous mappings count
// and can be refused like heap blocks (glibc's own allocator maps through an
// internal entry point and never reaches this).
__attribute__((weak)) void* mmap(void* address, std::size_t length, int protection, int flags, int fd,
                                 off_t offset) {
    if ((flags & MAP_ANONYMOUS) != 0) {
        qvn_test::note_allocation();
        if (qvn_test::refuse_allocation(length)) {
            errno = ENOMEM;
            return MAP_FAILED;
        }
    }
    return reinterpret_cast<void*>(syscall(SYS_mmap, address, length, protection, flags, fd, offset));
}
__attribute__((weak)) int munmap(void* address, std::size_t length) {
    qvn_test::note_release();
    return static_cast<int>(syscall(SYS_munmap, address, length));
}
}
#endif

namespace qvn_test {

// Counts allocations from construction until count() or destruction.
class allocation_window {
public:
    allocation_window() {
        allocations.store(0);
        releases.store(0);
        counting_allocations.store(true);
    }
    ~allocation_window() { counting_allocations.store(false); }
    long count() const { return allocations.load(); }
    // Frees and unmappings seen (counted only where QVN_TEST_COUNT_MALLOC).
    long released() const { return releases.load(); }
};

// While open, the next `count` allocations of at least `from_bytes` bytes
// fail (operator new throws std::bad_alloc, the C allocator returns null);
// made() tells how many did.
class allocation_refusal {
public:
    explicit allocation_refusal(long count, std::size_t from_bytes = 0) {
        refusals_made.store(0);
        refused_from_bytes.store(from_bytes);
        refusals_left.store(count);
    }
    ~allocation_refusal() { refusals_left.store(0); }
    allocation_refusal(const allocation_refusal&) = delete;
    allocation_refusal& operator=(const allocation_refusal&) = delete;
    long made() const { return refusals_made.load(); }
};

// True when the replacements above are the ones in effect (operator new and,
// outside sanitizer builds, malloc).
inline bool counting_works() {
    long seen;
    {
        allocation_window window;
        // Through volatile pointers, so the compiler cannot drop the pairs.
        int* volatile q = new int(1);
        delete q;
        void* volatile p = std::malloc(16);
        std::free(p);
        seen = window.count();
    }
    return seen >= (QVN_TEST_COUNT_MALLOC ? 2 : 1);
}

}  // namespace qvn_test

#endif  // QVN_TEST_ALLOCATION_COUNTER_H
