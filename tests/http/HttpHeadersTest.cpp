#include <sstream>

#include <gtest/gtest.h>

#include "http/HttpHeaders.h"

using namespace Zelm;
using http::HttpHeaders;

namespace {

std::string written(HttpHeaders const& headers)
{
    std::ostringstream out;
    out << headers;
    return out.str();
}

} // namespace

TEST(HttpHeaders, NamesCompareWithoutCaseAndKeepOrderOfValues)
{
    HttpHeaders headers;
    headers.add("content-length", "10");
    EXPECT_EQ("10", headers.get("Content-Length"));
    headers.set("CONTENT-LENGTH", "20");
    EXPECT_EQ(1u, headers.count("content-length"));
    EXPECT_EQ("20", headers.get("Content-length"));

    headers.add("X", "first");
    headers.add("x", "second");
    EXPECT_EQ("first", headers.get("X"));
    EXPECT_EQ("CONTENT-LENGTH: 20\r\nX: first\r\nx: second\r\n\r\n", written(headers));
    EXPECT_EQ(2u, headers.remove("X"));
    EXPECT_EQ(0u, headers.remove("X"));
    EXPECT_EQ(&HttpHeaders::EMPTY_STRING, &headers.get("absent"));
    EXPECT_TRUE(HttpHeaders::EMPTY_STRING.empty());
}

TEST(HttpHeaders, IcaselessFoldsToUpperCase)
{
    http::detail::icaseless less;
    EXPECT_FALSE(less("abc", "ABC"));
    EXPECT_FALSE(less("ABC", "abc"));
    EXPECT_TRUE(less("ab", "abc"));
    EXPECT_TRUE(less("Z", "_"));  // '_' (0x5F) after 'Z' (0x5A), also after a folded 'z'
    EXPECT_TRUE(less("z", "_"));
    EXPECT_TRUE(less("a", "\xC0"));

    HttpHeaders headers;
    headers.add("b", "1");
    headers.add("_x", "3");
    headers.add("A", "2");
    EXPECT_EQ("A: 2\r\nb: 1\r\n_x: 3\r\n\r\n", written(headers));
}

TEST(HttpHeaders, NameCheckAndValueTrim)
{
    HttpHeaders headers;
    headers.add("Bad Name", "x");
    headers.add("X:Y", "x");
    headers.add("A\r", "x");
    headers.add("A\t", "x");
    EXPECT_TRUE(headers.empty());
    headers.add("", "x");
    EXPECT_EQ(1u, headers.count(""));
    headers.clear();

    headers.add("X", "  a b \r\n");
    EXPECT_EQ("a b", headers.get("X"));
    headers.set("Y", " \t");
    EXPECT_EQ("", headers.get("Y"));
    EXPECT_EQ("X: a b\r\n\r\n", written(headers));
    EXPECT_EQ("{X=a b, Y=}", headers.toLogString());
    EXPECT_EQ("{}", HttpHeaders().toLogString());
    HttpHeaders secret;
    secret.add("authorization", "Basic YWRtaW46c2VjcmV0");
    secret.add("Proxy-Authorization", "token");
    EXPECT_EQ("{authorization=Basic ***, Proxy-Authorization=token ***}", secret.toLogString());
    EXPECT_EQ("\r\n", written(HttpHeaders()));

    headers.set("Bad Name", "y");  // refused: the old values stay
    headers.add("N", -42);
    EXPECT_EQ("-42", headers.get("N"));
}

TEST(HttpHeaders, UpdateHeadersKeepsLastOfEachName)
{
    http::HeaderMultimap source;
    source.insert(std::make_pair("X", "1"));
    source.insert(std::make_pair("X", "2"));
    HttpHeaders headers;
    headers.add("x", "0");
    headers.updateHeaders(source);
    EXPECT_EQ(1u, headers.count("X"));
    EXPECT_EQ("2", headers.get("X"));
}

TEST(HttpHeaders, WritingRefusesLineBreaksInsideValues)
{
    // A value reaching the wire with CR LF inside would write a header line of its own.
    HttpHeaders headers;
    headers.add("X-Ok", "1");
    headers.add("X-Evil", "a\r\nInjected: yes");
    std::ostringstream out;
    out << headers;
    EXPECT_TRUE(out.fail());
    EXPECT_EQ("", out.str());
}

TEST(HttpHeaders, StreamReaderUnfoldsContinuationLinesAndSkipsJunk)
{
    std::istringstream in("A: 1\r\n b\r\n\t c \r\nC:: 2\r\nnocolon\r\nContent-Type : x\r\nD:\tv \r\nBad Name: y\r\n\r\n"
                          "BODY");
    HttpHeaders headers;
    in >> headers;
    EXPECT_EQ("1 b c", headers.get("A"));  // each fold is one space: no CR or LF inside a value
    EXPECT_EQ("2", headers.get("C"));
    EXPECT_EQ("x", headers.get("Content-Type"));
    EXPECT_EQ("v", headers.get("D"));
    EXPECT_EQ(4u, headers.size());  // a blank inside a name still makes it invalid
    std::string rest;
    in >> rest;
    EXPECT_EQ("BODY", rest);
}

