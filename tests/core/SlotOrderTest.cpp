// The virtual-table slots of the interfaces that a host or a driver built elsewhere calls through:
// a declaration moved in a header moves the slot and breaks every binary built against the old
// order, without a compiler error anywhere.
#include <cstddef>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "AsyncComplexOperation.h"
#include "device/Unit.h"
#include "filters/DynamicStreamFilter.h"
#include "http/HttpAuthorizer.h"
#include "sdk/ActionHandlers.h"
#include "sdk/ChannelHandlers.h"
#include "support/VirtualSlots.h"

namespace {

using KovraTest::virtualSlot;

struct Slot {
    char const* operation;
    std::ptrdiff_t slot;
    std::ptrdiff_t expected;
};

void expectSlots(std::vector<Slot> const& slots)
{
    for (Slot const& s : slots)
        EXPECT_EQ(s.expected, s.slot) << s.operation;
}

} // namespace

TEST(SlotOrder, ChainLinksKeepTheFilterOperationsBeforeTheDestructorAndAddedOnesAfterIt)
{
    typedef Zelm::Utility::DynamicStreamFilter::ChainLinkBase Link;
    // Slots 5 and 6 are the destructor's two entries.
    expectSlots({
        {"process", virtualSlot(&Link::process), 0},
        {"consume", virtualSlot(&Link::consume), 1},
        {"handleInfo", virtualSlot(&Link::handleInfo), 2},
        {"getFilter", virtualSlot(&Link::getFilter), 3},
        {"getFilterTypeId", virtualSlot(&Link::getFilterTypeId), 4},
        {"endOfStream", virtualSlot(&Link::endOfStream), 7},
    });
}

TEST(SlotOrder, UnitParentsPutTheirThreeOperationsBeforeTheDestructor)
{
    typedef Zelm::Utility::UnitParent Parent;
    expectSlots({
        {"getLoggerOwner", virtualSlot(&Parent::getLoggerOwner), 0},
        {"getDriverInfo", virtualSlot(&Parent::getDriverInfo), 1},
        {"getIoContext", virtualSlot(&Parent::getIoContext), 2},
    });
}

TEST(SlotOrder, HostHandlersFollowTheContractQueriesAndTheDestructor)
{
    // The dynamic parameters arrive as a size_t length: a narrower type is another function.
    void (Zelm::IDynamicParametersHandler::*finished)(Zelm::IContract*, char const*, std::size_t)
        = &Zelm::IDynamicParametersHandler::Finished;
    void* (Zelm::IContract::*query)(char const*) = &Zelm::IContract::QueryInterface;
    void const* (Zelm::IContract::*constQuery)(char const*) const = &Zelm::IContract::QueryInterface;
    expectSlots({
        {"IContract const QueryInterface", virtualSlot(constQuery), 0},
        {"IContract QueryInterface", virtualSlot(query), 1},
        {"IAsyncDeviceChannelHandler Failed", virtualSlot(&Zelm::GDRV::IAsyncDeviceChannelHandler::Failed), 4},
        {"IAsyncDeviceChannelHandler Started", virtualSlot(&Zelm::GDRV::IAsyncDeviceChannelHandler::Started), 5},
        {"IAsyncDeviceChannelHandler Stopped", virtualSlot(&Zelm::GDRV::IAsyncDeviceChannelHandler::Stopped), 6},
        {"IAsyncDeviceChannelHandler SignalLost", virtualSlot(&Zelm::GDRV::IAsyncDeviceChannelHandler::SignalLost),
            7},
        {"IAsyncActionHandler Finished", virtualSlot(&Zelm::IAsyncActionHandler::Finished), 4},
        {"IDynamicParametersHandler Failed", virtualSlot(&Zelm::IDynamicParametersHandler::Failed), 4},
        {"IDynamicParametersHandler Finished", virtualSlot(finished), 5},
        {"ISettingsChangedHandler SettingsChanged", virtualSlot(&Zelm::ISettingsChangedHandler::SettingsChanged), 4},
    });
}

TEST(SlotOrder, CancellationAndAuthorisersKeepTheirDestructorWhereTheDesignPutsIt)
{
    // ICancellation: cancel first, then the destructor. IHttpAuthorizer: the destructor first.
    expectSlots({
        {"ICancellation cancel", virtualSlot(&Zelm::http::ICancellation::cancel), 0},
        {"IHttpAuthorizer authMethod", virtualSlot(&Zelm::http::IHttpAuthorizer::authMethod), 2},
    });
}
