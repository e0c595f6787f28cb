// Cloud protocols for devices reached through a cloud service: a protocol hands out sessions for
// session keys; the process-wide holder acquires protocols by name, loading the "nimb" and "ezviz"
// plug-ins from the driver's directory and falling back to the caller's default protocol.
#pragma once

#include <map>
#include <string>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/recursive_mutex.hpp>

#include "CloudServices/ISession.h"
#include "LoggerHelper.h"
#include "sdk/Logger.h"

namespace CloudServices {

extern char const BASIC_PROTOCOL[];
extern char const NIMB_PROTOCOL[];
extern char const EZVIZ_PROTOCOL[];

// Slot order is binding: plug-in protocols implement this table.
class ICloudProtocol {
public:
    virtual void Initialize(Zelm::ILogger* logger, char const* directory) = 0;
    virtual void Finalize() = 0;
    virtual std::string GetName() = 0;
    virtual boost::shared_ptr<ISession> GetSessionInfo(char const* key) = 0;
    // Releases the object; the library calls it instead of delete.
    virtual void Destroy() = 0;

protected:
    ~ICloudProtocol() = default;
};

typedef boost::function<ICloudProtocol*(Zelm::ILogger*, char const*)> ProtocolFactory;

// The library's own protocol: its sessions are BaseSession objects over the key as connection string.
class DefaultProtocol : public ICloudProtocol {
public:
    DefaultProtocol() = default;
    void Initialize(Zelm::ILogger* logger, char const* directory) override;
    void Finalize() override;
    std::string GetName() override;
    // The same session for the same key, made once by initSessionInfo and kept.
    boost::shared_ptr<ISession> GetSessionInfo(char const* key) override;
    void Destroy() override;
    virtual ~DefaultProtocol();
    virtual boost::shared_ptr<ISession> initSessionInfo(char const* key);

protected:
    Zelm::ILogger* m_logger = nullptr;
    boost::mutex m_mutex;
    std::map<std::string, boost::shared_ptr<ISession>> m_sessions;
};

class ProtocolHolder {
public:
    // The process-wide holder; the first call fixes the plug-in directory (which must not be null).
    static ProtocolHolder& GetProtocolHolder(Zelm::ILogger* logger, char const* directory);

    // The protocol of that name (letter case ignored): the cached one while it lives, else a
    // plug-in's, else the default factory's. Serialised for the whole process. The logger is the
    // holder's, or the one given here for this acquisition only.
    boost::shared_ptr<ICloudProtocol> doAcquire(char const* name, ProtocolFactory const& defaultFactory);
    boost::shared_ptr<ICloudProtocol> doAcquire(char const* name, ProtocolFactory const& defaultFactory,
        Zelm::ILogger* logger);

    // Stops logging to a logger that is going away (the first caller's, kept by the holder).
    void forgetLogger(Zelm::ILogger* logger);

private:
    ProtocolHolder(Zelm::ILogger* logger, char const* directory);

    Zelm::ILogger* m_logger;
    std::string m_directory;
    boost::recursive_mutex m_mutex;
};

// The path of a plug-in file in a directory: a "/" between them unless the directory already ends
// with one. Plug-ins are loaded by absolute path only, never through the loader's search path.
std::string pluginPath(std::string const& directory, std::string const& file);

// The library's own session: requests go straight to the address of its connection string.
class BaseSession : public ISession, public Zelm::LoggerOwner {
public:
    BaseSession(char const* connectionString, Zelm::ILogger* logger);
    boost::shared_ptr<Zelm::asio::ConnectionInfo> GetConnection(unsigned short port) override;
    std::string WrapUrl(std::string const& url, boost::function<std::string(std::string const&)> wrapper) override;
    boost::shared_ptr<Zelm::http::ICancellation> AsyncRequest(boost::asio::io_context& io, RequestType type,
        std::string const& url, std::string const& body,
        boost::function<void(boost::system::error_code const&, std::vector<char> const&,
            Zelm::http::HttpResponse const&)>
            callback,
        Zelm::http::HttpHeaders const& headers, int timeout, void* operation) override;
    std::string GetText() override;
    virtual ~BaseSession();

private:
    std::string m_connectionString;
};

// The kind of a method name ("GET", "POST", "PUT", "DELETE", exactly), 0 for any other.
RequestType GetRequestType(std::string const& name);
// The method name of a kind, empty for one without (server-sent events included).
std::string GetRequestName(RequestType type);

} // namespace CloudServices
