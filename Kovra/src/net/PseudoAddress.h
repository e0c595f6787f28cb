// Pseudo-addresses of devices without a network address of their own (USB devices, indexed
// devices): texts that stand in the host field of a connection string and end with the local
// machine's host name.
#pragma once

#include <string>

namespace Zelm {
namespace asio {

// prefix, index, '.', host name
std::string getHostAddressFromDeviceIndex(int index, std::string const& prefix);
// "usb.a.b.<host name>"
std::string getHostAddressFromUsbInfo(unsigned short a, unsigned short b);
// "usb.a.b.c.<host name>"
std::string getHostAddressFromUsbInfo(unsigned short a, unsigned short b, std::string c);
// "usb.a.b-c.<host name>"
std::string getHostAddressFromUsbInfoEx(unsigned short a, unsigned short b, unsigned short c);

// The readers refuse a number outside 0-65535 (false): keeping its low 16 bits would pick
// another device. Numbers read before a failure stay stored.
bool getUsbInfoFromConnectionString(std::string const& text, unsigned short& a, unsigned short& b);
bool getUsbInfoFromConnectionString(std::string const& text, unsigned short& a, unsigned short& b, std::string& c);
bool getUsbInfoFromConnectionStringEx(std::string const& text, unsigned short& a, unsigned short& b,
    unsigned short& c);
// The index of "<prefix><index>[.<this host's name>]:port:login:password"; throws
// boost::system::system_error (10 of "Zelm.errors", "Could not parse connection info") otherwise.
int getDeviceIndexFromConnectionString(std::string const& text, std::string const& prefix);

} // namespace asio
} // namespace Zelm
