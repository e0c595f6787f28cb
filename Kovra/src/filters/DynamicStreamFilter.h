// A filter chain built at run time: links in processing order, each owning one filter. Bytes pass
// between links as ranges into the producing filter's buffer (never copied by the chain); side
// information is broadcast synchronously to every link, first to last.
//
// The filter convention:
//   ByteRange process(ByteRange& in)  takes input from the front of in (advancing its begin) and
//                                     returns the output it has ready (empty: nothing yet); the
//                                     output stays valid until the filter's consume.
//   void consume(ByteRange rest)      the links after this one have dealt with the last output;
//                                     rest is what they left of it.
//   void handleInfo(boost::any const&) reacts to a record; unknown records are ignored.
// A filter that emits records or logs declares
//   virtual void emitInfo(boost::any const& info) = 0;
//   virtual ILogger* getLogger() const = 0;
// and the link implements them (emitInfo reaches every link of the chain, the emitter included).
//
// Unit rule for datagram-fed chains: the RTP filter hands each datagram's payload (or each
// collected frame) to the next link as one unit; what the next link leaves of it is dropped in
// consume, never put in front of the next unit. A depacketiser that needs bytes across packets
// keeps them itself.
#pragma once

#include <cstddef>
#include <iterator>
#include <string>
#include <typeinfo>
#include <utility>

#include <boost/any.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/noncopyable.hpp>
#include <boost/ptr_container/ptr_list.hpp>

#include "filters/FilterInfo.h"
#include "filters/FilterTraits.h"
#include "sdk/Logger.h"

namespace Zelm {
namespace Utility {

class DynamicStreamFilter : boost::noncopyable {
public:
    class ChainLinkBase : boost::noncopyable {
    public:
        virtual ByteRange process(ByteRange& in) = 0;
        virtual void consume(ByteRange rest) = 0;
        virtual void handleInfo(boost::any const& info) = 0;
        virtual void* getFilter() = 0;
        virtual std::type_info const& getFilterTypeId() const = 0;
        virtual ~ChainLinkBase() {}
        // Added behind the slots drivers are built against.
        virtual ByteRange endOfStream() = 0;
    };

    template <class F>
    class ChainLinkImpl : public ChainLinkBase, public F {
    public:
        template <class... Args>
        explicit ChainLinkImpl(DynamicStreamFilter* chain, Args&&... args)
            : F(std::forward<Args>(args)...), owner(chain)
        {
        }

        ByteRange process(ByteRange& in) override { return F::process(in); }
        void consume(ByteRange rest) override { detail::forwardConsume<F>(*this, rest); }
        void handleInfo(boost::any const& info) override { detail::forwardHandleInfo<F>(*this, info); }
        ByteRange endOfStream() override { return detail::forwardEndOfStream<F>(*this); }
        void* getFilter() override { return static_cast<F*>(this); }
        std::type_info const& getFilterTypeId() const override { return typeid(F); }

        // These also implement the filter's own pure hooks of the same signature.
        virtual void emitInfo(boost::any const& info) { owner->processInfo(info); }
        virtual ILogger* getLogger() const { return owner->logger; }

        DynamicStreamFilter* owner;
    };

    typedef boost::ptr_list<ChainLinkBase> Links;

    explicit DynamicStreamFilter(ILogger* chainLogger = nullptr);
    ~DynamicStreamFilter();

    // Creates the filter at the end of the chain (from args, by default without) and returns it
    // for configuration. Safe while a pass runs: a link appended behind the running one gets its
    // output.
    template <class F, class... Args>
    F& append(Args&&... args)
    {
        ChainLinkImpl<F>* link = new ChainLinkImpl<F>(this, std::forward<Args>(args)...);
        links.push_back(link); // ptr_list deletes the link if storing it throws
        return *static_cast<F*>(link);
    }

    // The filter of the first link of type F (compared by type name), or null.
    template <class F>
    F* find()
    {
        for (ChainLinkBase& link : links)
            if (FilterInfo::sameType(link.getFilterTypeId(), typeid(F)))
                return static_cast<F*>(link.getFilter());
        return nullptr;
    }

    // Runs the chain over in; on return in's begin marks how far the chain took it.
    void filter(ByteRange& in);
    // The same over the readable bytes of buffer, which then drops exactly what the chain took.
    void filter(boost::asio::streambuf& buffer);
    void processBuffer(Links::iterator position, ByteRange& in);
    // Hands a record to every link, first to last; also the way in for records from drivers.
    void processInfo(boost::any const& info);
    // The source has ended (an RTCP BYE): FilterInfo::EndOfStream goes to every link, then every
    // link that still holds a unit hands it on to the links after it, first to last.
    void endOfStream();

    // The frame report of the chain's sender, empty without one.
    std::string getFramesStatistics();
    void logLastFrameStatistic();

    Links links;
    ILogger* logger;
};

} // namespace Utility
} // namespace Zelm
