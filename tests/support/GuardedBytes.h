// Bytes that end right where an inaccessible page begins, so that any code, FFmpeg's vector code
// included (which the sanitizers do not see), faults on the first byte it reads or writes past
// their end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace KovraTest {

class GuardedBytes {
public:
    // size bytes (zeroed), then `slack` accessible bytes, then the guard page.
    explicit GuardedBytes(std::size_t size = 0, std::size_t slack = 0);
    explicit GuardedBytes(std::string const& content);
    GuardedBytes(GuardedBytes&& other) noexcept;
    GuardedBytes& operator=(GuardedBytes&& other) noexcept;
    GuardedBytes(GuardedBytes const&) = delete;
    GuardedBytes& operator=(GuardedBytes const&) = delete;
    ~GuardedBytes();

    std::uint8_t* data() { return m_data; }
    std::uint8_t const* data() const { return m_data; }
    char const* chars() const { return reinterpret_cast<char const*>(m_data); }
    std::size_t size() const { return m_size; }
    std::string str() const { return std::string(chars(), m_size); }

private:
    void* m_mapping = nullptr;
    std::size_t m_mappingSize = 0;
    std::uint8_t* m_data = nullptr;
    std::size_t m_size = 0;
};

} // namespace KovraTest
