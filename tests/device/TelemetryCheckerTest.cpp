// Range checks of telemetry commands against the limits of the driver description, their refusal
// texts, and the "unsupported" defaults of the telemetry contract.
#include <climits>
#include <functional>
#include <stdexcept>

#include <gtest/gtest.h>

#include "device/TelemetryChecker.h"
#include "support/RecordingLogger.h"

using namespace Zelm::GDRV;
using namespace Zelm::Utility;

namespace {

// Only value is set and the other fields keep their defaults, so the expected ranges below rest on
// this one number.
PropertyInt intProperty(int value)
{
    PropertyInt property;
    property.value = value;
    return property;
}

// Builds the descriptions under the names that Checker lists per channel. "undefined" has no entry
// on purpose: that channel has a name but no limits.
std::map<std::string, TelemetryInfo> telemetries()
{
    // Nearly complete, so most range checks run against it. The zoom position limits are left out,
    // which lets a direct or absolute zoom fail while pan and tilt pass.
    TelemetryInfo full;
    full.properties = {{"panSpeed", intProperty(100)}, {"tiltSpeed", intProperty(50)}, {"zoomSpeed", intProperty(7)},
        {"focusSpeed", intProperty(3)}, {"irisSpeed", intProperty(2)}, {"panStep", intProperty(10)},
        {"tiltStep", intProperty(5)}, {"zoomStep", intProperty(4)}, {"focusStep", intProperty(6)},
        // irisStep is of another type: it reads as missing.
        {"irisStep", PropertyBool()}, {"directPanMinPosition", intProperty(-180)},
        {"directPanMaxPosition", intProperty(180)}, {"directTiltMinPosition", intProperty(-90)},
        {"directTiltMaxPosition", intProperty(90)}, {"presetCount", intProperty(3)},
        {"presetSpeed", intProperty(9)}};
    // Zoom positions and the like are absent here.
    TelemetryInfo single;
    // With INT_MAX as limit the symmetric range is [-2147483647,2147483647], which leaves out just
    // INT_MIN, whose magnitude does not fit an int. There is no tiltSpeed, so a move whose pan
    // speed passes is refused at the second axis. A presetCount of 1 gives the range [0,0].
    single.properties = {{"presetCount", intProperty(1)}, {"panSpeed", intProperty(INT_MAX)}};
    TelemetryInfo broken;
    // Both values are negative. The limit -5 is printed as an unsigned magnitude, 4294967296 - 5 =
    // 4294967291, and refuses even speed 0. The count INT_MIN is expected back unchanged as the
    // maximum, whereas a missing count gives 0 - 1 = -1.
    broken.properties = {{"panSpeed", intProperty(-5)}, {"presetCount", intProperty(INT_MIN)}};
    return {{"full", full}, {"single", single}, {"broken", broken}};
}

class Checker : public TelemetryChecker {
public:
    // The position in the name list is the channel number: 0 is full, 1 single, 2 broken and 3 a
    // name without description, while 9 lies past the end. Reordering the list changes the meaning
    // of the table below. "PTZ[1]" is just the prefix of the refusal texts and does not follow the
    // channel.
    Checker(unsigned channel, Zelm::ILogger* logger)
        : TelemetryChecker(channel, telemetries(), {"full", "single", "broken", "undefined"}, "PTZ[1]", logger)
    {
    }
};

struct Case {
    char const* what;
    unsigned channel;
    // Takes a const checker, so the generic lambdas can call const methods only. A refused case is
    // called three times with different checkers and must give the same answer each time.
    std::function<bool(TelemetryChecker const&)> check;
    bool expected;
    char const* log; // the one refusal text, or null when nothing is logged
};

// Runs each case on a checker of its own; refused cases are repeated without a logger and with a
// quiet one, to show that the answer does not depend on logging.
TEST(TelemetryCheckerTest, LimitsOfTheDescription)
{
    // Continuous speeds and steps are checked against [-limit,limit], discrete speeds against
    // [0,limit], and positions against their own minimum and maximum. In the absolute move mask 4
    // selects pan, 2 tilt and 1 zoom: with mask 4 the values 999 of the other axes pass unchecked,
    // and mask 0 passes without any limits. A presetCount of 3 allows 0 to 2. Where two arguments
    // are bad, the first check decides: checkGoPreset(5, 10) reports the number 5, not the speed
    // 10. The speed of a direct move is not checked, so 12345 passes.
    Case const cases[] = {
        {"symmetric lower edge", 0, [](auto& c) { return c.checkMoveContinuous(-100, 50); }, true, nullptr},
        {"symmetric above", 0, [](auto& c) { return c.checkMoveContinuous(101, 0); }, false,
            "PTZ[1] error: pan speed(101) out of range [-100,100]"},
        {"second axis refused", 0, [](auto& c) { return c.checkMoveContinuous(0, -51); }, false,
            "PTZ[1] error: tilt speed(-51) out of range [-50,50]"},
        {"INT_MIN magnitude", 1, [](auto& c) { return c.checkMoveContinuous(INT_MIN, 0); }, false,
            "PTZ[1] error: pan speed(-2147483648) out of range [-2147483647,2147483647]"},
        {"not defined", 1, [](auto& c) { return c.checkMoveContinuous(0, 0); }, false,
            "PTZ[1] error: tilt speed parameter is not defined in rep file"},
        {"negative limit refuses", 2, [](auto& c) { return c.checkMoveContinuous(0, 0); }, false,
            "PTZ[1] error: pan speed(0) out of range [-4294967291,4294967291]"},
        {"other property type reads 0", 0, [](auto& c) { return c.checkIrisDiscrete(0, 1); }, false,
            "PTZ[1] error: iris step parameter is not defined in rep file"},
        {"zoom, focus, iris continuous", 0,
            [](auto& c) { return c.checkZoomContinuous(-7) && c.checkFocusContinuous(3) && c.checkIrisContinuous(2); },
            true, nullptr},
        {"discrete within", 0, [](auto& c) { return c.checkMoveDiscrete(-10, 100, 5, 50); }, true, nullptr},
        {"discrete speed 0..max", 0, [](auto& c) { return c.checkMoveDiscrete(10, 101, 0, 0); }, false,
            "PTZ[1] error: pan speed(101) out of range [0,100]"},
        {"zoom discrete step", 0, [](auto& c) { return c.checkZoomDiscrete(5, 0); }, false,
            "PTZ[1] error: zoom step(5) out of range [-4,4]"},
        {"focus discrete speed", 0, [](auto& c) { return c.checkFocusDiscrete(6, 4); }, false,
            "PTZ[1] error: focus speed(4) out of range [0,3]"},
        {"direct bounds inclusive", 0, [](auto& c) { return c.checkMoveDirect(-180, 90, 12345); }, true, nullptr},
        {"direct below", 0, [](auto& c) { return c.checkMoveDirect(-181, 0, 0); }, false,
            "PTZ[1] error: pan position(-181) out of range [-180,180]"},
        {"direct limits missing", 3, [](auto& c) { return c.checkMoveDirect(0, 0, 0); }, false,
            "PTZ[1] error: max(0) and min(0) values for pan position are incorrect in rep file."},
        {"zoom direct missing", 0, [](auto& c) { return c.checkZoomDirect(0, 0); }, false,
            "PTZ[1] error: max(0) and min(0) values for zoom position are incorrect in rep file."},
        {"absolute empty mask", 3, [](auto& c) { return c.checkAbsoluteMove(1, 2, 3, 4, 5, 6, 0); }, true, nullptr},
        {"absolute pan only", 0, [](auto& c) { return c.checkAbsoluteMove(180, 100, 999, 999, 999, 999, 4); }, true,
            nullptr},
        {"absolute pan speed", 0, [](auto& c) { return c.checkAbsoluteMove(0, 101, 0, 0, 0, 0, 4); }, false,
            "PTZ[1] error: pan speed(101) out of range [0,100]"},
        {"absolute tilt", 0, [](auto& c) { return c.checkAbsoluteMove(0, 0, 91, 0, 0, 0, 6); }, false,
            "PTZ[1] error: tilt position(91) out of range [-90,90]"},
        {"absolute zoom undefined", 0, [](auto& c) { return c.checkAbsoluteMove(0, 0, 0, 0, 0, 0, 7); }, false,
            "PTZ[1] error: max(0) and min(0) values for zoom position are incorrect in rep file."},
        {"last preset", 0, [](auto& c) { return c.checkPreset(2); }, true, nullptr},
        {"preset past count", 0, [](auto& c) { return c.checkPreset(3); }, false,
            "PTZ[1] error: preset number(3) out of range [0,2]"},
        {"preset number taken signed", 0, [](auto& c) { return c.checkPreset(0xFFFFFFFFu); }, false,
            "PTZ[1] error: preset number(-1) out of range [0,2]"},
        {"no presets", 3, [](auto& c) { return c.checkPreset(0); }, false,
            "PTZ[1] error: max(-1) and min(0) values for preset number are incorrect in rep file."},
        {"the only preset", 1, [](auto& c) { return c.checkPreset(0); }, true, nullptr},
        {"beside the only preset", 1, [](auto& c) { return c.checkPreset(1); }, false,
            "PTZ[1] error: preset number(1) out of range [0,0]"},
        {"INT_MIN preset count", 2, [](auto& c) { return c.checkPreset(0); }, false,
            "PTZ[1] error: max(-2147483648) and min(0) values for preset number are incorrect in rep file."},
        {"go preset speed", 0, [](auto& c) { return c.checkGoPreset(1, 9); }, true, nullptr},
        {"go preset speed above", 0, [](auto& c) { return c.checkGoPreset(1, 10); }, false,
            "PTZ[1] error: preset speed(10) out of range [0,9]"},
        {"go preset number first", 0, [](auto& c) { return c.checkGoPreset(5, 10); }, false,
            "PTZ[1] error: preset number(5) out of range [0,2]"},
        {"channel without name", 9, [](auto& c) { return c.checkPreset(0); }, false,
            "PTZ[1] error: max(-1) and min(0) values for preset number are incorrect in rep file."},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        // A new logger per case, so that the count of one below belongs to this case alone.
        KovraTest::RecordingLogger logger;
        Checker checker(c.channel, &logger);
        EXPECT_EQ(c.expected, c.check(checker));
        auto const records = logger.records();
        // An accepted command must leave the log empty. The runs with other loggers are skipped,
        // as there is no text they could change.
        if (!c.log) {
            EXPECT_TRUE(records.empty());
            continue;
        }
        // Exactly one text: the checks stop at the first refusal. The assertion also guards
        // records[0] below, and when it fails it ends the whole test, not just this case.
        ASSERT_EQ(1u, records.size());
        EXPECT_EQ(c.log, records[0].text);
        EXPECT_EQ(3u, records[0].level);
        // The same function name is expected for values out of range and for missing limits, so
        // both kinds of refusal must be logged from one place.
        EXPECT_EQ("checkParam", records[0].function);

        // The same answer without a logger, and with a logger above ERROR nothing is written.
        Checker silent(c.channel, nullptr);
        // Refusal must not depend on having somewhere to write: a null logger is allowed and is
        // not called.
        EXPECT_EQ(c.expected, c.check(silent));
        KovraTest::RecordingLogger quiet(4);
        Checker quietChecker(c.channel, &quiet);
        EXPECT_EQ(c.expected, c.check(quietChecker));
        EXPECT_EQ(0u, quiet.count());
    }
}

TEST(TelemetryCheckerTest, NullNameIsRefused)
{
    // The null that matters is the fourth argument, the prefix of the texts. The null logger after
    // it is accepted, as the silent checker above shows.
    EXPECT_THROW(TelemetryChecker(0, telemetries(), {"full"}, nullptr, nullptr), std::logic_error);
}

// Keeps the last failure only. The initial null and 0 differ from the expected source and code 8,
// so a call that never came is noticed.
struct PositionHandler : Zelm::GDRV::ITelemetryPositionHandler {
    void* QueryInterface(char const*) override { return nullptr; }
    void Failed(Zelm::IContract* source, Zelm::TErrorCode code) override
    {
        // The parameters hide the members of the same name, hence this->.
        this->source = source;
        this->code = code;
    }
    Zelm::IContract* source = nullptr;
    Zelm::TErrorCode code = 0;
};

TEST(TelemetryCheckerTest, ContractDefaultsAndQuery)
{
    // On the heap, because the object is given up through Destroy at the end and not by scope.
    // Channel 7 has no name in the list, which does not prevent construction.
    auto* checker = new Checker(7, nullptr);
    ITelemetry* telemetry = checker;
    EXPECT_EQ(7u, telemetry->GetChannel());
    // Checker overrides none of the commands, so the contract's own answer 8 comes back. No limits
    // are consulted, although this channel has none.
    EXPECT_EQ(8, telemetry->MoveContinuous(0, 0));
    EXPECT_EQ(8, telemetry->AbsoluteMove(0, 0, 0, 0, 0, 0, 7));
    EXPECT_EQ(8, telemetry->StopTour());

    ITelemetryAdjuster* adjuster = static_cast<ITelemetryAdjuster*>(telemetry);
    EXPECT_EQ(8, adjuster->SetAutoFocus(true));
    EXPECT_EQ(8, adjuster->Calibrate());
    PositionHandler handler;
    adjuster->RequestPosition(&handler);
    // The way through IDeviceChannel settles which IContract base is meant; the handler must
    // receive exactly that pointer.
    EXPECT_EQ(static_cast<Zelm::IContract*>(static_cast<IDeviceChannel*>(telemetry)), handler.source);
    EXPECT_EQ(8, handler.code);
    // A null handler has to be tolerated. There is no result to compare: returning normally is the
    // check.
    adjuster->RequestPosition(nullptr);

    IDeviceChannel* channel = telemetry;
    // The strings are type names as typeid(...).name() gives them under the Itanium C++ ABI. The
    // answer is a void* which the caller casts back to the type asked for, so the exact address of
    // that base matters.
    for (char const* name : {"N4Zelm9IContractE", "N4Zelm4GDRV14IDeviceChannelE", "N4Zelm4GDRV10ITelemetryE"})
        EXPECT_EQ(static_cast<void*>(telemetry), channel->QueryInterface(name)) << name;
    EXPECT_EQ(static_cast<void*>(adjuster), channel->QueryInterface("N4Zelm4GDRV18ITelemetryAdjusterE"));
    // The adjuster face answers as the whole object; the const form defers to the other.
    EXPECT_EQ(static_cast<void*>(telemetry), adjuster->QueryInterface("N4Zelm4GDRV10ITelemetryE"));
    EXPECT_EQ(static_cast<void const*>(telemetry),
              static_cast<Zelm::IContract const*>(static_cast<IDeviceChannel*>(telemetry))
                  ->QueryInterface("N4Zelm9IContractE"));
    EXPECT_EQ(nullptr, channel->QueryInterface("N4Zelm4GDRV5IUnitE"));
    // A null name gets the same answer as an unknown one, without being read as a string.
    EXPECT_EQ(nullptr, channel->QueryInterface(nullptr));
    // Ends the object for all its faces; checker, adjuster and channel must not be used after
    // this.
    telemetry->Destroy();
}

} // namespace
