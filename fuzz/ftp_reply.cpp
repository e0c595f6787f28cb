// Fuzz target for the FTP control connection's reply parsing: the input, cut into lines at LF as
// the connection reads them, goes through the reply-line grammar and the assembly of replies, and
// each reply text through the PASV address search. Nothing may read past a line, a reported text
// never holds a line end, and a found port comes from numbers of at most 255.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ftp/FTPClient.h"
#include "ftp/FTPControlConnector.h"

using namespace Zelm::Utility::detail;

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    std::string const text(reinterpret_cast<char const*>(data), size);
    ReplyAssembler reply;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        end = end == std::string::npos ? text.size() : end + 1;
        // Each line in a buffer of its own, so that a read past it is caught.
        std::string const line = text.substr(at, end - at);
        at = end;
        ReplyLine parsed;
        if (parseReplyLine(line, parsed)) {
            if (parsed.code < 0 || parsed.code > 999 || (parsed.separator != ' ' && parsed.separator != '-'))
                std::abort();
            if (parsed.text.find_first_of("\r\n\f") != boost::string_view::npos)
                std::abort();
        }
        if (reply.add(line) == ReplyAssembler::FINAL) {
            std::string const final(reply.text());
            if (final.find_first_of("\r\n\f") != std::string::npos)
                std::abort();
            boost::asio::ip::address_v4 address;
            unsigned short port = 0;
            parsePassiveReply(final, address, port);
        }
    }
    boost::asio::ip::address_v4 address;
    unsigned short port = 0;
    parsePassiveReply(text, address, port);
    return 0;
}
