// Loading of shared objects through the dynamic linker.
#include "core/Library.h"

#include <dlfcn.h>

namespace Zelm {

namespace {

std::string takeDlError()
{
    char const* text = dlerror();
    return text ? text : "";
}

} // namespace

Library::Library() : m_handle(nullptr) {}

Library::~Library()
{
    unload();
}

bool Library::load(std::string const& path, bool now)
{
    return load(path, now, true);
}

bool Library::load(std::string const& path, bool now, bool global)
{
    if (m_handle)
        unload();
    m_handle = dlopen(path.c_str(), (global ? RTLD_GLOBAL : RTLD_LOCAL) | (now ? RTLD_NOW : RTLD_LAZY));
    if (!m_handle) {
        m_lastError = takeDlError();
        return false;
    }
    m_lastError.clear();
    return true;
}

bool Library::unload()
{
    if (m_handle && dlclose(m_handle) != 0) {
        m_lastError = takeDlError();
        return false;
    }
    m_handle = nullptr;
    m_lastError.clear();
    return true;
}

void* Library::getProcAddress(std::string const& name) const
{
    // dlsym with a null handle means RTLD_DEFAULT: some other library's symbol of the same name.
    if (!m_handle)
        return nullptr;
    return dlsym(m_handle, name.c_str());
}

std::string Library::getLastErrorMessage() const
{
    return m_lastError;
}

} // namespace Zelm
