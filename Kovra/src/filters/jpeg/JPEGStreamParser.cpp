// JPEG over RTP (RFC 2435), the JPEG stream splitter and the comment reader. The tables are those
// of ITU-T T.81 Annex K, which RFC 2435 Appendix A and B take for every receiver.
#include "filters/jpeg/JPEGStreamParser.h"

#include <algorithm>
#include <cstring>

#include "Limits.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace Zelm {
namespace Utility {

namespace {

unsigned int const COLLAPSE_PERIOD = 500;

// Assembles the value byte by byte, so neither alignment nor host byte order matters. Callers
// check beforehand that two bytes are there. Bytes 01 40 give 320.
inline unsigned int be16(unsigned char const* p)
{
    return (unsigned(p[0]) << 8) | p[1];
}

inline unsigned int be24(unsigned char const* p)
{
    return (unsigned(p[0]) << 16) | (unsigned(p[1]) << 8) | p[2];
}

// T.81 Table K.1 and K.2 (natural order) and the zig-zag order in which DQT lists the entries.
unsigned char const LUMINANCE_BASE[64] = {
    16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,  //
    14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,  //
    18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,  //
    49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
unsigned char const CHROMINANCE_BASE[64] = {
    17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99,  //
    24, 26, 56, 99, 99, 99, 99, 99, 47, 66, 99, 99, 99, 99, 99, 99,  //
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,  //
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};
// Entry i is the natural-order index of the i-th value in a DQT: ZIGZAG[2] is 8, the first entry
// of the second row.
unsigned char const ZIGZAG[64] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,   //
    12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,  //
    35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,  //
    58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// The APP0 (JFIF 1.1, no units, density 1 x 1, no thumbnail) that every rebuilt image carries.
unsigned char const APP0[] = {0xFF, 0xE0, 0x00, 0x10, 0x4A, 0x46, 0x49, 0x46, 0x00,
                              0x01, 0x01, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00};

// T.81 Table K.3 to K.6: the typical Huffman tables (code counts per length, then the values).
unsigned char const DC_LUMINANCE[16 + 12] = {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0,
                                             0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
// The 16 counts must add up to the number of values behind them: 3 + 9 x 1 = 12 here. A decoder
// reads as many values as the counts announce.
unsigned char const DC_CHROMINANCE[16 + 12] = {0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0,
                                               0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
// The counts add up to 162, the last one alone giving 0x7d = 125 codes of 16 bits.
unsigned char const AC_LUMINANCE[16 + 162] = {
    0,    2,    1,    3,    3,    2,    4,    3,    5,    5,    4,    4,    0,    0,    1,    0x7d, //
    0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61, 0x07, //
    0x22, 0x71, 0x14, 0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1, 0x15, 0x52, 0xd1, 0xf0, //
    0x24, 0x33, 0x62, 0x72, 0x82, 0x09, 0x0a, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x25, 0x26, 0x27, 0x28, //
    0x29, 0x2a, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, //
    0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, //
    0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, //
    0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, //
    0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5, //
    0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe1, 0xe2, //
    0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, //
    0xf9, 0xfa};
unsigned char const AC_CHROMINANCE[16 + 162] = {
    0,    2,    1,    2,    4,    4,    3,    4,    7,    5,    4,    4,    0,    1,    2,    0x77, //
    0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61, 0x71, //
    0x13, 0x22, 0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xa1, 0xb1, 0xc1, 0x09, 0x23, 0x33, 0x52, 0xf0, //
    0x15, 0x62, 0x72, 0xd1, 0x0a, 0x16, 0x24, 0x34, 0xe1, 0x25, 0xf1, 0x17, 0x18, 0x19, 0x1a, 0x26, //
    0x27, 0x28, 0x29, 0x2a, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, //
    0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, //
    0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87, //
    0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a, 0xa2, 0xa3, 0xa4, 0xa5, //
    0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, //
    0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, //
    0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, //
    0xf9, 0xfa};

// Three components; Y uses DC/AC tables 0/0, Cb and Cr 1/1; spectral selection 0-63.
unsigned char const SOS[] = {0xFF, 0xDA, 0x00, 0x0C, 0x03, 0x01, 0x00, 0x02, 0x11, 0x03, 0x11, 0x00, 0x3F, 0x00};

void put(std::vector<char>& out, void const* bytes, std::size_t n)
{
    char const* const p = static_cast<char const*>(bytes);
    out.insert(out.end(), p, p + n);
}

// The segment length counts its own two bytes, the class/id byte and the table: 2 + 1 + 28 = 31
// for a DC table, 2 + 1 + 178 = 181 for an AC table. The high nibble of tableClassAndId is 0 for
// DC and 1 for AC, the low nibble is the id that SOS refers to.
void putHuffman(std::vector<char>& out, unsigned char tableClassAndId, unsigned char const* table, std::size_t n)
{
    std::size_t const length = 2 + 1 + n;
    unsigned char const head[] = {0xFF, 0xC4, static_cast<unsigned char>(length >> 8),
                                  static_cast<unsigned char>(length), tableClassAndId};
    put(out, head, sizeof head);
    put(out, table, n);
}

// The high length byte is fixed at 0, so n must stay at or below 252. One 8-bit table has 64
// entries and gives the length 67. The high nibble of id would be the precision; 0 means 8-bit
// entries.
void putQuantisation(std::vector<char>& out, unsigned char id, unsigned char const* table, std::size_t n)
{
    unsigned char const head[] = {0xFF, 0xDB, 0x00, static_cast<unsigned char>(n + 3), id};
    put(out, head, sizeof head);
    put(out, table, n);
}

} // namespace

namespace detail {

// Fills 64 bytes at luma and 64 at chroma, already in zig-zag order, so that they can go into a
// DQT as they are.
void makeJpegQuantisationTables(unsigned int q, unsigned char* luma, unsigned char* chroma)
{
    unsigned int const factor = std::min(std::max(q, 1u), 99u);
    // The scale is a percentage of the base tables. Q 50 gives 100 and leaves them unchanged, Q 25
    // gives 200 and turns the first luminance entry 16 into 32, Q 99 gives 2. The clamp above
    // keeps the division away from zero.
    unsigned int const scale = factor < 50 ? 5000 / factor : 200 - factor * 2;
    for (unsigned int i = 0; i < 64; ++i) {
        unsigned int const l = (LUMINANCE_BASE[ZIGZAG[i]] * scale + 50) / 100;
        unsigned int const c = (CHROMINANCE_BASE[ZIGZAG[i]] * scale + 50) / 100;
        // A quantiser of 0 is not valid and an 8-bit table ends at 255, so both ends are clamped.
        // With Q 99 the entry 16 becomes (32 + 50) / 100 = 0 and is raised to 1; with Q 1 it
        // becomes 800 and is cut to 255.
        luma[i] = static_cast<unsigned char>(std::min(std::max(l, 1u), 255u));
        chroma[i] = static_cast<unsigned char>(std::min(std::max(c, 1u), 255u));
    }
}

} // namespace detail

// The value -1 for both remembered Q values equals no Q byte (0 to 255), so the first image can't
// hit an empty table cache.
MJPEGFilterRTP::MJPEGFilterRTP()
    : m_extendedResolution(false), m_state(Idle), m_expectedOffset(0), m_skipUntilMarker(false), m_defaultWidth(0),
      m_defaultHeight(0), m_computedQ(-1), m_computed(), m_inBandQ(-1), m_inBandSize(0), m_inBand(),
      m_keyFrameInfo(FilterInfo::SetKeyFrame{true})
{
}

MJPEGFilterRTP::~MJPEGFilterRTP() {}

// The size is read when the headers of an image are built, so a change shows from the next first
// fragment on.
void MJPEGFilterRTP::setDefaultResolution(unsigned int width, unsigned int height)
{
    m_defaultWidth = width;
    m_defaultHeight = height;
}

ByteRange MJPEGFilterRTP::nothing() const
{
    return ByteRange();
}

// The range returned by process points into m_frame, so the image can be released only here, once
// its receiver is done with it. Without this call the next first fragment finds a filled buffer
// and is logged as an offset mismatch.
void MJPEGFilterRTP::consume(ByteRange)
{
    m_frame.clear();
}

void MJPEGFilterRTP::handleInfo(boost::any const& info)
{
    using namespace FilterInfo;
    // The case numbers are the positions in the type list, and the unchecked cast in case 0 relies
    // on that: reorder both together. The marker has to arrive before its packet, because process
    // reads m_state on entry.
    switch (indexOf<SetRTPMarker, StreamOutOfSync>(info)) {
    case 0:
        // Every packet announces its marker: a marker whose packet brought no payload (it never
        // reached process) must not end the next packet's image.
        if (boost::unsafe_any_cast<SetRTPMarker>(&info)->marker)
            m_state = MarkerSeen;
        else if (m_state == MarkerSeen)
            m_state = m_frame.empty() ? Idle : Receiving;
        break;
    case 1:
        // After a gap the collected fragments can't be completed. The skip flag makes process
        // ignore fragments until an image starts or a marker has passed.
        dropInternalBuffer();
        m_skipUntilMarker = true;
        break;
    default:
        break;
    }
}

// Leaves m_state and m_skipUntilMarker alone; dropImage is the variant that sets these as well.
void MJPEGFilterRTP::dropInternalBuffer()
{
    m_frame.clear();
    m_expectedOffset = 0;
}

// If the failing packet carried the marker, the next packet already belongs to a new image and
// nothing needs skipping. Otherwise the remaining fragments of this image have to be passed over.
void MJPEGFilterRTP::dropImage(bool lastOfImage)
{
    dropInternalBuffer();
    m_skipUntilMarker = !lastOfImage;
    m_state = Idle;
}

// Takes one RTP payload and consumes it whole, whatever the outcome. The result is empty until the
// packet with the marker completes an image; then it is a view of m_frame, which holds until that
// buffer is changed or cleared.
ByteRange MJPEGFilterRTP::process(ByteRange& in)
{
    ByteRange const payload = in;
    in = ByteRange(in.end(), in.end());
    // Must be remembered here: dropImage sets m_state back to Idle, yet the paths below still need
    // to know whether this packet closed its image.
    bool const last = m_state == MarkerSeen;
    unsigned char const* const p = reinterpret_cast<unsigned char const*>(payload.begin());
    std::size_t const size = payload.size();

    // The main JPEG header takes 8 bytes: a type-specific byte, a 24-bit offset, type, Q, width
    // and height. The failure is logged only when a partly collected image is lost with it.
    if (size < 8) {
        if (!m_skipUntilMarker && !m_frame.empty())
            ZELM_LOG_COLLAPSED(*this, getLogger(), LogLevel::Error, COLLAPSE_PERIOD,
                               "JPEG over RTP: payload of " << size << " bytes is shorter than its header; the image is "
                                                               "dropped");
        dropImage(last);
        return nothing();
    }
    std::uint32_t const offset = be24(p + 1);
    if (m_skipUntilMarker) {
        // After a loss the stream resumes at the next image: its first fragment, or the packet
        // after the next marker.
        if (offset != 0) {
            // The marker ends the image being skipped. Passing true clears the skip flag, so the
            // next packet goes through the normal offset check again.
            if (last)
                dropImage(true);
            return nothing();
        }
        m_skipUntilMarker = false;
    }
    // A first fragment needs an empty buffer; a later one needs a started image and exactly the
    // expected offset. Offsets count scan data only, not the headers in m_frame: after fragments
    // of 1000 and 500 bytes the next offset must be 1500, although m_frame is larger.
    if (offset == 0 ? !m_frame.empty() : offset != m_expectedOffset || m_frame.empty()) {
        // A stream joined in the middle of an image has no first fragment: that image has no
        // headers and is never handed on. A fragment out of place (lost, duplicated, reordered
        // without a sequence gap, or an image whose last packet never came) breaks the image.
        if (!m_frame.empty())
            ZELM_LOG_COLLAPSED(*this, getLogger(), LogLevel::Error, COLLAPSE_PERIOD,
                               "JPEG over RTP: frame offset number mismatch. Current payload size: "
                                   << m_expectedOffset << ", received offset: " << offset);
        dropInternalBuffer();
        // An unexpected first fragment costs only the old image: with the buffer emptied, it goes
        // on below and starts the new one. A later fragment has nothing to attach to and is
        // dropped.
        if (offset != 0) {
            dropImage(last);
            return nothing();
        }
    }
    // For a first fragment this call also writes the image headers into m_frame. In either case it
    // returns where the scan data begins behind the payload's own headers.
    char const* const scan = generateJPEGHeader(payload.begin(), payload.end());
    if (!scan) {
        dropImage(last);
        return nothing();
    }
    std::size_t const scanSize = static_cast<std::size_t>(payload.end() - scan);
    // Checked before the bytes are stored. For a first fragment the headers are already in
    // m_frame, and dropImage removes them again.
    if (std::size_t(offset) + scanSize > Limits::JPEG_RTP_SCAN_DATA_SIZE) {
        ZELM_LOG_COLLAPSED(*this, getLogger(), LogLevel::Error, COLLAPSE_PERIOD,
                           "JPEG over RTP: fragment at offset " << offset << " with " << scanSize
                                                                << " bytes passes the 24-bit offset range; the image is "
                                                                   "dropped");
        dropImage(last);
        return nothing();
    }
    m_frame.insert(m_frame.end(), scan, payload.end());
    m_expectedOffset = static_cast<std::uint32_t>(offset + scanSize);

    if (!last) {
        m_state = Receiving;
        return nothing();
    }
    // The state is reset before the image is handed out, while m_frame keeps its bytes until
    // consume.
    m_state = Idle;
    m_expectedOffset = 0;
    std::size_t const n = m_frame.size();
    if (n < 2)
        return nothing();
    // Some senders include the end-of-image marker in the scan data and others leave it out, so it
    // is added only when missing. Entropy-coded data can't end in FF D9 by chance, since an FF in
    // it is followed by a stuffed 00.
    if (!(static_cast<unsigned char>(m_frame[n - 2]) == 0xFF && static_cast<unsigned char>(m_frame[n - 1]) == 0xD9)) {
        m_frame.push_back(static_cast<char>(0xFF));
        m_frame.push_back(static_cast<char>(0xD9));
    }
    // Announced before the range is returned, so receivers know about the key frame before they
    // get the image.
    emitInfo(m_keyFrameInfo.any());
    return ByteRange(m_frame.data(), m_frame.data() + m_frame.size());
}

// Chooses the tables for a first fragment. header is moved past the table header and any tables in
// the payload, and stays where it is for Q below 128. tables then points into the payload,
// m_inBand or m_computed, so it must be used before any of these changes. False means the image
// can't be rebuilt.
bool MJPEGFilterRTP::quantisationTables(unsigned int q, unsigned char const*& header, unsigned char const* end,
                                        unsigned char const*& tables, std::size_t& size)
{
    if (q >= 128) {
        if (end - header < 4) {
            ZELM_LOG_COLLAPSED(*this, getLogger(), LogLevel::Error, COLLAPSE_PERIOD,
                               "JPEG over RTP: first fragment with Q " << q
                                                                       << " has no quantisation table header; the image "
                                                                          "is dropped");
            return false;
        }
        unsigned int const mbz = header[0];
        std::size_t const length = be16(header + 2);
        // The size check above guarantees the 4 header bytes, so this subtraction can't wrap.
        std::size_t const left = static_cast<std::size_t>(end - header) - 4;
        // Only whole 8-bit tables make a valid DQT: one (64 bytes) or two (128 bytes).
        if (mbz != 0 || length > left || (length != 0 && length != 64 && length != 128)) {
            ZELM_LOG_COLLAPSED(*this, getLogger(), LogLevel::Error, COLLAPSE_PERIOD,
                               "JPEG over RTP: quantisation tables of Q "
                                   << q << " do not fit (MBZ " << mbz << ", length " << length << ", " << left
                                   << " bytes left); the image is dropped");
            return false;
        }
        header += 4;
        if (length != 0) {
            tables = header;
            size = length;
            header += length;
            // The tables lie in the packet's payload, which is gone by the next image. The copy
            // serves later images that send the same Q with length 0.
            std::memcpy(m_inBand, tables, length);
            m_inBandSize = length;
            m_inBandQ = static_cast<int>(q);
            return true;
        }
        // Tables sent with an earlier image of the same Q stay valid (RFC 2435 3.1.8); 255 means
        // tables that change with every image, so it never reuses them.
        if (q != 255 && m_inBandQ == static_cast<int>(q)) {
            tables = m_inBand;
            size = m_inBandSize;
            return true;
        }
        // No tables were sent and none are remembered that may be used, so the computed tables of
        // Q 99 stand in and the image is still rebuilt.
        q = 99;
    }
    if (m_computedQ != static_cast<int>(q)) {
        // Luminance goes into the first 64 bytes and chrominance into the next 64, the same layout
        // as 128 bytes of in-band tables, so the caller can split both kinds in half. The work is
        // repeated only when Q changes.
        detail::makeJpegQuantisationTables(q, m_computed, m_computed + 64);
        m_computedQ = static_cast<int>(q);
    }
    tables = m_computed;
    size = 128;
    return true;
}

// Runs for each fragment that passed the offset check. A later fragment only has its headers
// stepped over; a first one has SOI to SOS appended to m_frame. The checks that can fail all come
// before the first put, so a null result leaves m_frame untouched.
char const* MJPEGFilterRTP::generateJPEGHeader(char const* begin, char const* end)
{
    unsigned char const* const p = reinterpret_cast<unsigned char const*>(begin);
    unsigned char const* const last = reinterpret_cast<unsigned char const*>(end);
    if (last - p < 8)
        return nullptr;
    std::uint32_t const offset = be24(p + 1);
    unsigned int const type = p[4];
    unsigned int const q = p[5];
    std::uint32_t widthField = p[6];
    std::uint32_t heightField = p[7];
    // The type-specific byte supplies bits 8 to 11 of both fields, the high nibble for the width
    // and the low one for the height. Bytes 0x11, 0xE0 and 0x0E give 256 + 224 = 480 and 256 + 14
    // = 270, which is 3840 x 2160 after the multiplication by 8.
    if (m_extendedResolution) {
        widthField += (std::uint32_t(p[0]) >> 4) << 8;
        heightField += (std::uint32_t(p[0]) & 15) << 8;
    }
    std::uint32_t width = widthField * 8;
    std::uint32_t height = heightField * 8;
    // Set once and then kept. The sum serves as a cheap mark of the size the stream started with
    // and is compared below.
    if (!m_firstSize)
        m_firstSize = width + height;

    unsigned char const* scan = p + 8;
    unsigned int restartInterval = 0;
    // Types above 63 carry a 4-byte restart header in each fragment, not just the first, so it has
    // to be skipped before the offset is looked at. Only the interval in its first two bytes is
    // used.
    if (type > 63) {
        if (last - scan < 4) {
            ZELM_LOG_COLLAPSED(*this, getLogger(), LogLevel::Error, COLLAPSE_PERIOD,
                               "JPEG over RTP: payload of " << (last - p)
                                                            << " bytes is too short for its restart-marker header; the "
                                                               "image is dropped");
            return nullptr;
        }
        restartInterval = be16(scan);
        scan += 4;
    }
    if (offset != 0)
        return reinterpret_cast<char const*>(scan);

    // The 8-bit size fields stop at 2040 pixels: a larger SDP size is the true one as long as the
    // header keeps the size it started with (cameras write the size modulo 2048 or nothing).
    bool const incomplete = width == 0 || height == 0;
    // Example: a 2560 x 1440 camera writes 2560 - 2048 = 512 as width. The sum 1952 is the first
    // size and the configured width is above 2040, so 2560 x 1440 is used. If the header later
    // says 640 x 480, the sum no longer matches and the header wins.
    if ((*m_firstSize == width + height || incomplete) && (m_defaultWidth > 2040 || m_defaultHeight > 2040)) {
        width = m_defaultWidth;
        height = m_defaultHeight;
    } else if (incomplete && m_defaultWidth != 0 && m_defaultHeight != 0) {
        width = m_defaultWidth;
        height = m_defaultHeight;
    }
    // Used only when both dimensions are still unknown. The width is in the low 16 bits and the
    // height in the high 16: 0x02D00500 means 1280 x 720. A value of 0 counts as not known.
    if (width == 0 && height == 0 && m_sharedResolution && *m_sharedResolution != 0) {
        width = *m_sharedResolution & 0xFFFF;
        height = *m_sharedResolution >> 16;
    }
    // Last resort: 2048 pixels are 256 units of 8, whose low eight bits are 0, so a zero field may
    // well mean this size.
    if (width == 0)
        width = 2048;
    if (height == 0)
        height = 2048;

    unsigned char const* tables = nullptr;
    std::size_t tablesSize = 0;
    // scan is passed by reference and moves past in-band tables; otherwise these would end up in
    // the image as scan data.
    if (!quantisationTables(q, scan, last, tables, tablesSize))
        return nullptr;

    std::vector<char>& out = m_frame;
    unsigned char const soi[] = {0xFF, 0xD8};
    put(out, soi, sizeof soi);
    put(out, APP0, sizeof APP0);
    // An interval of 0 means no restart markers, so the DRI segment is left out.
    if (restartInterval != 0) {
        unsigned char const dri[] = {0xFF, 0xDD, 0x00, 0x04, static_cast<unsigned char>(restartInterval >> 8),
                                     static_cast<unsigned char>(restartInterval)};
        put(out, dri, sizeof dri);
    }
    // 128 bytes are split into tables 0 and 1. With 64 bytes there is only table 0, and the chroma
    // components must refer to it too: an SOF naming a table that was never defined can't be
    // decoded.
    bool const twoTables = tablesSize > 64;
    std::size_t const first = twoTables ? tablesSize / 2 : tablesSize;
    putQuantisation(out, 0, tables, first);
    if (twoTables)
        putQuantisation(out, 1, tables + first, tablesSize - first);
    unsigned char const chromaTable = twoTables ? 1 : 0;
    // Baseline frame header: length 17, 8-bit samples, height before width, three components. Luma
    // sampling is 2x2 for odd types (4:2:0) and 2x1 for even ones (4:2:2); chroma is 1x1.
    unsigned char const sof[] = {0xFF,
                                 0xC0,
                                 0x00,
                                 0x11,
                                 0x08,
                                 static_cast<unsigned char>(height >> 8),
                                 static_cast<unsigned char>(height),
                                 static_cast<unsigned char>(width >> 8),
                                 static_cast<unsigned char>(width),
                                 0x03,
                                 0x01,
                                 static_cast<unsigned char>((type & 1) ? 0x22 : 0x21),
                                 0x00,
                                 0x02,
                                 0x11,
                                 chromaTable,
                                 0x03,
                                 0x11,
                                 chromaTable};
    put(out, sof, sizeof sof);
    // The class and id bytes have to agree with SOS, which points Y at tables 0/0 and both chroma
    // components at 1/1.
    putHuffman(out, 0x00, DC_LUMINANCE, sizeof DC_LUMINANCE);
    putHuffman(out, 0x10, AC_LUMINANCE, sizeof AC_LUMINANCE);
    putHuffman(out, 0x01, DC_CHROMINANCE, sizeof DC_CHROMINANCE);
    putHuffman(out, 0x11, AC_CHROMINANCE, sizeof AC_CHROMINANCE);
    put(out, SOS, sizeof SOS);
    return reinterpret_cast<char const*>(scan);
}

namespace detail {

namespace {

inline bool isStandalone(unsigned char marker)
{
    // RST0-RST7 and TEM carry no length.
    return (marker >= 0xD0 && marker <= 0xD7) || marker == 0x01;
}

// Flags (0x80) in each byte of x that is zero, exactly.
inline std::uint64_t zeroBytes(std::uint64_t x)
{
    std::uint64_t const low7 = 0x7F7F7F7F7F7F7F7Full;
    // Adding 0x7F to the low seven bits reaches at most 0xFE, so no carry disturbs a neighbouring
    // byte. A byte 00 gives 7F and inverts to 80; 01 gives 80, and 80 keeps its own top bit, so
    // both end as 0.
    return ~(((x & low7) + low7) | x | low7);
}

} // namespace

// Entropy-coded data holds an 0xFF 0x00 pair every few dozen bytes, so a search that stops at each
// 0xFF spends its time stopping: sixteen bytes and the sixteen after them are tested at once, and
// only the rare real markers are looked at closer.
unsigned char const* nextUnstuffedPortable(unsigned char const* p, unsigned char const* last)
{
    // Sixteen positions are tested and the last one needs its successor, hence 17 readable bytes.
    while (last - p >= 17) {
        std::uint64_t words[2];
        std::uint64_t following[2];
        std::memcpy(words, p, 16);
        std::memcpy(following, p + 1, 16);
        // Inverting turns FF into 00, so the first term flags the FF bytes. The second removes
        // those followed by 00; its flags line up because that word was loaded one byte further
        // on.
        std::uint64_t const first = zeroBytes(~words[0]) & ~zeroBytes(following[0]);
        std::uint64_t const second = zeroBytes(~words[1]) & ~zeroBytes(following[1]);
        if ((first | second) != 0) {
            // The flags only say that a match exists. Searching by address finds the first one
            // whatever the byte order of the words.
            for (int i = 0; i < 16; ++i)
                if (p[i] == 0xFF && p[i + 1] != 0x00)
                    return p + i;
        }
        p += 16;
    }
    for (; p + 1 < last; ++p)
        if (p[0] == 0xFF && p[1] != 0x00)
            return p;
    // An FF as the very last byte is reported too, because its successor isn't known yet. Callers
    // must check that p[1] exists before reading it.
    return p < last && *p == 0xFF ? p : nullptr;
}

// Gives the same answer as nextUnstuffedPortable. With SSE2 it takes 32 positions a step and
// leaves the rest, fewer than 33 bytes, to the portable search.
unsigned char const* nextUnstuffed(unsigned char const* p, unsigned char const* last)
{
#if defined(__SSE2__)
    __m128i const ones = _mm_set1_epi8(static_cast<char>(0xFF));
    __m128i const zeros = _mm_setzero_si128();
    while (last - p >= 33) {
        __m128i const a = _mm_loadu_si128(reinterpret_cast<__m128i const*>(p));
        __m128i const b = _mm_loadu_si128(reinterpret_cast<__m128i const*>(p + 16));
        __m128i const na = _mm_loadu_si128(reinterpret_cast<__m128i const*>(p + 1));
        __m128i const nb = _mm_loadu_si128(reinterpret_cast<__m128i const*>(p + 17));
        unsigned const first = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(a, ones)))
                               & ~static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(na, zeros)));
        unsigned const second = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(b, ones)))
                                & ~static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(nb, zeros)));
        // Bit k stands for position p + k, so the lowest set bit is the earliest match. The count
        // of trailing zeros is undefined for 0, which the test below rules out.
        unsigned const both = (first & 0xFFFF) | ((second & 0xFFFF) << 16);
        if (both != 0)
            return p + __builtin_ctz(both);
        p += 32;
    }
