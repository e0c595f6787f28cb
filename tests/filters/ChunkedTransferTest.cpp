// Chunked transfer decoding: the read condition of the asynchronous body reader, both chunked
// filters, and the filter timeout watch.
#include <gtest/gtest.h>

#include <algorithm>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "filters/ChunkedTransfer.h"
#include "filters/DynamicStreamFilter.h"
#include "support/FakeMediaClock.h"
#include "support/RecordingLogger.h"

using namespace Zelm::Utility;
using Zelm::http::ChunkReadMatch;

namespace {

ByteRange rangeOf(std::string const& s)
{
    return ByteRange(s.data(), s.data() + s.size());
}

std::string text(ByteRange r)
{
    return std::string(r.begin(), r.end());
}

// Records the records a filter emits and, as its chain would, hands them to the filter itself.
template <class Filter>
struct Harness : Filter {
    explicit Harness(Zelm::ILogger* log = nullptr) : log(log) {}
    void emitInfo(boost::any const& info) override
    {
        if (FilterInfo::is<FilterInfo::StreamOutOfSync>(info))
            records.push_back("oos");
        else if (FilterInfo::is<FilterInfo::FilterTimeout>(info))
            records.push_back("timeout");
        if constexpr (ChainLinkTraits<Filter>::forwardHandleInfo)
            this->Filter::handleInfo(info);
    }
    Zelm::ILogger* getLogger() const override { return log; }
    Zelm::ILogger* log;
    std::vector<std::string> records;
};

struct Match {
    std::uint64_t chunkSize = 0;
    std::uint64_t lineLength = 0;
    std::pair<char const*, bool> operator()(std::string const& data, std::size_t from = 0)
    {
        return ChunkReadMatch(chunkSize, lineLength)(data.data() + from, data.data() + data.size());
    }
};

std::string const BODY = "4\r\nWiki\r\n5\r\npedia\r\n0\r\n\r\n";

} // namespace

TEST(ChunkReadMatch, ReadsTheSizeLineOnceAndWaitsForTheData)
{
    std::string data = "1a\r\n" + std::string(25, 'd');
    Match m;
    auto r = m(data);
    EXPECT_FALSE(r.second);
    EXPECT_EQ(r.first, data.data() + 4) << "the retry starts after the size line";
    EXPECT_EQ(m.lineLength, 4u);
    EXPECT_EQ(m.chunkSize, 26u);
    data += "d";
    r = m(data, 4);
    EXPECT_TRUE(r.second);
    EXPECT_EQ(r.first, data.data() + data.size());
}

TEST(ChunkReadMatch, SizeLineGrammar)
{
    struct Case {
        char const* name;
        std::string data;
        bool matches;
        std::uint64_t size;
        std::uint64_t line; // 0 with a match: malformed, the read ends at once
        std::size_t end;    // where the match ends
    } const cases[] = {
        {"blank lines and blanks in front count in the line", "\r\n \t1\r\nx", true, 1, 7, 8},
        {"leading zeros", "0000000001\r\nx", true, 1, 12, 13},
        {"zero chunk ends after its line", "0\r\n", true, 0, 3, 3},
        {"chunk extension is ignored", "1a;name=value\r\n" + std::string(26, 'd'), true, 26, 15, 41},
        {"blanks before the line end", "3 \r\nabc", true, 3, 4, 7},
        {"lone LF", "3\nabc", true, 3, 2, 5},
        {"lone CR: the data begins behind it", "3\rabc", true, 3, 2, 5},
        {"not hexadecimal", "zz\r\n", true, 0, 0, 0},
        {"text after the digits", "1a garbage\r\n", true, 0, 0, 0},
        {"above the chunk limit", "1000001\r\n", true, 0, 0, 0},
        {"above 32 bits", "100000000\r\n", true, 0, 0, 0},
        {"endless leading zeros", std::string(2000, '0'), true, 0, 0, 0},
        {"line not complete", "1a", false, 0, 0, 0},
        {"CR is the last byte", "1a\r", false, 0, 0, 0},
        {"empty", "", false, 0, 0, 0},
    };
    for (Case const& c : cases) {
        Match m;
        auto const r = m(c.data);
        EXPECT_EQ(r.second, c.matches) << c.name;
        EXPECT_EQ(m.lineLength, c.line) << c.name;
        if (c.matches) {
            EXPECT_EQ(r.first - c.data.data(), static_cast<std::ptrdiff_t>(c.end)) << c.name;
            EXPECT_EQ(m.chunkSize, c.size) << c.name;
        } else {
            EXPECT_EQ(r.first, c.data.data()) << c.name << ": the line is read again from its start";
        }
    }
}

