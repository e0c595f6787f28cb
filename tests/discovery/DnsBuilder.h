// Builds DNS messages byte by byte for the reader and browser tests: names written label by
// label (or as pointers), records with any RDATA, header counts set as the test says, so that
// broken messages are as easy to write as good ones.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace DiscoveryTest {

struct DnsBuilder {
    std::vector<char> bytes = std::vector<char>(12, 0);

    DnsBuilder& response()
    {
        bytes[2] = static_cast<char>(0x84);
        return *this;
    }
    DnsBuilder& counts(unsigned qd, unsigned an, unsigned ns, unsigned ar)
    {
        put16(4, qd);
        put16(6, an);
        put16(8, ns);
        put16(10, ar);
        return *this;
    }
    void put16(std::size_t at, unsigned v)
    {
        bytes[at] = static_cast<char>(v >> 8);
        bytes[at + 1] = static_cast<char>(v);
    }
    DnsBuilder& u8(unsigned v)
    {
        bytes.push_back(static_cast<char>(v));
        return *this;
    }
    DnsBuilder& u16(unsigned v)
    {
        u8(v >> 8);
        return u8(v & 0xFF);
    }
    DnsBuilder& raw(std::string const& text)
    {
        bytes.insert(bytes.end(), text.begin(), text.end());
        return *this;
    }
    // A dotted name, uncompressed, with its terminating zero.
    DnsBuilder& name(std::string const& dotted)
    {
        std::size_t start = 0;
        while (start < dotted.size()) {
            std::size_t dot = dotted.find('.', start);
            if (dot == std::string::npos)
                dot = dotted.size();
            u8(static_cast<unsigned>(dot - start));
            raw(dotted.substr(start, dot - start));
            start = dot + 1;
        }
        return u8(0);
    }
    DnsBuilder& pointer(unsigned offset) { return u8(0xC0 | (offset >> 8)).u8(offset & 0xFF); }
    DnsBuilder& question(std::string const& owner, unsigned type) { return name(owner).u16(type).u16(1); }
    // A record with its fixed part; RDATA follows with the other calls, RDLENGTH as given.
    DnsBuilder& header(std::string const& owner, unsigned type, unsigned rdlength)
    {
        return name(owner).u16(type).u16(0x8001).u16(0).u16(120).u16(rdlength);
    }
    DnsBuilder& record(std::string const& owner, unsigned type, std::string const& rdata)
    {
        return header(owner, type, static_cast<unsigned>(rdata.size())).raw(rdata);
    }
    std::size_t size() const { return bytes.size(); }
    char const* data() const { return bytes.data(); }
};

// RDATA of common types.
inline std::string nameData(std::string const& dotted)
{
    DnsBuilder b;
    b.bytes.clear();
    b.name(dotted);
    return std::string(b.bytes.begin(), b.bytes.end());
}
inline std::string srvData(unsigned port, std::string const& target)
{
    std::string d{0, 0, 0, 0, static_cast<char>(port >> 8), static_cast<char>(port & 0xFF)};
    return d + nameData(target);
}
inline std::string aData(unsigned a, unsigned b, unsigned c, unsigned d)
{
    return std::string{static_cast<char>(a), static_cast<char>(b), static_cast<char>(c), static_cast<char>(d)};
}
inline std::string txtData(std::initializer_list<std::string> items)
{
    std::string d;
    for (auto const& item : items)
        d += static_cast<char>(item.size()) + item;
    return d;
}

} // namespace DiscoveryTest