#endif
    return nextUnstuffedPortable(p, last);
}

namespace {

// The marker that ends a scan: an 0xFF followed by anything but a stuffed zero, a restart marker or
// a fill byte. Null when the data ends first.
unsigned char const* scanEnd(unsigned char const* p, unsigned char const* last)
{
    for (;;) {
        p = nextUnstuffed(p, last);
        if (!p || last - p < 2)
            return nullptr;
        // A restart marker is skipped whole. For a fill byte only one byte is skipped, since the
        // second FF may itself begin the marker, as in FF FF D9.
        unsigned char const next = p[1];
        if (next >= 0xD0 && next <= 0xD7)
            p += 2;
        else if (next == 0xFF)
            p += 1;
        else
            return p;
    }
}

char const* firstEndMarker(char const* from, char const* end)
{
    while (from < end) {
        char const* const ff = static_cast<char const*>(std::memchr(from, 0xFF, static_cast<std::size_t>(end - from)));
        if (!ff || ff + 1 >= end)
            return nullptr;
        if (static_cast<unsigned char>(ff[1]) == 0xD9)
            return ff + 2;
        // Advances by one byte only, because ff[1] may be the FF of the real end marker.
        from = ff + 1;
    }
    return nullptr;
}

} // namespace

// begin must point at a start-of-image marker. The result lies just past the matching end marker,
// or is null when more data is needed. Segments are skipped by their length, so the end marker of
// a thumbnail embedded in an APP segment doesn't cut the image short.
char const* jpegImageEnd(char const* begin, char const* end)
{
    unsigned char const* q = reinterpret_cast<unsigned char const*>(begin) + 2;
    unsigned char const* const last = reinterpret_cast<unsigned char const*>(end);
    // Once the segment structure can't be followed, the first FF D9 after the start marker is
    // taken as the end instead.
    auto broken = [&] { return firstEndMarker(begin + 2, end); };
    for (;;) {
        if (q >= last)
            return nullptr;
        if (*q != 0xFF)
            return broken();
        while (q + 1 < last && q[1] == 0xFF) // fill bytes before a marker
            ++q;
        if (q + 1 >= last)
            return nullptr;
        unsigned char const marker = q[1];
        if (marker == 0xD9)
            return reinterpret_cast<char const*>(q + 2);
        // Neither a second start of image nor a stuffed zero can stand where a segment is
        // expected.
        if (marker == 0xD8 || marker == 0x00)
            return broken();
        if (isStandalone(marker)) {
            q += 2;
            continue;
        }
        if (last - q < 4)
            return nullptr;
        // The length includes its own two bytes but not the marker: a DQT of length 67 moves q on
        // by 69. A value below 2 can't be right and is treated as broken structure.
        std::size_t const length = be16(q + 2);
        if (length < 2)
            return broken();
        if (static_cast<std::size_t>(last - q) - 2 < length)
            return nullptr;
        q += 2 + length;
        if (marker != 0xDA)
            continue;
        // Entropy-coded data: a marker other than RSTn ends the scan (the next segment, another
        // scan, or the end of image).
        q = scanEnd(q, last);
        if (!q)
            return nullptr;
    }
}

} // namespace detail

