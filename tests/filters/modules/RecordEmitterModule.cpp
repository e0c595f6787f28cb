// A driver-like module built with hidden visibility: its copies of the record types' type_info
// are its own, so records it sends into a chain can be matched only by type name.
#include <typeinfo>

#include "filters/DynamicStreamFilter.h"
#include "filters/FilterInfo.h"

#define MODULE_EXPORT extern "C" __attribute__((visibility("default")))

MODULE_EXPORT void kovraTestEmitKeyFrame(Zelm::Utility::DynamicStreamFilter* chain, bool key)
{
    chain->processInfo(boost::any(Zelm::Utility::FilterInfo::SetKeyFrame{key}));
}

MODULE_EXPORT void kovraTestEmitTimeStamp(Zelm::Utility::DynamicStreamFilter* chain, unsigned long long timestamp)
{
    chain->processInfo(boost::any(Zelm::Utility::FilterInfo::SetTimeStamp{timestamp}));
}

MODULE_EXPORT std::type_info const* kovraTestKeyFrameType()
{
    return &typeid(Zelm::Utility::FilterInfo::SetKeyFrame);
}
