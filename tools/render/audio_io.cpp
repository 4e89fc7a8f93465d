/*
 * Moves audio between files and interleaved 32-bit floats: names ending in .f32 go through stdio
 * as headerless stereo, other names through libsndfile. An opened AudioReader supplies the format
 * that chooseOutputFormat() weighs against the output's extension and the requested encoding, and
 * the resulting OutputFormat configures AudioWriter::open(). The writer fills a scratch file held
 * by m_file, and only commit() puts it in place, after finish() has closed the stream without
 * error. In both classes at most one of m_raw and m_sndfile is set, and that pointer selects the
 * path a call takes.
 */
#include "tools/render/audio_io.h"

#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tools/common/quote_text.h"
#include "tools/render/signal_cleanup.h"

namespace bwrender {

namespace {

constexpr int64_t kRawFrameBytes = 8;  // two little-endian 32-bit floats

// A dot counts only after the last slash, so "mix.d/take" has no extension, while "mix.d/Take.WAV"
// gives ".wav".
std::string lowerExtension(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    const size_t dot = path.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
        return std::string();
    }
    std::string ext = path.substr(dot);
    for (char& c : ext) {
        // tolower is undefined for negative values, which a plain char holds for non-ASCII bytes
        // where char is signed; hence the cast.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return ext;
}

// Expects a container code or an encoding code alone, not the two combined, so callers mask the
// format first.
std::string formatName(int format) {
    SF_FORMAT_INFO info{};
    info.format = format;
    if (sf_command(nullptr, SFC_GET_FORMAT_INFO, &info, sizeof info) != 0 || info.name == nullptr) {
        return "unknown";
    }
    return info.name;
}

// Shifts build the same bits on a host of either byte order, and memcpy reinterprets them without
// breaking aliasing rules. The bytes 00 00 80 3F become 0x3F800000, which is 1.0.
float floatFromLittleEndian(const unsigned char* bytes) {
    const uint32_t bits = static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
                          (static_cast<uint32_t>(bytes[2]) << 16) |
                          (static_cast<uint32_t>(bytes[3]) << 24);
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

void floatToLittleEndian(float value, unsigned char* bytes) {
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    bytes[0] = static_cast<unsigned char>(bits);
    bytes[1] = static_cast<unsigned char>(bits >> 8);
    bytes[2] = static_cast<unsigned char>(bits >> 16);
    bytes[3] = static_cast<unsigned char>(bits >> 24);
}

std::string systemError() { return std::strerror(errno); }

}  // namespace

bool isRawName(const std::string& path) { return lowerExtension(path) == ".f32"; }

// Compares device and inode, so two spellings, a symbolic link and a hard link to one file all
// match. If either path cannot be examined, for instance an output that does not exist yet, the
// answer is false.
bool sameFile(const std::string& a, const std::string& b) {
    struct stat sa {};
    struct stat sb {};
    if (stat(a.c_str(), &sa) != 0 || stat(b.c_str(), &sb) != 0) {
        return false;
    }
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

namespace {

// libsndfile reads a cut file up to its end and only says so in its log
// ("data : 192000 (should be 19129)"): the promised length, in frames.
int64_t framesPromised(SNDFILE* file, int64_t frames) {
    char log[8192] = {};
    sf_command(file, SFC_GET_LOG_INFO, log, sizeof log);
    // The leading newline ties the match to the start of a log line, so "data : " inside other
    // text is not taken.
    const char* line = std::strstr(log, "\ndata : ");
    if (line == nullptr) {
        return frames;
    }
    long long said = 0;
    long long present = 0;
    // Unless both numbers are there and the promised one is larger, the count stays as libsndfile
    // gave it. Otherwise the byte ratio scales it, with no need for the frame size: 1000 frames
    // with 8000 bytes said and 4000 present give 2000.
    if (std::sscanf(line, "\ndata : %lld (should be %lld)", &said, &present) != 2 || present <= 0 ||
        said <= present) {
        return frames;
    }
    return static_cast<int64_t>(static_cast<double>(frames) * static_cast<double>(said) /
                                static_cast<double>(present));
}

}  // namespace

AudioReader::~AudioReader() { close(); }

// Can be called repeatedly. The decoded block and the end flag are reset too, or a reopened reader
// would serve samples of the previous file or stop at once.
void AudioReader::close() {
    if (m_sndfile != nullptr) {
        sf_close(m_sndfile);
        m_sndfile = nullptr;
    }
    if (m_raw != nullptr) {
        std::fclose(m_raw);
        m_raw = nullptr;
    }
    m_block.clear();
    m_blockHead = 0;
    m_ended = false;
}

// rawRate is used only for .f32 names, as those files carry no rate of their own. A failed open
// leaves no stream open, and an earlier file is closed even then.
bool AudioReader::open(const std::string& path, int rawRate, std::string* error) {
    close();
    m_path = path;
    m_channelMap.clear();
    const std::string name = bwtools::quoteForMessage(path);
    if (isRawName(path)) {
        m_raw = std::fopen(path.c_str(), "rb");
        if (m_raw == nullptr) {
            *error = "cannot open " + name + ": " + systemError();
            return false;
        }
        struct stat st {};
        // Asked of the open handle, so the answer and the size below belong to the very file being
        // read.
        if (fstat(fileno(m_raw), &st) != 0 || !S_ISREG(st.st_mode)) {
            *error = "cannot read " + name + ": not a regular file";
            close();
            return false;
        }
        // 8000 bytes make 1000 frames; 8004 would leave half a frame and are refused.
        if (st.st_size % kRawFrameBytes != 0) {
            *error = name + " holds " + std::to_string(st.st_size) +
                     " bytes, which is no whole number of raw stereo float frames (8 bytes each)";
            close();
            return false;
        }
        m_sampleRate = rawRate;
        m_channels = 2;
        m_frames = st.st_size / kRawFrameBytes;
        m_declaredFrames = m_frames;
        // Zero stands for raw input; chooseOutputFormat() tests for it and treats such input as
        // float samples of the WAV family.
        m_format = 0;
        m_description = "raw 32-bit float stereo";
        return true;
    }

    // libsndfile reads a FIFO or a terminal happily and then waits forever
    // or fails oddly; only files are taken.
    struct stat st {};
    // When stat itself fails, the path goes on to sf_open, which then supplies the message.
    if (stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        *error = "cannot read " + name + ": not a regular file";
        return false;
    }
    SF_INFO info{};
    m_sndfile = sf_open(path.c_str(), SFM_READ, &info);
    if (m_sndfile == nullptr) {
        *error = "cannot read " + name + ": " + sf_strerror(nullptr);
        return false;
    }
    if (info.channels < 1 || info.samplerate < 1) {
        *error = "cannot read " + name + ": it claims " + std::to_string(info.channels) +
                 " channels at " + std::to_string(info.samplerate) + " Hz";
        close();
        return false;
    }
    m_sampleRate = info.samplerate;
    m_channels = info.channels;
    m_frames = info.frames;
    m_declaredFrames = framesPromised(m_sndfile, info.frames);
    m_format = info.format;
    m_description = formatName(info.format & SF_FORMAT_TYPEMASK) + ", " +
                    formatName(info.format & SF_FORMAT_SUBMASK);
    // The map is kept only if libsndfile reports one; an empty m_channelMap means the layout is
    // unknown.
    std::vector<int> map(static_cast<size_t>(m_channels), 0);
    if (sf_command(m_sndfile, SFC_GET_CHANNEL_MAP_INFO, map.data(),
                   static_cast<int>(map.size() * sizeof(int))) == SF_TRUE) {
        m_channelMap = map;
    }
    return true;
}

// Returns the frames stored, fewer than maxFrames only at the end of the data, or -1 with a
// message. dst needs room for maxFrames times the channel count. On -1 dst may already hold some
// frames, but their number is not reported.
int64_t AudioReader::read(float* dst, int64_t maxFrames, std::string* error) {
    if (maxFrames <= 0) {
        return 0;
    }
    int64_t done = 0;
    if (m_raw != nullptr) {
        m_rawScratch.resize(static_cast<size_t>(maxFrames * kRawFrameBytes));
        while (done < maxFrames) {
            const size_t want = static_cast<size_t>((maxFrames - done) * kRawFrameBytes);
            const size_t got = std::fread(m_rawScratch.data(), 1, want, m_raw);
            // The size was checked at open; a short frame means the file
            // changed under us, and its incomplete frame is dropped.
            const size_t frames = got / kRawFrameBytes;
            for (size_t i = 0; i < frames * 2; ++i) {
                dst[static_cast<size_t>(done) * 2 + i] =
                    floatFromLittleEndian(&m_rawScratch[i * 4]);
            }
            done += static_cast<int64_t>(frames);
            // After a full read done equals maxFrames and the loop ends by itself; a short one is
            // either a failure or the end of the file.
            if (got < want) {
                if (std::ferror(m_raw)) {
                    *error =
                        "cannot read " + bwtools::quoteForMessage(m_path) + ": " + systemError();
                    return -1;
                }
                break;
            }
        }
        return done;
    }
    if (m_sndfile == nullptr) {
        *error = "cannot read " + bwtools::quoteForMessage(m_path) + ": not open";
        return -1;
    }
    const auto channels = static_cast<size_t>(m_channels);
    while (done < maxFrames) {
        // m_blockHead counts samples, not frames. The decoder is asked for kReadBlock frames at a
        // time whatever size the caller wants, and leftovers wait in m_block for the next call.
        if (m_blockHead == m_block.size()) {
            if (m_ended) {
                break;
            }
            m_block.resize(static_cast<size_t>(kReadBlock) * channels);
            const int64_t got = readDecoded(m_block.data(), kReadBlock, error);
            if (got < 0) {
                return -1;
            }
            m_block.resize(static_cast<size_t>(got) * channels);
            m_blockHead = 0;
            // A short block marks the end, so the decoder is not asked again. If it came back
            // empty, the next pass finds nothing left and stops on this flag.
            m_ended = got < kReadBlock;
            continue;
        }
        // With 100 frames left in the block and 250 wanted, 100 are copied here, the block is
        // refilled, and the other 150 come from the new one.
        const size_t frames = std::min((m_block.size() - m_blockHead) / channels,
                                       static_cast<size_t>(maxFrames - done));
        std::copy_n(m_block.data() + m_blockHead, frames * channels,
                    dst + static_cast<size_t>(done) * channels);
        m_blockHead += frames * channels;
        done += static_cast<int64_t>(frames);
    }
    return done;
}

// Repeats until maxFrames are decoded or libsndfile yields nothing more. That can mean the end or
// a failure, so sf_error decides afterwards; on failure the frames decoded in this call are given
// up.
int64_t AudioReader::readDecoded(float* dst, int64_t maxFrames, std::string* error) {
    int64_t done = 0;
    while (done < maxFrames) {
        const sf_count_t got = sf_readf_float(m_sndfile, dst + done * m_channels, maxFrames - done);
        if (got <= 0) {
            break;
        }
        done += got;
    }
    if (sf_error(m_sndfile) != SF_ERR_NO_ERROR) {
        *error = "cannot read " + bwtools::quoteForMessage(m_path) + ": " + sf_strerror(m_sndfile);
        return -1;
    }
    return done;
}

namespace {

struct Container {
    const char* extension;
    int major;           // what the renderer writes when the input is of another kind
    int defaultSubtype;  // the encoding when the input's does not fit
};

// Extensions are in lower case because lowerExtension() folds the name before the comparison. The
// raw .f32 is absent, being handled by isRawName() before a lookup matters.
const Container kContainers[] = {
    {".wav", SF_FORMAT_WAV, SF_FORMAT_FLOAT},           {".flac", SF_FORMAT_FLAC, SF_FORMAT_PCM_24},
    {".ogg", SF_FORMAT_OGG, SF_FORMAT_VORBIS},          {".oga", SF_FORMAT_OGG, SF_FORMAT_VORBIS},
    {".mp3", SF_FORMAT_MPEG, SF_FORMAT_MPEG_LAYER_III}, {".aiff", SF_FORMAT_AIFF, SF_FORMAT_FLOAT},
    {".aif", SF_FORMAT_AIFF, SF_FORMAT_FLOAT},
};

const Container* containerFor(const std::string& path) {
    const std::string ext = lowerExtension(path);
    for (const Container& c : kContainers) {
        if (ext == c.extension) {
            return &c;
        }
    }
    return nullptr;
}

// The input's own container when OUT names the same kind of file: a WAV
// input may be RF64 or extensible WAV, and stays so.
bool sameFamily(int inputMajor, int outputMajor) {
    // RF64 and extensible WAV have major codes of their own; folding them into WAV makes the three
    // compare equal.
    auto family = [](int major) {
        return major == SF_FORMAT_WAVEX || major == SF_FORMAT_RF64 ? SF_FORMAT_WAV : major;
    };
    return family(inputMajor) == family(outputMajor);
}

// Encodings that may follow the samples into another kind of container. Others, such as ADPCM or
// Vorbis, stay within their family.
bool isPlainSubtype(int subtype) {
    switch (subtype) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8:
    case SF_FORMAT_PCM_16:
    case SF_FORMAT_PCM_24:
    case SF_FORMAT_PCM_32:
    case SF_FORMAT_FLOAT:
    case SF_FORMAT_DOUBLE:
        return true;
    default:
        return false;
    }
}

// These encodings store values beyond 1.0 as they are; for the rest the writer turns on clipping
// and counts the samples outside the range.
bool isFloatSubtype(int subtype) {
    return subtype == SF_FORMAT_FLOAT || subtype == SF_FORMAT_DOUBLE;
}

}  // namespace

// Needs nothing but the name, so it can be asked before an input is opened.
bool checkOutputName(const std::string& path, std::string* error) {
    if (isRawName(path) || containerFor(path) != nullptr) {
        return true;
    }
    *error = "cannot tell the output format of " + bwtools::quoteForMessage(path) +
             ": its name must end in .wav, .flac, .ogg, .mp3, .aiff or .f32 (raw float stereo)";
    return false;
}

// Settles container and encoding and has libsndfile confirm the pair. *format is written only on
// success; a refusal leaves it alone and sets *error.
bool chooseOutputFormat(const std::string& path, const AudioReader& input, Encoding encoding,
                        int channels, int sampleRate, const std::vector<int>& channelMap,
                        OutputFormat* format, std::string* error) {
    OutputFormat chosen;
    chosen.channels = channels;
    chosen.sampleRate = sampleRate;
    chosen.channelMap = channelMap;
    const std::string name = bwtools::quoteForMessage(path);
    if (isRawName(path)) {
        if (channels != 2 && channels != 1) {
            *error = name + " is raw float stereo, which cannot hold " + std::to_string(channels) +
                     " channels (write .wav or .flac)";
            return false;
        }
        if (encoding == Encoding::Pcm16 || encoding == Encoding::Pcm24) {
            *error = name + " is raw 32-bit float; --encoding pcm16 or pcm24 needs another name";
            return false;
        }
        chosen.kind = OutputKind::Raw;
        // From here on write() takes two samples per frame, so the caller must hand it interleaved
        // pairs even when the source is mono.
        chosen.channels = 2;  // a mono result goes out on both channels
        chosen.channelMap.clear();
        chosen.description = "raw 32-bit float stereo";
        *format = chosen;
        return true;
    }
    const Container* container = containerFor(path);
    if (container == nullptr) {
        // Neither raw nor a known container, so this call returns false and fills in the message.
        return checkOutputName(path, error);
    }
    const int inputMajor = input.format() & SF_FORMAT_TYPEMASK;
    const int inputSubtype =
        input.format() == 0 ? SF_FORMAT_FLOAT : input.format() & SF_FORMAT_SUBMASK;
    // An RF64 input written to a .wav name stays RF64, whereas a FLAC input written there becomes
    // plain WAV.
    int major =
        inputMajor != 0 && sameFamily(inputMajor, container->major) ? inputMajor : container->major;
    // More than two channels with a layout want the extensible header.
    if (major == SF_FORMAT_WAV && channels > 2 && !channelMap.empty()) {
        major = SF_FORMAT_WAVEX;
    }
    int subtype = 0;
    // Under Same, a 16-bit FLAC going to .wav stays 16-bit. An MP3 going to .wav is of another
    // family and not a plain encoding, so it takes the default, float.
    switch (encoding) {
    case Encoding::Same:
        // A codec belongs to its container (MPEG audio in a WAV would be
        // a surprise); plain PCM and float encodings travel.
        subtype = sameFamily(inputMajor == 0 ? SF_FORMAT_WAV : inputMajor, container->major) ||
                          isPlainSubtype(inputSubtype)
                      ? inputSubtype
                      : container->defaultSubtype;
        break;
    case Encoding::Float:
        subtype = SF_FORMAT_FLOAT;
        break;
    case Encoding::Pcm16:
        subtype = SF_FORMAT_PCM_16;
        break;
    case Encoding::Pcm24:
        subtype = SF_FORMAT_PCM_24;
        break;
    }
    SF_INFO info{};
    info.samplerate = sampleRate;
    info.channels = channels;
    info.format = major | subtype;
    // An encoding asked for by name is refused when it does not fit, while Same may fall back. A
    // float WAV going to .flac first tries float, which FLAC does not take, and ends as 24-bit
    // PCM.
    if (!sf_format_check(&info)) {
        if (encoding != Encoding::Same) {
            *error = "cannot write " + name + " with the encoding asked for: " + formatName(major) +
                     " does not take " + formatName(subtype);
            return false;
        }
        info.format = major | container->defaultSubtype;
        if (!sf_format_check(&info)) {
            // The last attempt also drops the variant taken from the input, such as RF64, for the
            // container's own major code.
            info.format = container->major | container->defaultSubtype;
        }
        if (!sf_format_check(&info)) {
            *error = "cannot write " + name + ": " + formatName(container->major) +
                     " does not take " + std::to_string(channels) + " channels at " +
                     std::to_string(sampleRate) + " Hz";
            return false;
        }
    }
    chosen.kind = OutputKind::Sndfile;
    chosen.sfFormat = info.format;
    // Judged on the encoding finally accepted, after the fallbacks, since that is what the file
    // will hold.
    chosen.keepsFullRange = isFloatSubtype(info.format & SF_FORMAT_SUBMASK);
    chosen.description = formatName(info.format & SF_FORMAT_TYPEMASK) + ", " +
                         formatName(info.format & SF_FORMAT_SUBMASK);
    *format = chosen;
    return true;
}

AudioWriter::~AudioWriter() { abandon(); }

// Drops an unfinished earlier output first, then writes into the scratch file of m_file; path
// itself is not opened for writing by the stream here.
bool AudioWriter::open(const std::string& path, const OutputFormat& format, std::string* error) {
    abandon();
    m_path = path;
    m_format = format;
    m_clipped = 0;
    const std::string name = bwtools::quoteForMessage(path);

    if (!m_file.open(path, error)) {
        return false;
    }
    const int fd = m_file.fd();
    // The stream below owns the descriptor from here on.
    (void)m_file.closeScratch(false, error);

    if (format.kind == OutputKind::Raw) {
        // fdopen takes over the descriptor only when it succeeds, so the failure branch has to
        // close it by hand.
        m_raw = fdopen(fd, "wb");
        if (m_raw == nullptr) {
            *error = "cannot write " + name + ": " + systemError();
            ::close(fd);
            abandon();
            return false;
        }
        return true;
    }

    SF_INFO info{};
    info.samplerate = format.sampleRate;
    info.channels = format.channels;
    info.format = format.sfFormat;
    // The final SF_TRUE makes sf_close close the descriptor as well.
    m_sndfile = sf_open_fd(fd, SFM_WRITE, &info, SF_TRUE);
    if (m_sndfile == nullptr) {
        *error = "cannot write " + name + ": " + sf_strerror(nullptr);
        abandon();
        return false;
    }
    // A float WAV's PEAK chunk carries the time of writing; without it the
    // same input gives the same file, byte for byte.
    (void)sf_command(m_sndfile, SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
    // A layout is passed on only if it has one entry for each channel; otherwise the file is
    // written without it.
    if (!format.channelMap.empty() &&
        static_cast<int>(format.channelMap.size()) == format.channels) {
        std::vector<int> map = format.channelMap;
        (void)sf_command(m_sndfile, SFC_SET_CHANNEL_MAP_INFO, map.data(),
                         static_cast<int>(map.size() * sizeof(int)));
    }
    if (!format.keepsFullRange) {
        // Beyond full scale an integer sample can only clip; without this the
        // conversion would wrap around.
        sf_command(m_sndfile, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    }
    // WAV and AIFF frames are encoded one by one, so collecting them changes
    // no byte; an encoder that works in blocks of its own is left alone.
    const int major = format.sfFormat & SF_FORMAT_TYPEMASK;
    // RF64 and extensible WAV have other major codes and are written straight through. m_pending
    // is emptied below so that samples left by an abandoned file do not enter this one.
    m_collects = major == SF_FORMAT_WAV || major == SF_FORMAT_AIFF;
    m_pending.clear();
    return true;
}

// count is in frames, and zero or less succeeds without touching the file. When samples are
// collected, true may only mean that they were queued, and a disk error then surfaces in a later
// write() or in finish().
bool AudioWriter::write(const float* frames, int64_t count, std::string* error) {
    if (count <= 0) {
        return true;
    }
    const std::string name = bwtools::quoteForMessage(m_path);
    const size_t samples = static_cast<size_t>(count) * static_cast<size_t>(m_format.channels);
    if (m_raw != nullptr) {
        m_rawScratch.resize(samples * 4);
        for (size_t i = 0; i < samples; ++i) {
            floatToLittleEndian(frames[i], &m_rawScratch[i * 4]);
        }
        if (std::fwrite(m_rawScratch.data(), 1, m_rawScratch.size(), m_raw) !=
            m_rawScratch.size()) {
            *error = "cannot write " + name + ": " + systemError();
            return false;
        }
        return true;
    }
    if (m_sndfile == nullptr) {
        *error = "cannot write " + name + ": not open";
        return false;
    }
    if (!m_format.keepsFullRange) {
        for (size_t i = 0; i < samples; ++i) {
            // Counts samples, not frames: a stereo frame over the limit on both sides adds two.
            // Exactly 1.0 or -1.0 is within range.
            if (frames[i] > 1.0f || frames[i] < -1.0f) {
                ++m_clipped;
            }
        }
    }
    if (!m_collects) {
        if (sf_writef_float(m_sndfile, frames, count) != count) {
            *error = "cannot write " + name + ": " + sf_strerror(m_sndfile);
            return false;
        }
        return true;
    }
    m_pending.insert(m_pending.end(), frames, frames + samples);
    // The whole call is appended before this test, so a flush may carry more than kWriteBlock
    // frames.
    if (m_pending.size() >= kWriteBlock * static_cast<size_t>(m_format.channels)) {
        return flushPending(error);
    }
    return true;
}

// m_pending holds whole frames, because write() appends count times channels samples, so the
// division leaves no remainder. For formats that are not collected it is empty and this does
// nothing.
bool AudioWriter::flushPending(std::string* error) {
    const auto count =
        static_cast<sf_count_t>(m_pending.size() / static_cast<size_t>(m_format.channels));
    if (count == 0) {
        return true;
    }
    if (sf_writef_float(m_sndfile, m_pending.data(), count) != count) {
        *error = "cannot write " + bwtools::quoteForMessage(m_path) + ": " + sf_strerror(m_sndfile);
        return false;
    }
    m_pending.clear();
    return true;
}

// Closes the stream but does not put the file in place. With no stream open, as after an earlier
// finish(), it fails and abandons the scratch file.
bool AudioWriter::finish(std::string* error) {
    bool ok = true;
    const std::string name = bwtools::quoteForMessage(m_path);
    if (m_raw != nullptr) {
        ok = std::fflush(m_raw) == 0;
        // fclose comes before "&& ok" so the stream is closed even when the flush failed.
        ok = std::fclose(m_raw) == 0 && ok;
        m_raw = nullptr;
    } else if (m_sndfile != nullptr) {
        if (!flushPending(error)) {
            abandon();
            return false;
        }
        // On the disk before the scratch file is renamed over an OUT that
        // holds a file: a crash right after a run must not leave an empty OUT
        // where the old one was. A new OUT has nothing to lose, and the sync
        // would cost a batch of new files a fifth of its time.
        if (m_file.replacesAFile()) {
            sf_write_sync(m_sndfile);
        }
        // The error state must be read before sf_close, which frees the handle.
        ok = sf_error(m_sndfile) == SF_ERR_NO_ERROR;
        ok = sf_close(m_sndfile) == 0 && ok;
        m_sndfile = nullptr;
    } else {
        ok = false;
    }
    if (!ok) {
        *error = "cannot finish writing " + name + ": " + systemError();
        abandon();
        return false;
    }
    return true;
}

// A failed finish() stops the chain, so an incomplete scratch file is not put in place.
bool AudioWriter::commit(std::string* error) { return finish(error) && m_file.commit(error); }

// Closes without flushing m_pending, as the output is being given up. The stream goes before
// m_file, since it owns the descriptor of the scratch file; null pointers make a repeated call
// harmless for the streams.
void AudioWriter::abandon() {
    if (m_raw != nullptr) {
        std::fclose(m_raw);
        m_raw = nullptr;
    }
    if (m_sndfile != nullptr) {
        sf_close(m_sndfile);
        m_sndfile = nullptr;
    }
    m_file.abandon();
}

}  // namespace bwrender
