// The last link of an H.264 chain: splits the Annex B stream into access units and sends each one
// to the host as a compressed frame; chosen SEI messages travel to the sender as user data.
#pragma once

#include <cstdint>
#include <set>

#include <boost/any.hpp>

#include "filters/BufferSender.h"
#include "filters/FilterInfo.h"
#include "filters/h26x/H264Splitter.h"

namespace Zelm {
namespace Utility {

class H264Filter : public VideoBufferSendingFilter, private H264Splitter {
public:
    H264Filter();
    ~H264Filter() override;

    virtual void emitInfo(boost::any const& info) = 0;

    // Takes the whole input; frames leave through the sender, so the output is always empty.
    ByteRange process(ByteRange& input);
    void handleInfo(boost::any const& info);

    // Switches SEI parsing on and asks for messages of this payload type (5: user data
    // unregistered) to be passed on as user data.
    void enableSeiTypeParsing(int type);
    void setVersion(int) {}

    int CallBack(unsigned char* data, unsigned long size, bool isKeyFrame) override;
    void CallBackSEI(int payloadType, unsigned long payloadSize, unsigned char* payload) override;

private:
    std::set<int> m_seiTypes;
    std::uint64_t m_reportedOverflows;
    FilterInfo::Reusable<FilterInfo::SetKeyFrame> m_keyFrameInfo;
    FilterInfo::Reusable<FilterInfo::UserData> m_userDataInfo;
};

} // namespace Utility
} // namespace Zelm