MJPEGFilter::MJPEGFilter() : m_keyFrameInfo(FilterInfo::SetKeyFrame{true}) {}

MJPEGFilter::~MJPEGFilter() {}

// Returns at most one image per call and moves in behind it, so further images in the same input
// need further calls. The image is a view of the input, not a copy. An empty result with bytes
// left in the input means they must be offered again with more data behind them.
ByteRange MJPEGFilter::process(ByteRange& in)
{
    char const* const end = in.end();
    for (;;) {
        char const* start = in.begin();
        if (in.size() < 2) {
            // A lone 0xFF may be the first half of a start marker that the next read completes.
            if (!in.empty() && static_cast<unsigned char>(*start) != 0xFF)
                in = ByteRange(end, end);
            return ByteRange();
        }
        // Bytes in front of the start marker are discarded, which brings the stream back in step
        // after garbage or a dropped image.
        if (!(static_cast<unsigned char>(start[0]) == 0xFF && static_cast<unsigned char>(start[1]) == 0xD8)) {
            char const* found = nullptr;
            for (char const* p = start; p < end;) {
                char const* const ff =
                    static_cast<char const*>(std::memchr(p, 0xFF, static_cast<std::size_t>(end - p)));
                if (!ff)
                    break;
                if (ff + 1 == end || static_cast<unsigned char>(ff[1]) == 0xD8) {
                    found = ff; // a 0xFF at the end is kept: the marker may be split between two reads
                    break;
                }
                p = ff + 1;
            }
            if (!found) {
                in = ByteRange(end, end);
                return ByteRange();
            }
            start = found;
            in = ByteRange(start, end);
            if (end - start < 2)
                return ByteRange();
        }
        char const* const imageEnd = detail::jpegImageEnd(start, end);
        if (imageEnd) {
            emitInfo(m_keyFrameInfo.any());
            in = ByteRange(imageEnd, end);
            return ByteRange(start, imageEnd);
        }
        // The incomplete image stays in the input and is examined from its start again on the next
        // call. The limit bounds how much can pile up while no end marker comes.
        if (static_cast<std::size_t>(end - start) <= Limits::JPEG_IMAGE_SIZE)
            return ByteRange(); // the rest of the image is still to come
        ZELM_LOG_COLLAPSED(*this, getLogger(), LogLevel::Error, COLLAPSE_PERIOD,
                           "JPEG stream: no end of image within " << Limits::JPEG_IMAGE_SIZE
                                                                  << " bytes; the image is dropped");
        in = ByteRange(start + 2, end); // and the next start of image is looked for
    }
}