TEST(StatusLine, ParsesHttpAndRtspReplies)
{
    struct Case {
        char const* text;
        char const* protocol;
        int major, minor, code;
        char const* reason;  // null: absent
        std::size_t consumed;
    } const cases[] = {
        {"RTSP/1.0 200 OK\r\n", "RTSP", 1, 0, 200, "OK", 17},
        {"HTTP/1.1 404\r\n", "HTTP", 1, 1, 404, nullptr, 14},
        {"HTTP / 1 . 1   200 OK\r\nX", "HTTP", 1, 1, 200, "OK", 23},
        {"HTTP/1.1 200 OK  \r\n", "HTTP", 1, 1, 200, "OK  ", 19},
        {"HTTP/1.0 401 Unauthorized\n  Next", "HTTP", 1, 0, 401, "Unauthorized", 28},
        {"HTTP/1.1 +200 A\tB\r", "HTTP", 1, 1, 200, "A\tB", 18},
        // Mends CR CR LF taken for a line end and a blank line, which ended the head there.
        {"HTTP/1.1 200 OK\r\r\n", "HTTP", 1, 1, 200, "OK", 18},
        // obs-text: localised firmware writes reasons in UTF-8 or a code page.
        {"HTTP/1.1 401 \xCE\xB4\xCA\xDA\xC8\xA8\r\n", "HTTP", 1, 1, 401, "\xCE\xB4\xCA\xDA\xC8\xA8", 21},
        {"HTTP/1.1 200 caf\xC3\xA9\r\n", "HTTP", 1, 1, 200, "caf\xC3\xA9", 20},
    };
    for (auto const& c : cases) {
        std::string const text = c.text;
        char const* first = text.data();
        Utility::StatusLine line;
        ASSERT_TRUE(Utility::parseStatusLine(first, text.data() + text.size(), line)) << c.text;
        EXPECT_EQ(c.protocol, line.protocol) << c.text;
        EXPECT_EQ(c.major, line.majorVersion);
        EXPECT_EQ(c.minor, line.minorVersion);
        EXPECT_EQ(c.code, line.statusCode);
        if (c.reason) {
            ASSERT_TRUE(line.reason) << c.text;
            EXPECT_EQ(c.reason, *line.reason);
        } else {
            EXPECT_FALSE(line.reason) << c.text;
        }
        EXPECT_EQ(c.consumed, static_cast<std::size_t>(first - text.data())) << c.text;
    }
}

TEST(StatusLine, RejectsMalformedLinesWithoutMoving)
{
    char const* const bad[] = {
        "",
        "\r\nHTTP/1.1 200 OK\r\n",
        "HTTP/1.1 99999999999 X\r\n",
        "HTTP/2 200 OK\r\n",
        "HTTP/1.1 200 OK",
        "HTTP1.1 200 OK\r\n",
        "/1.1 200 OK\r\n",
    };
    for (char const* text : bad) {
        std::string const s = text;
        char const* first = s.data();
        Utility::StatusLine line;
        EXPECT_FALSE(Utility::parseStatusLine(first, s.data() + s.size(), line)) << text;
        EXPECT_EQ(s.data(), first) << text;
    }
}

namespace {

struct BlockResult {
    bool ok;
    std::string rest;
    http::HeaderMultimap headers;
};

BlockResult parseBlock(std::string const& text, bool strict = false)
{
    BlockResult result;
    char const* first = text.data();
    char const* const last = text.data() + text.size();
    result.ok = strict ? Utility::parseHeadersStrictly(first, last, result.headers)
                       : Utility::parseHeaders(first, last, result.headers);
    result.rest.assign(first, last);
    return result;
}

} // namespace

TEST(HeaderBlock, LaxAcceptsEqualsStrictDoesNot)
{
    std::string const text = "Content-Length: 5\r\nSession=abc\r\n\r\nBODY";
    BlockResult lax = parseBlock(text);
    ASSERT_TRUE(lax.ok);
    EXPECT_EQ("BODY", lax.rest);
    ASSERT_EQ(2u, lax.headers.size());
    EXPECT_EQ("abc", lax.headers.find("session")->second);

    BlockResult strict = parseBlock(text, true);
    EXPECT_FALSE(strict.ok);
    EXPECT_EQ(text, strict.rest);
    ASSERT_EQ(1u, strict.headers.size());  // what came before the failing line stays
    EXPECT_EQ("5", strict.headers.find("Content-Length")->second);
}

