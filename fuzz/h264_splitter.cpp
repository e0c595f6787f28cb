// Fuzz target for the H.264 stream splitter: Annex B bytes in pieces of any size, losses of sync,
// and a derived class that sometimes asks to stop. Input: operations (FuzzH26x.h) of kind 0
// (bytes), 1 (Reset) or 2 (bytes, after which the next frame asks to stop). Seeds: pieces of the
// elementary streams of tests/peers/make-h26x-rtp.sh.
#include "FuzzH26x.h"

#include "filters/h26x/H264Splitter.h"

namespace {

class Splitter : public H264Splitter {
public:
    int CallBack(unsigned char* data, unsigned long size, bool) override
    {
        FuzzH26x::check(size > 0);
        FuzzH26x::touch(Zelm::Utility::ByteRange(reinterpret_cast<char*>(data), reinterpret_cast<char*>(data) + size));
        int const stop = stopNext ? 1 : 0;
        stopNext = false;
        return stop;
    }
    void CallBackSEI(int type, unsigned long size, unsigned char* payload) override
    {
        FuzzH26x::check(type >= 0);
        FuzzH26x::touch(Zelm::Utility::ByteRange(reinterpret_cast<char*>(payload), reinterpret_cast<char*>(payload) + size));
    }
    bool stopNext = false;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    Splitter splitter;
    splitter.seiEnabled = size > 0 && (data[0] & 1) != 0;
    FuzzH26x::Operations operations(data, size);
    std::uint8_t kind = 0;
    Zelm::Utility::ByteRange bytes;
    while (operations.next(kind, bytes)) {
        if ((kind & 3) == 1) {
            splitter.Reset();
            continue;
        }
        splitter.stopNext = (kind & 3) == 2;
        splitter.Split(reinterpret_cast<unsigned char const*>(bytes.begin()), static_cast<int>(bytes.size()));
    }
    splitter.Split(nullptr, 0);
    return 0;
}
