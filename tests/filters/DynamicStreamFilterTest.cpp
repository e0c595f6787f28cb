// The run-time filter chain and the compile-time one: the pass, consume, record broadcast,
// lookup, appending during a pass, zero-copy hand-over and record identity across modules.
#include <dlfcn.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <boost/mpl/vector.hpp>
#include <gtest/gtest.h>

#include "filters/BufferSender.h"
#include "filters/DynamicStreamFilter.h"
#include "filters/StreamFilter.h"
#include "support/RecordingLogger.h"

using namespace Zelm::Utility;

namespace {

std::string text(ByteRange range)
{
    return std::string(range.begin(), range.end());
}

ByteRange rangeOf(std::string const& bytes)
{
    return ByteRange(bytes.data(), bytes.data() + bytes.size());
}

// Hands its input on unchanged (the output points into the input) and records what it saw.
struct PassThrough {
    ByteRange process(ByteRange& in)
    {
        seen.push_back(in.begin());
        ByteRange const out = in;
        in = ByteRange(in.end(), in.end());
        return out;
    }
    void consume(ByteRange rest) { rests.push_back(text(rest)); }

    std::vector<char const*> seen;
    std::vector<std::string> rests;
};

// Takes everything and records bytes, where they were, and the records it was told.
struct Sink {
    ByteRange process(ByteRange& in)
    {
        pointers.push_back(in.begin());
        bytes += text(in);
        in = ByteRange(in.end(), in.end());
        if (log)
            log->push_back(name + ":bytes");
        return in;
    }
    void handleInfo(boost::any const& info)
    {
        if (FilterInfo::SetKeyFrame const* key = FilterInfo::get<FilterInfo::SetKeyFrame>(info))
            keys.push_back(key->isKeyFrame);
        else if (FilterInfo::SetTimeStamp const* time = FilterInfo::get<FilterInfo::SetTimeStamp>(info))
            timestamps.push_back(time->timestamp);
        else
            ++others;
        if (log)
            log->push_back(name + ":info");
    }

    std::string name = "sink";
    std::vector<std::string>* log = nullptr;
    std::string bytes;
    std::vector<char const*> pointers;
    std::vector<bool> keys;
    std::vector<std::uint64_t> timestamps;
    int others = 0;
};

// Wants more data: takes nothing and offers nothing.
struct Hungry {
    ByteRange process(ByteRange& in)
    {
        ++calls;
        return ByteRange(in.begin(), in.begin());
    }
    int calls = 0;
};

// Takes a few bytes per call and offers nothing.
struct Nibbler {
    ByteRange process(ByteRange& in)
    {
        std::size_t const n = std::min(take, in.size());
        in = ByteRange(in.begin() + n, in.end());
        return ByteRange(in.begin(), in.begin());
    }
    std::size_t take = 3;
};

// Offers its input one byte per call.
struct Splitter {
    ByteRange process(ByteRange& in)
    {
        if (in.empty())
            return in;
        ByteRange const out(in.begin(), in.begin() + 1);
        in = ByteRange(in.begin() + 1, in.end());
        return out;
    }
    void consume(ByteRange) {}
};

// Emits a key-frame record from inside process, before its output.
struct Emitter {
    virtual void emitInfo(boost::any const& info) = 0;
    virtual Zelm::ILogger* getLogger() const = 0;