TEST(ChunkReadMatch, CrAtTheEndIsReadAgainWhenTheLfArrives)
{
    std::string data = "1a\r";
    Match m;
    EXPECT_FALSE(m(data).second);
    data += "\n" + std::string(26, 'd');
    auto const r = m(data);
    EXPECT_TRUE(r.second);
    EXPECT_EQ(m.lineLength, 4u);
}

TEST(ChunkReadMatch, WorksAsTheConditionOfAReadUntilOnASocket)
{
    using boost::asio::ip::tcp;
    boost::asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    tcp::socket client(io), server(io);
    client.connect(acceptor.local_endpoint());
    acceptor.accept(server);
    boost::asio::write(server, boost::asio::buffer(BODY));

    boost::asio::streambuf buffer;
    std::string body;
    for (;;) {
        std::uint64_t size = 0, line = 0;
        boost::asio::read_until(client, buffer, ChunkReadMatch(size, line));
        ASSERT_NE(line, 0u);
        if (size == 0)
            break;
        char const* data = static_cast<char const*>(buffer.data().data());
        body.append(data + line, data + line + size);
        buffer.consume(line + size);
    }
    EXPECT_EQ(body, "Wikipedia");
}

TEST(ChunkedTransferFilter, DecodesEveryCompleteChunkAndLeavesAnIncompleteOne)
{
    Harness<ChunkedTransferFilter> filter;
    std::string const cut = BODY.substr(0, 8);
    ByteRange in = rangeOf(cut);
    EXPECT_TRUE(filter.process(in).empty());
    EXPECT_EQ(in.begin(), cut.data()) << "the size line waits for its data";

    ByteRange whole = rangeOf(BODY);
    ByteRange const out = filter.process(whole);
    EXPECT_EQ(text(out), "Wikipedia");
    EXPECT_TRUE(whole.empty());
    // What the next filter leaves leads the next output.
    filter.consume(ByteRange(out.begin() + 4, out.end()));
    std::string const more = "2\r\n!!\r\n";
    ByteRange next = rangeOf(more);
    EXPECT_EQ(text(filter.process(next)), "pedia!!");
    EXPECT_TRUE(filter.records.empty());
}

TEST(ChunkedTransferFilter, ExtensionIsIgnoredAndAMalformedLineIsALossOfSync)
{
    KovraTest::RecordingLogger logger;
    Harness<ChunkedTransferFilter> filter(&logger);
    std::string const extension = "1a;name=value\r\n" + std::string(26, 'x') + "\r\n";
    ByteRange in = rangeOf(extension);
    ByteRange const decoded = filter.process(in);
    EXPECT_EQ(decoded.size(), 26u);
    filter.consume(ByteRange(decoded.end(), decoded.end()));

    std::string const garbage = "hello world\r\n3\r\nabc\r\n";
    ByteRange g = rangeOf(garbage);
    EXPECT_EQ(text(filter.process(g)), "abc");
    EXPECT_EQ(filter.records, std::vector<std::string>{"oos"});
    EXPECT_TRUE(logger.contains("Chunk size line is not a hexadecimal size"));
}

TEST(ChunkedTransferFilter, ChunkNotClosedByCrLfOrAboveTheLimitIsALossOfSync)
{
    Harness<ChunkedTransferFilter> filter;
    std::string const unclosed = "3\r\nabcXY2\r\nok\r\n";
    ByteRange in = rangeOf(unclosed);
    ByteRange const out = filter.process(in);
    EXPECT_EQ(filter.records, std::vector<std::string>{"oos"});
    EXPECT_EQ(text(out).find("abc"), std::string::npos) << "the unclosed chunk's data is not handed on";

    Harness<ChunkedTransferFilter> huge;
    std::string const sixteenF = "ffffffffffffffff\r\nabc";
    ByteRange h = rangeOf(sixteenF);
    EXPECT_TRUE(huge.process(h).empty());
    EXPECT_EQ(huge.records, std::vector<std::string>{"oos"}) << "a size above the limit is never waited for";
}

