// Dating of one played track across the PLAYs of its session: the gate at the head of the track's
// chain that holds the packets coming between a PLAY and its answer (bounded), and the switch to
// the mapping the answer gives at the PLAY's first packet, told by its RTP sequence number
// (RFC 3550 section 5.1, RFC 2326 section 12.33).
#include "playback/TrackDating.h"

#include <exception>
#include <utility>

#include "Limits.h"
#include "LoggerHelper.h"
#include "filters/FilterInfo.h"

namespace Zelm {
namespace Utility {

namespace {

std::uint16_t sequenceOf(ByteRange packet)
{
    if (packet.size() < 4)
        return 0; // not an RTP packet: the RTP filter refuses it and dates nothing
    unsigned char const* p = reinterpret_cast<unsigned char const*>(packet.begin());
    return static_cast<std::uint16_t>((p[2] << 8) | p[3]);
}

// Sequence numbers from first on, within half the 16-bit cycle (RFC 3550 appendix A.1): the
// packets of the PLAY that starts at first, not those of the PLAY before it still under way.
bool fromOn(std::uint16_t sequence, std::uint16_t first)
{
    return static_cast<std::uint16_t>(sequence - first) < 0x8000;
}

} // namespace

// The first link of the track's chain: passes packets on, telling the dating each one's sequence
// number, or holds them while a PLAY waits for its answer.
class TrackDating::Gate {
public:
    Gate(std::shared_ptr<TrackDating> dating, DynamicStreamFilter* chain) : m_dating(std::move(dating)), m_chain(chain)
    {
        m_dating->m_gate = this;
    }
    ~Gate()
    {
        if (m_dating->m_gate == this)
            m_dating->m_gate = nullptr;
    }

    ByteRange process(ByteRange& in)
    {
        ByteRange const packet = in;
        in = ByteRange(in.end(), in.end());
        TrackDating& dating = *m_dating;
        if (dating.m_holding) {
            if (dating.hold(packet))
                return ByteRange(packet.end(), packet.end());
            dating.release();
        }
        dating.m_sequence = sequenceOf(packet);
        return packet;
    }

    // The source has ended (an RTCP BYE): no answer will bring more of what is held.
    ByteRange endOfStream()
    {
        if (m_dating->m_holding)
            m_dating->releaseAsBefore();
        return ByteRange();
    }

    // One held packet through the links behind the gate, as the chain would have taken it.
    void pass(std::vector<char> const& bytes)
    {
        ByteRange packet(bytes.data(), bytes.data() + bytes.size());
        for (auto link = m_chain->links.begin(); link != m_chain->links.end(); ++link) {
            if (link->getFilter() != this)
                continue;
            m_dating->m_sequence = sequenceOf(packet);
            try {
                m_chain->processBuffer(std::next(link), packet);
            } catch (std::exception const& e) {
                // As the RTSP client does for a packet it feeds: the chain starts again from the
                // next key frame, and nothing escapes onto the io_context thread.
                ZELM_WARNING(m_dating->m_logger, " " << m_dating->m_name << " filter chain failed on a packet held for "
                                                     << "the PLAY answer: " << e.what());
                m_chain->processInfo(boost::any(FilterInfo::StreamOutOfSync()));
            }
            return;
        }
    }

private:
    std::shared_ptr<TrackDating> m_dating;
    DynamicStreamFilter* m_chain;
};

TrackDating::TrackDating(PreciseTimestampGenerator generator, std::string control, ILogger* logger, std::string name)
    : m_generator(std::move(generator)), m_control(std::move(control)), m_logger(logger), m_name(std::move(name))
{
}

TrackDating::~TrackDating() = default;

void TrackDating::install(std::shared_ptr<TrackDating> const& dating, DynamicStreamFilter& chain, RTPFilter& rtp)
{
    chain.links.push_front(new DynamicStreamFilter::ChainLinkImpl<Gate>(&chain, dating, &chain));
    rtp.timestampConverter = [dating](std::uint32_t rtpTime) { return dating->date(rtpTime); };
}

http::RtpInfoEntry const* TrackDating::streamOf(
    std::vector<http::RtpInfoEntry> const& streams, std::string const& control, std::size_t tracks)
{
    for (http::RtpInfoEntry const& stream : streams)
        if (http::sameStreamUrl(stream.url, control))
            return &stream;
    if (tracks == 1 && streams.size() == 1)
        return &streams.front();
    return nullptr;
}

void TrackDating::holdForAnswer()
{
    m_holding = true;
}

void TrackDating::answered(Anchor const& anchor)
{
    m_next = anchor;
    m_releasingHeld = true;
    release();
    m_releasingHeld = false;
}

void TrackDating::releaseAsBefore()
{
    release();
}

boost::optional<std::uint64_t> TrackDating::date(std::uint32_t rtpTime)
{
    // The PLAY's first packet has the sequence number or the RTP time that RTP-Info gives.
    // Servers read the number for RTP-Info a few packets late: GStreamer sends the parameter sets
    // and the first fragments of the key picture it starts at under lower numbers, with the RTP
    // time it names. Where neither is given, nothing tells the held packets of the PLAY from
    // those of the one before: they are dated as before, and the PLAY's packets start with the
    // first after its answer.
    if (m_next
        && ((m_next->rtpTime && rtpTime == *m_next->rtpTime)
            || (m_next->sequence ? fromOn(m_sequence, *m_next->sequence) : !m_releasingHeld))) {
        m_generator.restart(m_next->start);
        if (m_next->rtpTime)
            m_generator.anchor(*m_next->rtpTime);
        m_next = boost::none;
    }
    return m_generator(rtpTime);
}

void TrackDating::release()
{
    m_holding = false;
    std::vector<std::vector<char>> held;
    held.swap(m_held);
    m_heldBytes = 0;
    for (std::vector<char> const& packet : held) {
        if (!m_gate)
            return;
        m_gate->pass(packet);
    }
}

bool TrackDating::hold(ByteRange packet)
{
    auto const now = std::chrono::steady_clock::now();
    bool const late = !m_held.empty()
        && now - m_holdingSince > std::chrono::milliseconds(Limits::PLAY_ANSWER_HOLD_MS);
    if (late || m_held.size() >= Limits::PLAY_ANSWER_HELD_PACKETS
        || m_heldBytes + packet.size() > Limits::PLAY_ANSWER_HELD_BYTES) {
        ZELM_WARNING(m_logger, " " << m_name << " packets keep coming without the answer to PLAY: "
                                   << m_held.size() << " packets of " << m_heldBytes << " bytes held for "
                                   << std::chrono::duration_cast<std::chrono::milliseconds>(
                                          now - (m_held.empty() ? now : m_holdingSince))
                                          .count()
                                   << " ms; they and those until the answer are dated as before the PLAY");
        return false;
    }
    if (m_held.empty())
        m_holdingSince = now;
    m_held.emplace_back(packet.begin(), packet.end());
    m_heldBytes += packet.size();
    return true;
}

} // namespace Utility
} // namespace Zelm