    ByteRange process(ByteRange& in)
    {
        emitInfo(boost::any(FilterInfo::SetKeyFrame{true}));
        if (log)
            log->push_back("emitter:returns");
        ByteRange const out = in;
        in = ByteRange(in.end(), in.end());
        return out;
    }
    void handleInfo(boost::any const&)
    {
        if (log)
            log->push_back("emitter:info");
    }
    std::vector<std::string>* log = nullptr;
};

// Appends a sink to its own chain while its process runs.
struct Appender {
    ByteRange process(ByteRange& in)
    {
        if (chain && !appended)
            appended = &chain->append<Sink>();
        ByteRange const out = in;
        in = ByteRange(in.end(), in.end());
        return out;
    }
    DynamicStreamFilter* chain = nullptr;
    Sink* appended = nullptr;
};

// Offers the same bytes for ever without taking any input.
struct Stuck {
    ByteRange process(ByteRange&) { return rangeOf(held); }
    std::string held = "xyz";
};

struct Thrower {
    ByteRange process(ByteRange& in)
    {
        in = ByteRange(in.begin() + 1, in.end());
        throw std::runtime_error("bad data");
    }
};

std::vector<std::string>* g_destructionLog = nullptr;

struct Logged {
    ~Logged() { g_destructionLog->push_back(name); }
    ByteRange process(ByteRange& in) { return ByteRange(in.end(), in.end()); }
    std::string name;
};

// A filter whose handleInfo its link must not call.
struct Deaf {
    ByteRange process(ByteRange& in) { return ByteRange(in.end(), in.end()); }
    void handleInfo(boost::any const&) { ++heard; }
    int heard = 0;
};

} // namespace

template <>
struct Zelm::Utility::ChainLinkTraits<Deaf> {
    static constexpr bool forwardConsume = false;
    static constexpr bool forwardHandleInfo = false;
};

TEST(DynamicStreamFilter, ChainWithoutLinksTakesEveryInputWhole)
{
    DynamicStreamFilter chain;
    std::string const data = "abc";
    ByteRange in = rangeOf(data);
    chain.filter(in);
    EXPECT_TRUE(in.empty());
    EXPECT_EQ(in.begin(), data.data() + 3);
}

TEST(DynamicStreamFilter, EmptyInputReachesTheFirstLinkOnce)
{
    DynamicStreamFilter chain;
    Hungry& hungry = chain.append<Hungry>();
    ByteRange in;
    chain.filter(in);
    EXPECT_EQ(hungry.calls, 1);
}

TEST(DynamicStreamFilter, EmptyOutputStopsThePassAndUntakenInputStaysInTheStreambuf)
{
    DynamicStreamFilter chain;
    chain.append<Nibbler>();
    boost::asio::streambuf buffer;
    std::ostream(&buffer) << "abcdef";
    chain.filter(buffer);
    // The nibbler took three bytes and offered nothing, which ends the pass.
    EXPECT_EQ(buffer.size(), 3u);
    EXPECT_EQ(std::string(static_cast<char const*>(buffer.data().data()), buffer.size()), "def");
    std::ostream(&buffer) << "gh";
    chain.filter(buffer);
    EXPECT_EQ(std::string(static_cast<char const*>(buffer.data().data()), buffer.size()), "gh");
}

TEST(DynamicStreamFilter, ConsumeShowsWhereTheNextLinkStopped)
{
    DynamicStreamFilter chain;
    PassThrough& first = chain.append<PassThrough>();
    chain.append<Nibbler>();
    std::string const data = "abcdef";
    ByteRange in = rangeOf(data);
    chain.filter(in);
    ASSERT_EQ(first.rests.size(), 1u);
    EXPECT_EQ(first.rests[0], "def");
    EXPECT_TRUE(in.empty());
}

TEST(DynamicStreamFilter, OneInputMayYieldSeveralOutputsEachHandedDownBeforeTheNext)
{
    DynamicStreamFilter chain;
    chain.append<Splitter>();
    Sink& sink = chain.append<Sink>();
    std::string const data = "abcd";
    ByteRange in = rangeOf(data);
    chain.filter(in);
    EXPECT_EQ(sink.bytes, "abcd");
    ASSERT_EQ(sink.pointers.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i)
        EXPECT_EQ(sink.pointers[i], data.data() + i);
}

TEST(DynamicStreamFilter, BytesPassBetweenLinksWithoutACopy)
{
    DynamicStreamFilter chain;
    PassThrough& first = chain.append<PassThrough>();
    PassThrough& second = chain.append<PassThrough>();
    Sink& sink = chain.append<Sink>();
    std::string const data(1500, 'x');
    ByteRange in = rangeOf(data);
    chain.filter(in);
    ASSERT_EQ(sink.pointers.size(), 1u);
    EXPECT_EQ(first.seen.at(0), data.data());
    EXPECT_EQ(second.seen.at(0), data.data());
    EXPECT_EQ(sink.pointers[0], data.data());
}