TEST(ChunkedTransfer, BothFiltersTakeLinesEndedByALoneLf)
{
    // Hand-written device servers end chunk lines, and the data, with LF alone.
    std::string const bodies[] = {
        "4\nWiki\n5\npedia\n0\n\n",
        "4\r\nWiki\n5\npedia\r\n0\r\n\r\n",
        "4;ext=1\nWiki\r\n5 \npedia\n0\n\n",
    };
    for (std::string const& body : bodies) {
        Harness<ChunkedTransferFilter> all;
        ByteRange in = rangeOf(body);
        EXPECT_EQ(text(all.process(in)), "Wikipedia") << body;
        EXPECT_TRUE(all.records.empty()) << body;

        DynamicStreamFilter chain;
        chain.append<ChunkedTransferEncodingFilter>();
        struct Collect {
            ByteRange process(ByteRange& in)
            {
                taken.append(in.begin(), in.end());
                in = ByteRange(in.end(), in.end());
                return in;
            }
            std::string taken;
        };
        Collect& out = chain.append<Collect>();
        ByteRange whole = rangeOf(body);
        chain.filter(whole);
        EXPECT_EQ(out.taken, "Wikipedia") << body;
    }
    // A CR followed by anything but LF still closes no chunk.
    Harness<ChunkedTransferFilter> broken;
    std::string const unclosed = "3\nabc\rX2\nok\n";
    ByteRange in = rangeOf(unclosed);
    EXPECT_EQ(text(broken.process(in)).find("abc"), std::string::npos);
    EXPECT_EQ(broken.records, std::vector<std::string>{"oos"});
}

TEST(ChunkedTransferEncodingFilter, DecodesOneChunkPerCall)
{
    Harness<ChunkedTransferEncodingFilter> filter;
    std::string const one = "5\r\nhello\r\n";
    ByteRange in = rangeOf(one);
    ByteRange const hello = filter.process(in);
    EXPECT_EQ(text(hello), "hello");
    EXPECT_TRUE(in.empty());
    filter.consume(ByteRange(hello.end(), hello.end()));

    std::string const cut = "5\r\nhel";
    ByteRange c = rangeOf(cut);
    EXPECT_TRUE(filter.process(c).empty());
    EXPECT_EQ(c.begin(), cut.data());

    for (std::string tiny : {std::string(), std::string("5")}) {
        ByteRange t = rangeOf(tiny);
        EXPECT_TRUE(filter.process(t).empty());
        EXPECT_EQ(t.begin(), tiny.data());
    }

    std::string const end = "0\r\n\r\n";
    ByteRange e = rangeOf(end);
    EXPECT_TRUE(filter.process(e).empty());
    EXPECT_TRUE(e.empty());
}

TEST(ChunkedTransferEncodingFilter, InAChainLeftOverOutputLeadsTheNextChunk)
{
    struct TakeThree {
        ByteRange process(ByteRange& in)
        {
            std::size_t const n = std::min<std::size_t>(3, in.size());
            taken += std::string(in.begin(), in.begin() + n);
            in = ByteRange(in.begin() + n, in.end());
            return ByteRange(in.begin(), in.begin());
        }
        std::string taken;
    };
    DynamicStreamFilter chain;
    chain.append<ChunkedTransferEncodingFilter>();
    TakeThree& next = chain.append<TakeThree>();
    boost::asio::streambuf buffer;
    std::ostream(&buffer) << "5\r\nhello\r\n2\r\n!!\r\n";
    chain.filter(buffer);
    // "hel" of the first chunk, then "lo" again in front of "!!".
    EXPECT_EQ(next.taken, "hello!");
    EXPECT_EQ(buffer.size(), 0u);
}

