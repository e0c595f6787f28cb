// Multicast DNS service discovery (RFC 6762, RFC 6763): the small DNS message codec (RFC 1035
// message format) and the browser that finds the instances of one DNS-SD service type.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/function.hpp>
#include <boost/optional.hpp>

#include "sdk/Logger.h"

namespace Zelm {
namespace Utility {
namespace DNS {

// Thrown for every datagram the reader cannot walk.
class BrokenPacket : public std::runtime_error {
public:
    BrokenPacket() : std::runtime_error("Broken DNS packet") {}
};

// A query message being built: the 12-byte header (all zero) and the questions after it.
class OutgoingPacket {
public:
    OutgoingPacket();
    // Appends one question of class IN (with the mDNS unicast-response bit when asked) and raises
    // QDCOUNT. A trailing "." is the root and adds nothing; an empty label elsewhere, a label
    // longer than 63 bytes or a name longer than 255 bytes on the wire cannot be written and
    // throws std::invalid_argument, leaving the packet unchanged.
    OutgoingPacket& addQuestion(std::string const& name, unsigned short type, bool unicastResponse);

    std::vector<char>::const_iterator begin() const { return m_data.begin(); }
    std::vector<char>::const_iterator end() const { return m_data.end(); }
    std::vector<char> const& bytes() const { return m_data; }

private:
    std::vector<char> m_data;
};

// The position just after the name that begins at p (a pointer is not followed).
char const* skipName(char const* p, char const* end);
// The dotted name at p, pointers followed relative to begin. Every byte read lies inside
// [begin, end); pointer loops and names longer than 255 bytes are refused.
std::string readName(char const* begin, char const* end, char const* p);

// A view of one record (or question) inside a received datagram.
class ResourceRecord {
public:
    ResourceRecord() = default;
    ResourceRecord(char const* name, char const* fixedPart, char const* begin, char const* end)
        : m_name(name), m_fixedPart(fixedPart), m_begin(begin), m_end(end)
    {
    }

    std::string name() const;
    unsigned short type() const;
    unsigned short dataLength() const;
    std::string ptrName() const;
    unsigned short srvPort() const;
    std::string srvTarget() const;
    std::string txtData() const;
    boost::asio::ip::address_v4 addressV4() const;
    boost::asio::ip::address_v6 addressV6() const;

    char const* namePosition() const { return m_name; }
    char const* fixedPart() const { return m_fixedPart; }

private:
    // The first RDATA byte, once the whole record is known to lie inside the datagram.
    char const* data() const;

    char const* m_name = nullptr;
    char const* m_fixedPart = nullptr;
    char const* m_begin = nullptr;
    char const* m_end = nullptr;
};

// Walks the entries of one section; the walk ends when the count of entries still to visit
// reaches zero. Advancing past an entry that leaves the datagram throws BrokenPacket.
class SectionCursor {
public:
    SectionCursor() = default;
    // fixedSize: 4 for questions, 10 for resource records.
    SectionCursor(char const* start, std::uint16_t count, std::size_t fixedSize, char const* begin, char const* end);

    ResourceRecord const& operator*() const { return m_record; }
    ResourceRecord const* operator->() const { return &m_record; }
    SectionCursor& operator++();
    bool operator==(SectionCursor const& other) const { return m_remaining == other.m_remaining; }
    bool operator!=(SectionCursor const& other) const { return !(*this == other); }

    // Where the next section starts, once the walk has ended.
    char const* next() const { return m_next; }

private:
    void enter(char const* position);

    ResourceRecord m_record;
    std::uint16_t m_remaining = 0;
    std::size_t m_fixedSize = 0;
    char const* m_begin = nullptr;
    char const* m_end = nullptr;
    char const* m_next = nullptr;
};

struct Section {
    SectionCursor first;
    SectionCursor last;
    SectionCursor begin() const { return first; }
    SectionCursor end() const { return last; }
};

// A view of one received datagram of at least 12 bytes; the bytes stay unchanged while the packet
// and the records read from it are in use.
class IncomingPacket {
public:
    IncomingPacket(char const* data, std::size_t size) : data(data), size(size) {}

    // The QR bit: the message is a response.
    bool isResponse() const { return (static_cast<unsigned char>(data[2]) & 0x80) != 0; }

    Section questions() const;
    Section answers() const;
    Section authorities() const;
    Section additionals() const;

    char const* data;
    std::size_t size;

private:
    std::uint16_t count(std::size_t offset) const;
    Section records(char const* start, std::size_t countOffset) const;
};

} // namespace DNS

// Finds the instances of one DNS-SD service type by mDNS and reports each complete instance, one
// call per address. Runs on the caller's io_context and takes no lock: its owner calls query,
// stop, setLogger and the destructor where none of its handlers can run at the same time.
class ServiceBrowser {
public:
    typedef boost::function<void(std::string const& address, unsigned short port,
        std::map<std::string, std::string> const& txt, std::string const& instanceName)>
        ResultCallback;
    typedef boost::function<void(char const*)> LogCallback;

    struct ServiceInfo {
        std::set<std::string> addresses;
        std::int32_t port = 0;
        boost::optional<std::map<std::string, std::string>> txt;
        std::string host;
        // Order of creation, so that the oldest incomplete entry makes room when the map is full.
        std::uint64_t created = 0;
    };

    ServiceBrowser(boost::asio::io_context& ioContext, std::string const& serviceType, ResultCallback resultCallback,
        LogCallback logCallback, std::string localAddress);
    ~ServiceBrowser();
    ServiceBrowser(ServiceBrowser const&) = delete;
    ServiceBrowser& operator=(ServiceBrowser const&) = delete;

    void query();
    void stop();
    void setLogger(ILogger* logger) { m_logger = logger; }

    std::string const& queryName() const { return m_queryName; }
    std::map<std::string, ServiceInfo> const& services() const { return m_services; }
    boost::asio::ip::udp::endpoint localEndpoint() const;

    void sendQuery(DNS::OutgoingPacket const& packet);
    void handleQuery(boost::system::error_code const& error);
    void handleResponse(boost::system::error_code const& error, unsigned long bytes);
    void processResult(DNS::IncomingPacket const& packet);
    std::string processPtrResponse(DNS::ResourceRecord const& record, DNS::IncomingPacket const& packet);
    std::string processSrvResponse(DNS::ResourceRecord const& record, DNS::IncomingPacket const& packet);
    std::string processTxtResponse(DNS::ResourceRecord const& record, DNS::IncomingPacket const& packet);
    std::string processAResponse(DNS::ResourceRecord const& record, DNS::IncomingPacket const& packet);
    void reportIfCompleted(std::string const& instanceName);

private:
    void startReceive();
    void log(char const* text) const;
    void queryFor(std::string const& name, unsigned short type);
    // An instance of the browsed type: "<instance>." followed by the query name.
    bool isInstance(std::string const& name) const;
    ServiceInfo& entry(std::string const& name);

    boost::asio::io_context& m_ioContext;
    boost::asio::ip::udp::socket m_socket;
    boost::asio::ip::udp::endpoint m_multicastEndpoint;
    boost::asio::ip::udp::endpoint m_senderEndpoint;
    std::string m_queryName;
    std::vector<char> m_buffer;
    ResultCallback m_resultCallback;
    LogCallback m_logCallback;
    std::map<std::string, ServiceInfo> m_services;
    ILogger* m_logger = nullptr;
    std::uint64_t m_created = 0;
    // Datagrams whose answers past the bound were dropped; logged on the first and every 100th.
    std::uint64_t m_cutDatagrams = 0;
};

} // namespace Utility
} // namespace Zelm