TEST(DynamicStreamFilter, RecordReachesEveryLinkIncludingTheEmitterBeforeItsProcessReturns)
{
    std::vector<std::string> log;
    DynamicStreamFilter chain;
    chain.append<PassThrough>();
    Emitter& emitter = chain.append<Emitter>();
    emitter.log = &log;
    Sink& sink = chain.append<Sink>();
    sink.log = &log;
    std::string const data = "frame";
    ByteRange in = rangeOf(data);
    chain.filter(in);
    std::vector<std::string> const expected = {"emitter:info", "sink:info", "emitter:returns", "sink:bytes"};
    EXPECT_EQ(log, expected);
    EXPECT_EQ(sink.keys, std::vector<bool>{true});
}

TEST(DynamicStreamFilter, RecordOfAnUnknownTypePassesEveryLinkAndChangesNothing)
{
    struct Unknown {
        int value;
    };
    DynamicStreamFilter chain;
    Sink& first = chain.append<Sink>();
    Deaf& deaf = chain.append<Deaf>();
    Sink& last = chain.append<Sink>();
    chain.processInfo(boost::any(Unknown{3}));
    EXPECT_EQ(first.others, 1);
    EXPECT_EQ(last.others, 1);
    EXPECT_TRUE(first.keys.empty());
    // A link whose traits switch handleInfo off never calls the filter's.
    EXPECT_EQ(deaf.heard, 0);
}

TEST(DynamicStreamFilter, FindReturnsTheFirstLinkOfAType)
{
    DynamicStreamFilter chain;
    EXPECT_EQ(chain.find<Sink>(), nullptr);
    chain.append<PassThrough>();
    Sink& first = chain.append<Sink>();
    chain.append<Sink>();
    EXPECT_EQ(chain.find<Sink>(), &first);
    EXPECT_EQ(chain.find<Hungry>(), nullptr);
}

TEST(DynamicStreamFilter, LinkAppendedDuringAPassReceivesThatOutput)
{
    DynamicStreamFilter chain;
    Appender& appender = chain.append<Appender>();
    appender.chain = &chain;
    std::string const data = "late";
    ByteRange in = rangeOf(data);
    chain.filter(in);
    ASSERT_NE(appender.appended, nullptr);
    EXPECT_EQ(appender.appended->bytes, "late");
}

TEST(DynamicStreamFilter, FilterThatNeverTakesAnythingDoesNotHangThePass)
{
    DynamicStreamFilter chain;
    chain.append<Stuck>();
    chain.append<Hungry>();
    std::string const data = "abc";
    ByteRange in = rangeOf(data);
    chain.filter(in);
    EXPECT_EQ(in.size(), 3u);
}

TEST(DynamicStreamFilter, ExceptionOfAFilterReachesTheFeederWithTheInputWhereTheFilterLeftIt)
{
    DynamicStreamFilter chain;
    chain.append<Thrower>();
    std::string const data = "abc";
    ByteRange in = rangeOf(data);
    EXPECT_THROW(chain.filter(in), std::runtime_error);
    EXPECT_EQ(in.begin(), data.data() + 1);
}

TEST(DynamicStreamFilter, LinksAreDestroyedFirstToLast)
{
    std::vector<std::string> log;
    g_destructionLog = &log;
    {
        DynamicStreamFilter chain;
        chain.append<Logged>().name = "a";
        chain.append<Logged>().name = "b";
        chain.append<Logged>().name = "c";
    }
    EXPECT_EQ(log, (std::vector<std::string>{"a", "b", "c"}));
    g_destructionLog = nullptr;
}

