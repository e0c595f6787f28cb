// Counts every heap allocation of a benchmark program, so a benchmark can report allocations per
// packet. Include it in exactly one source file of a program: it replaces the global allocator.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace KovraBench {
inline std::atomic<std::uint64_t> g_allocations{0};
inline std::uint64_t allocations()
{
    return g_allocations.load(std::memory_order_relaxed);
}
} // namespace KovraBench

// The replacement allocator pairs malloc with free by design.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size)
{
    KovraBench::g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size)
{
    return operator new(size);
}
void operator delete(void* p) noexcept
{
    std::free(p);
}
void operator delete[](void* p) noexcept
{
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept
{
    std::free(p);
}
