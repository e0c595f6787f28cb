// What a chain link forwards to the filter it wraps. A filter is any class with
// process(boost::iterator_range<char const*>&) returning its output range; consume(rest) and
// handleInfo(boost::any const&) are forwarded when the filter has them and are empty otherwise,
// as is endOfStream() (see forwardEndOfStream).
// A filter whose own consume or handleInfo must not be called from its link (one it inherits
// from a base that means something else there) specialises ChainLinkTraits.
#pragma once

#include <type_traits>
#include <utility>

#include <boost/any.hpp>
#include <boost/range/iterator_range.hpp>

namespace Zelm {
namespace Utility {

typedef boost::iterator_range<char const*> ByteRange;

namespace detail {

template <class F, class = void>
struct HasConsume : std::false_type {
};
template <class F>
struct HasConsume<F, decltype(void(std::declval<F&>().consume(std::declval<ByteRange>())))> : std::true_type {
};

template <class F, class = void>
struct HasHandleInfo : std::false_type {
};
template <class F>
struct HasHandleInfo<F, decltype(void(std::declval<F&>().handleInfo(std::declval<boost::any const&>())))>
    : std::true_type {
};

template <class F, class = void>
struct HasEndOfStream : std::false_type {
};
template <class F>
struct HasEndOfStream<F, decltype(void(std::declval<ByteRange&>() = std::declval<F&>().endOfStream()))>
    : std::true_type {
};

} // namespace detail

template <class F>
struct ChainLinkTraits {
    static constexpr bool forwardConsume = detail::HasConsume<F>::value;
    static constexpr bool forwardHandleInfo = detail::HasHandleInfo<F>::value;
};

namespace detail {

template <class F>
inline void forwardConsume(F& filter, ByteRange rest)
{
    if constexpr (ChainLinkTraits<F>::forwardConsume)
        filter.F::consume(rest);
}

template <class F>
inline void forwardHandleInfo(F& filter, boost::any const& info)
{
    if constexpr (ChainLinkTraits<F>::forwardHandleInfo)
        filter.F::handleInfo(info);
}

// A filter that holds a unit until the next one shows it complete hands it on at the end of the
// stream through ByteRange endOfStream(); the others have nothing to give then.
template <class F>
inline ByteRange forwardEndOfStream(F& filter)
{
    if constexpr (HasEndOfStream<F>::value)
        return filter.F::endOfStream();
    else
        return ByteRange();
}

} // namespace detail
} // namespace Utility
} // namespace Zelm