TEST(DynamicStreamFilter, LinkSuppliesTheChainLoggerToItsFilter)
{
    KovraTest::RecordingLogger logger;
    DynamicStreamFilter chain(&logger);
    Emitter& emitter = chain.append<Emitter>();
    EXPECT_EQ(emitter.getLogger(), &logger);
    DynamicStreamFilter::ChainLinkBase& link = chain.links.front();
    EXPECT_EQ(link.getFilter(), static_cast<void*>(&emitter));
    EXPECT_STREQ(link.getFilterTypeId().name(), typeid(Emitter).name());
}

TEST(DynamicStreamFilter, RecordsFromAModuleWithItsOwnTypeInfoAreRecognisedByName)
{
    std::string const path = std::string(KOVRA_TEST_MODULE_DIR) + "/RecordEmitterModule.so";
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << dlerror();
    auto emitKey = reinterpret_cast<void (*)(DynamicStreamFilter*, bool)>(dlsym(module, "kovraTestEmitKeyFrame"));
    auto emitTime =
        reinterpret_cast<void (*)(DynamicStreamFilter*, unsigned long long)>(dlsym(module, "kovraTestEmitTimeStamp"));
    auto keyType = reinterpret_cast<std::type_info const* (*)()>(dlsym(module, "kovraTestKeyFrameType"));
    ASSERT_TRUE(emitKey && emitTime && keyType);
    // The module's type_info is a different object with the same name: only a name match finds it.
    ASSERT_NE(keyType(), &typeid(FilterInfo::SetKeyFrame));
    EXPECT_STREQ(keyType()->name(), typeid(FilterInfo::SetKeyFrame).name());

    DynamicStreamFilter chain;
    Sink& sink = chain.append<Sink>();
    emitKey(&chain, true);
    emitTime(&chain, 1234);
    EXPECT_EQ(sink.keys, std::vector<bool>{true});
    EXPECT_EQ(sink.timestamps, std::vector<std::uint64_t>{1234});
    EXPECT_EQ(sink.others, 0);
    dlclose(module);
}

TEST(DynamicStreamFilter, FrameStatisticsComeFromTheChainsSender)
{
    KovraTest::RecordingLogger logger;
    DynamicStreamFilter empty(&logger);
    empty.append<PassThrough>();
    EXPECT_EQ(empty.getFramesStatistics(), "");
    empty.logLastFrameStatistic();
    EXPECT_EQ(logger.count(), 0u);

    DynamicStreamFilter chain(&logger);
    chain.append<PassThrough>();
    chain.append<VideoBufferSendingFilter>();
    std::string const report = chain.getFramesStatistics();
    EXPECT_EQ(report.rfind("Reported 0 video frames.", 0), 0u) << report;
    chain.logLastFrameStatistic();
    ASSERT_EQ(logger.count(), 1u);
    EXPECT_EQ(logger.records()[0].level, 1u);
    EXPECT_EQ(logger.records()[0].text.rfind(" All Reported 0 video frames.", 0), 0u);

    DynamicStreamFilter silent;
    silent.append<VideoBufferSendingFilter>();
    silent.logLastFrameStatistic(); // no logger: nothing to write to
}

TEST(StreamFilter, FixedChainRunsTheSamePassAndBroadcast)
{
    StreamFilter<boost::mpl::vector<PassThrough, Emitter, Sink>> chain;
    std::vector<std::string> log;
    chain.get<1>().log = &log;
    chain.get<2>().log = &log;
    boost::asio::streambuf buffer;
    std::ostream(&buffer) << "abc";
    char const* const begin = static_cast<char const*>(buffer.data().data());
    chain.filter(buffer);
    EXPECT_EQ(buffer.size(), 0u);
    EXPECT_EQ(chain.get<2>().bytes, "abc");
    EXPECT_EQ(chain.get<2>().pointers.at(0), begin);
    EXPECT_EQ(log, (std::vector<std::string>{"emitter:info", "sink:info", "emitter:returns", "sink:bytes"}));
    EXPECT_EQ(chain.getLogger(), nullptr);
}
