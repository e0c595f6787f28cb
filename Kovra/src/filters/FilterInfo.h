// Side-information records that travel beside the bytes of a filter chain (timestamp, RTP marker,
// key frame, user data, loss of sync, timeout, audio format, parameter sets), how a receiver
// recognises them, and a reusable holder that lets a per-packet emitter broadcast without
// allocating.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <typeinfo>

#include <boost/any.hpp>
#include <boost/range/iterator_range.hpp>

namespace Zelm {
namespace Utility {

namespace FilterInfo {

// The stream lost continuity; filters drop their partial state.
struct StreamOutOfSync {
};

// Timestamp of the data or frame that follows (library milliseconds; bit 56 marks a relative time).
struct SetTimeStamp {
    std::uint64_t timestamp;
};

// Marker bit of the RTP packet whose payload follows.
struct SetRTPMarker {
    bool marker;
};

// Whether the frame that follows is a key frame.
struct SetKeyFrame {
    bool isKeyFrame;
};

// One user-data payload; the range is valid only while the record is being broadcast.
struct UserData {
    boost::iterator_range<char const*> const* data;
};

// The sender ended the stream (an RTCP BYE): a filter that holds a complete unit until the next
// one begins hands it over now, as no next one will come.
struct EndOfStream {
};

// No data passed for the timeout period.
struct FilterTimeout {
};

struct SetBitrate {
    std::uint32_t bitrate;
};

struct SetSampleRate {
    std::uint32_t sampleRate;
};

struct SetChannels {
    std::uint32_t channels;
};

struct SetBitPerSample {
    std::uint32_t bitPerSample;
};

struct SetAvgBytesPerSecond {
    std::uint32_t avgBytesPerSecond;
};

struct SetBlockAlign {
    std::uint32_t blockAlign;
};

// Type identity by name: the same name pointer, or the same name text unless the name begins
// with '*' (a type local to one module). A record built by a driver's own module carries that
// module's type_info, so pointer equality alone would miss it. Names that differ in their first
// character are told apart without a call.
inline bool sameType(std::type_info const& a, std::type_info const& b)
{
    char const* na = a.name();
    char const* nb = b.name();
    if (na == nb)
        return true;
    if (na[0] != nb[0])
        return false;
    return na[0] != '*' && std::strcmp(na, nb) == 0;
}

namespace detail {

// The records of the video path, which come with every packet or frame. A name pointer equal to
// one of theirs is that record, so a receiver that asks for other types is answered without
// comparing names, which it would otherwise do for every record it does not handle.
inline bool isKnownRecord(char const* name)
{
    return name == typeid(SetTimeStamp).name() || name == typeid(SetRTPMarker).name()
           || name == typeid(SetKeyFrame).name() || name == typeid(StreamOutOfSync).name()
           || name == typeid(UserData).name();
}

} // namespace detail

// The position among Ts of the type of the record info holds; sizeof...(Ts) for none of them or
// an empty info. Name pointers are compared first, names only for a record from another module.
template <class... Ts>
std::size_t indexOf(boost::any const& info)
{
    std::size_t const none = sizeof...(Ts);
    if (info.empty())
        return none;
    std::type_info const& type = info.type();
    char const* const name = type.name();
    char const* const names[] = {typeid(Ts).name()...};
    for (std::size_t i = 0; i < none; ++i)
        if (name == names[i])
            return i;
    if (detail::isKnownRecord(name))
        return none; // one of them by its pointer, and none of Ts
    std::type_info const* const types[] = {&typeid(Ts)...};
    for (std::size_t i = 0; i < none; ++i)
        if (sameType(type, *types[i]))
            return i;
    return none;
}

// The record of type T held by info, or null.
template <class T>
T const* get(boost::any const& info)
{
    return indexOf<T>(info) == 0 ? boost::unsafe_any_cast<T>(&info) : nullptr;
}

template <class T>
bool is(boost::any const& info)
{
    return get<T>(info) != nullptr;
}

// A record kept inside its emitter and overwritten per event, so that a filter which emits a
// record for every packet allocates its boost::any once. The emitter must not emit the same
// holder again from inside that holder's own broadcast.
template <class T>
class Reusable {
public:
    Reusable() : m_any(T()) {}
    explicit Reusable(T const& value) : m_any(value) {}

    boost::any const& with(T const& value)
    {
        *boost::unsafe_any_cast<T>(&m_any) = value;
        return m_any;
    }
    boost::any const& any() const { return m_any; }

private:
    boost::any m_any;
};

} // namespace FilterInfo

// The stream's SDP parameter sets as Annex B bytes, each after the start code 00 00 00 01.
struct SpropParameters {
    std::string parameterSets;
};

// G.7xx stream description; also the row type of the G.7xx codec table.
struct G7xxInfoPlain {
    char const* codecName;
    std::uint32_t bitrate;
    std::int32_t encoding; // a Zelm::MFF::AudioEncoding value
};

} // namespace Utility
} // namespace Zelm
