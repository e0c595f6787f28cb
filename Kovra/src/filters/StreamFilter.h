// A filter chain fixed at compile time: its filters are given as a Boost.MPL type sequence and
// follow the same convention as the links of DynamicStreamFilter (process, consume, handleInfo,
// and the emitInfo and getLogger hooks, which the chain supplies). No virtual call per link.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <tuple>
#include <utility>

#include <boost/any.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/mpl/fold.hpp>
#include <boost/mpl/placeholders.hpp>
#include <boost/noncopyable.hpp>

#include "filters/FilterInfo.h"
#include "filters/FilterTraits.h"
#include "sdk/Logger.h"

namespace Zelm {
namespace Utility {

namespace detail {

// Turns a type sequence into a tuple of links at compile time and pushes bytes through them by
// recursion on the link index. Each stage's output range is the next stage's input, and what the
// next leaves unread is handed back to the stage that produced it. Records travel apart from the
// bytes: a link passes one up to the chain, which offers it to the links in order, the emitter
// included.
template <class Tuple, class T>
struct TupleAppend;
template <class... Ts, class T>
struct TupleAppend<std::tuple<Ts...>, T> {
    typedef std::tuple<Ts..., T> type;
};

template <class Sequence>
struct SequenceTuple {
    // For a sequence of A and B the fold goes from tuple<> to tuple<A> to tuple<A, B>, so tuple
    // order is chain order.
    typedef typename boost::mpl::fold<Sequence, std::tuple<>, TupleAppend<boost::mpl::_1, boost::mpl::_2>>::type type;
};

} // namespace detail

// Links point back at their chain, so a copied link would still report to the original; hence
// noncopyable.
template <class Sequence>
class StreamFilter : boost::noncopyable {
    template <class F>
    class Link : public F {
    public:
        Link() : F(), owner(nullptr) {}
        // The filter's own code reaches this override only if F declares the hook virtual.
        virtual void emitInfo(boost::any const& info) { owner->processInfo(info); }
        virtual ILogger* getLogger() const { return owner->getLogger(); }
        StreamFilter* owner;
    };

    template <class Tuple>
    struct LinksOf;
    template <class... Fs>
    struct LinksOf<std::tuple<Fs...>> {
        typedef std::tuple<Link<Fs>...> type;
    };

public:
    typedef typename detail::SequenceTuple<Sequence>::type Filters;
    static constexpr std::size_t size = std::tuple_size<Filters>::value;

    explicit StreamFilter(ILogger* logger = nullptr) : m_logger(logger)
    {
        setOwners(std::make_index_sequence<size>());
    }
    virtual ~StreamFilter() {}

    virtual ILogger* getLogger() const { return m_logger; }

    // The I-th filter, for configuration.
    template <std::size_t I>
    typename std::tuple_element<I, Filters>::type& get()
    {
        return std::get<I>(m_links);
    }

    void filter(ByteRange& in) { processBuffer<0>(in); }
    void filter(boost::asio::streambuf& buffer)
    {
        char const* begin = static_cast<char const*>(buffer.data().data());
        ByteRange in(begin, begin + buffer.size());
        filter(in);
        // Drops only what the first filter took: if it read 7 of 10 bytes, the other 3 stay
        // buffered for the next call.
        buffer.consume(static_cast<std::size_t>(in.begin() - begin));
    }
    void processInfo(boost::any const& info) { broadcast(info, std::make_index_sequence<size>()); }

private:
    template <std::size_t... I>
    void setOwners(std::index_sequence<I...>)
    {
        (void)std::initializer_list<int>{(std::get<I>(m_links).owner = this, 0)...};
    }

    template <std::size_t... I>
    void broadcast(boost::any const& info, std::index_sequence<I...>)
    {
        (void)std::initializer_list<int>{
            (detail::forwardHandleInfo<typename std::tuple_element<I, Filters>::type>(std::get<I>(m_links), info), 0)...};
    }

    template <std::size_t I>
    void processBuffer(ByteRange& in)
    {
        // Past the last filter all bytes count as taken, so that filter's rest is empty.
        if constexpr (I == size) {
            in = ByteRange(in.end(), in.end());
        } else {
            typedef typename std::tuple_element<I, Filters>::type F;
            F& filter = std::get<I>(m_links);
            for (;;) {
                char const* const before = in.begin();
                ByteRange const out = filter.F::process(in);
                if (out.empty())
                    return;
                ByteRange rest = out;
                processBuffer<I + 1>(rest);
                detail::forwardConsume<F>(filter, rest);
                // Another round needs input left and progress in this one: either in moved on or
                // the next stage took some output. Without the progress test, a filter offering
                // the same output to a stage that takes nothing would loop forever.
                if (in.empty() || (in.begin() == before && rest.begin() == out.begin()))
                    return;
            }
        }
    }

    ILogger* m_logger;
    typename LinksOf<Filters>::type m_links;
};

} // namespace Utility
} // namespace Zelm
