// Writers and readers of the pseudo-addresses of USB and indexed devices.
#include "net/PseudoAddress.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include <boost/asio/ip/host_name.hpp>
#include <boost/system/system_error.hpp>

#include "core/Errors.h"

namespace Zelm {
namespace asio {
namespace {

inline char lowerAscii(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

class Reader {
public:
    explicit Reader(std::string const& text) : m_text(text) {}

    bool literal(char c)
    {
        if (m_pos < m_text.size() && m_text[m_pos] == c) {
            ++m_pos;
            return true;
        }
        return false;
    }

    // ASCII letters compared without regard to case.
    bool word(std::string const& expected)
    {
        if (m_text.size() - m_pos < expected.size())
            return false;
        for (std::size_t i = 0; i < expected.size(); ++i) {
            if (lowerAscii(m_text[m_pos + i]) != lowerAscii(expected[i]))
                return false;
        }
        m_pos += expected.size();
        return true;
    }

    // Optional sign and decimal digits fitting a signed 32-bit integer.
    bool number(long long& value)
    {
        std::size_t p = m_pos;
        bool negative = false;
        if (p < m_text.size() && (m_text[p] == '+' || m_text[p] == '-')) {
            negative = m_text[p] == '-';
            ++p;
        }
        if (p >= m_text.size() || m_text[p] < '0' || m_text[p] > '9')
            return false;
        long long magnitude = 0;
        for (; p < m_text.size() && m_text[p] >= '0' && m_text[p] <= '9'; ++p) {
            magnitude = magnitude * 10 + (m_text[p] - '0');
            if (magnitude > static_cast<long long>(INT_MAX) + 1)
                return false;
        }
        value = negative ? -magnitude : magnitude;
        if (value > INT_MAX || value < INT_MIN)
            return false;
        m_pos = p;
        return true;
    }

    bool usbNumber(unsigned short& out)
    {
        long long value = 0;
        if (!number(value) || value < 0 || value > 65535)
            return false;
        out = static_cast<unsigned short>(value);
        return true;
    }

    // Characters up to (not including) stop, or to the end for stop -1; only 7-bit characters
    // are taken.
    bool asciiRun(int stop)
    {
        while (m_pos < m_text.size() && m_text[m_pos] != stop) {
            if (static_cast<unsigned char>(m_text[m_pos]) > 127)
                return false;
            ++m_pos;
        }
        return true;
    }

    std::size_t position() const { return m_pos; }
    void reset(std::size_t pos) { m_pos = pos; }
    bool atEnd() const { return m_pos == m_text.size(); }

private:
    std::string const& m_text;
    std::size_t m_pos = 0;
};

std::vector<std::string> splitDots(std::string const& text)
{
    std::vector<std::string> pieces;
    std::size_t begin = 0;
    for (;;) {
        std::size_t const dot = text.find('.', begin);
        pieces.push_back(text.substr(begin, dot == std::string::npos ? std::string::npos : dot - begin));
        if (dot == std::string::npos)
            return pieces;
        begin = dot + 1;
    }
}

// As strtol reads it: leading blanks and a sign allowed, no digits give 0.
bool strtolNumber(std::string const& piece, unsigned short& out)
{
    errno = 0;
    long const value = std::strtol(piece.c_str(), nullptr, 10);
    if (errno == ERANGE || value < 0 || value > 65535)
        return false;
    out = static_cast<unsigned short>(value);
    return true;
}

} // namespace

std::string getHostAddressFromDeviceIndex(int index, std::string const& prefix)
{
    return prefix + std::to_string(index) + "." + boost::asio::ip::host_name();
}

std::string getHostAddressFromUsbInfo(unsigned short a, unsigned short b)
{
    return "usb." + std::to_string(a) + "." + std::to_string(b) + "." + boost::asio::ip::host_name();
}

std::string getHostAddressFromUsbInfo(unsigned short a, unsigned short b, std::string c)
{
    return "usb." + std::to_string(a) + "." + std::to_string(b) + "." + c + "." + boost::asio::ip::host_name();
}

std::string getHostAddressFromUsbInfoEx(unsigned short a, unsigned short b, unsigned short c)
{
    return "usb." + std::to_string(a) + "." + std::to_string(b) + "-" + std::to_string(c) + "."
           + boost::asio::ip::host_name();
}

bool getUsbInfoFromConnectionString(std::string const& text, unsigned short& a, unsigned short& b)
{
    Reader reader(text);
    return reader.word("usb") && reader.literal('.') && reader.usbNumber(a) && reader.literal('.')
           && reader.usbNumber(b);
}

bool getUsbInfoFromConnectionStringEx(std::string const& text, unsigned short& a, unsigned short& b,
    unsigned short& c)
{
    Reader reader(text);
    return reader.word("usb") && reader.literal('.') && reader.usbNumber(a) && reader.literal('.')
           && reader.usbNumber(b) && reader.literal('-') && reader.usbNumber(c);
}

bool getUsbInfoFromConnectionString(std::string const& text, unsigned short& a, unsigned short& b, std::string& c)
{
    std::vector<std::string> const pieces = splitDots(text);
    if (pieces.size() >= 2 && !strtolNumber(pieces[1], a))
        return false;
    if (pieces.size() >= 3 && !strtolNumber(pieces[2], b))
        return false;
    if (pieces.size() < 4)
        return false;
    c = pieces[3];
    return true;
}

int getDeviceIndexFromConnectionString(std::string const& text, std::string const& prefix)
{
    std::string const hostName = boost::asio::ip::host_name();
    Reader reader(text);
    long long index = 0;
    long long port = 0;
    bool matched = reader.word(prefix) && reader.number(index);
    if (matched) {
        std::size_t const beforeHost = reader.position();
        if (!(reader.literal('.') && reader.word(hostName)))
            reader.reset(beforeHost);
        matched = reader.literal(':') && reader.number(port) && reader.literal(':') && reader.asciiRun(':')
                  && reader.literal(':') && reader.asciiRun(-1) && reader.atEnd();
    }
    if (!matched)
        throw boost::system::system_error(Utility::makeZelmError(Utility::INVALID_PARAMETERS),
            "Could not parse connection info");
    return static_cast<int>(index);
}

} // namespace asio
} // namespace Zelm
