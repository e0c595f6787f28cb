// Small runtime utilities: library location, random identifiers, RGB to HSV.
#include "core/Utility.h"

#include <dlfcn.h>

#include <algorithm>
#include <mutex>
#include <random>
#include <stdexcept>

#include <boost/filesystem/path.hpp>
#include <boost/thread/once.hpp>

namespace Zelm {
namespace Utility {

namespace {

boost::once_flag g_locationOnce = BOOST_ONCE_INIT;
std::string g_location;

void computeLocation()
{
    // An object of this library, not the exported function: a function's canonical address may lie
    // in the executable's PLT.
    Dl_info info{};
    if (!dladdr(static_cast<void const*>(&g_location), &info) || !info.dli_fname || !*info.dli_fname)
        throw std::logic_error("could not find the file of the loaded library");
    g_location = detail::libraryDirectoryOf(info.dli_fname);
}

// One generator for the process, seeded once: reseeding from the clock on every call would hand
// out the same SSRC or track id to every caller within one millisecond.
class RandomSource {
public:
    RandomSource()
    {
        std::random_device entropy;
        std::seed_seq seed{entropy(), entropy(), entropy(), entropy(), entropy(), entropy(), entropy(), entropy()};
        m_engine.seed(seed);
    }

    std::uint32_t next()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return static_cast<std::uint32_t>(m_engine());
    }

private:
    std::mutex m_mutex;
    std::mt19937 m_engine;
};

} // namespace

namespace detail {

std::string libraryDirectoryOf(std::string const& loadedFile)
{
    return boost::filesystem::path(loadedFile).parent_path().string() + "/";
}

} // namespace detail

std::string getCurrentSharedLibLocation()
{
    // boost::call_once leaves the flag unset when the function throws, so a later call retries.
    boost::call_once(g_locationOnce, &computeLocation);
    return g_location;
}

std::uint32_t random32()
{
    static RandomSource source;
    return source.next();
}

void RGBtoHSV(double const& r, double const& g, double const& b, double& h, double& s, double& v)
{
    double const red = r / 255;
    double const green = g / 255;
    double const blue = b / 255;
    double const max = std::max({red, green, blue});
    double const min = std::min({red, green, blue});
    double const delta = max - min;

    double hue;
    if (delta == 0)
        hue = 0;
    else if (red == max) // red wins every tie
        hue = 60 * (green - blue) / delta + (green < blue ? 360 : 0);
    else if (green == max)
        hue = 60 * (blue - red) / delta + 120;
    else
        hue = 60 * (red - green) / delta + 240;

    h = hue;
    s = max == 0 ? 0 : 1 - min / max;
    v = max;
}

} // namespace Utility
} // namespace Zelm
