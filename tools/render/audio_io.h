// Audio files in and out of the renderer: anything libsndfile reads, and raw
// interleaved little-endian 32-bit float stereo (".f32"), the engine host's
// format, so that the two tools' outputs can be compared byte for byte.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tools/common/output_file.h"

typedef struct sf_private_tag SNDFILE;

namespace bwrender {

// True when the name ends in ".f32" (any letter case).
bool isRawName(const std::string& path);

// Reads a file as interleaved frames of all its channels, as floats.
class AudioReader {
public:
    AudioReader() = default;
    ~AudioReader();
    AudioReader(const AudioReader&) = delete;
    AudioReader& operator=(const AudioReader&) = delete;

    // Opens path; a raw name is taken as stereo at rawRate. False with a
    // message when the file cannot be opened or decoded.
    bool open(const std::string& path, int rawRate, std::string* error);

    int sampleRate() const { return m_sampleRate; }
    int channels() const { return m_channels; }
    int64_t frames() const { return m_frames; }
    // The frames the file's header promises; above frames() when the file
    // was cut short (libsndfile reads what is there).
    int64_t declaredFrames() const { return m_declaredFrames; }
    // libsndfile's format word (container and encoding); 0 for raw input.
    int format() const { return m_format; }
    // The source's container and encoding, for messages.
    const std::string& description() const { return m_description; }
    // One SF_CHANNEL_MAP_* value per channel when the file says which
    // channel is which; empty when it does not.
    const std::vector<int>& channelMap() const { return m_channelMap; }

    // Reads up to maxFrames frames into dst (channels() x maxFrames floats).
    // Fewer frames only at the end of the file; -1 with a message on a read
    // error.
    int64_t read(float* dst, int64_t maxFrames, std::string* error);

private:
    // The library is asked for this many frames at a time, whatever a
    // caller takes per read: one period per call cost a system call each.
    static constexpr int64_t kReadBlock = 8192;

    void close();
    int64_t readDecoded(float* dst, int64_t maxFrames, std::string* error);

    std::string m_path;
    SNDFILE* m_sndfile = nullptr;
    std::FILE* m_raw = nullptr;
    int m_sampleRate = 0;
    int m_channels = 0;
    int64_t m_frames = 0;
    int64_t m_declaredFrames = 0;
    int m_format = 0;
    std::string m_description;
    std::vector<int> m_channelMap;
    std::vector<unsigned char> m_rawScratch;
    std::vector<float> m_block;  // decoded frames not yet taken
    size_t m_blockHead = 0;      // in samples
    bool m_ended = false;        // the library had no more frames
};

enum class OutputKind { Sndfile, Raw };

// How integer and lossy outputs are encoded: as the input is, or forced.
enum class Encoding { Same, Float, Pcm16, Pcm24 };

struct OutputFormat {
    OutputKind kind = OutputKind::Sndfile;
    int sfFormat = 0;  // libsndfile's format word for Sndfile outputs
    int channels = 2;
    int sampleRate = 48000;
    std::vector<int> channelMap;  // empty: the container's default order
    std::string description;      // for the report
    bool keepsFullRange = true;   // false: samples beyond full scale clip
};

// Checks that the name ends in an extension the renderer writes: .wav,
// .flac, .ogg, .mp3, .aiff/.aif or .f32. False with a message otherwise.
bool checkOutputName(const std::string& path, std::string* error);

// The format OUT is written in: the container by OUT's extension; the
// encoding the input's when the container takes it (and the input is in
// that container's family, or encoding says Same), else the container's own
// (32-bit float for WAV and AIFF, 24-bit for FLAC, Vorbis, MPEG layer III).
bool chooseOutputFormat(const std::string& path, const AudioReader& input, Encoding encoding,
                        int channels, int sampleRate, const std::vector<int>& channelMap,
                        OutputFormat* format, std::string* error);

// Writes interleaved floats to a scratch file and puts it in place on
// commit (see tools/common/output_file.h), so that a failed or interrupted
// run leaves no output file (and no half-written one), and a FIFO, a device
// or a link stays what it is.
class AudioWriter {
public:
    AudioWriter() = default;
    ~AudioWriter();  // abandons an uncommitted file
    AudioWriter(const AudioWriter&) = delete;
    AudioWriter& operator=(const AudioWriter&) = delete;

    bool open(const std::string& path, const OutputFormat& format, std::string* error);
    bool write(const float* frames, int64_t count, std::string* error);
    // Completes the scratch file (headers, buffers); the file is then ready
    // for a group commit through file().
    bool finish(std::string* error);
    bwtools::OutputFile& file() { return m_file; }
    // finish and the commit of this file alone.
    bool commit(std::string* error);
    void abandon();

    // Samples beyond full scale that an integer or lossy output could only
    // clip.
    int64_t clippedSamples() const { return m_clipped; }

private:
    // Frames collected before they go to the library together (containers
    // whose bytes do not depend on how the frames were handed over).
    static constexpr size_t kWriteBlock = 8192;

    bool flushPending(std::string* error);

    std::string m_path;
    bwtools::OutputFile m_file;
    OutputFormat m_format;
    SNDFILE* m_sndfile = nullptr;
    std::FILE* m_raw = nullptr;
    int64_t m_clipped = 0;
    std::vector<unsigned char> m_rawScratch;
    bool m_collects = false;
    std::vector<float> m_pending;  // whole frames, fewer than kWriteBlock
};

// True when both names lead to one existing file (a link, another spelling
// of the path); an output that does not exist yet is no input.
bool sameFile(const std::string& a, const std::string& b);

}  // namespace bwrender
