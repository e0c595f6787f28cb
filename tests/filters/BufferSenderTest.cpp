// The video sender and the sinks: key-frame waiting, frame marks, delivery to live and storage
// handlers, allocation failures, user data and its limits.
#include <gtest/gtest.h>

#include <thread>

#include "Limits.h"
#include "filters/BufferSender.h"
#include "filters/DynamicStreamFilter.h"
#include "support/FakeMediaClock.h"
#include "support/FrameFactoryDouble.h"
#include "support/MediaHandlersDouble.h"
#include "support/RecordingLogger.h"

using namespace Zelm::Utility;

namespace {

// Wires one sending filter into a chain and points its sink at the doubles held in the same
// object. The sink keeps raw addresses of handler, factory and mark, so a copied or moved Sender
// would still deliver into the original; keep it as a plain local.
struct Sender {
    explicit Sender(Zelm::ILogger* logger = nullptr) : chain(logger), sender(chain.append<VideoBufferSendingFilter>())
    {
        VideoSinkParams sink;
        // Sender does not derive from IContract. The cast address serves only as an identity to
        // compare with in the delivered frame and must not be dereferenced.
        sink.sender = reinterpret_cast<Zelm::IContract*>(this);
        sink.handler = &handler;
        sink.factory = &factory;
        sink.frameMark = &mark;
        sender.sink = sink;
        sender.codecName = "H264";
    }

    void frame(std::string const& bytes)
    {
        ByteRange in(bytes.data(), bytes.data() + bytes.size());
        chain.filter(in);
        // The range must be fully consumed whatever becomes of the frame, so this check also
        // covers the tests in which the frame is dropped.
        EXPECT_TRUE(in.empty());
    }
    void key(bool isKey) { chain.processInfo(boost::any(FilterInfo::SetKeyFrame{isKey})); }
    void time(std::uint64_t t) { chain.processInfo(boost::any(FilterInfo::SetTimeStamp{t})); }
    void outOfSync() { chain.processInfo(boost::any(FilterInfo::StreamOutOfSync())); }
    void userData(std::string const& bytes)
    {
        // The event carries a pointer to this local range, which is gone once the call returns. A
        // filter that holds packets until the next frame therefore has to copy the bytes.
        ByteRange const range(bytes.data(), bytes.data() + bytes.size());
        chain.processInfo(boost::any(FilterInfo::UserData{&range}));
    }

    // Must stay declared before sender: members are initialised in declaration order, and the
    // reference is bound to what chain.append returns.
    DynamicStreamFilter chain;
    VideoBufferSendingFilter& sender;
    KovraTest::FrameFactoryDouble factory;
    KovraTest::RecordingVideoHandler handler;
    bool mark = false;
};

std::string bytesOf(KovraTest::FrameRecord const& frame)
{
    return std::string(frame.bytes.begin(), frame.bytes.end());
}

} // namespace

TEST(VideoSender, FramesBeforeTheFirstKeyFrameAreDroppedWithoutAMark)
{
    Sender s;
    s.frame("p-frame");
    // An explicit non-key event must not end the wait either; the first frame was sent with no key
    // event at all.
    s.key(false);
    s.frame("p-frame");
    EXPECT_EQ(s.handler.count(), 0u);
    EXPECT_FALSE(s.mark);
    // The drop happens before a buffer is requested, so waiting for a key frame costs no
    // allocation.
    EXPECT_TRUE(s.factory.allocations().empty());
}

TEST(VideoSender, FrameGoesToTheHandlerWithTimestampKeyFlagAndName)
{
    Sender s;
    // Time and key flag arrive as separate events ahead of the bytes and apply to the frame that
    // follows, so they have to be sent before frame().
    s.time(1704067200040);
    s.key(true);
    s.frame("IDR");
    s.time(1704067200080);
    s.key(false);
    s.frame("P");
    std::vector<KovraTest::FrameRecord> const frames = s.handler.frames();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(bytesOf(frames[0]), "IDR");
    EXPECT_EQ(frames[0].timestamp, 1704067200040u);
    EXPECT_TRUE(frames[0].key);
    EXPECT_EQ(frames[0].name, "H264");
    EXPECT_EQ(frames[0].sender, reinterpret_cast<Zelm::IContract*>(&s));
    // Delivery is synchronous, on the thread that called the chain. That is why these tests can
    // read the handler right after frame() without waiting.
    EXPECT_EQ(frames[0].thread, std::this_thread::get_id());
    EXPECT_EQ(bytesOf(frames[1]), "P");
    EXPECT_EQ(frames[1].timestamp, 1704067200080u);
    EXPECT_FALSE(frames[1].key);
    EXPECT_TRUE(s.mark);
    auto const allocations = s.factory.allocations();
    ASSERT_EQ(allocations.size(), 2u);
    EXPECT_EQ(allocations[0].size, 3u);
    EXPECT_EQ(allocations[0].kind, KovraTest::AllocationKind::Compressed);
    EXPECT_EQ(s.sender.frameCounter(), 2u);
}

