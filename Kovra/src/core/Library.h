// Owner of one dynamically loaded shared object (dlopen/dlsym/dlclose), used to load plug-ins.
#pragma once

#include <string>

namespace Zelm {

// Not safe for concurrent use of one object.
class Library {
public:
    Library();
    ~Library();
    Library(Library const&) = delete;
    Library& operator=(Library const&) = delete;

    // Unloads first if something is loaded. The object's symbols are made available to libraries
    // loaded later; now chooses immediate or lazy binding. False on failure, with the platform's
    // text in getLastErrorMessage().
    bool load(std::string const& path, bool now);
    // The same with the choice of scope: global false keeps the object's symbols to itself, so a
    // plug-in's names cannot take the place of those of libraries loaded after it.
    bool load(std::string const& path, bool now, bool global);
    // False when the platform refuses to close the object; it then stays loaded.
    bool unload();
    // The named symbol of the loaded object, or null: also null when nothing is loaded (never a
    // lookup in the process's global scope).
    void* getProcAddress(std::string const& name) const;
    std::string getLastErrorMessage() const;

private:
    void* m_handle;
    std::string m_lastError;
};

} // namespace Zelm
