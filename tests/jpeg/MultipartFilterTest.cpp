// Multipart bodies cut into parts: lengths and boundaries, boundaries learnt from the stream,
// header blocks without their empty line, and the limits that keep a broken stream from growing
// the feeder's buffer.
#include <boost/asio/streambuf.hpp>
#include <gtest/gtest.h>

#include "Limits.h"
#include "filters/jpeg/MultipartFilter.h"
#include "support/FilterChainHarness.h"

using namespace Zelm::Utility;
using KovraTest::Bytes;

namespace {

typedef MultipartFilterBase<FrameMultiplexerDefault> Multipart;

// The filter at the head of a chain fed through a streambuf, as a driver feeds it from HTTP.
struct Feeder {
    Feeder() : chain(&logger), filter(chain.append<Multipart>()), capture(chain.append<KovraTest::Capture>()) {}

    void push(std::string const& bytes)
    {
        auto space = buffer.prepare(bytes.size());
        std::memcpy(space.data(), bytes.data(), bytes.size());
        buffer.commit(bytes.size());
        chain.filter(buffer);
    }
    // The stream one byte at a time: every split of a boundary or a header between two reads.
    void trickle(std::string const& bytes)
    {
        for (char c : bytes)
            push(std::string(1, c));
    }
    std::vector<std::string> parts() const
    {
        std::vector<std::string> out;
        for (Bytes const& p : capture.pieces)
            out.push_back(KovraTest::toString(p));
        return out;
    }
    std::string held() const
    {
        char const* p = static_cast<char const*>(buffer.data().data());
        return std::string(p, p + buffer.size());
    }

