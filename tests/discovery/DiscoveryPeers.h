// What the search tests against real and scripted devices share: a client and a device network
// namespace (nothing leaves them), extra device addresses, and the scripted responder.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/NetNamespace.h"
#include "support/PeerProcess.h"

namespace DiscoveryTest {

// The device namespace answers from count addresses: 10.213.0.11 alone for one, else 10.213.0.20
// and up (secondary addresses on its eth0).
struct DeviceSite {
    explicit DeviceSite(std::size_t count)
    {
        if (!namespaces.ok())
            return;
        if (count == 1) {
            addresses.push_back(KovraTest::NamespacePair::deviceAddress());
        } else {
            std::string batch;
            for (std::size_t i = 0; i < count; ++i) {
                addresses.push_back("10.213.0." + std::to_string(20 + i));
                batch += "addr add " + addresses.back() + "/24 dev eth0\n";
            }
            std::string const file = "/tmp/kovra-discovery-" + namespaces.device() + ".batch";
            FILE* f = std::fopen(file.c_str(), "w");
            if (!f)
                return;
            std::fputs(batch.c_str(), f);
            std::fclose(f);
            bool const added = KovraTest::runCommand("ip -n " + namespaces.device() + " -batch " + file);
            std::remove(file.c_str());
            if (!added)
                return;
        }
        ok = true;
    }

    // The scripted responder in the device namespace; args after the mode.
    std::unique_ptr<KovraTest::PeerProcess> responder(std::string const& mode, std::vector<std::string> const& args)
    {
        std::string joined;
        for (auto const& address : addresses)
            joined += (joined.empty() ? "" : ",") + address;
        std::vector<std::string> argv{"ip", "netns", "exec", namespaces.device(), "/usr/bin/python3",
            KovraTest::peerScript(KOVRA_SOURCE_DIR, "discovery-responder.py"), mode, "--addresses", joined,
            "--iface-address", KovraTest::NamespacePair::deviceAddress()};
        argv.insert(argv.end(), args.begin(), args.end());
        return std::unique_ptr<KovraTest::PeerProcess>(new KovraTest::PeerProcess(argv, "READY"));
    }

    KovraTest::NamespacePair namespaces;
    std::vector<std::string> addresses;
    bool ok = false;
};

} // namespace DiscoveryTest