// Hands the image on unchanged and consumes the input; the comments found on the way are sent as
// UserData infos, in the order they appear.
ByteRange JpegCommentParser::process(ByteRange& in)
{
    ByteRange const image = in;
    in = ByteRange(in.end(), in.end());
    unsigned char const* const begin = reinterpret_cast<unsigned char const*>(image.begin());
    unsigned char const* const end = reinterpret_cast<unsigned char const*>(image.end());
    if (end - begin < 2)
        return image;
    // Comments are looked for in the header segments only, before the start of scan.
    unsigned char const* sos = nullptr;
    for (unsigned char const* p = begin; p + 1 < end;) {
        // The search stops one byte before the end, so ff[1] can be read.
        unsigned char const* const ff =
            static_cast<unsigned char const*>(std::memchr(p, 0xFF, static_cast<std::size_t>(end - 1 - p)));
        if (!ff)
            break;
        if (ff[1] == 0xDA) {
            sos = ff;
            break;
        }
        p = ff + 1;
    }
    if (!sos || sos - begin < 3)
        return image;
    unsigned char const* from = begin;
    for (;;) {
        unsigned char const* comment = nullptr;
        for (unsigned char const* p = from; p + 1 < sos; ++p) {
            if (p[0] == 0xFF && p[1] == 0xFE) {
                comment = p;
                break;
            }
        }
        // The marker and the length field need 4 bytes before the start of scan.
        if (!comment || sos - comment < 4)
            return image;
        std::size_t const length = be16(comment + 2);
        // The length counts itself: below 2 the segment has no text (and no sound length).
        if (length < 2 || static_cast<std::size_t>(sos - (comment + 2)) < length)
            return image;
        char const* const text = reinterpret_cast<char const*>(comment + 4);
        // A length of 7 leaves 5 bytes of text; a length of 2 gives an empty comment, which is
        // still announced.
        ByteRange const data(text, text + (length - 2));
        // The info holds the address of a local range whose text lies in the image, so a receiver
        // that wants to keep the text must copy it during this call.
        emitInfo(boost::any(FilterInfo::UserData{&data}));
        unsigned char const* const after = comment + 2 + length;
        if (sos - after < 3)
            return image;
        // Continuing behind the segment keeps an FF FE inside the comment text from being taken
        // for another comment.
        from = after;
    }
}

} // namespace Utility
} // namespace Zelm
