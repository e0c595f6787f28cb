/*
 * Builds the frame buffers that code under test writes into and keeps them so that a test can
 * inspect them afterwards. In FrameFactoryDouble each allocation call first adds a record, then
 * either returns null on request or creates a buffer held by shared_ptr and hands out the raw
 * pointer. Its four audio calls fill in a record and leave the rest to one helper. One mutex
 * covers the lists, and the getters return copies. ReusingFrameFactory instead resets the same two
 * buffers for each frame and keeps only totals.
 */
#include "support/FrameFactoryDouble.h"

namespace KovraTest {

using namespace Zelm;

// The bytes start zeroed, because the vector is sized and not just reserved.
RecordedCompressedBuffer::RecordedCompressedBuffer(std::string name, std::uint32_t size, std::uint64_t timestamp,
                                                   bool key)
    : data(size), key(key)
{
    // The name and timestamp belong to a base struct without a constructor, so they are assigned
    // here. The parameters hide the members, hence the explicit this.
    this->name = std::move(name);
    this->timestamp = timestamp;
}

void* RecordedCompressedBuffer::QueryInterface(char const* id)
{
    return sdk::queryInterface<MFF::ICompressedBuffer, MFF::IMultimediaBuffer, IContract>(this, id);
}

// An extraSize of 0 leaves the extra vector empty, and GetExtraData then answers null.
RecordedAudioBuffer::RecordedAudioBuffer(std::string name, std::uint32_t size, std::uint64_t timestamp,
                                         std::uint32_t extraSize, MFF::BufferTypes type)
    : data(size), extra(extraSize), type(type)
{
    this->name = std::move(name);
    this->timestamp = timestamp;
}

void* RecordedAudioBuffer::QueryInterface(char const* id)
{
    return sdk::queryInterface<MFF::IAudioBuffer, MFF::IMultimediaBuffer, IContract>(this, id);
}

// The sizes set how many bytes each plane has, while strides, width and height are only stored and
// reported; nothing here checks that they agree.
RecordedPlanarBuffer::RecordedPlanarBuffer(std::string name, std::int32_t const sizes[3], std::int32_t const strides[3],
                                           std::uint64_t timestamp, std::int32_t width, std::int32_t height,
                                           std::size_t slack)
    : width(width), height(height)
{
    this->name = std::move(name);
    this->timestamp = timestamp;
    for (int i = 0; i < 3; ++i) {
        // A zero or negative size gives an empty plane; cast directly, -1 would become a huge
        // std::size_t.
        planes[i] = GuardedBytes(sizes[i] > 0 ? static_cast<std::size_t>(sizes[i]) : 0, slack);
        this->strides[i] = strides[i];
    }
}

void* RecordedPlanarBuffer::QueryInterface(char const* id)
{
    return sdk::queryInterface<MFF::IPlanarBuffer, MFF::IMultimediaBuffer, IContract>(this, id);
}

void* FrameFactoryDouble::QueryInterface(char const* id)
{
    // Must come first: building a std::string from null is undefined behaviour.
    if (!id)
        return nullptr;
    // Ids are compared with typeid names. The extended interface is settled here, so a factory
    // told not to offer it answers null without reaching the general lookup.
    if (std::string(id) == typeid(MFF::IMultimediaFrameFactory2).name())
        return m_offerFactory2 ? static_cast<MFF::IMultimediaFrameFactory2*>(this) : nullptr;
    // The inner cast picks the base through which IContract is reached, so each query for it
    // yields the same pointer.
    if (std::string(id) == typeid(IContract).name())
        return static_cast<IContract*>(static_cast<MFF::IMultimediaFrameFactory*>(this));
    return sdk::queryInterface<MFF::IMultimediaFrameFactory>(this, id);
}

MFF::ICompressedBuffer* FrameFactoryDouble::AllocateCompressedBuffer(char const* name, std::uint32_t size,
                                                                     std::uint64_t timestamp, bool key)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Recorded before the failure check, so allocations() also lists refused requests. With three
    // requests, the last refused, it has three entries and compressedBuffers() two.
    m_allocations.push_back({name ? name : "", size, timestamp, key});
    if (m_fail)
        return nullptr;
    auto buffer = std::make_shared<RecordedCompressedBuffer>(name ? name : "", size, timestamp, key);
    buffer->withoutMemory = m_withoutMemory;
    m_compressed.push_back(buffer);
    // The factory stays the owner. Destroy only sets a flag, so the pointer remains valid until
    // the factory goes, or longer if a test holds a copy of the shared_ptr.
    return buffer.get();
}

MFF::IPlanarBuffer* FrameFactoryDouble::AllocatePlanarBuffer(char const* name, std::int32_t size0, std::int32_t size1,
                                                             std::int32_t size2, std::int32_t stride0,
                                                             std::int32_t stride1, std::int32_t stride2,
                                                             std::uint64_t timestamp, std::int32_t width,
                                                             std::int32_t height)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // The record keeps one total for the three planes: 307200, 76800 and 76800 give 460800.
    AllocationRecord record{name ? name : "", static_cast<std::uint32_t>(size0 + size1 + size2), timestamp, false};
    record.kind = AllocationKind::Planar;
    m_allocations.push_back(record);
    if (m_fail)
        return nullptr;
    std::int32_t const sizes[3] = {size0, size1, size2};
    std::int32_t const strides[3] = {stride0, stride1, stride2};
    auto buffer =
        std::make_shared<RecordedPlanarBuffer>(record.name, sizes, strides, timestamp, width, height, m_planeSlack);
    m_planar.push_back(buffer);
    return buffer.get();
}

