// Network namespaces made by a test for multicast and broadcast traffic, so that nothing a test
// sends reaches the machine's own interfaces: a namespace with multicast on its loopback, or a
// client namespace joined to a device namespace by a veth pair. Removed with the object.
#pragma once

#include <string>

namespace KovraTest {

// Runs a shell command; true when it exits with 0.
bool runCommand(std::string const& command);

// One namespace whose loopback carries multicast (route 224.0.0.0/4 on lo).
class LoopbackNamespace {
public:
    LoopbackNamespace();
    ~LoopbackNamespace();
    LoopbackNamespace(LoopbackNamespace const&) = delete;
    LoopbackNamespace& operator=(LoopbackNamespace const&) = delete;

    std::string const& name() const { return m_name; }
    bool ok() const { return m_ok; }

private:
    std::string m_name;
    bool m_ok = false;
};

// A client namespace (10.213.0.2/24 on eth0) and a device namespace (10.213.0.11/24 on eth0)
// joined by a veth pair, each with multicast and broadcast routes on eth0.
class NamespacePair {
public:
    NamespacePair();
    ~NamespacePair();
    NamespacePair(NamespacePair const&) = delete;
    NamespacePair& operator=(NamespacePair const&) = delete;

    std::string const& client() const { return m_client; }
    std::string const& device() const { return m_device; }
    bool ok() const { return m_ok; }
    static char const* clientAddress() { return "10.213.0.2"; }
    static char const* deviceAddress() { return "10.213.0.11"; }

private:
    std::string m_client;
    std::string m_device;
    bool m_ok = false;
};

// Moves the calling thread into a network namespace, and back when the object goes. Sockets
// opened meanwhile stay in that namespace.
class InNamespace {
public:
    explicit InNamespace(std::string const& name);
    ~InNamespace();
    InNamespace(InNamespace const&) = delete;
    InNamespace& operator=(InNamespace const&) = delete;

    bool entered() const { return m_entered; }

private:
    int m_original = -1;
    bool m_entered = false;
};

} // namespace KovraTest