    KovraTest::RecordingLogger logger;
    DynamicStreamFilter chain;
    Multipart& filter;
    KovraTest::Capture& capture;
    boost::asio::streambuf buffer;
};

std::string part(std::string const& headers, std::string const& body, std::string const& boundary = "--myboundary")
{
    return boundary + "\r\n" + headers + "\r\n" + body + "\r\n";
}

// The ways a stream is read: at once, a byte at a time, and cut once at every position (a server
// that flushes its first bytes with the response head and the rest later), each as the places
// where one read ends and the next begins.
std::vector<std::pair<std::string, std::vector<std::size_t>>> readings(std::size_t size)
{
    std::vector<std::pair<std::string, std::vector<std::size_t>>> out{{"at once", {}}, {"byte by byte", {}}};
    for (std::size_t i = 1; i < size; ++i) {
        out[1].second.push_back(i);
        out.push_back({"cut at " + std::to_string(i), {i}});
    }
    return out;
}

void feed(Feeder& f, std::string const& stream, std::vector<std::size_t> const& cuts)
{
    std::size_t at = 0;
    for (std::size_t cut : cuts) {
        f.push(stream.substr(at, cut - at));
        at = cut;
    }
    f.push(stream.substr(at));
}

TEST(Multipart, ThePartsOfAStreamInAnyReadSizes)
{
    std::string const stream = "preamble\r\n"
                               + part("Content-Type: image/jpeg\r\nContent-Length: 4\r\n", "ABCD")
                               + part("Content-Type: image/jpeg\r\n", "EFGH")                // no length
                               + "--myboundary\r\nContent-Length: 3\r\n\r\nIJK"              // no CRLF after
                               + part("Content-Length: 0\r\n", "")                           // empty
                               + part("", "LMN")                                             // no headers
                               + "--myboundary\r\n";
    std::vector<std::string> const expected{"ABCD", "EFGH\r\n", "IJK", "LMN\r\n"};
    for (bool byteByByte : {false, true}) {
        Feeder f;
        f.filter.boundary("myboundary");
        EXPECT_EQ("--myboundary", f.filter.boundary());
        if (byteByByte)
            f.trickle(stream);
        else
            f.push(stream);
        EXPECT_EQ(expected, f.parts()) << (byteByByte ? "byte by byte" : "at once");
    }
}

TEST(Multipart, ABodyOfGivenLengthWaitsForOneMoreByte)
{
    Feeder f;
    f.filter.boundary("--myboundary");
    f.push("--myboundary\r\nContent-Length: 4\r\n\r\nABCD");
    EXPECT_TRUE(f.parts().empty());
    f.push("\r");
    EXPECT_EQ(std::vector<std::string>{"ABCD"}, f.parts());
    EXPECT_EQ("", f.held()) << "what follows the body goes as preamble";
    f.push("\n--myboundary\r\nContent-Length: 1\r\n\r\nZ\r\n");
    EXPECT_EQ((std::vector<std::string>{"ABCD", "Z"}), f.parts());
}

TEST(Multipart, LengthsThatCannotBeUsedFallBackToTheBoundary)
{
    for (char const* value : {"-4", "4x", "", "+", "2147483648", " 4 4"}) {
        Feeder f;
        f.filter.boundary("b");
        f.push("--b\r\nContent-Length: " + std::string(value) + "\r\n\r\nABCD\r\n--b\r\n");
        EXPECT_EQ(std::vector<std::string>{"ABCD\r\n"}, f.parts()) << "'" << value << "'";
    }
    Feeder f;
    f.filter.boundary("b");
    f.push("--b\r\nContent-Length: +0004\r\n\r\nABCD--b\r\n");
    EXPECT_EQ(std::vector<std::string>{"ABCD"}, f.parts());
}

TEST(Multipart, BoundaryLearntFromTheStream)
{
    Feeder f;
    f.filter.useFirstBoundary();
    // A line of only "--" holds no boundary (it is passed over); the first real line sets it.
    f.trickle("junk --\r\n--abc\r\nContent-Length: 2\r\n\r\nXY\r\n--abc\r\n");
    EXPECT_EQ("--abc", f.filter.boundary());
    EXPECT_EQ(std::vector<std::string>{"XY"}, f.parts());

    // Dashes that do not begin a line of boundary length are not a boundary.
    Feeder g;
    g.filter.useFirstBoundary();
    g.push("--" + std::string(Zelm::Limits::MULTIPART_BOUNDARY_LINE, 'x') + "\r\n--ok\r\n\r\nQ\r\n--ok\r\n");
    EXPECT_EQ("--ok", g.filter.boundary());
    EXPECT_EQ(std::vector<std::string>{"Q\r\n"}, g.parts());

    EXPECT_THROW(g.filter.boundary(""), std::runtime_error);
    EXPECT_EQ("--ok", g.filter.boundary());
}

// How a stream opens. A body whose delimiter lines use another boundary than the header announced
// lost every part without a word, and a body that opens with the first part's headers lost that
// part; now the body's own boundary is used and the first part read, each said once.
TEST(Multipart, HowTheStreamOpens)
{
    std::string const rest = "--b\r\nContent-Length: 2\r\n\r\nCD\r\n--b\r\n";
    struct Case {
        char const* name;
        bool learn;
        std::string stream;
        std::vector<std::string> parts;
        char const* boundary; // after the stream
        char const* logged;   // the one line logged, or null for none
    } const cases[] = {
        {"another boundary than announced", false,
            "--camera\r\nContent-Type: image/jpeg\r\nContent-Length: 2\r\n\r\nAB\r\n--camera\r\n\r\nCD\r\n--camera\r\n",
            {"AB", "CD\r\n"}, "--camera",
            "Multipart boundary \"--b\" announced for the stream is not in it; the boundary of its first line, "
            "\"--camera\", is used"},
        {"a preamble line of dashes before the announced boundary", false,
            "--note\r\n" + rest, {"CD"}, "--b", nullptr},
        {"announced boundary with line ends before it", false, "\r\n" + rest, {"CD"}, "--b", nullptr},
        {"plain preamble", false, "This is a multi-part message\r\n" + rest, {"CD"}, "--b", nullptr},
        {"part headers first", false, "Content-Type: image/jpeg\r\nContent-Length: 2\r\n\r\nAB\r\n" + rest,
            {"AB", "CD"}, "--b",
            "Multipart stream opens with part headers, without a boundary line before them; its first part is read "
            "from them"},
        {"part headers first, no length", false, "\r\ncontent-type: image/jpeg\r\n\r\nAB\r\n" + rest,
            {"AB\r\n", "CD"}, "--b", "its first part is read from them"},
        {"part headers first, boundary learnt", true,
            "Content-Type: image/jpeg\r\nContent-Length: 2\r\n\r\nAB\r\n" + rest, {"CD"}, "--b",
            "Multipart stream opens with part headers, without a boundary line before them; the bytes before its "
            "first boundary are dropped"},
    };
    for (auto const& c : cases) {
        for (auto const& reading : readings(c.stream.size())) {
            SCOPED_TRACE(std::string(c.name) + ", " + reading.first);
            Feeder f;
            if (c.learn)
                f.filter.useFirstBoundary();
            else
                f.filter.boundary("b");
            feed(f, c.stream, reading.second);
            EXPECT_EQ(c.parts, f.parts());
            EXPECT_EQ(c.boundary, f.filter.boundary());
            if (c.logged) {
                ASSERT_EQ(1u, f.logger.count()) << testing::PrintToString(f.logger.texts());
                EXPECT_TRUE(f.logger.contains(c.logged)) << testing::PrintToString(f.logger.texts());
            } else {
                EXPECT_EQ(0u, f.logger.count()) << testing::PrintToString(f.logger.texts());
            }
        }
    }
}

// A preamble whose first line begins with "--", then a blank line, before the announced boundary.
// When the server flushed that preamble with the response head and the parts came in a later
// read, the preamble's line was taken for the stream's boundary and not one part came, reported
// as success; now the stream gives its parts however it is cut.
TEST(Multipart, APreambleLineOfDashesHoweverTheStreamIsCut)
{
    std::string stream = "--preamble\r\n\r\n";
    std::vector<std::string> expected;
    for (int i = 0; i < 20; ++i) {
        std::string const body = "image " + std::to_string(i);
        stream += i % 2 ? part("Content-Type: image/jpeg\r\n", body, "--b")
                        : part("Content-Type: image/jpeg\r\nContent-Length: " + std::to_string(body.size()) + "\r\n",
                               body, "--b");
        expected.push_back(i % 2 ? body + "\r\n" : body);
    }
    stream += "--b--\r\n";
    for (auto const& reading : readings(stream.size())) {
        Feeder f;
        f.filter.boundary("b");
        feed(f, stream, reading.second);
        EXPECT_EQ(expected, f.parts()) << reading.first;
        EXPECT_EQ("--b", f.filter.boundary()) << reading.first;
        EXPECT_EQ(0u, f.logger.count()) << reading.first << testing::PrintToString(f.logger.texts());
    }
}

// Delimiter lines that end in CR CR LF, as servers write them that add a CR to lines already ending
// in CR LF. The CR LF left after the delimiter was read as the empty line of a part without
// headers: the headers went into the body and the Content-Length was not used.
TEST(Multipart, DelimiterLinesEndingInCrCrLf)
{
    struct Case {
        char const* name;
        std::string stream;
        std::vector<std::string> parts;
    } const cases[] = {
        {"headers with CR LF",
            "--b\r\r\nContent-Type: image/jpeg\r\nContent-Length: 2\r\n\r\nAB\r\n--b\r\r\nContent-Length: 2\r\n\r\nCD"
            "--b\r\r\n",
            {"AB", "CD"}},
        {"every line with CR CR LF", "--b\r\r\nContent-Length: 2\r\r\n\r\r\nAB\r\r\n--b\r\r\n", {"AB"}},
        {"a part without headers", "--b\r\r\n\r\r\nAB\r\r\n--b\r\r\n", {"AB\r\r\n"}},
        {"CRs without end are not waited for", "--b" + std::string(3000, '\r') + "\n--b\r\nContent-Length: 2\r\n\r\nAB\r\n",
            {"AB"}},
    };
    for (auto const& c : cases) {
        for (auto const& reading : readings(c.stream.size())) {
            SCOPED_TRACE(std::string(c.name) + ", " + reading.first);
            Feeder f;
            f.filter.boundary("b");
            feed(f, c.stream, reading.second);
            EXPECT_EQ(c.parts, f.parts());
        }
    }
}

// The first line is awaited within a header block's worth of input, never longer.
TEST(Multipart, OpeningWithoutLineEndIsNotHeld)
{
    Feeder f;
    f.filter.boundary("b");
    f.push(std::string(Zelm::Limits::MULTIPART_HEADER_BLOCK, 'x'));
    EXPECT_EQ(Zelm::Limits::MULTIPART_HEADER_BLOCK, f.buffer.size());
    f.push("x");
    EXPECT_EQ(0u, f.buffer.size());
    f.push("--b\r\nContent-Length: 1\r\n\r\nE\r\n");
    EXPECT_EQ(std::vector<std::string>{"E"}, f.parts());
}

// A first line of another boundary than announced is followed only once it comes again before the
// announced one: until then the stream is held, for no more than its first part's worth. It was
// followed once a header block's worth of bytes had come, so that a preamble's line was taken for
// the boundary whenever the announced one came in a later read.
TEST(Multipart, AnUndecidedOpeningIsHeldNoLongerThanAPart)
{
    Feeder f;
    f.filter.boundary("b");
    std::string const first = "--camera\r\nContent-Length: 3\r\n\r\nABC\r\nX-Long: " + std::string(2000, 'y');
    f.push(first);
    EXPECT_EQ("--b", f.filter.boundary());
    EXPECT_EQ(first, f.held());
    f.push("\r\n--camera\r\nContent-Length: 1\r\n\r\nD\r\n--camera\r\n");
    EXPECT_EQ("--camera", f.filter.boundary());
    EXPECT_EQ((std::vector<std::string>{"ABC", "D"}), f.parts());

    // Neither line within a part's worth: the announced boundary stays, and what was held goes as
    // preamble.
    Feeder g;
    g.filter.boundary("b");
    g.push("--camera\r\n\r\n");
    std::string const chunk(65536, 'x');
    std::size_t held = 0;
    for (std::size_t sent = 0; sent < Zelm::Limits::MULTIPART_PART_SIZE + 2 * chunk.size(); sent += chunk.size()) {
        g.push(chunk);
        held = std::max(held, g.buffer.size());
    }
    EXPECT_LE(held, Zelm::Limits::MULTIPART_PART_SIZE + 2 * Zelm::Limits::MULTIPART_HEADER_BLOCK + chunk.size());
    EXPECT_LT(g.buffer.size(), chunk.size());
    g.push("\r\n--camera\r\n\r\nlost\r\n--b\r\nContent-Length: 2\r\n\r\nOK\r\n");
    EXPECT_EQ("--b", g.filter.boundary());
    EXPECT_EQ(std::vector<std::string>{"OK"}, g.parts());
    EXPECT_EQ(0u, g.logger.count()) << testing::PrintToString(g.logger.texts());
}

// A driver that resets the filter for a new connection while the opening of the old one was still
// undecided: the new stream is searched from its start, not from where the old one's search was.
TEST(Multipart, AResetWhileTheOpeningIsUndecidedSearchesTheNewStreamFromItsStart)
{
    Feeder f;
    f.filter.boundary("b");
    f.push("--camera\r\n\r\n" + std::string(200, 'x'));
    EXPECT_TRUE(f.parts().empty());
    f.buffer.consume(f.buffer.size());
    f.filter.resetMultipartFilterState();
    f.push("--camera\r\n\r\n--b\r\nContent-Length: 2\r\n\r\nAB\r\n");
    EXPECT_EQ(std::vector<std::string>{"AB"}, f.parts());
    EXPECT_EQ("--b", f.filter.boundary());
}

TEST(Multipart, WithoutABoundaryEverythingIsDiscarded)
{
    Feeder f;
    f.push("--b\r\n\r\nABC\r\n--b\r\n");
    EXPECT_TRUE(f.parts().empty());
    EXPECT_EQ("", f.held());
}

TEST(Multipart, HeaderBoundaryWithItsOwnDashes)
{
    // boundary=--myboundary: RFC 2046 makes the delimiter "----myboundary"; cameras that write it
    // so and cameras that write "--myboundary" both work, and no dash reaches a body.
    for (char const* delimiter : {"----myboundary", "--myboundary"}) {
        Feeder f;
        f.filter.boundary("--myboundary");
        f.push(part("Content-Type: image/jpeg\r\n", "AB", delimiter) + part("Content-Length: 2\r\n", "CD", delimiter)
               + delimiter + "\r\n");
        EXPECT_EQ((std::vector<std::string>{"AB\r\n", "CD"}), f.parts()) << delimiter;
    }
}

TEST(Multipart, HeaderBlocksEndingWithTheirLengthLine)
{
    Feeder f;
    f.filter.boundary("b");
    f.filter.enableProcessHeaderWithoutEnd();
    f.push("--b\r\nContent-Type: image/jpeg\r\nContent-Length: 4\r\nABCD\r\n--b\r\nContent-Length: 1\r\n\r\nE\r\n");
    EXPECT_EQ((std::vector<std::string>{"ABCD", "E"}), f.parts());
    // Without the setting such a block has no end and the part is lost, not misread.
    Feeder g;
    g.filter.boundary("b");
    g.push("--b\r\nContent-Length: 4\r\nABCD\r\n--b\r\nContent-Length: 1\r\n\r\nE\r\n");
    EXPECT_EQ((std::vector<std::string>{"E"}), g.parts());
}

TEST(Multipart, HeadersWithoutEndAreGivenUp)
{
    Feeder f;
    f.filter.boundary("b");
    std::string const endless = "--b\r\nX-Long: " + std::string(2000, 'a') + "\r\n";
    f.push(endless.substr(0, 1000));
    EXPECT_EQ(endless.substr(5, 995), f.held()) << "below the limit the rest is awaited";
    f.push(endless.substr(1000) + "\r\nlost\r\n--b\r\nContent-Length: 1\r\n\r\nE\r\n");
    EXPECT_EQ(std::vector<std::string>{"E"}, f.parts());
}

TEST(Multipart, PartsAboveTheLimitAreSkippedWithoutHoldingThem)
{
    std::size_t const limit = Zelm::Limits::MULTIPART_PART_SIZE;
    std::string const chunk(65536, 'x');
    // A declared length above the limit, and a part without length that never reaches a boundary
    // within the limit: both are dropped as they come, and the stream goes on.
    for (std::string const headers : {"Content-Length: " + std::to_string(limit + 1) + "\r\n", std::string()}) {
        Feeder f;
        f.filter.boundary("b");
        f.push("--b\r\n" + headers + "\r\n");
        std::size_t sent = 0;
        std::size_t held = 0;
        while (sent < limit + 2 * chunk.size()) {
            f.push(chunk);
            sent += chunk.size();
            held = std::max(held, f.buffer.size());
        }
        f.push("\r\n--b\r\nContent-Length: 2\r\n\r\nOK\r\n");
        EXPECT_EQ(std::vector<std::string>{"OK"}, f.parts()) << headers;
        EXPECT_LE(held, limit + chunk.size()) << headers;
        EXPECT_EQ(1u, f.logger.countContaining("is above the limit")) << headers;
    }
}

} // namespace
