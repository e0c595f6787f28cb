// H.264 filter: the splitter feeding the video sender.
#include "filters/h26x/H264Filter.h"

#include <climits>

#include "Limits.h"

namespace Zelm {
namespace Utility {

namespace {
unsigned int const COLLAPSE_PERIOD = 1000;
}

H264Filter::H264Filter() : m_reportedOverflows(0) {}

H264Filter::~H264Filter() {}

ByteRange H264Filter::process(ByteRange& input)
{
    unsigned char const* data = reinterpret_cast<unsigned char const*>(input.begin());
    std::size_t left = input.size();
    while (left > 0) {
        int const chunk = left > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(left);
        Split(data, chunk);
        data += chunk;
        left -= static_cast<std::size_t>(chunk);
    }
    input = ByteRange(input.end(), input.end());
    if (overflows() != m_reportedOverflows) {
        m_reportedOverflows = overflows();
        ZELM_LOG_COLLAPSED(*this, getLogger(), LogLevel::Error, COLLAPSE_PERIOD,
                           " H.264 stream without frame boundaries outgrew "
                               << Limits::H264_SPLITTER_BUFFER_SIZE
                               << " bytes: the buffered data is dropped and the stream resumes at the next key frame.");
    }
    return input;
}

void H264Filter::handleInfo(boost::any const& info)
{
    // The sender part takes every record first; what it did tells this part what came, without
    // comparing the record's type once more for every record of every packet.
    std::uint64_t const losses = outOfSyncCounter();
    VideoBufferSendingFilter::handleInfo(info);
    setStreamTag(currentTimestamp());
    if (outOfSyncCounter() != losses)
        Reset();
    else if (FilterInfo::is<FilterInfo::EndOfStream>(info))
        EndOfStream();
}

void H264Filter::enableSeiTypeParsing(int type)
{
    seiEnabled = true;
    m_seiTypes.insert(type);
}

int H264Filter::CallBack(unsigned char* data, unsigned long size, bool isKeyFrame)
{
    emitInfo(m_keyFrameInfo.with(FilterInfo::SetKeyFrame{isKeyFrame}));
    // A frame is complete only when the next one begins, so the timestamp announced last is the
    // next frame's; the frame goes out with the one that came with its own first slice.
    std::uint64_t const latest = currentTimestamp();
    setCurrentTimestamp(frameStreamTag());
    ByteRange frame(reinterpret_cast<char const*>(data), reinterpret_cast<char const*>(data) + size);
    VideoBufferSendingFilter::process(frame);
    setCurrentTimestamp(latest);
    return 0;
}

void H264Filter::CallBackSEI(int payloadType, unsigned long payloadSize, unsigned char* payload)
{
    if (m_seiTypes.find(payloadType) == m_seiTypes.end())
        return;
    ByteRange const range(reinterpret_cast<char const*>(payload), reinterpret_cast<char const*>(payload) + payloadSize);
    emitInfo(m_userDataInfo.with(FilterInfo::UserData{&range}));
}

} // namespace Utility
} // namespace Zelm