TEST(ChunkedTransferEncodingFilter, MalformedLineOrUnclosedChunkIsALossOfSyncAndDecodingResumes)
{
    KovraTest::RecordingLogger logger;
    Harness<ChunkedTransferEncodingFilter> filter(&logger);
    std::string const first = "3\r\nabc\r\n";
    ByteRange in = rangeOf(first);
    EXPECT_EQ(text(filter.process(in)), "abc"); // left unused by the next filter

    std::string const garbage = "not a size\r\n2\r\nok\r\n";
    ByteRange g = rangeOf(garbage);
    ByteRange const ok = filter.process(g);
    EXPECT_EQ(text(ok), "ok") << "the loss of sync dropped the unused bytes";
    EXPECT_EQ(filter.records, std::vector<std::string>{"oos"});
    EXPECT_TRUE(logger.contains("[collapsed 10]Failed to parse chunked header, trying to restore stream..."));
    filter.consume(ByteRange(ok.end(), ok.end()));

    std::string const unclosed = "2\r\nabXX\r\n1\r\nz\r\n";
    ByteRange u = rangeOf(unclosed);
    EXPECT_EQ(text(filter.process(u)), "z");
    EXPECT_EQ(filter.records, (std::vector<std::string>{"oos", "oos"}));
}

TEST(ChunkedTransferEncodingFilter, StreamOutOfSyncFromTheChainDropsDecodedBytes)
{
    Harness<ChunkedTransferEncodingFilter> filter;
    std::string const first = "3\r\nabc\r\n";
    ByteRange in = rangeOf(first);
    filter.process(in);
    filter.handleInfo(boost::any(FilterInfo::StreamOutOfSync()));
    std::string const second = "1\r\nd\r\n";
    ByteRange s = rangeOf(second);
    EXPECT_EQ(text(filter.process(s)), "d");
    filter.handleInfo(boost::any(FilterInfo::FilterTimeout())); // ignored
}

TEST(ChunkedTransferEncodingFilter, TimeoutIsReportedOnlyAfterDataAndPastTheLimit)
{
    KovraTest::FakeMediaClock clock(1000000);
    KovraTest::RecordingLogger logger;
    Harness<ChunkedTransferEncodingFilter> filter(&logger);
    int calls = 0;
    filter.setTimeoutHandler([&] { ++calls; });
    std::string const waiting = "5\r\nhe";
    ByteRange w = rangeOf(waiting);
    clock.advance(60000);
    filter.process(w);
    EXPECT_TRUE(filter.records.empty()) << "before any chunk, no timeout";

    std::string const chunk = "1\r\na\r\n";
    ByteRange c = rangeOf(chunk);
    filter.process(c);
    clock.advance(10000);
    filter.process(w);
    EXPECT_TRUE(filter.records.empty());
    clock.advance(1);
    filter.process(w);
    EXPECT_EQ(filter.records, std::vector<std::string>{"timeout"});
    EXPECT_EQ(calls, 1);
    std::string const lineCut = "5\r";
    ByteRange l = rangeOf(lineCut);
    filter.process(l);
    EXPECT_EQ(calls, 2) << "reported again until a chunk arrives";
    std::vector<std::string> const texts = logger.texts();
    // A chunk that has not all arrived, then a size line that has not.
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "[collapsed 10]Timeout occured."), 1);
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "[collapsed 10]Timeout occured"), 1);
    EXPECT_EQ(l.begin(), lineCut.data());
}

TEST(FilterTimeoutNotifyer, ReportsPastTheDefaultTimeoutAndCallsTheHandlerOnItsRecord)
{
    KovraTest::FakeMediaClock clock(5000000);
    struct Notifier : FilterTimeoutNotifyer {
        void emitInfo(boost::any const& info) override { emitted += FilterInfo::is<FilterInfo::FilterTimeout>(info); }
        int emitted = 0;
    } notifier;
    int calls = 0;
    EXPECT_FALSE(notifier.proccessTimeout());
    notifier.handleInfo(boost::any(FilterInfo::FilterTimeout())); // no handler: nothing
    notifier.setTimeoutHandler([&] { ++calls; });
    notifier.updateTime();
    EXPECT_EQ(FilterTimeoutNotifyer::timeoutMilliseconds(), 10000u);
    clock.advance(10000);
    EXPECT_FALSE(notifier.proccessTimeout());
    clock.advance(1);
    EXPECT_TRUE(notifier.proccessTimeout());
    EXPECT_EQ(notifier.emitted, 1);
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(notifier.proccessTimeout()) << "until data passes again";
    notifier.updateTime();
    EXPECT_FALSE(notifier.proccessTimeout());
    notifier.handleInfo(boost::any(FilterInfo::FilterTimeout()));
    notifier.handleInfo(boost::any(FilterInfo::StreamOutOfSync()));
    EXPECT_EQ(calls, 3);
}
