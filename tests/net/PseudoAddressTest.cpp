/*
 * Writes host names that stand for local devices, by index or by USB numbers, and reads them back
 * out of connection strings. The writers end the name with this machine's host name, and the index
 * reader refuses a name that ends with another one. The USB readers report failure by returning
 * false and may already have filled some outputs by then; the index reader throws instead.
 */
#include <boost/asio/ip/host_name.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "net/PseudoAddress.h"

using namespace Zelm::asio;

namespace {

std::string const hostName = boost::asio::ip::host_name();

std::string upper(std::string text)
{
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF, which a plain char above 127 may become.
    for (char& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

} // namespace

TEST(PseudoAddress, Writers)
{
    EXPECT_EQ("dev3." + hostName, getHostAddressFromDeviceIndex(3, "dev"));
    EXPECT_EQ("dev-2." + hostName, getHostAddressFromDeviceIndex(-2, "dev"));
    EXPECT_EQ("usb.1.4." + hostName, getHostAddressFromUsbInfo(1, 4));
    EXPECT_EQ("usb.1.4.serial." + hostName, getHostAddressFromUsbInfo(1, 4, "serial"));
    EXPECT_EQ("usb.1.4-2." + hostName, getHostAddressFromUsbInfoEx(1, 4, 2));
}

TEST(PseudoAddress, UsbReaders)
{
    unsigned short a = 0, b = 0, c = 0;
    EXPECT_TRUE(getUsbInfoFromConnectionString(getHostAddressFromUsbInfo(1, 4) + ":0:u:p", a, b));
    EXPECT_EQ(1, a);
    EXPECT_EQ(4, b);
    // The prefix is matched in either case, and what follows the second number need not be a host
    // name.
    EXPECT_TRUE(getUsbInfoFromConnectionString("USB.7.9 and anything", a, b));
    EXPECT_EQ(7, a);
    EXPECT_EQ(9, b);
    EXPECT_TRUE(getUsbInfoFromConnectionStringEx(getHostAddressFromUsbInfoEx(1, 4, 2) + ":0:u:p", a, b, c));
    EXPECT_EQ(2, c);
    // The third number must follow a '-'; a '.' in its place is refused.
    EXPECT_FALSE(getUsbInfoFromConnectionStringEx("usb.1.4.2", a, b, c));
    EXPECT_FALSE(getUsbInfoFromConnectionString("dev.1.4", a, b));

    std::string serial;
    EXPECT_TRUE(getUsbInfoFromConnectionString(getHostAddressFromUsbInfo(1, 4, "serial") + ":0:u:p", a, b, serial));
    EXPECT_EQ(1, a);
    EXPECT_EQ(4, b);
    EXPECT_EQ("serial", serial);
    // Reset so that the values checked below can only come from the failing call.
    a = b = 0;
    serial = "none";
    EXPECT_FALSE(getUsbInfoFromConnectionString("usb.5.6", a, b, serial));
    EXPECT_EQ(5, a);  // read before the failure, kept
    EXPECT_EQ(6, b);
    EXPECT_EQ("none", serial);
}

TEST(PseudoAddress, OutOfRangeNumbersAreRefused)
{
    // Keeping the low 16 bits would select another device: 70000 would read as 4464, -1 as 65535.
    unsigned short a = 11, b = 22, c = 33;
    EXPECT_FALSE(getUsbInfoFromConnectionString("usb.70000.1.host", a, b));
    EXPECT_EQ(11, a);
    EXPECT_FALSE(getUsbInfoFromConnectionString("usb.1.-1.host", a, b));
    // The numbers are stored one by one: 1 was accepted and written before -1 was refused, so a
    // has changed while b still holds 22.
    EXPECT_EQ(1, a);
    EXPECT_EQ(22, b);
    EXPECT_FALSE(getUsbInfoFromConnectionStringEx("usb.1.2-65536.host", a, b, c));
    EXPECT_EQ(33, c);
    EXPECT_FALSE(getUsbInfoFromConnectionString("usb.99999999999.1.host", a, b));
    std::string serial;
    EXPECT_FALSE(getUsbInfoFromConnectionString("usb.70000.1.s.host", a, b, serial));
    EXPECT_FALSE(getUsbInfoFromConnectionString("usb.1.-1.s.host", a, b, serial));
    // Shows the upper limit: 65535 is still accepted, and the space before it is skipped.
    EXPECT_TRUE(getUsbInfoFromConnectionString("usb. 65535.x.s.host", a, b, serial));
    EXPECT_EQ(65535, a);
    EXPECT_EQ(0, b);  // no digits read as 0
}

TEST(PseudoAddress, DeviceIndexReader)
{
    std::string const text = getHostAddressFromDeviceIndex(3, "dev") + ":0:admin:pw";
    EXPECT_EQ(3, getDeviceIndexFromConnectionString(text, "dev"));
    // Only the host part is put in upper case, and the prefix is given as "Dev", so both sides of
    // the comparison differ in case from what was written.
    EXPECT_EQ(3, getDeviceIndexFromConnectionString(upper(text.substr(0, text.find(':'))) + ":0:admin:pw", "Dev"));
    EXPECT_EQ(3, getDeviceIndexFromConnectionString("dev3:0:admin:pw", "dev"));
    EXPECT_EQ(-7, getDeviceIndexFromConnectionString("dev-7:554::", "dev"));

    // Each text breaks one condition: another machine's name, an empty port, a byte outside ASCII
    // in login or password, a missing password, another prefix, no index.
    char const* const bad[] = {"dev3.another-machine-name:0:admin:pw", "dev3::admin:pw", "dev3:0:adm\xC3in:pw",
        "dev3:0:admin:p\xC3w", "dev3:0:admin", "cam3:0:a:b", "dev:0:a:b"};
    for (char const* t : bad) {
        try {
            getDeviceIndexFromConnectionString(t, "dev");
            // Reached only when nothing was thrown; the loop then goes on with the remaining
            // texts.
            ADD_FAILURE() << t;
        } catch (boost::system::system_error const& e) {
            EXPECT_EQ(10, e.code().value()) << t;
            // Compares the characters; EXPECT_EQ on two C strings would compare the pointers.
            EXPECT_STREQ("Zelm.errors", e.code().category().name());
            EXPECT_NE(std::string::npos, std::string(e.what()).find("Could not parse connection info"));
        }
    }
}
