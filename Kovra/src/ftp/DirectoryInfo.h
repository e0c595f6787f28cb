// A parsed MLSD listing (RFC 3659, 7): one entry per line, each a set of facts ("type=file;") and
// the file name after the blank that ends them. The text is kept whole; entries and facts view it.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>

#include <boost/optional.hpp>
#include <boost/utility/string_view.hpp>

namespace Zelm {
namespace Utility {

class DirectoryInfo {
public:
    class FactsInfo {
    public:
        class Fact {
        public:
            Fact() = default;
            explicit Fact(boost::string_view value) : m_value(value) {}

            boost::string_view asStringView() const { return m_value; }
            std::string asString() const { return std::string(m_value); }
            // The value read as std::stoll does (blanks skipped, a sign, the digits that follow,
            // the rest ignored); empty without a digit or out of range.
            boost::optional<std::int64_t> asInt() const;
            // The same as std::stoull, except that a negative value is refused rather than
            // wrapped round to a huge size.
            boost::optional<std::uint64_t> asUInt() const;

        private:
            boost::string_view m_value;
        };

        // Throws std::runtime_error "Can't find filename delimiter" for a line without "; ".
        explicit FactsInfo(boost::string_view line);
        // The fact of that name in any letter case (RFC 3659 fact names are case-insensitive), an
        // empty one when absent; "name" gives the file name.
        Fact operator[](boost::string_view name) const;

    private:
        // Names keep the case the server wrote; they are only compared without it.
        struct NameLess {
            bool operator()(boost::string_view a, boost::string_view b) const;
        };
        std::map<boost::string_view, boost::string_view, NameLess> m_facts;
    };

    typedef std::deque<FactsInfo>::const_iterator const_iterator;
    typedef std::deque<FactsInfo>::const_reverse_iterator const_reverse_iterator;

    explicit DirectoryInfo(std::string text);
    // The entries view the text this object holds: a copy or a move would leave them viewing
    // another object's text (or a moved-from short string), so there is neither.
    DirectoryInfo(DirectoryInfo const&) = delete;
    DirectoryInfo& operator=(DirectoryInfo const&) = delete;

    // Appends the entries of the text; lines without "; " (a server's free text) are skipped and
    // counted.
    void parseInfo(boost::string_view text);
    // The lines skipped so far, and the first of them (a view into the text, empty without one).
    std::size_t unreadableLines() const { return m_unreadable; }
    boost::string_view firstUnreadableLine() const { return m_firstUnreadable; }

    const_iterator begin() const { return m_entries.begin(); }
    const_iterator end() const { return m_entries.end(); }
    const_reverse_iterator rbegin() const { return m_entries.rbegin(); }
    const_reverse_iterator rend() const { return m_entries.rend(); }
    std::size_t size() const { return m_entries.size(); }
    bool isEmpty() const { return m_entries.empty(); }
    bool isNotEmpty() const { return !m_entries.empty(); }
    FactsInfo const& front() const { return m_entries.front(); }
    FactsInfo const& back() const { return m_entries.back(); }
    // Throws std::out_of_range for an index outside the entries.
    FactsInfo const& operator[](int index) const;

private:
    std::string const m_text;
    std::deque<FactsInfo> m_entries;
    std::size_t m_unreadable = 0;
    boost::string_view m_firstUnreadable;
};

} // namespace Utility
} // namespace Zelm
