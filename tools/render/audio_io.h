// Audio files in and out of the renderer: anything libsndfile reads, and raw
// interleaved little-endian 32-bit float stereo (".f32"), the engine host's
// format, so that the two tools' outputs can be compared byte for byte.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

typedef struct sf_private_tag SNDFILE;

namespace bwrender {

// True when the name ends in ".f32" (any letter case).
bool isRawName(const std::string& path);

// Reads a file as interleaved stereo floats. Mono sources are made stereo by
// giving both channels the same sample; the reader refuses nothing else, so
// the caller checks the rate and channel count it reports.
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
    int channels() const { return m_channels; }  // of the source
    int64_t frames() const { return m_frames; }
    // The source's container and encoding, for messages.
    const std::string& description() const { return m_description; }

    // Reads up to maxFrames frames into dst (2 x maxFrames floats). Fewer
    // frames only at the end of the file; -1 with a message on a read error.
    // Only mono and stereo sources can be read.
    int64_t readStereo(float* dst, int64_t maxFrames, std::string* error);

private:
    void close();

    std::string m_path;
    SNDFILE* m_sndfile = nullptr;
    std::FILE* m_raw = nullptr;
    int m_sampleRate = 0;
    int m_channels = 0;
    int64_t m_frames = 0;
    std::string m_description;
    std::vector<float> m_monoScratch;
    std::vector<unsigned char> m_rawScratch;
};

enum class OutputKind { Wav, Flac, Raw };

// The output format by the name's extension: ".wav" 32-bit float WAV,
// ".flac" 24-bit FLAC, ".f32" raw float. False with a message otherwise.
bool outputKindForName(const std::string& path, OutputKind* kind, std::string* error);

// Writes interleaved stereo floats to a scratch file beside the target and
// moves it into place on commit, so that a failed run leaves no output file
// (and no half-written one).
class AudioWriter {
public:
    AudioWriter() = default;
    ~AudioWriter();  // abandons an uncommitted file
    AudioWriter(const AudioWriter&) = delete;
    AudioWriter& operator=(const AudioWriter&) = delete;

    bool open(const std::string& path, OutputKind kind, int sampleRate, std::string* error);
    bool write(const float* stereo, int64_t frames, std::string* error);
    bool commit(std::string* error);
    void abandon();

    // Samples beyond full scale that a 24-bit FLAC could only clip.
    int64_t clippedSamples() const { return m_clipped; }

private:
    std::string m_path;
    std::string m_scratchPath;
    OutputKind m_kind = OutputKind::Raw;
    SNDFILE* m_sndfile = nullptr;
    std::FILE* m_raw = nullptr;
    int64_t m_clipped = 0;
    std::vector<unsigned char> m_rawScratch;
};

}  // namespace bwrender
