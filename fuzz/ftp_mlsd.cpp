// Fuzz target for MLSD listings: any text gives entries whose facts and file names lie inside the
// text and hold no line end (as does the first line skipped), and every number conversion of every
// fact terminates.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ftp/DirectoryInfo.h"

using Zelm::Utility::DirectoryInfo;

namespace {

void check(DirectoryInfo::FactsInfo::Fact const& fact, std::string const& text)
{
    boost::string_view const view = fact.asStringView();
    (void)fact.asInt();
    (void)fact.asUInt();
    if (view.empty())
        return;
    if (view.data() < text.data() || view.data() + view.size() > text.data() + text.size())
        std::abort();
    if (view.find_first_of("\r\n") != boost::string_view::npos)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    // The entries of parseInfo view the text given, so their bounds can be checked against it.
    std::string const text(reinterpret_cast<char const*>(data), size);
    DirectoryInfo info{std::string()};
    info.parseInfo(text);
    for (auto const& entry : info) {
        for (char const* fact : {"name", "type", "size", "modify", "perm", "unique", ""})
            check(entry[fact], text);
    }
    // The first skipped line lies inside the text, like the entries.
    check(DirectoryInfo::FactsInfo::Fact(info.firstUnreadableLine()), text);
    if (info.unreadableLines() == 0 && !info.firstUnreadableLine().empty())
        std::abort();
    // The constructor's own copy parses to the same entries.
    DirectoryInfo const owned{text};
    if (owned.size() != info.size() || owned.unreadableLines() != info.unreadableLines())
        std::abort();
    return 0;
}
