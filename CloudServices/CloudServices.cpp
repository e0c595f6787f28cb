// Cloud protocols, the process-wide protocol holder with its plug-in loader, and the library's own
// cloud session over the asynchronous HTTP entry points.
#include "CloudServices/CloudServices.h"

#include <cctype>
#include <locale>
#include <memory>
#include <stdexcept>

#include <boost/asio/post.hpp>
#include <boost/bimap.hpp>
#include <boost/make_shared.hpp>

#include "AsyncHttp.h"
#include "DllProcInitializer.h"
#include "core/Errors.h"
#include "core/Library.h"
#include "http/HttpConstants.h"
#include "sdk/Contract.h"

namespace CloudServices {

char const BASIC_PROTOCOL[] = "base";
char const NIMB_PROTOCOL[] = "nimb";
char const EZVIZ_PROTOCOL[] = "ezviz";

namespace {

bool sameName(std::string const& a, std::string const& b)
{
    if (a.size() != b.size())
        return false;
    std::locale const locale;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::toupper(a[i], locale) != std::toupper(b[i], locale))
            return false;
    return true;
}

typedef void InitializeProcedure(Zelm::ILogger*, char const*);
typedef void FinalizeProcedure();
typedef ICloudProtocol* GetProtocolProcedure();

// One loaded plug-in, kept for the life of the process once loaded.
class PluginLibrary {
public:
    PluginLibrary(std::string const& path, bool withFinalize)
    {
        // Immediate binding, so that a plug-in missing a symbol fails here and not in a later
        // call; local symbols, so that its names stay its own.
        if (!m_library.load(path, true, false))
            throw std::runtime_error("Can`t load " + path + ", error = " + m_library.getLastErrorMessage());
        m_initialize.reset(new Initialize(this, m_library, "initialize"));
        if (withFinalize)
            m_finalize.reset(new Finalize(this, m_library, "finalize"));
        m_getProtocol.reset(new GetProtocol(this, m_library, "getProtocol"));
    }

    Zelm::ILogger* logger() const { return m_logger; }

    typedef Zelm::DllProcInitializer<PluginLibrary, InitializeProcedure> Initialize;
    typedef Zelm::DllProcInitializer<PluginLibrary, FinalizeProcedure> Finalize;
    typedef Zelm::DllProcInitializer<PluginLibrary, GetProtocolProcedure> GetProtocol;

    Zelm::Library m_library;
    // The logger of the acquisition under way only: the caller's logger may go with the caller.
    Zelm::ILogger* m_logger = nullptr;
    std::unique_ptr<Initialize> m_initialize;
    std::unique_ptr<Finalize> m_finalize;
    std::unique_ptr<GetProtocol> m_getProtocol;
    bool m_initialized = false;
};

// The factory of one plug-in: loads it on first use and asks it for its protocol.
class CreateProtocol {
public:
    CreateProtocol(std::string const& file, bool withFinalize) : m_file(file), m_withFinalize(withFinalize) {}

    ICloudProtocol* operator()(Zelm::ILogger* logger, char const* directory) const
    {
        std::unique_ptr<PluginLibrary>& plugin = instance();
        try {
            if (!plugin) {
                std::string const dir = directory ? directory : "";
                std::string const path = pluginPath(dir, m_file);
                if (path.empty() || path[0] != '/')
                    throw std::runtime_error("Can`t load " + m_file + ", error = the plug-in directory \"" + dir
                        + "\" is not an absolute path");
                plugin.reset(new PluginLibrary(path, m_withFinalize));
            }
            Scope const scope(*plugin, logger);
            if (!plugin->m_initialized) {
                (*plugin->m_initialize)(logger, directory);
                plugin->m_initialized = true;
            }
            ICloudProtocol* protocol = (*plugin->m_getProtocol)();
            if (!protocol)
                (*plugin->m_initialize)(logger, directory);
            return (*plugin->m_getProtocol)();
        } catch (std::exception const& e) {
            // A plug-in whose initialize failed is not used: the caller gets its default protocol,
            // and the next acquisition initialises it again.
            ZELM_ERROR(logger, "Failed to load potocol: " << e.what());
            return nullptr;
        }
    }

private:
    struct Scope {
        Scope(PluginLibrary& p, Zelm::ILogger* logger) : plugin(p) { plugin.m_logger = logger; }
        ~Scope() { plugin.m_logger = nullptr; }
        PluginLibrary& plugin;
    };

    // Never destroyed, so a plug-in once loaded is never unloaded: drivers release the protocols
    // and sessions it made from their own static objects too, after this library's statics are
    // gone, and the code of those objects lives in the plug-in.
    std::unique_ptr<PluginLibrary>& instance() const
    {
        static auto* const plugins = new std::map<std::string, std::unique_ptr<PluginLibrary>>();
        return (*plugins)[m_file];
    }