TEST(VideoSender, EmptyFrameSetsTheMarkAndDeliversNothing)
{
    Sender s;
    s.key(true);
    // With the key flag set, an empty frame gets as far as the mark but not to allocation. A frame
    // dropped while waiting for a key frame leaves the mark alone.
    s.frame("");
    EXPECT_TRUE(s.mark);
    EXPECT_EQ(s.handler.count(), 0u);
    EXPECT_TRUE(s.factory.allocations().empty());
}

TEST(VideoSender, LossOfSyncWaitsForTheNextKeyFrameWithTheSameCollapsedMessage)
{
    KovraTest::RecordingLogger logger;
    Sender s(&logger);
    s.key(true);
    s.frame("a");
    for (int i = 0; i < 1000; ++i)
        s.outOfSync();
    // The last key event was true, yet this frame is lost: a key flag received before the loss
    // does not count, and only a new key(true) resumes delivery.
    s.frame("lost");
    s.key(false);
    s.frame("still lost");
    s.key(true);
    s.frame("b");
    std::vector<KovraTest::FrameRecord> const frames = s.handler.frames();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(bytesOf(frames[1]), "b");
    EXPECT_EQ(s.sender.outOfSyncCounter(), 1000u);
    // Written on the 1st and the 1000th loss, the same text each time.
    std::vector<std::string> texts;
    for (std::string const& t : logger.texts())
        if (t.find("Stream out of sync.") != std::string::npos)
            texts.push_back(t);
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0], "[collapsed 1000]Stream out of sync.");
    EXPECT_EQ(texts[1], texts[0]);

    // Above DEBUG nothing is written, and the state changes all the same.
    KovraTest::RecordingLogger quiet(1);
    Sender q(&quiet);
    q.key(true);
    q.outOfSync();
    // No key event follows the loss, so the frame must be dropped even though nothing was logged.
    q.frame("x");
    EXPECT_EQ(quiet.count(), 0u);
    EXPECT_EQ(q.handler.count(), 0u);
}

TEST(VideoSender, KeyFramesOnlyDropsOtherFrames)
{
    Sender s;
    s.sender.keyFramesOnly = true;
    s.key(true);
    s.frame("key");
    s.key(false);
    s.frame("delta");
    ASSERT_EQ(s.handler.count(), 1u);
    EXPECT_EQ(bytesOf(s.handler.frames()[0]), "key");
}

TEST(VideoSender, FailedAllocationOrMissingFactoryDropsTheFrame)
{
    KovraTest::RecordingLogger logger;
    Sender s(&logger);
    s.key(true);
    s.factory.failAllocations(true);
    s.frame("gone");
    EXPECT_EQ(s.handler.count(), 0u);
    EXPECT_EQ(s.sender.frameCounter(), 0u);
    s.factory.failAllocations(false);
    s.factory.handOutBuffersWithoutMemory(true);
    s.frame("no memory");
    EXPECT_EQ(s.handler.count(), 0u);
    // Two frames were tried but only one buffer exists, since the failed allocation produced none.
    // This one belongs to the second attempt.
    ASSERT_EQ(s.factory.compressedBuffers().size(), 1u);
    EXPECT_TRUE(s.factory.compressedBuffers()[0]->destroyed) << "a buffer without memory goes back to the host";
    s.factory.handOutBuffersWithoutMemory(false);
    // Gets through without a new key event, so a failed allocation does not send the filter back
    // to waiting as a loss of sync does.
    s.frame("back");
    EXPECT_EQ(s.handler.count(), 1u);

    VideoSinkParams noFactory;
    s.sender.sink = noFactory;
    s.frame("nowhere");
    EXPECT_TRUE(logger.contains("the sink has no frame factory"));
}

TEST(VideoSender, StorageSinkHandsOverTheTrackAndAMissingHandlerReleasesTheBuffer)
{
    Sender s;
    KovraTest::RecordingStorageHandler storage;
    StorageSinkParams sink;
    sink.sender = reinterpret_cast<Zelm::IContract*>(&s);
    sink.handler = &storage;
    sink.track = "video";
    sink.factory = &s.factory;
    s.sender.sink = toSenderSink(VideoSink(sink));
    s.key(true);
    s.frame("stored");
    ASSERT_EQ(storage.count(), 1u);
    EXPECT_EQ(storage.frames()[0].track, "video");
    EXPECT_EQ(bytesOf(storage.frames()[0]), "stored");

    sink.handler = nullptr;
    // The sink is replaced in mid-stream with no new key event. The next frame still reaches
    // allocation, which the second buffer below proves.
    s.sender.sink = sink;
    s.frame("dropped");
    auto const buffers = s.factory.compressedBuffers();
    ASSERT_EQ(buffers.size(), 2u);
    EXPECT_TRUE(buffers[1]->destroyed);
    // Counting follows a successful allocation rather than delivery: "stored" and "dropped" make
    // 2, while a frame whose allocation failed is not counted.
    EXPECT_EQ(s.sender.frameCounter(), 2u) << "a released frame is still counted";
}