// Common end of the four audio calls. It takes the lock itself and std::mutex is not recursive, so
// callers must not hold it.
MFF::IAudioBuffer* FrameFactoryDouble::allocateAudio(AllocationRecord record, MFF::BufferTypes type)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_allocations.push_back(record);
    if (m_fail)
        return nullptr;
    // Only the call with extra data sets extraDataSize; for the others it is still 0 and the
    // buffer has none.
    auto buffer = std::make_shared<RecordedAudioBuffer>(record.name, record.size, record.timestamp,
                                                        record.extraDataSize, type);
    m_audio.push_back(buffer);
    return buffer.get();
}

MFF::IAudioBuffer* FrameFactoryDouble::AllocateAudioBuffer(char const* name, std::uint32_t size, std::uint64_t timestamp)
{
    AllocationRecord record{name ? name : "", size, timestamp, false};
    record.kind = AllocationKind::Audio;
    return allocateAudio(record, MFF::BT_COMPRESSED_AUDIO);
}

// Rate, sample width and channels go into the record only; the buffer has no fields for them.
MFF::IAudioBuffer* FrameFactoryDouble::AllocatePcmAudioBuffer(char const* name, std::uint32_t size,
                                                              std::uint64_t timestamp, std::uint32_t sampleRate,
                                                              std::uint32_t bitsPerSample, std::uint32_t channels)
{
    AllocationRecord record{name ? name : "", size, timestamp, false};
    record.kind = AllocationKind::PcmAudio;
    record.sampleRate = sampleRate;
    record.bitsPerSample = bitsPerSample;
    record.channels = channels;
    return allocateAudio(record, MFF::BT_PCM_AUDIO);
}

MFF::IAudioBuffer* FrameFactoryDouble::AllocateG7xxAudioBuffer(char const* name, std::uint32_t size,
                                                               std::uint64_t timestamp, std::uint32_t bitrate,
                                                               MFF::AudioEncoding encoding)
{
    AllocationRecord record{name ? name : "", size, timestamp, false};
    record.kind = AllocationKind::G7xxAudio;
    record.bitrate = bitrate;
    record.encoding = encoding;
    return allocateAudio(record, MFF::BT_G7XX_AUDIO);
}

MFF::IAudioBuffer* FrameFactoryDouble::AllocateAudioBufferWithExtraData(char const* name, std::uint32_t size,
                                                                        std::uint64_t timestamp,
                                                                        std::uint32_t extraDataSize)
{
    AllocationRecord record{name ? name : "", size, timestamp, false};
    record.kind = AllocationKind::AudioWithExtraData;
    record.extraDataSize = extraDataSize;
    return allocateAudio(record, MFF::BT_COMPRESSED_AUDIO);
}

std::vector<AllocationRecord> FrameFactoryDouble::allocations() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_allocations;
}

// Copies the list, not the buffers: a later write or Destroy shows through the returned pointers,
// but later allocations do not appear in it.
std::vector<std::shared_ptr<RecordedCompressedBuffer>> FrameFactoryDouble::compressedBuffers() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_compressed;
}

std::vector<std::shared_ptr<RecordedAudioBuffer>> FrameFactoryDouble::audioBuffers() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_audio;
}

std::vector<std::shared_ptr<RecordedPlanarBuffer>> FrameFactoryDouble::planarBuffers() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_planar;
}

// All memory is taken here, once. Each buffer gets the full capacity, 16777216 bytes by default,
// and the audio one also has a fixed 64 bytes of extra data, whatever size a caller asks for.
ReusingFrameFactory::ReusingFrameFactory(std::uint32_t capacity)
    : m_buffer("", capacity, 0, false), m_audio("", capacity, 0, 64, MFF::BT_COMPRESSED_AUDIO)
{
}

void* ReusingFrameFactory::QueryInterface(char const* id)
{
    if (id && std::string(id) == typeid(IContract).name())
        return static_cast<IContract*>(static_cast<MFF::IMultimediaFrameFactory*>(this));
    return sdk::queryInterface<MFF::IMultimediaFrameFactory, MFF::IMultimediaFrameFactory2>(this, id);
}

// Each call hands out the same object, so a new frame overwrites the timestamp of the previous one
// and its data stays until rewritten.
MFF::IAudioBuffer* ReusingFrameFactory::reuseAudio(std::uint32_t size, std::uint64_t timestamp)
{
    // A request equal to the capacity still fits. A larger one returns null before the counters
    // move, so the totals cover only frames handed out.
    if (size > m_audio.data.size())
        return nullptr;
    m_audio.timestamp = timestamp;
    m_audio.destroyed = false;
    ++m_frames;
    // Adds the size asked for. GetDataSize on the buffer keeps answering the whole capacity.
    m_bytes += size;
    return &m_audio;
}

MFF::ICompressedBuffer* ReusingFrameFactory::AllocateCompressedBuffer(char const* name, std::uint32_t size,
                                                                      std::uint64_t timestamp, bool key)
{
    if (size > m_buffer.data.size())
        return nullptr;
    // The name is kept as given: assigning it to the buffer's string could allocate.
    (void)name;
    m_buffer.timestamp = timestamp;
    m_buffer.key = key;
    // Clears the mark left by the previous frame's Destroy, so the flag speaks for the current
    // frame only.
    m_buffer.destroyed = false;
    ++m_frames;
    // frames() counts audio and video together, keyFrames() only video: two audio frames, a key
    // frame and a delta frame give 4 and 1.
    m_keyFrames += key ? 1 : 0;
    m_bytes += size;
    return &m_buffer;
}

} // namespace KovraTest
