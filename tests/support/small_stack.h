// Test helper: runs a call on a thread with a small stack, as a host's worker
// thread may have, and waits for it. A call that recurses once per level of
// its input overflows such a stack long before the default 8 MiB one.
#ifndef QVN_TEST_SMALL_STACK_H
#define QVN_TEST_SMALL_STACK_H

#include <pthread.h>

#include <cstddef>
#include <functional>
#include <string>

#include <gtest/gtest.h>

namespace qvn_test {

constexpr std::size_t SMALL_STACK_BYTES = 1u << 20;

inline void run_on_small_stack(const std::function<void()>& call, std::size_t stack_bytes = SMALL_STACK_BYTES) {
    pthread_attr_t attributes;
    ASSERT_EQ(pthread_attr_init(&attributes), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attributes, stack_bytes), 0);
    pthread_t thread;
    auto trampoline = [](void* argument) -> void* {
        (*static_cast<const std::function<void()>*>(argument))();
        return nullptr;
    };
    const int created = pthread_create(&thread, &attributes, trampoline, const_cast<std::function<void()>*>(&call));
    pthread_attr_destroy(&attributes);
    ASSERT_EQ(created, 0);
    pthread_join(thread, nullptr);
}

// Text of levels arrays nested in one another: "[[...]]".
inline std::string nested_arrays(int levels) {
    return std::string(static_cast<std::size_t>(levels), '[') + std::string(static_cast<std::size_t>(levels), ']');
}

}  // namespace qvn_test

#endif  // QVN_TEST_SMALL_STACK_H
