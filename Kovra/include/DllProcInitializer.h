// A procedure of a loaded plug-in library, looked up by name when its owner is built, and called
// like a function; with the owner's logger at DEBUG threshold every call is written with its
// arguments first.
#pragma once

#include <sstream>
#include <stdexcept>
#include <string>

#include "LoggerHelper.h"
#include "core/Library.h"

namespace Zelm {

namespace DllProcDetail {

inline void writeArgument(std::ostream& out, char const* text)
{
    out << (text ? text : "(null)");
}

template <class T>
void writeArgument(std::ostream& out, T const& value)
{
    out << value;
}

template <class... Args>
std::string writeArguments(Args const&... args)
{
    std::ostringstream out;
    bool first = true;
    (void)std::initializer_list<int>{(out << (first ? "" : ","), writeArgument(out, args), first = false, 0)...};
    return out.str();
}

} // namespace DllProcDetail

template <class Owner, class Signature>
class DllProcInitializer;

// Owner gives logger(): the logger to write the calls to, may be null.
template <class Owner, class R, class... Args>
class DllProcInitializer<Owner, R(Args...)> {
public:
    typedef R (*Procedure)(Args...);

    // Throws std::runtime_error "Cannot get dll procedure <name>" when the library lacks it.
    DllProcInitializer(Owner* owner, Library const& library, std::string const& name)
        : m_owner(owner), m_procedure(reinterpret_cast<Procedure>(library.getProcAddress(name))), m_name(name)
    {
        if (!m_procedure)
            throw std::runtime_error("Cannot get dll procedure " + name);
    }

    R operator()(Args... args) const
    {
        ILogger* const logger = m_owner ? m_owner->logger() : nullptr;
        if (logger && logger->GetLogLevel() == 0)
            ZELM_DEBUG(logger, " SDK method '" << m_name << "(" << DllProcDetail::writeArguments(args...) << ")' is calling");
        return m_procedure(args...);
    }

    std::string const& name() const { return m_name; }

private:
    Owner* m_owner;
    Procedure m_procedure;
    std::string m_name;
};

} // namespace Zelm
