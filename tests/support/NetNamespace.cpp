// Network namespaces for the multicast and broadcast tests (ip netns, run as root).
#include "NetNamespace.h"

#include <atomic>
#include <cstdlib>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

namespace KovraTest {

namespace {

// Creates throwaway network namespaces by running ip commands through the shell, and moves the
// calling thread into one. The two namespace classes pick names from the process id and a counter,
// record in m_ok whether the whole setup succeeded, and delete by name on destruction. InNamespace
// opens a namespace by that name, so it must be created first and outlive the entry.
std::string uniqueName(char const* prefix)
{
    static std::atomic<unsigned> counter{0};
    return std::string(prefix) + std::to_string(getpid()) + "x" + std::to_string(counter++);
}

} // namespace

bool runCommand(std::string const& command)
{
    return std::system(command.c_str()) == 0;
}

LoopbackNamespace::LoopbackNamespace() : m_name(uniqueName("kdl"))
{
    // The chain stops at the first failing command, so m_ok means all four succeeded.
    m_ok = runCommand("ip netns add " + m_name) && runCommand("ip -n " + m_name + " link set lo up")
        && runCommand("ip -n " + m_name + " link set lo multicast on")
        && runCommand("ip -n " + m_name + " route add 224.0.0.0/4 dev lo");
}

LoopbackNamespace::~LoopbackNamespace()
{
    runCommand("ip netns del " + m_name + " 2>/dev/null");
}

NamespacePair::NamespacePair() : m_client(uniqueName("kdc")), m_device(uniqueName("kdd"))
{
    m_ok = runCommand("ip netns add " + m_client) && runCommand("ip netns add " + m_device)
        && runCommand("ip link add eth0 netns " + m_client + " type veth peer name eth0 netns " + m_device);
    // Once a step has failed, the rest are skipped for both sides. With /24, "brd +" derives the
    // broadcast address 10.213.0.255. The link comes up before the routes, which need a device
    // that is up.
    for (auto const& [ns, address] : {std::make_pair(m_client, clientAddress()), std::make_pair(m_device, deviceAddress())})
        m_ok = m_ok && runCommand("ip -n " + ns + " addr add " + address + "/24 brd + dev eth0")
            && runCommand("ip -n " + ns + " link set lo up") && runCommand("ip -n " + ns + " link set eth0 up")
            && runCommand("ip -n " + ns + " route add 224.0.0.0/4 dev eth0")
            && runCommand("ip -n " + ns + " route add 255.255.255.255/32 dev eth0");
}

NamespacePair::~NamespacePair()
{
    runCommand("ip netns del " + m_client + " 2>/dev/null");
    runCommand("ip netns del " + m_device + " 2>/dev/null");
}

InNamespace::InNamespace(std::string const& name)
{
    // Network namespace membership is per thread, hence thread-self; the object must be destroyed
    // on the thread that made it.
    m_original = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    int const target = open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    m_entered = m_original >= 0 && target >= 0 && setns(target, CLONE_NEWNET) == 0;
    if (target >= 0)
        close(target);
}

InNamespace::~InNamespace()
{
    if (m_entered)
        setns(m_original, CLONE_NEWNET);
    if (m_original >= 0)
        close(m_original);
}

} // namespace KovraTest