TEST(Sinks, LiveAudioSinkDeliversToTheAudioHandler)
{
    KovraTest::FrameFactoryDouble factory;
    KovraTest::RecordingAudioHandler audio;
    AudioSinkParams sink;
    sink.handler = &audio;
    sink.factory = &factory;
    SenderSink const converted = toSenderSink(AudioSink(sink));
    EXPECT_EQ(sinkFactory(converted), &factory);
    // An audio sink yields no frame mark, so code that uses the result must allow for null.
    EXPECT_EQ(sinkFrameMark(converted), nullptr);
    reportMediaFrame(converted, factory.AllocateG7xxAudioBuffer("G.711", 160, 5, 64000, Zelm::MFF::AE_ULAW));
    // A null buffer is ignored, so the count below stays at 1.
    reportMediaFrame(converted, nullptr);
    ASSERT_EQ(audio.count(), 1u);
    EXPECT_EQ(audio.frames()[0].type, Zelm::MFF::BT_G7XX_AUDIO);
    EXPECT_EQ(audio.frames()[0].bytes.size(), 160u);

    AudioSinkParams nobody;
    nobody.factory = &factory;
    // reportMediaFrame takes over the buffer: with no handler to pass it to, it has to destroy it
    // itself.
    reportMediaFrame(SenderSink(nobody), factory.AllocateAudioBuffer("AAC", 10, 6));
    EXPECT_TRUE(factory.audioBuffers().back()->destroyed);
}

TEST(VideoSender, UserDataGoesToItsHandlerWithTheNextFrame)
{
    Sender s;
    std::vector<std::string> received;
    std::uint64_t receivedTime = 0;
    s.sender.userDataHandler = [&](VideoBufferSendingFilter::UserDataPackets& packets, std::uint64_t time) {
        for (auto const& p : packets)
            received.emplace_back(p.begin(), p.end());
        receivedTime = time;
    };
    s.key(true);
    s.time(77);
    s.userData("sei-1");
    // An empty packet is not queued, so just two packets reach the handler.
    s.userData("");
    s.userData("sei-2");
    EXPECT_TRUE(received.empty());
    s.frame("frame");
    EXPECT_EQ(received, (std::vector<std::string>{"sei-1", "sei-2"}));
    // The packets carry the time in force when the frame goes out, here 77.
    EXPECT_EQ(receivedTime, 77u);
    EXPECT_EQ(s.sender.userDataPackets(), 0u);

    Sender nobody;
    nobody.userData("ignored");
    EXPECT_EQ(nobody.sender.userDataPackets(), 0u) << "no handler: dropped silently";
}

TEST(VideoSender, UserDataHasPacketCountAndTotalSizeLimits)
{
    KovraTest::RecordingLogger logger;
    Sender s(&logger);
    s.sender.userDataHandler = [](VideoBufferSendingFilter::UserDataPackets&, std::uint64_t) {};
    std::string const largest(Zelm::Limits::USER_DATA_PACKET_SIZE, 'u');
    s.userData(largest);
    EXPECT_EQ(s.sender.userDataPackets(), 1u);
    // The size limit is inclusive: 1048576 bytes were accepted above, and one byte more is refused
    // without disturbing the packet already held.
    s.userData(largest + "!");
    EXPECT_EQ(s.sender.userDataPackets(), 1u);
    EXPECT_TRUE(logger.contains(
        "User data packet dropped due packet or container size limitations. Passed packet size = 1048577 container size = 1"));

    // Packets of 1 MiB reach the total limit long before the packet count.
    for (int i = 0; i < 20; ++i)
        s.userData(largest);
    EXPECT_EQ(s.sender.userDataPackets(), Zelm::Limits::USER_DATA_TOTAL_SIZE / Zelm::Limits::USER_DATA_PACKET_SIZE);

    // A fresh Sender starts with an empty queue, and one-byte packets keep the total size small,
    // so only the packet count can stop them.
    Sender counted;
    counted.sender.userDataHandler = s.sender.userDataHandler;
    // The count is checked before adding: the 1001st packet finds 1000 held and is accepted, the
    // 1002nd finds 1001 and is refused.
    for (int i = 0; i < 1001; ++i)
        counted.userData("x");
    EXPECT_EQ(counted.sender.userDataPackets(), 1001u) << "with 1000 packets held one more is accepted";
    counted.userData("x");
    EXPECT_EQ(counted.sender.userDataPackets(), 1001u);
}

TEST(VideoSender, FrameRateIsPublishedUnderItsKey)
{
    KovraTest::FakeMediaClock clock(1704067200000);
    Sender s;
    std::vector<std::pair<std::string, std::string>> published;
    s.sender.statisticHandler = [&](std::string const& k, std::string const& v) { published.emplace_back(k, v); };
    s.key(true);
    // 276 frames, 40 ms apart on the fake clock, give 1000 / 40 = 25 per second. The last one is
    // sent 275 * 40 = 11000 ms after the first, a span in which the rate must be published exactly
    // once.
    for (int i = 0; i <= 275; ++i) {
        s.frame("f");
        clock.advance(40);
    }
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(published[0].first, "drv_fps");
    // Compared as text with six decimals, so the frame step should divide evenly; a step of 30 ms
    // would give a rounded fraction.
    EXPECT_EQ(published[0].second, "25.000000");
}
