// Shared live RTSP streams: the driver objects that want one channel's stream (by stream number)
// register as receivers of one RTSPStream and share its RTSP session. The stream restarts the
// session when receivers come or go, lets every receiver configure each new client and take part
// in building the tracks' filter chains, and reconnects when the signal is lost.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/function.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>
#include <boost/thread/lock_types.hpp>
#include <boost/thread/recursive_mutex.hpp>
#include <boost/thread/thread.hpp>

#include <functional>

#include "net/ConnectionInfo.h"
#include "rtsp/RTSPClient.h"
#include "sdk/Logger.h"
#include "sdp/MediaTrack.h"

namespace Zelm {
namespace Utility {

class DynamicStreamFilter;

// Implemented by drivers. The stream keeps plain pointers and never creates or destroys one; it
// calls a receiver on the stream's context, with the stream's receiver lock held, so a receiver
// may call back into the same stream (to unregister itself, say) from inside these calls.
class RTSPReceiver {
public:
    // Asked receiver by receiver at each connection attempt until one answers a description.
    virtual boost::shared_ptr<asio::ConnectionInfo> connectionInfo(unsigned channel, unsigned stream) = 0;
    // The path given to the client; asked only of the receiver that gave the description.
    virtual std::string streamUrl(unsigned channel, unsigned stream) = 0;
    // Every receiver, for every new client, before the connection is asked for.
    virtual void initializeClient(RTSPClient& client) = 0;
    // True: this receiver takes the track and has built its chain (later receivers are not asked).
    virtual bool initializeTrack(SDP::MediaTrack const& track, DynamicStreamFilter& filter) = 0;
    // Every receiver, on every loss; true from any of them means: reconnect at once.
    virtual bool onSignalLost(long code) = 0;

protected:
    ~RTSPReceiver() = default;
};

// Threads: regReceiver, unregReceiver and setReconnectTimeout may be called from any thread.
// Everything else the stream does (timers, the client, the active flag) happens on the stream's
// context: its own thread, or a strand of the caller's io_context.
// Lifetime: destroy a stream once its receivers are unregistered and their stop handlers ran. A
// stop handler may destroy the stream; the rest of that destruction then finishes on the stream's
// context. Destroyed from another thread, the stream waits for a step that is running and ends a
// session that still runs; with its own thread it waits for that thread to end.
class RTSPStream : private boost::noncopyable {
public:
    // Waited after the last registration change before the session is restarted.
    static boost::posix_time::time_duration const RESTART_DELAY;

    // The stream makes its own io_context and one thread that runs it.
    RTSPStream(unsigned channel, unsigned stream, ILogger* logger);
    // The stream runs on the caller's io_context (which must outlive it); no thread of its own.
    RTSPStream(unsigned channel, unsigned stream, boost::asio::io_context& io, ILogger* logger);
    virtual ~RTSPStream();

    boost::asio::io_context& service();
    // Used from the next scheduled reconnect on.
    void setReconnectTimeout(boost::posix_time::time_duration timeout);

    // Adds a receiver (null is refused) and restarts the session RESTART_DELAY later.
    void regReceiver(RTSPReceiver* receiver);
    // Removes a receiver; it is not called any more once this returns. onStopped runs once the
    // session it may still have chains in has ended. For a receiver that is not registered
    // nothing happens and onStopped is dropped.
    void unregReceiver(RTSPReceiver* receiver, boost::function<void()> onStopped);

    // Starts the current client. A derived stream may replace it (the handler must then be
    // called once, when the session it started has ended). Runs on the stream's context.
    virtual void startStream(boost::shared_ptr<asio::ConnectionInfo> info, std::string const& url,
        boost::function<void(boost::system::error_code const&)> handler);

    // Offers a track to the receivers; the client's track initialiser.
    bool trackInitializer(SDP::MediaTrack const& track, DynamicStreamFilter& filter);
    // Tells the receivers of a loss (a host error code) and arranges the reconnection. Called
    // from another thread, it runs on the stream's context.
    void signalLost(long code);

    unsigned channel() const { return m_channel; }
    unsigned streamNumber() const { return m_streamNumber; }

protected:
    // The current client; only on the stream's context (in startStream, for instance).
    RTSPClient& client();

private:
    struct Core;

    void initializeConnection(boost::system::error_code const& ec);
    void processStateChanged(boost::system::error_code const& ec);
    void handleGrab(boost::system::error_code const& ec);
    void restart(boost::posix_time::time_duration const& delay);
    void signalLostOnContext(long code);
    void recoverAfterFailure();
    void waitReconnect(boost::system::error_code& ec);
    void cancelReconnect();
    // ", n:" and the receivers' pointers, for log texts; takes the receiver lock.
    std::string receiverList();
    ILogger* logger() const;

    unsigned const m_channel;
    unsigned const m_streamNumber;
    ILogger* const m_logger;
    boost::shared_ptr<Core> m_core;
    std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> m_workGuard;
    boost::thread m_thread;

    // Guards the receiver set and the pending stop handlers, nothing else.
    boost::recursive_mutex m_mutex;
    std::set<RTSPReceiver*> m_receivers;
    std::vector<boost::function<void()>> m_stopHandlers;
};

// One channel's streams by stream number. No lock of its own: the collection's lock, which
// getSource hands to its caller, covers it.
class RTSPSource : private boost::noncopyable {
public:
    typedef std::function<boost::shared_ptr<RTSPStream>(unsigned, unsigned)> StreamFactory;

    // Every stream of this source gets its own io_context and thread.
    RTSPSource(unsigned channel, ILogger* logger);
    RTSPSource(unsigned channel, StreamFactory factory);

    // Made by the factory on first request (an empty factory throws std::bad_function_call) and
    // kept until the source is destroyed.
    RTSPStream* getStream(unsigned stream);

private:
    unsigned const m_channel;
    StreamFactory m_factory;
    std::map<unsigned, boost::shared_ptr<RTSPStream>> m_streams;
};

// The channels' sources of a driver. With an io_context every stream runs on it; with null every
// stream has its own thread.
class RTSPSourceCollection : private boost::noncopyable {
public:
    RTSPSourceCollection(ILogger* logger, boost::asio::io_context* io);

    // Locks the collection into lock (a mutex lock held before is released once this one is
    // taken); the caller keeps it while it uses the source and its streams.
    RTSPSource* getSource(unsigned channel, boost::unique_lock<boost::recursive_mutex>& lock);

private:
    ILogger* const m_logger;
    boost::asio::io_context* const m_io;
    std::map<unsigned, boost::shared_ptr<RTSPSource>> m_sources;
    boost::recursive_mutex m_mutex;
};

} // namespace Utility
} // namespace Zelm