TEST(HeaderBlock, LineEndsNamesValuesAndTrailingBlanks)
{
    BlockResult r = parseBlock("A: 1\n\nx");
    EXPECT_TRUE(r.ok);
    EXPECT_EQ("x", r.rest);
    r = parseBlock("A: 1\r\rx");
    EXPECT_TRUE(r.ok);
    EXPECT_EQ("x", r.rest);

    // Mends CR CR LF line ends (a text-mode stream's own CR before each CR LF): they ended the
    // head after its first header and left the rest in the body.
    r = parseBlock("A: 1\r\r\nB: 2\r\r\n\r\r\nx");
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(2u, r.headers.size());
    EXPECT_EQ("x", r.rest);

    r = parseBlock("Name : v\r\nEmpty:\r\nB:  spaced out  \r\n\r\n  x");
    ASSERT_TRUE(r.ok);
    EXPECT_EQ("x", r.rest);  // blanks at the start of the body are skipped too
    EXPECT_EQ(0u, r.headers.count("Name "));  // blanks before the separator are no part of the name
    EXPECT_EQ("v", r.headers.find("Name")->second);
    EXPECT_EQ("", r.headers.find("Empty")->second);
    EXPECT_EQ("spaced out", r.headers.find("B")->second);

    r = parseBlock("\r\nBODY");
    EXPECT_TRUE(r.ok);
    EXPECT_TRUE(r.headers.empty());
    EXPECT_EQ("BODY", r.rest);
}

TEST(HeaderBlock, TabInsideValueIsKept)
{
    // HTAB is legal inside a field value (RFC 7230 section 3.2); cameras put it in Server strings.
    BlockResult r = parseBlock("Server: cam\tfw 1.0\t\r\nX: 1\r\n\r\n");
    ASSERT_TRUE(r.ok);
    EXPECT_EQ("cam\tfw 1.0", r.headers.find("Server")->second);
    EXPECT_EQ(2u, r.headers.size());
}

TEST(HeaderBlock, ContinuationLinesAreUnfoldedIntoOneSpace)
{
    struct Case {
        char const* text;
        char const* name;
        char const* value;
        std::size_t headers;
        char const* rest;
    } const cases[] = {
        {"A: 1\r\n folded\r\n\r\n", "A", "1 folded", 1, ""},
        {"A: 1  \r\n\t more\r\n  and more \r\nB: 2\r\n\r\nx", "A", "1 more and more", 2, "x"},
        {"WWW-Authenticate: Digest realm=\"cam\",\r\n nonce=\"abc\", qop=\"auth\"\r\n\r\n", "WWW-Authenticate",
            "Digest realm=\"cam\", nonce=\"abc\", qop=\"auth\"", 1, ""},
        {"A: x\n y\n\n", "A", "x y", 1, ""},
        {"A:\r\n   v\r\n\r\n", "A", "v", 1, ""},
        {"A: 1\r\n B: 2\r\n\r\n", "A", "1 B: 2", 1, ""},     // a folded line is content, whatever it holds
        {"A: 1\r\n  \r\nBODY", "A", "1", 1, "BODY"},         // blanks alone: the empty line ending the head
    };
    for (auto const& c : cases) {
        for (bool strict : {false, true}) {
            BlockResult r = parseBlock(c.text, strict);
            ASSERT_TRUE(r.ok) << c.text;
            EXPECT_EQ(c.headers, r.headers.size()) << c.text;
            ASSERT_EQ(1u, r.headers.count(c.name)) << c.text;
            EXPECT_EQ(c.value, r.headers.find(c.name)->second) << c.text;
            EXPECT_EQ(c.rest, r.rest) << c.text;
        }
    }
}

TEST(HeaderBlock, RejectsControlBytesAndUnendedHeads)
{
    char const* const bad[] = {
        "A: 1\r\n fol\x01" "ded\r\n\r\n",
        "A: 1\x01x\r\n\r\n",
        "A: 1\r\n",
        "A 1\r\n\r\n",
        "",
        "A\tB: 1\r\n\r\n",
    };
    for (char const* text : bad) {
        BlockResult r = parseBlock(text);
        EXPECT_FALSE(r.ok) << text;
        EXPECT_EQ(text, r.rest);
    }
    // Bytes above 0x7F are field content (obs-text), not control bytes.
    BlockResult r = parseBlock("Realm: caf\xC3\xA9\r\n\r\n");
    ASSERT_TRUE(r.ok);
    EXPECT_EQ("caf\xC3\xA9", r.headers.find("realm")->second);
}

TEST(HeaderBlock, RtspReplyHeadReadsWithTheSameGrammars)
{
    std::string const reply = "RTSP/1.0 200 OK\r\nCSeq: 2\r\nSession: 12345678;timeout=60\r\n"
                              "Public: OPTIONS, DESCRIBE,\r\n SETUP, PLAY\r\n\r\n";
    char const* first = reply.data();
    char const* const last = reply.data() + reply.size();
    Utility::StatusLine line;
    ASSERT_TRUE(Utility::parseStatusLine(first, last, line));
    http::HttpHeaders headers;
    ASSERT_TRUE(Utility::parseHeaders(first, last, headers));
    EXPECT_EQ(last, first);
    EXPECT_EQ("12345678;timeout=60", headers.get("session"));
    EXPECT_EQ("2", headers.get("CSEQ"));
    EXPECT_EQ("OPTIONS, DESCRIBE, SETUP, PLAY", headers.get("public"));
}
