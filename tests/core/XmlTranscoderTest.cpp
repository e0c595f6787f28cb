// The XML transcoder over documents that iconv makes in other encodings, the results checked by
// xmllint as well-formed UTF-8 with the expected text.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "core/Unicode.h"
#include "core/XmlTranscoder.h"
#include "support/RecordingLogger.h"

using Zelm::Utility::CreateSimpleXmlTranscoder;
using Zelm::Utility::XmlTranscoder;

namespace {

std::filesystem::path const DIR
    = std::filesystem::temp_directory_path() / ("kovra-transcoder-" + std::to_string(::getpid()));

std::string writeFile(std::string const& name, std::string const& bytes)
{
    std::filesystem::create_directories(DIR);
    std::string const path = (DIR / name).string();
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

std::string run(std::string const& command)
{
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return output;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        output.append(buffer, n);
    EXPECT_EQ(0, ::pclose(pipe)) << command;
    return output;
}

// The UTF-8 text in another encoding, as iconv writes it.
std::string encoded(std::string const& utf8, std::string const& encoding)
{
    std::string const in = writeFile("in.txt", utf8);
    return run("iconv -f UTF-8 -t " + encoding + " '" + in + "'");
}

// The text of the root element of a document that xmllint reads as well-formed.
std::string rootText(std::string const& document)
{
    std::string const path = writeFile("out.xml", document);
    std::string text = run("xmllint --xpath 'string(/*)' '" + path + "'");
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

class Transcoder : public ::testing::Test {
protected:
    void TearDown() override { std::filesystem::remove_all(DIR); }

    std::unique_ptr<XmlTranscoder> skip = CreateSimpleXmlTranscoder(XmlTranscoder::Skip);
    std::unique_ptr<XmlTranscoder> stop = CreateSimpleXmlTranscoder(XmlTranscoder::Stop);
    boost::system::error_code ec;
};

boost::system::error_code code(int value)
{
    return boost::system::error_code(value, XmlTranscoder::GetErrorCategory());
}

boost::system::error_code const OK(0, boost::system::system_category());
std::string const CYRILLIC = "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"; // "Привет"

} // namespace

TEST_F(Transcoder, Utf8IsNotCopied)
{
    std::string const document = "<r>caf\xC3\xA9</r>";
    EXPECT_EQ("", skip->ToUtf8(nullptr, document, ec, ""));
    EXPECT_EQ(code(-1), ec);
    EXPECT_EQ("", stop->ToUtf8(nullptr, document, ec, ""));
    EXPECT_EQ(code(-1), ec);
    EXPECT_EQ(document, skip->ToUtf8OrCopy(nullptr, document, ec, ""));
    EXPECT_EQ(OK, ec);
    EXPECT_EQ("", skip->ToUtf8(nullptr, "<?xml version='1.0' encoding='utf8'?><r/>", ec, ""));
    EXPECT_EQ(code(-1), ec);
}

TEST_F(Transcoder, InvalidUtf8StopsOrIsDropped)
{
    KovraTest::RecordingLogger logger(0);
    // A stray lead byte right before markup must not take the markup with it.
    std::string const document = "<r>a\xC0\xAF" "b\xE2</r>";
    EXPECT_EQ("", stop->ToUtf8(&logger, document, ec, ""));
    EXPECT_EQ(code(1), ec);
    EXPECT_TRUE(logger.contains("XmlTranscoder::validateUtf8 detected illegal sequence at offset 5"));
    // In Skip mode the bad bytes go, and the document is not passed off as already UTF-8.
    std::string const cleaned = skip->ToUtf8(&logger, document, ec, "");
    EXPECT_EQ(OK, ec);
    EXPECT_EQ("<r>ab</r>", cleaned);
    EXPECT_EQ("ab", rootText(cleaned));
}

TEST_F(Transcoder, DeclaredEncodingIsConvertedAndRewritten)
{
    std::string const utf8 = "<?xml version='1.0' encoding='windows-1251'?><r>" + CYRILLIC + "</r>";
    std::string const cp1251 = encoded(utf8, "WINDOWS-1251");
    ASSERT_NE(utf8, cp1251);
    for (auto* transcoder : {skip.get(), stop.get()}) {
        std::string const result = transcoder->ToUtf8(nullptr, cp1251, ec, "");
        EXPECT_EQ(OK, ec);
        // 24 characters of the old encoding part become 17 and seven blanks.
        EXPECT_EQ("<?xml version='1.0' encoding=\"UTF-8\"       ?><r>" + CYRILLIC + "</r>", result);
        EXPECT_EQ(CYRILLIC, rootText(result));
    }

    std::string const latin1 = encoded("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><r>caf\xC3\xA9</r>", "ISO-8859-1");
    std::string const result = skip->ToUtf8(nullptr, latin1, ec, "");
    EXPECT_EQ(OK, ec);
    EXPECT_EQ("<?xml version=\"1.0\" encoding=\"UTF-8\"     ?><r>caf\xC3\xA9</r>", result);
    EXPECT_EQ("caf\xC3\xA9", rootText(result));
}

TEST_F(Transcoder, OverrideNamesTheEncoding)
{
    std::string const ascii = "<?xml version='1.0' encoding='windows-1251'?><r>plain</r>";
    // Taken as UTF-8: the declaration is spliced, without blanks.
    EXPECT_EQ("<?xml version='1.0' encoding=\"UTF-8\"?><r>plain</r>", skip->ToUtf8(nullptr, ascii, ec, "UTF-8"));
    EXPECT_EQ(OK, ec);

    std::string const latin1 = encoded("<?xml version='1.0' encoding='windows-1251'?><r>caf\xC3\xA9</r>", "ISO-8859-1");
    std::string const result = skip->ToUtf8(nullptr, latin1, ec, "iso-8859-1");
    EXPECT_EQ(OK, ec);
    EXPECT_EQ("<?xml version='1.0' encoding=\"UTF-8\"       ?><r>caf\xC3\xA9</r>", result);

    // A UTF-8 mark with an override: warned about, then the override wins (the mark is dropped).
    KovraTest::RecordingLogger logger(0);
    std::string const marked = "\xEF\xBB\xBF" + encoded("<r>" + CYRILLIC + "</r>", "WINDOWS-1251");
    EXPECT_EQ("<r>" + CYRILLIC + "</r>", skip->ToUtf8(&logger, marked, ec, "windows-1251"));
    EXPECT_EQ(OK, ec);
    EXPECT_TRUE(logger.contains("XmlTranscoder: UTF-8 BOM deteced while overrideXmlDeclEncoding=windows-1251"));
    // An encoding declared before version is not read as one.
    EXPECT_EQ("", skip->ToUtf8(nullptr, "<?xml encoding='windows-1251' version='1.0'?><r/>", ec, ""));
    EXPECT_EQ(code(-1), ec);
}

TEST_F(Transcoder, WideEncodingsFromTheirFirstBytes)
{
    std::string const utf8 = "<?xml version=\"1.0\" encoding=\"UTF-16\"?><r>" + CYRILLIC + "</r>";
    for (char const* encoding : {"UTF-16", "UTF-16BE", "UTF-32"}) {
        std::string const wide = encoded(utf8, encoding);
        // Whatever the declaration says, and whatever an override says.
        std::string const result = stop->ToUtf8(nullptr, wide, ec, "windows-1251");
        EXPECT_EQ(OK, ec) << encoding;
        EXPECT_EQ("<?xml version=\"1.0\" encoding=\"UTF-8\" ?><r>" + CYRILLIC + "</r>", result) << encoding;
        EXPECT_EQ(CYRILLIC, rootText(result)) << encoding;
    }
    // A lone surrogate: Stop fails, Skip drops it.
    std::string const broken = std::string("\xFF\xFE<\0r\0>\0\x00\xD8<\0/\0r\0>\0", 18);
    EXPECT_EQ("", stop->ToUtf8(nullptr, broken, ec, ""));
    EXPECT_EQ(code(1), ec);
    EXPECT_EQ("<r></r>", skip->ToUtf8(nullptr, broken, ec, ""));
    EXPECT_EQ(OK, ec);
}

TEST_F(Transcoder, Failures)
{
    for (std::string const& input : {std::string(), std::string("   \n\t"), std::string("abc"), std::string("<r"),
                                     std::string("hello <r/>")}) {
        EXPECT_EQ("", skip->ToUtf8(nullptr, input, ec, ""));
        EXPECT_EQ(code(4), ec) << input;
    }
    KovraTest::RecordingLogger logger(0);
    EXPECT_EQ("", skip->ToUtf8(&logger, "<?xml version='1.0' encoding='x-no-such-charset'?><r/>", ec, ""));
    EXPECT_EQ(code(2), ec);
    EXPECT_TRUE(logger.contains("XmlTranscoder: charset x-no-such-charset is not supported by the system"));
    // EBCDIC is recognised and not converted.
    EXPECT_EQ("", skip->ToUtf8(nullptr, std::string("\x4C\x6F\xA7\x94\x93\x40\x40\x40", 8), ec, ""));
    EXPECT_EQ(code(2), ec);
    // A byte windows-1251 leaves undefined.
    logger.clear();
    EXPECT_EQ("", stop->ToUtf8(&logger, "<?xml version='1.0' encoding='windows-1251'?><r>\x98</r>", ec, ""));
    EXPECT_EQ(code(1), ec);
    EXPECT_TRUE(logger.contains("XmlTranscoder: conversion from windows-1251 to UTF-8 has failed"));
    EXPECT_EQ(std::string::npos, skip->ToUtf8(nullptr, "<?xml version='1.0' encoding='windows-1251'?><r>\x98</r>", ec, "")
                                     .find('\x98'));
    EXPECT_EQ(OK, ec);
    // A null logger silences the diagnostics.
    EXPECT_EQ("", stop->ToUtf8(nullptr, "<r>\xFF</r>", ec, ""));
    EXPECT_EQ(code(1), ec);
}

TEST_F(Transcoder, Files)
{
    std::string const path = writeFile("doc.xml", encoded("<?xml version='1.0' encoding='KOI8-R'?><r>" + CYRILLIC + "</r>", "KOI8-R"));
    EXPECT_EQ(CYRILLIC, rootText(skip->FileToUtf8(nullptr, path, ec, "")));
    EXPECT_EQ(OK, ec);
    std::string const utf8 = writeFile("utf8.xml", "<r>" + CYRILLIC + "</r>");
    EXPECT_EQ("<r>" + CYRILLIC + "</r>", skip->FileToUtf8(nullptr, utf8, ec, ""));
    EXPECT_EQ(OK, ec);
    EXPECT_EQ("", skip->FileToUtf8(nullptr, (DIR / "missing.xml").string(), ec, ""));
    EXPECT_EQ(code(3), ec);
}

// Names that iconv takes for UTF-8 but the parser does not: the text is checked as UTF-8 (a
// successful result used to hold bytes beyond U+10FFFF) and the declaration names UTF-8 after.
TEST_F(Transcoder, OtherUtf8NamesAreCheckedAsUtf8)
{
    for (char const* name : {"utf8 ", "utf8@", "UTF-8//", "ISO-10646/UTF8/", "iso-ir-193"}) {
        std::string const head = std::string("<?xml version='1.0' encoding='") + name + "'?>";
        std::string const beyond = head + "<r>a\xF4\x90\x80\x80" "b</r>";
        EXPECT_EQ("", stop->ToUtf8(nullptr, beyond, ec, ""));
        EXPECT_EQ(code(1), ec) << name;
        EXPECT_EQ("", stop->ToUtf8OrCopy(nullptr, beyond, ec, ""));
        EXPECT_EQ(code(1), ec) << name;
        std::string const cleaned = skip->ToUtf8(nullptr, beyond, ec, "");
        EXPECT_EQ(OK, ec) << name;
        EXPECT_EQ("<?xml version='1.0' encoding=\"UTF-8\"?><r>ab</r>", cleaned) << name;
        EXPECT_EQ("ab", rootText(cleaned)) << name;

        std::string const proper = head + "<r>" + CYRILLIC + "</r>";
        std::string const result = stop->ToUtf8(nullptr, proper, ec, "");
        EXPECT_EQ(OK, ec) << name;
        EXPECT_EQ(CYRILLIC, rootText(result)) << name;
        // As an override the same.
        EXPECT_EQ("", stop->ToUtf8(nullptr, "<r>\xF4\x90\x80\x80</r>", ec, name));
        EXPECT_EQ(code(1), ec) << name;
    }
}

// What iconv gives from a declared encoding is checked too: UCS-4 values beyond U+10FFFF came
// back as five- and six-byte forms.
TEST_F(Transcoder, ConvertedTextIsValidUtf8)
{
    std::string const ucs4 = "<?xml version='1.0' encoding='UCS-4'?><r>" + std::string("\x00\x00\x00\x41\x7F\xFF\xFF\xFF", 8)
        + "</r>";
    for (auto* transcoder : {skip.get(), stop.get()}) {
        for (std::string const& override : {std::string(), std::string("UCS-4")}) {
            std::string const result = transcoder->ToUtf8(nullptr, ucs4, ec, override);
            if (!ec) {
                EXPECT_EQ(static_cast<unsigned long>(-1), Zelm::Utility::FindIllegalUtf8Sequence(result.data(), result.size()));
            }
        }
    }
    EXPECT_EQ("", stop->ToUtf8(nullptr, ucs4, ec, ""));
    EXPECT_EQ(code(1), ec);
}

// Stop refuses what only Skip may pass on: a byte-order mark that does not match the bytes
// after it (garbage came out with success), and an odd byte after the last UTF-16 unit (it was
// dropped with success).
TEST_F(Transcoder, StopRefusesWrongMarksAndCutUnits)
{
    std::string const utf16le = encoded("<r>" + CYRILLIC + "</r>", "UTF-16LE");
    std::string const ucs4le = encoded("<r>" + CYRILLIC + "</r>", "UTF-32LE");
    struct Case {
        char const* what;
        std::string input;
    } const cases[] = {
        {"UTF-16LE mark on 8-bit text", "\xFF\xFE<?xml version='1.0'?><r>plain</r>"},
        {"UTF-16BE mark on UTF-16LE text", "\xFE\xFF" + utf16le},
        {"UTF-16LE mark on UCS-4LE text", "\xFF\xFE" + ucs4le},
        {"UTF-16 with an odd last byte", "\xFF\xFE" + utf16le + "x"},
        {"UCS-4 with two bytes over", std::string("\xFF\xFE\x00\x00", 4) + ucs4le + "ab"},
        {"declared UTF-16 on 8-bit text", "<?xml version='1.0' encoding='UTF-16'?><r>plain</r>"},
        {"overridden UTF-16 on 8-bit text", "<r>plain text</r>"},
    };
    for (auto const& c : cases) {
        std::string const override = std::string(c.what).rfind("overridden", 0) == 0 ? "UTF-16" : "";
        EXPECT_EQ("", stop->ToUtf8(nullptr, c.input, ec, override)) << c.what;
        EXPECT_EQ(code(1), ec) << c.what;
        std::string const skipped = skip->ToUtf8(nullptr, c.input, ec, override);
        EXPECT_EQ(OK, ec) << c.what;
        EXPECT_EQ(static_cast<unsigned long>(-1), Zelm::Utility::FindIllegalUtf8Sequence(skipped.data(), skipped.size()))
            << c.what;
    }
    // The units before the odd byte are kept in Skip mode, and proper marks still convert in Stop.
    EXPECT_EQ("<r>" + CYRILLIC + "</r>", skip->ToUtf8(nullptr, "\xFF\xFE" + utf16le + "x", ec, ""));
    EXPECT_EQ("<r>" + CYRILLIC + "</r>", stop->ToUtf8(nullptr, "\xFF\xFE" + utf16le, ec, ""));
    EXPECT_EQ(OK, ec);
}

TEST(XmlTranscoderCategory, NamesAndMessages)
{
    boost::system::error_category const& category = XmlTranscoder::GetErrorCategory();
    EXPECT_EQ(&category, &XmlTranscoder::GetErrorCategory());
    EXPECT_STREQ("Zelm::Utility::XmlTranscoder error", category.name());
    EXPECT_EQ("Optimization: input XML is already properly encoded, return value left empty to avoid unnecessary copying",
              category.message(-1));
    EXPECT_EQ("Unconvertable character found. Specified encoding does not match the actual XML data", category.message(1));
    EXPECT_EQ("System does not currently support specified charset", category.message(2));
    EXPECT_EQ("Failed to read XML file", category.message(3));
    EXPECT_EQ("Failed to find XML header", category.message(4));
    EXPECT_EQ("Unexpected error", category.message(5));
    EXPECT_EQ("Unexpected error", category.message(0));
}
