// The virtual-table slot of a virtual member function, read from its member pointer, so that a
// test can pin the slot order the host and the drivers compile against.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace KovraTest {

// The Itanium C++ ABI (g++ and clang on x86-64 and AArch64) stores a pointer to a virtual member
// function as the byte offset of its slot in the table, plus one on x86-64; on Arm the offset
// stands as it is and the virtual flag moves into the adjustment word.
template <class MemberPointer>
std::ptrdiff_t virtualSlot(MemberPointer member)
{
    struct Representation {
        std::uintptr_t pointer;
        std::ptrdiff_t adjustment;
    };
    static_assert(sizeof(MemberPointer) == sizeof(Representation), "not an Itanium member function pointer");
    Representation r;
    std::memcpy(&r, &member, sizeof r);
#if defined(__aarch64__) || defined(__arm__)
    if ((r.adjustment & 1) == 0)
        return -1; // not virtual
    return static_cast<std::ptrdiff_t>(r.pointer / sizeof(void*));
#else
    if ((r.pointer & 1) == 0)
        return -1; // not virtual
    return static_cast<std::ptrdiff_t>((r.pointer - 1) / sizeof(void*));
#endif
}

} // namespace KovraTest
