// Multicast DNS service discovery (RFC 6762, RFC 6763) over the DNS message format of RFC 1035:
// the reader walks a received datagram in place and refuses, with BrokenPacket, anything that
// would read outside it; the browser asks for one service type and reports complete instances.
#include "discovery/ServiceDiscovery.h"

#include <algorithm>
#include <cerrno>
#include <memory>

#include <boost/asio/ip/multicast.hpp>

#include "Limits.h"
#include "LoggerHelper.h"

namespace Zelm {
namespace Utility {
namespace DNS {

namespace {

// Browses for instances of one service type by multicast DNS and holds the reader and writer of
// the messages for it. ServiceBrowser sends a PTR question and keeps a receive pending; each
// response is walked through IncomingPacket's sections, and its PTR, SRV, TXT and A answers fill
// one entry per instance, with follow-up questions for missing parts. Once an entry has port,
// address and text, the result callback gets it and the entry is dropped. Cursors and records are
// views into the receive buffer, so a datagram has to be finished before the next receive starts.
unsigned readU16(char const* p)
{
    // Plain char may be signed, and a byte such as 0xE9 would then become negative and spoil the
    // result. The bytes 0x14 0xE9 give 5353.
    return (static_cast<unsigned char>(p[0]) << 8) | static_cast<unsigned char>(p[1]);
}

// Overwrites two bytes that must already exist, high byte first; appendU16 is the one that grows
// the message.
void writeU16(std::vector<char>& data, std::size_t offset, unsigned value)
{
    data[offset] = static_cast<char>((value >> 8) & 0xFF);
    data[offset + 1] = static_cast<char>(value & 0xFF);
}

void appendU16(std::vector<char>& data, unsigned value)
{
    data.push_back(static_cast<char>((value >> 8) & 0xFF));
    data.push_back(static_cast<char>(value & 0xFF));
}

bool isPointer(unsigned char length)
{
    return (length & 0xC0) != 0;
}

// Six 16-bit fields: id, flags and the record counts of the four sections, which stand at offsets
// 4, 6, 8 and 10.
std::size_t const HEADER_SIZE = 12;
// Type and class.
std::size_t const QUESTION_FIXED_SIZE = 4;
// Type (2), class (2), time to live (4) and data length (2), which puts the data length at offset
// 8.
std::size_t const RECORD_FIXED_SIZE = 10;
std::size_t const MAX_LABEL_SIZE = 63;

} // namespace

// A header of zeros is a standard query with id 0 and no entries; addQuestion raises the question
// count.
OutgoingPacket::OutgoingPacket() : m_data(HEADER_SIZE, 0) {}

// Writes each label behind its length byte and ends the name with a zero byte. "_http._tcp.local"
// takes 6 + 5 + 6 + 1 = 18 bytes, and a trailing dot changes nothing. An empty name or "." is
// written as the root, a single zero byte.
OutgoingPacket& OutgoingPacket::addQuestion(std::string const& name, unsigned short type, bool unicastResponse)
{
    // A label of 64 bytes or more would be read back as a compression pointer and an empty one
    // ends the name early: such names are refused instead of written as a broken message.
    std::string::size_type last = name.size();
    if (last > 0 && name[last - 1] == '.')
        --last;
    std::size_t const before = m_data.size();
    // Starts at 1 for the closing zero byte, which counts towards the size limit.
    std::size_t wire = 1;
    std::string::size_type start = 0;
    while (start < last) {
        std::string::size_type dot = name.find('.', start);
        if (dot == std::string::npos || dot > last)
            dot = last;
        std::size_t const length = dot - start;
        wire += length + 1;
        if (length == 0 || length > MAX_LABEL_SIZE || wire > Limits::DNS_NAME_WIRE_SIZE) {
            // Takes back the labels already written, so that the packet is as it was before the
            // call and can still be used.
            m_data.resize(before);
            throw std::invalid_argument("DNS name cannot be written: " + name);
        }
        m_data.push_back(static_cast<char>(length));
        m_data.insert(m_data.end(), name.begin() + static_cast<std::ptrdiff_t>(start),
            name.begin() + static_cast<std::ptrdiff_t>(dot));
        start = dot + 1;
    }
    m_data.push_back(0);
    appendU16(m_data, type);
    // Class IN; the top bit asks the responders to reply by unicast rather than to the group.
    appendU16(m_data, unicastResponse ? 0x8001 : 0x0001);
    // The question count is raised last, when the question is complete, so it always matches what
    // has been written.
    writeU16(m_data, 4, (readU16(&m_data[4]) + 1) & 0xFFFF);
    return *this;
}

// Finds the end of a name without decoding it. The result is where the fixed part of the entry
// begins.
char const* skipName(char const* p, char const* end)
{
    for (;;) {
        if (p >= end)
            throw BrokenPacket();
        unsigned char const length = static_cast<unsigned char>(*p);
        if (length == 0)
            return p + 1;
        // A pointer is two bytes long and ends the name where it stands. Its second byte is not
        // checked here: the result can lie beyond the end, which enter tests before using it.
        if (isPointer(length))
            return p + 2;
        // The label and the length byte after it lie inside the datagram.
        if (end - p <= static_cast<std::ptrdiff_t>(length) + 1)
            throw BrokenPacket();
        p += length + 1;
    }
}

// Decodes a name into labels joined by dots and follows compression pointers, which may lead
// anywhere in the datagram; begin is needed because their offsets count from its start. The root
// name gives an empty string. The limits on hops and on size together make sure that the loop ends
// for any input.
std::string readName(char const* begin, char const* end, char const* p)
{
    std::string name;
    std::size_t wire = 1;
    std::size_t hops = 0;
    for (;;) {
        if (p < begin || p >= end)
            throw BrokenPacket();
        unsigned char const length = static_cast<unsigned char>(*p);
        if (length == 0)
            return name;
        if (isPointer(length)) {
            if (end - p < 2)
                throw BrokenPacket();
            // The low six bits and the next byte form the offset: 0xC0 0x0C gives 12, the first
            // byte after the header.
            std::size_t const offset = ((length & 0x3F) << 8) | static_cast<unsigned char>(p[1]);
            // A name has at most 127 labels, so more hops than that go round a loop.
            if (offset >= static_cast<std::size_t>(end - begin) || ++hops > Limits::DNS_NAME_POINTER_HOPS)
                throw BrokenPacket();
            p = begin + offset;
            continue;
        }
        if (end - p <= static_cast<std::ptrdiff_t>(length) + 1)
            throw BrokenPacket();
        // Counts the name as it would be without compression: labels and their length bytes add
        // up, pointers add nothing.
        wire += length + 1;
        if (wire > Limits::DNS_NAME_WIRE_SIZE)
            throw BrokenPacket();
        if (!name.empty())
            name += '.';
        name.append(p + 1, length);
        p += length + 1;
    }
}

std::string ResourceRecord::name() const
{
    return readName(m_begin, m_end, m_name);
}

unsigned short ResourceRecord::type() const
{
    if (m_end - m_fixedPart < 2)
        throw BrokenPacket();
    return static_cast<unsigned short>(readU16(m_fixedPart));
}

// A question's view has a 4-byte fixed part and no RDLENGTH: asking it for record data is refused
// rather than read past the datagram.
unsigned short ResourceRecord::dataLength() const
{
    if (m_end - m_fixedPart < static_cast<std::ptrdiff_t>(RECORD_FIXED_SIZE))
        throw BrokenPacket();
    // Offset 8 skips type, class and time to live.
    return static_cast<unsigned short>(readU16(m_fixedPart + 8));
}

// Hands out the record data after checking that all of it lies inside the datagram. The typed
// readers below go through here first and then test the length their own type needs.
char const* ResourceRecord::data() const
{
    if (m_end - m_fixedPart < static_cast<std::ptrdiff_t>(RECORD_FIXED_SIZE + dataLength()))
        throw BrokenPacket();
    return m_fixedPart + RECORD_FIXED_SIZE;
}

std::string ResourceRecord::ptrName() const
{
    // The name is bounded by the datagram and not by the record data, as a compressed name
    // continues elsewhere.
    return readName(m_begin, m_end, data());
}

unsigned short ResourceRecord::srvPort() const
{
    char const* const rdata = data();
    // Priority, weight and port take two bytes each, and the target needs at least one more.
    if (dataLength() <= 6)
        throw BrokenPacket();
    return static_cast<unsigned short>(readU16(rdata + 4));
}

std::string ResourceRecord::srvTarget() const
{
    char const* const rdata = data();
    if (dataLength() <= 6)
        throw BrokenPacket();
    return readName(m_begin, m_end, rdata + 6);
}

// Returns the raw bytes, length bytes included; processTxtResponse splits them.
std::string ResourceRecord::txtData() const
{
    char const* const rdata = data();
    return std::string(rdata, rdata + dataLength());
}

boost::asio::ip::address_v4 ResourceRecord::addressV4() const
{
    char const* const rdata = data();
    // Exactly four bytes: fewer would make the copy below read past the record data.
    if (dataLength() != 4)
        throw BrokenPacket();
    boost::asio::ip::address_v4::bytes_type bytes;
    std::copy(rdata, rdata + 4, bytes.begin());
    return boost::asio::ip::address_v4(bytes);
}

boost::asio::ip::address_v6 ResourceRecord::addressV6() const
{
    char const* const rdata = data();
    if (dataLength() != 16)
        throw BrokenPacket();
    boost::asio::ip::address_v6::bytes_type bytes;
    std::copy(rdata, rdata + 16, bytes.begin());
    return boost::asio::ip::address_v6(bytes, 0);
}

// Enters the first entry at once, so a broken one throws here already. With a count of 0 nothing
// is read and next stays at start, which is how the section after an empty one is found.
SectionCursor::SectionCursor(char const* start, std::uint16_t count, std::size_t fixedSize, char const* begin,
    char const* end)
    : m_remaining(count), m_fixedSize(fixedSize), m_begin(begin), m_end(end), m_next(start)
{
    if (m_remaining != 0)
        enter(start);
}

void SectionCursor::enter(char const* position)
{
    char const* const fixed = skipName(position, m_end);
    // Catches both a name whose pointer ran past the end and a fixed part that is cut off. The
    // subtraction is meaningful once the first test has passed.
    if (fixed > m_end || m_end - fixed < static_cast<std::ptrdiff_t>(m_fixedSize))
        throw BrokenPacket();
    m_record = ResourceRecord(position, fixed, m_begin, m_end);
}

// Steps over the current entry and checks the one that follows. A question takes 4 bytes after its
// name, a record 10 plus its data: with the fixed part at offset 30 and 6 bytes of data, the next
// entry starts at 46. After the last entry nothing is entered, and next is the end of the section.
SectionCursor& SectionCursor::operator++()
{
    if (m_remaining == 0)
        return *this;
    char const* const fixed = m_record.fixedPart();
    std::size_t step = m_fixedSize;
    if (m_fixedSize == RECORD_FIXED_SIZE)
        step += m_record.dataLength();
    // The count comes from the sender and may promise more entries than the datagram holds; this
    // test and the one in enter stop the walk where the bytes run out.
    if (m_end - fixed < static_cast<std::ptrdiff_t>(step))
        throw BrokenPacket();
    m_next = fixed + step;
    if (--m_remaining != 0)
        enter(m_next);
    return *this;
}

// Reads without a bounds test. The datagram must hold the full 12-byte header, which
// handleResponse checks before it builds the packet.
std::uint16_t IncomingPacket::count(std::size_t offset) const
{
    return static_cast<std::uint16_t>(readU16(data + offset));
}

Section IncomingPacket::questions() const
{
    char const* const end = data + size;
    Section section;
    section.first = SectionCursor(data + HEADER_SIZE, count(4), QUESTION_FIXED_SIZE, data, end);
    section.last = SectionCursor(nullptr, 0, QUESTION_FIXED_SIZE, data, end);
    return section;
}

namespace {

// Walks a section to its end and returns where the next one starts.
char const* walk(Section const& section)
{
    SectionCursor cursor = section.first;
    while (cursor != section.last)
        ++cursor;
    return cursor.next();
}

} // namespace

Section IncomingPacket::records(char const* start, std::size_t countOffset) const
{
    char const* const end = data + size;
    Section section;
    section.first = SectionCursor(start, count(countOffset), RECORD_FIXED_SIZE, data, end);
    section.last = SectionCursor(nullptr, 0, RECORD_FIXED_SIZE, data, end);
    return section;
}

// A section's start is known only after walking those before it, so each call walks from the
// header again and a broken entry in an earlier section throws here too. Callers in a loop should
// keep the returned section.
Section IncomingPacket::answers() const
{
    return records(walk(questions()), 6);
}

Section IncomingPacket::authorities() const
{
    return records(walk(answers()), 8);
}

Section IncomingPacket::additionals() const
{
    return records(walk(authorities()), 10);
}

} // namespace DNS

namespace {

unsigned short const TYPE_A = 1;
unsigned short const TYPE_PTR = 12;
unsigned short const TYPE_TXT = 16;
unsigned short const TYPE_AAAA = 28;
unsigned short const TYPE_SRV = 33;

bool endsWith(std::string const& text, std::string const& suffix)
{
    // The size test comes first, since the subtraction would wrap around for a text shorter than
    // the suffix.
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

} // namespace

// Sets up the socket and starts listening; "_http._tcp" becomes the query name "_http._tcp.local".
// Any failure throws, a malformed or non-IPv4 local address included. The callbacks can run as
// soon as the io_context does.
ServiceBrowser::ServiceBrowser(boost::asio::io_context& ioContext, std::string const& serviceType,
    ResultCallback resultCallback, LogCallback logCallback, std::string localAddress)
    : m_ioContext(ioContext), m_socket(ioContext),
      m_multicastEndpoint(boost::asio::ip::make_address_v4("224.0.0.251"), 5353),
      // A type written with its trailing root dot ("_http._tcp.") names the same type.
      m_queryName((endsWith(serviceType, ".") ? serviceType.substr(0, serviceType.size() - 1) : serviceType) + ".local"),
      m_buffer(Limits::MDNS_DATAGRAM_SIZE, 0), m_resultCallback(std::move(resultCallback)),
      m_logCallback(std::move(logCallback))
{
    m_socket.open(m_multicastEndpoint.protocol());
    // Has to precede bind: port 5353 is fixed, and another mDNS program on the same machine may
    // already hold it.
    m_socket.set_option(boost::asio::socket_base::reuse_address(true));
    // The socket listens on the any-address even when a local address names the interface: one
    // bound to a unicast address never receives the answers, which come to the mDNS group. The
    // address chooses the interface that joins the group and carries the queries.
    boost::asio::ip::address_v4 interfaceAddress = boost::asio::ip::address_v4::any();
    if (!localAddress.empty()) {
        boost::asio::ip::address const parsed = boost::asio::ip::make_address(localAddress);
        if (!parsed.is_v4())
            throw boost::system::system_error(boost::asio::error::address_family_not_supported, "bind");
        interfaceAddress = parsed.to_v4();
    }
    m_socket.bind(boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4::any(), 5353));
    m_socket.set_option(boost::asio::ip::multicast::join_group(m_multicastEndpoint.address().to_v4(), interfaceAddress));
    // Joining the group governs what is received. Without this option the system's routing would
    // choose the interface for the queries.
    if (!interfaceAddress.is_unspecified())
        m_socket.set_option(boost::asio::ip::multicast::outbound_interface(interfaceAddress));
    startReceive();
}

ServiceBrowser::~ServiceBrowser()
{
    // The handlers hold a plain pointer to this object, so it must not be destroyed while the
    // io_context can still run one of them.
    stop();
}

boost::asio::ip::udp::endpoint ServiceBrowser::localEndpoint() const
{
    boost::system::error_code ec;
    return m_socket.local_endpoint(ec);
}

// Closing the socket ends the pending receive and sends. A second call does no harm, and the
// destructor makes one.
void ServiceBrowser::stop()
{
    boost::system::error_code ignored;
    m_socket.close(ignored);
}

void ServiceBrowser::log(char const* text) const
{
    if (m_logCallback)
        m_logCallback(text);
}

void ServiceBrowser::startReceive()
{
    m_socket.async_receive_from(boost::asio::buffer(m_buffer), m_senderEndpoint,
        [this](boost::system::error_code const& ec, std::size_t bytes) { handleResponse(ec, bytes); });
}

void ServiceBrowser::query()
{
    queryFor(m_queryName, TYPE_PTR);
}

// Instance and host names come from the network and may not be writable. Such a name is logged and
// left out instead of thrown, so that the rest of the datagram is still read.
void ServiceBrowser::queryFor(std::string const& name, unsigned short type)
{
    DNS::OutgoingPacket packet;
    try {
        packet.addQuestion(name, type, false);
    } catch (std::invalid_argument const& e) {
        log(e.what());
        return;
    }
    sendQuery(packet);
}

void ServiceBrowser::sendQuery(DNS::OutgoingPacket const& packet)
{
    // The send finishes after the caller's packet is gone, and several sends can be under way at
    // once, so each has its own copy, kept alive by its handler.
    auto const bytes = std::make_shared<std::vector<char>>(packet.bytes());
    m_socket.async_send_to(boost::asio::buffer(*bytes), m_multicastEndpoint,
        [this, bytes](boost::system::error_code const& ec, std::size_t) { handleQuery(ec); });
}

void ServiceBrowser::handleQuery(boost::system::error_code const& error)
{
    if (!error || error == boost::system::error_code(ESHUTDOWN, boost::system::system_category()))
        return;
    log(error.message().c_str());
}

void ServiceBrowser::handleResponse(boost::system::error_code const& error, unsigned long bytes)
{
    if (error) {
        if (error != boost::system::error_code(ECANCELED, boost::system::system_category())
            && error != boost::system::error_code(ESHUTDOWN, boost::system::system_category()))
            log(error.message().c_str());
        return;
    }
    // A datagram read just before stop: the browser no longer answers it nor reports from it (its
    // follow-up queries would only fail on the closed socket).
    if (!m_socket.is_open())
        return;
    // The section counts are read straight from the header, so a shorter datagram must not reach
    // the reader.
    if (bytes < 12) {
        log(DNS::BrokenPacket().what());
    } else {
        try {
            processResult(DNS::IncomingPacket(m_buffer.data(), bytes));
        } catch (std::exception const& e) {
            log(e.what());
        }
    }
    startReceive();
}

// Accepts names that end in the query name with something before it, split on a label boundary.
// For "_http._tcp.local" (16 characters), "cam._http._tcp.local" has its dot at 20 - 16 - 1 = 3
// and passes; "my_http._tcp.local" has a "y" there and fails.
bool ServiceBrowser::isInstance(std::string const& name) const
{
    return name.size() > m_queryName.size() + 1 && endsWith(name, m_queryName)
        && name[name.size() - m_queryName.size() - 1] == '.';
}

// Finds or creates the entry of an instance. Creating one can remove another, so a reference
// obtained here should not be used after a further call with a different name.
ServiceBrowser::ServiceInfo& ServiceBrowser::entry(std::string const& name)
{
    auto const found = m_services.find(name);
    if (found != m_services.end())
        return found->second;
    // Instances that never complete stay until reported; the oldest makes room for a new one.
    if (m_services.size() >= Limits::MDNS_INCOMPLETE_SERVICES) {
        auto oldest = m_services.begin();
        for (auto it = m_services.begin(); it != m_services.end(); ++it)
            if (it->second.created < oldest->second.created)
                oldest = it;
        m_services.erase(oldest);
    }
    ServiceInfo& info = m_services[name];
    // A running number in place of a clock gives a strict order. It is set at creation and not
    // renewed on later use.
    info.created = ++m_created;
    return info;
}

void ServiceBrowser::processResult(DNS::IncomingPacket const& packet)
{
    if (!packet.isResponse())
        return;
    ZELM_DEBUG(m_logger, " parse response");
    // Every instance an answer names is examined once the datagram has been read, in the order
    // first named. Responders answer many instances in one datagram, and the address record of
    // a host often comes before the service records that name the host.
    std::vector<std::string> candidates;
    // Leaves out empty names, by which the process functions say that there is nothing to examine,
    // and names already listed.
    auto const examine = [&candidates](std::string const& name) {
        if (!name.empty() && std::find(candidates.begin(), candidates.end(), name) == candidates.end())
            candidates.push_back(name);
    };
    DNS::Section const answers = packet.answers();
    std::size_t read = 0;
    for (DNS::SectionCursor it = answers.begin(); it != answers.end(); ++it) {
        // Each PTR answer costs two queries: a datagram full of them is read only up to the bound.
        if (read++ == Limits::DNS_SECTION_RECORDS) {
            // Logs the first cut datagram and then each hundredth after it, so the text shows 1,
            // 101, 201 and so on.
            if (m_cutDatagrams++ % 100 == 0) {
                std::string const text = "Answers past " + std::to_string(Limits::DNS_SECTION_RECORDS)
                    + " in one datagram are dropped (datagrams cut so far: " + std::to_string(m_cutDatagrams) + ")";
                log(text.c_str());
            }
            break;
        }
        DNS::ResourceRecord const& record = *it;
        std::string const owner = record.name();
        unsigned short const type = record.type();
        ZELM_DEBUG(m_logger, " \t\tanswer: " << type << ", name=" << owner);
        switch (type) {
        case TYPE_PTR:
            // The browsed type itself or one of its subtypes ("_x._sub." + type), on a label
            // boundary: "_myrtsp._tcp.local" is another type than "_rtsp._tcp.local".
            if (owner == m_queryName || isInstance(owner))
                examine(processPtrResponse(record, packet));
            else
                ZELM_DEBUG(m_logger, " \t\t\tskip by name");
            break;
        case TYPE_SRV:
            if (isInstance(owner))
                examine(processSrvResponse(record, packet));
            else
                ZELM_DEBUG(m_logger, " \t\t\tskip by name");
            break;
        case TYPE_A:
            examine(processAResponse(record, packet));
            // processAResponse returns one instance, but the address may complete others on the
            // same host. They are collected here and reported later, because reporting erases from
            // the map this loop walks.
            for (auto const& service : m_services)
                if (service.second.host == owner)
                    examine(service.first);
            break;
        case TYPE_TXT:
            if (isInstance(owner))
                examine(processTxtResponse(record, packet));
            else
                ZELM_DEBUG(m_logger, " \t\t\tskip by name");
            break;
        // AAAA answers end here as well: IPv6 addresses are taken from the additional records that
        // accompany an SRV record.
        default:
            break;
        }
    }
    for (std::string const& candidate : candidates)
        reportIfCompleted(candidate);
}

// Learns the instance a PTR names, takes its SRV and TXT from the same datagram if they are there,
// and asks for both in any case. Returns the instance name, or an empty string when it is not of
// the browsed type.
std::string ServiceBrowser::processPtrResponse(DNS::ResourceRecord const& record, DNS::IncomingPacket const& packet)
{
    std::string const instance = record.ptrName();
    // Only instances of the browsed type are learned: a PTR naming anything else is not followed.
    if (!isInstance(instance)) {
        ZELM_DEBUG(m_logger, " \t\t\tskip by name");
        return std::string();
    }
    entry(instance);
    ZELM_DEBUG(m_logger, " \t\tPtr: " << instance);
    DNS::Section const additionals = packet.additionals();
    for (DNS::SectionCursor it = additionals.begin(); it != additionals.end(); ++it) {
        std::string const owner = it->name();
        unsigned short const type = it->type();
        ZELM_DEBUG(m_logger, " \t\t\tadditional: " << type << ", name=" << owner);
        if (owner != instance)
            continue;
        if (type == TYPE_SRV)
            processSrvResponse(*it, packet);
        else if (type == TYPE_TXT)
            processTxtResponse(*it, packet);
    }
    ZELM_DEBUG(m_logger, " \t\t\trequest SRV.33");
    queryFor(instance, TYPE_SRV);
    ZELM_DEBUG(m_logger, " \t\t\trequest TXT.16");
    queryFor(instance, TYPE_TXT);
    return instance;
}

// Stores port and target host, then looks among the additional records for addresses of that host.
// If the entry still has none, it asks for the A record; the answer is matched by host name in
// processAResponse, so the host must be stored first.
std::string ServiceBrowser::processSrvResponse(DNS::ResourceRecord const& record, DNS::IncomingPacket const& packet)
{
    std::string const key = record.name();
    ServiceInfo& info = entry(key);
    info.port = record.srvPort();
    info.host = record.srvTarget();
    DNS::Section const additionals = packet.additionals();
    for (DNS::SectionCursor it = additionals.begin(); it != additionals.end(); ++it) {
        std::string const owner = it->name();
        unsigned short const type = it->type();
        ZELM_DEBUG(m_logger, " \t\t\tadditional(srv): " << type << ", name=" << owner);
        if (owner != info.host || (type != TYPE_A && type != TYPE_AAAA))
            continue;
        std::string const address = type == TYPE_A ? it->addressV4().to_string() : it->addressV6().to_string();
        // Caps what one instance can collect, as the number of addresses is up to the sender.
        if (info.addresses.size() < Limits::MDNS_SERVICE_ADDRESSES)
            info.addresses.insert(address);
        ZELM_DEBUG(m_logger, " \t\t\t\taddress: " << address);
    }
    if (info.addresses.empty()) {
        ZELM_DEBUG(m_logger, " \t\t\trequest A.1");
        queryFor(info.host, TYPE_A);
    }
    return key;
}

std::string ServiceBrowser::processTxtResponse(DNS::ResourceRecord const& record, DNS::IncomingPacket const&)
{
    std::string const key = record.name();
    ServiceInfo& info = entry(key);
    // Starts a fresh map, so a new record replaces the old pairs instead of mixing with them. From
    // here on the text counts as present, even if it holds no pairs.
    info.txt = std::map<std::string, std::string>();
    std::string const data = record.txtData();
    std::size_t position = 0;
    while (position < data.size()) {
        std::size_t const length = static_cast<unsigned char>(data[position]);
        // position is below the size, so the subtraction cannot wrap. An item that claims more
        // bytes than are left is refused.
        if (data.size() - position - 1 < length)
            throw DNS::BrokenPacket();
        std::string const item = data.substr(position + 1, length);
        position += 1 + length;
        // Split at the first "=", so a value may contain more of them: the length byte 6 and
        // "path=/" give the key "path" with the value "/". An item without "=" becomes a key with
        // an empty value, and for a repeated key the first value stays.
        std::string::size_type const equals = item.find('=');
        if (equals == std::string::npos)
            info.txt->emplace(item, std::string());
        else
            info.txt->emplace(item.substr(0, equals), item.substr(equals + 1));
    }
    return key;
}

std::string ServiceBrowser::processAResponse(DNS::ResourceRecord const& record, DNS::IncomingPacket const&)
{
    std::string const owner = record.name();
    // Every instance on that host gets the address (a device publishes several instances of one
    // type under one host name); the first of them in key order is the one examined.
    std::string first;
    for (auto& service : m_services) {
        if (service.second.host != owner)
            continue;
        if (service.second.addresses.size() < Limits::MDNS_SERVICE_ADDRESSES)
            service.second.addresses.insert(record.addressV4().to_string());
        if (first.empty())
            first = service.first;
    }
    // Empty when no known instance names this host. The address is then not kept;
    // processSrvResponse asks for it again if it finds none.
    return first;
}

// Hands a complete instance to the callback, once per address, and then forgets it. Later
// responses build the entry anew, so a device that keeps answering is reported again.
void ServiceBrowser::reportIfCompleted(std::string const& instanceName)
{
    auto const found = m_services.find(instanceName);
    if (found == m_services.end())
        return;
    ServiceInfo const& info = found->second;
    // The text may be empty but must have been received, while port 0 stands for an SRV record
    // that has not come yet.
    if (info.port == 0 || info.addresses.empty() || !info.txt)
        return;
    static std::string const linkLocal = "169.254.";
    bool const filter = info.addresses.size() > 1;
    // Name, text and addresses are copied, so the values handed to the callback do not depend on
    // the map entry while it runs.
    std::map<std::string, std::string> const txt = *info.txt;
    std::string const name = found->first;
    std::set<std::string> const addresses = info.addresses;
    unsigned short const port = static_cast<unsigned short>(info.port);
    for (std::string const& address : addresses) {
        if (filter && address.compare(0, linkLocal.size(), linkLocal) == 0)
            continue;
        m_resultCallback(address, port, txt, name);
    }
    m_services.erase(name);
}

} // namespace Utility
} // namespace Zelm