    std::string m_file;
    bool m_withFinalize;
};

std::map<std::string, boost::weak_ptr<ICloudProtocol>>& protocolCache()
{
    static std::map<std::string, boost::weak_ptr<ICloudProtocol>> cache;
    return cache;
}

// The shared pointer for an object that a factory returned. A plug-in hands out one object for as
// long as it lives, so one that a live cache entry owns already (the same library reached under
// both file names) is given that owner again, never a second one.
boost::shared_ptr<ICloudProtocol> owned(ICloudProtocol* made)
{
    if (!made)
        return boost::shared_ptr<ICloudProtocol>();
    for (auto const& entry : protocolCache())
        if (boost::shared_ptr<ICloudProtocol> live = entry.second.lock())
            if (live.get() == made)
                return live;
    return boost::shared_ptr<ICloudProtocol>(made, Zelm::CheckedDestroy());
}

std::map<std::string, ProtocolFactory> const& factoryTable()
{
    static std::map<std::string, ProtocolFactory> const table = {
        {NIMB_PROTOCOL, CreateProtocol("libNIMB.so", true)},
        {EZVIZ_PROTOCOL, CreateProtocol("libEZVIZ.so", false)},
    };
    return table;
}

} // namespace

std::string pluginPath(std::string const& directory, std::string const& file)
{
    if (directory.empty() || directory.back() == '/')
        return directory + file;
    return directory + "/" + file;
}

void DefaultProtocol::Initialize(Zelm::ILogger* logger, char const*)
{
    m_logger = logger;
}

void DefaultProtocol::Finalize() {}

std::string DefaultProtocol::GetName()
{
    return BASIC_PROTOCOL;
}

boost::shared_ptr<ISession> DefaultProtocol::GetSessionInfo(char const* key)
{
    boost::mutex::scoped_lock lock(m_mutex);
    auto inserted = m_sessions.emplace(key ? key : "", boost::shared_ptr<ISession>());
    if (inserted.second)
        inserted.first->second = initSessionInfo(key ? key : "");
    return inserted.first->second;
}

void DefaultProtocol::Destroy()
{
    delete this;
}

DefaultProtocol::~DefaultProtocol()
{
    DefaultProtocol::Finalize();
}

boost::shared_ptr<ISession> DefaultProtocol::initSessionInfo(char const* key)
{
    return boost::make_shared<BaseSession>(key, m_logger);
}

ProtocolHolder::ProtocolHolder(Zelm::ILogger* logger, char const* directory)
    : m_logger(logger), m_directory(directory ? directory : "")
{
}

ProtocolHolder& ProtocolHolder::GetProtocolHolder(Zelm::ILogger* logger, char const* directory)
{
    static ProtocolHolder holder(logger, directory);
    return holder;
}

void ProtocolHolder::forgetLogger(Zelm::ILogger* logger)
{
    boost::recursive_mutex::scoped_lock lock(m_mutex);
    if (m_logger == logger)
        m_logger = nullptr;
}

boost::shared_ptr<ICloudProtocol> ProtocolHolder::doAcquire(char const* name, ProtocolFactory const& defaultFactory)
{
    boost::recursive_mutex::scoped_lock lock(m_mutex);
    return doAcquire(name, defaultFactory, m_logger);
}

boost::shared_ptr<ICloudProtocol> ProtocolHolder::doAcquire(char const* name, ProtocolFactory const& defaultFactory,
    Zelm::ILogger* logger)
{
    boost::recursive_mutex::scoped_lock lock(m_mutex);
    std::string const wanted = name ? name : "";
    auto& cache = protocolCache();
    for (auto it = cache.begin(); it != cache.end(); ++it) {
        if (!sameName(it->first, wanted))
            continue;
        if (boost::shared_ptr<ICloudProtocol> live = it->second.lock())
            return live;
        cache.erase(it);
        break;
    }
    for (auto const& row : factoryTable()) {
        if (!sameName(row.first, wanted))
            continue;
        if (ICloudProtocol* made = row.second(logger, m_directory.c_str())) {
            // Cached under the factory's name, the one it was acquired by, not under the name the
            // object gives itself: a plug-in installed under the other's file name calls itself
            // otherwise, and must be found here again rather than asked for its object anew. Nor
            // is the object's type asked: plug-ins may be built without type information.
            boost::shared_ptr<ICloudProtocol> protocol = owned(made);
            cache.emplace(row.first, protocol);
            return protocol;
        }
        break;
    }
    boost::shared_ptr<ICloudProtocol> protocol = owned(defaultFactory(logger, m_directory.c_str()));
    cache.emplace(BASIC_PROTOCOL, protocol);
    return protocol;
}

