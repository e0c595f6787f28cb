// The run-time filter chain: the pass over the links, the broadcast of records, and the frame
// report of the chain's sender.
#include "filters/DynamicStreamFilter.h"

#include <cstring>

#include "LoggerHelper.h"
#include "filters/MediaClock.h"
#include "rtp/Statistics.h"

namespace Zelm {
namespace Utility {

DynamicStreamFilter::DynamicStreamFilter(ILogger* chainLogger) : logger(chainLogger) {}

// Links go first to last, each with its filter.
DynamicStreamFilter::~DynamicStreamFilter()
{
    while (!links.empty())
        links.pop_front();
}

void DynamicStreamFilter::filter(ByteRange& in)
{
    processBuffer(links.begin(), in);
}

void DynamicStreamFilter::filter(boost::asio::streambuf& buffer)
{
    char const* begin = static_cast<char const*>(buffer.data().data());
    ByteRange in(begin, begin + buffer.size());
    filter(in);
    buffer.consume(static_cast<std::size_t>(in.begin() - begin));
}

void DynamicStreamFilter::processBuffer(Links::iterator position, ByteRange& in)
{
    if (position == links.end()) {
        in = ByteRange(in.end(), in.end());
        return;
    }
    ChainLinkBase& link = *position;
    for (;;) {
        char const* const before = in.begin();
        ByteRange const out = link.process(in);
        if (out.empty())
            return;
        // The next position is taken only now, so a link appended during process gets this output.
        ByteRange rest = out;
        processBuffer(std::next(position), rest);
        link.consume(rest);
        if (in.empty())
            return;
        // A filter that neither took input nor had any of its output taken would be offered the
        // same bytes for ever.
        if (in.begin() == before && rest.begin() == out.begin())
            return;
    }
}

void DynamicStreamFilter::processInfo(boost::any const& info)
{
    // Plain iteration is safe against links appended by a handler: list iterators stay valid.
    for (ChainLinkBase& link : links)
        link.handleInfo(info);
}

void DynamicStreamFilter::endOfStream()
{
    processInfo(boost::any(FilterInfo::EndOfStream()));
    for (Links::iterator position = links.begin(); position != links.end(); ++position) {
        ByteRange const out = position->endOfStream();
        if (out.empty())
            continue;
        ByteRange rest = out;
        processBuffer(std::next(position), rest);
        position->consume(rest);
    }
}

namespace {

// Mangled names of the senders whose report a chain gives, in the order they are looked for.
// Compared as text, so the senders need not be visible here.
char const* const SENDER_TYPE_NAMES[] = {
    "N4Zelm7Utility10H264FilterE",
    "N4Zelm7Utility24VideoBufferSendingFilterE",
    "N4Zelm7Utility28AudioBufferG7xxSendingFilterE",
    "N4Zelm7Utility27AudioBufferAACSendingFilterE",
    "N4Zelm7Utility27AudioBufferPcmSendingFilterE",
    "N4Zelm7Utility34AudioCompressedBufferSendingFilterE",
};

} // namespace

std::string DynamicStreamFilter::getFramesStatistics()
{
    for (char const* name : SENDER_TYPE_NAMES) {
        for (ChainLinkBase& link : links) {
            if (std::strcmp(link.getFilterTypeId().name(), name) != 0)
                continue;
            // Every sender is a FramesStatistic; the link is the complete object.
            FramesStatistic const* statistic = dynamic_cast<FramesStatistic const*>(&link);
            if (statistic)
                return statistic->getFramesStatistic(MediaClock::now(), 0, false);
            break;
        }
    }
    return std::string();
}

void DynamicStreamFilter::logLastFrameStatistic()
{
    std::string const text = getFramesStatistics();
    if (text.empty() || !logger)
        return;
    ZELM_INFO(logger, " All " << text);
}

} // namespace Utility
} // namespace Zelm