namespace {

typedef boost::bimap<std::string, int> RequestNames;

RequestNames const& requestNames()
{
    static RequestNames const names = [] {
        RequestNames made;
        made.insert(RequestNames::value_type(Zelm::http::HTTP_METHOD_GET, GET));
        made.insert(RequestNames::value_type(Zelm::http::HTTP_METHOD_POST, POST));
        made.insert(RequestNames::value_type(Zelm::http::HTTP_METHOD_PUT, PUT));
        made.insert(RequestNames::value_type(Zelm::http::HTTP_METHOD_DELETE, DELETE));
        return made;
    }();
    return names;
}

} // namespace

RequestType GetRequestType(std::string const& name)
{
    auto const it = requestNames().left.find(name);
    return it == requestNames().left.end() ? static_cast<RequestType>(0) : static_cast<RequestType>(it->second);
}

std::string GetRequestName(RequestType type)
{
    auto const it = requestNames().right.find(static_cast<int>(type));
    return it == requestNames().right.end() ? std::string() : it->second;
}

BaseSession::BaseSession(char const* connectionString, Zelm::ILogger* logger)
    : Zelm::LoggerOwner(logger, Zelm::asio::addressStringToDisplay(connectionString ? connectionString : ""))
    , m_connectionString(connectionString ? connectionString : "")
{
}

BaseSession::~BaseSession() = default;

boost::shared_ptr<Zelm::asio::ConnectionInfo> BaseSession::GetConnection(unsigned short)
{
    return Zelm::asio::parseConnectionInfo(m_connectionString.c_str());
}

std::string BaseSession::WrapUrl(std::string const& url, boost::function<std::string(std::string const&)> wrapper)
{
    return wrapper ? wrapper(url) : url;
}

std::string BaseSession::GetText()
{
    return std::string();
}

boost::shared_ptr<Zelm::http::ICancellation> BaseSession::AsyncRequest(boost::asio::io_context& io, RequestType type,
    std::string const& url, std::string const& body,
    boost::function<void(boost::system::error_code const&, std::vector<char> const&, Zelm::http::HttpResponse const&)>
        callback,
    Zelm::http::HttpHeaders const& headers, int timeout, void* operation)
{
    using namespace Zelm::http;
    if (type < GET || type > SSE) {
        ZELM_ERROR(logger(), " Request type " << static_cast<int>(type) << " does not supported, url is: " << url);
        boost::asio::post(io, [callback] {
            callback(Zelm::Utility::makeZelmError(8), std::vector<char>(), HttpResponse());
        });
        return boost::shared_ptr<ICancellation>();
    }
    boost::shared_ptr<Zelm::asio::ConnectionInfo> const connection = GetConnection(0);
    std::string const target = WrapUrl(url, boost::function<std::string(std::string const&)>());
    // The extra headers go with every kind of request: a cloud session's token or routing header
    // is needed by a GET or DELETE as much as by a POST.
    HttpRequest request(type == PUT ? HTTP_METHOD_PUT : type == DELETE ? HTTP_METHOD_DELETE : HTTP_METHOD_GET, target);
    request.headers = headers;
    switch (type) {
    case GET:
        return asyncGetEx(connection, request, io, timeout, callback,
            static_cast<boost::shared_ptr<AsyncGetExOperation>*>(operation), nullptr);
    case POST:
        return asyncPostEx(connection, target, body, io, timeout, callback, headers,
            static_cast<boost::shared_ptr<AsyncPostExOperation>*>(operation), nullptr);
    case PUT:
        if (headers.empty())
            return asyncPutEx(connection, target, body, io, timeout, callback,
                static_cast<boost::shared_ptr<AsyncPostExOperation>*>(operation), nullptr);
        return asyncPutEx(connection, target, body, io, callback, static_cast<Zelm::ILogger*>(nullptr), headers,
            static_cast<boost::shared_ptr<AsyncPostExOperation>*>(operation));
    case DELETE:
        return asyncDeleteEx(connection, target, io, callback, headers,
            static_cast<boost::shared_ptr<AsyncGetExOperation>*>(operation));
    default: {
        // An event stream runs until the server ends it or the driver cancels it, often past this
        // session and its protocol; it logs through the session's decorator, so its handler holds
        // that decorator for as long as the operation keeps the handler.
        boost::shared_ptr<Zelm::ConnectionLoggerDecorator> const lines = decorator();
        AsyncHandler const handler = [callback, lines](boost::system::error_code const& ec,
                                         std::vector<char> const& bytes, HttpResponse const& response) {
            callback(ec, bytes, response);
        };
        if (headers.empty())
            return asyncSseEx(connection, target, io, timeout, handler,
                static_cast<boost::shared_ptr<AsyncSseExOperation>*>(operation), lines.get());
        request.headers.set(HTTP_HEADER_ACCEPT, "text/event-stream");
        request.headers.set(HTTP_HEADER_CACHE_CONTROL, "no-cache");
        return asyncSseEx(connection, request, io, timeout, handler,
            static_cast<boost::shared_ptr<AsyncSseExOperation>*>(operation), lines.get());
    }
    }
}

} // namespace CloudServices
