#include "tools/render/audio_io.h"

#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

namespace bwrender {

namespace {

constexpr int64_t kRawFrameBytes = 8;  // two little-endian 32-bit floats

std::string lowerExtension(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    const size_t dot = path.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
        return std::string();
    }
    std::string ext = path.substr(dot);
    for (char& c : ext) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return ext;
}

std::string formatName(int format) {
    SF_FORMAT_INFO info{};
    info.format = format;
    if (sf_command(nullptr, SFC_GET_FORMAT_INFO, &info, sizeof info) != 0 || info.name == nullptr) {
        return "unknown";
    }
    return info.name;
}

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

AudioReader::~AudioReader() { close(); }

void AudioReader::close() {
    if (m_sndfile != nullptr) {
        sf_close(m_sndfile);
        m_sndfile = nullptr;
    }
    if (m_raw != nullptr) {
        std::fclose(m_raw);
        m_raw = nullptr;
    }
}

bool AudioReader::open(const std::string& path, int rawRate, std::string* error) {
    close();
    m_path = path;
    if (isRawName(path)) {
        m_raw = std::fopen(path.c_str(), "rb");
        if (m_raw == nullptr) {
            *error = "cannot open " + path + ": " + systemError();
            return false;
        }
        struct stat st {};
        if (fstat(fileno(m_raw), &st) != 0 || !S_ISREG(st.st_mode)) {
            *error = "cannot read " + path + ": not a regular file";
            close();
            return false;
        }
        if (st.st_size % kRawFrameBytes != 0) {
            *error = path + " holds " + std::to_string(st.st_size) +
                     " bytes, which is no whole number of raw stereo float frames (8 bytes each)";
            close();
            return false;
        }
        m_sampleRate = rawRate;
        m_channels = 2;
        m_frames = st.st_size / kRawFrameBytes;
        m_description = "raw 32-bit float stereo";
        return true;
    }

    SF_INFO info{};
    m_sndfile = sf_open(path.c_str(), SFM_READ, &info);
    if (m_sndfile == nullptr) {
        *error = "cannot read " + path + ": " + sf_strerror(nullptr);
        return false;
    }
    m_sampleRate = info.samplerate;
    m_channels = info.channels;
    m_frames = info.frames;
    m_description = formatName(info.format & SF_FORMAT_TYPEMASK) + ", " +
                    formatName(info.format & SF_FORMAT_SUBMASK);
    return true;
}

int64_t AudioReader::readStereo(float* dst, int64_t maxFrames, std::string* error) {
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
            if (got < want) {
                if (std::ferror(m_raw)) {
                    *error = "cannot read " + m_path + ": " + systemError();
                    return -1;
                }
                break;
            }
        }
        return done;
    }

    if (m_sndfile == nullptr || (m_channels != 1 && m_channels != 2)) {
        *error = "cannot read " + m_path + " as stereo";
        return -1;
    }
    if (m_channels == 2) {
        while (done < maxFrames) {
            const sf_count_t got = sf_readf_float(m_sndfile, dst + done * 2, maxFrames - done);
            if (got <= 0) {
                break;
            }
            done += got;
        }
    } else {
        m_monoScratch.resize(static_cast<size_t>(maxFrames));
        while (done < maxFrames) {
            const sf_count_t got =
                sf_readf_float(m_sndfile, m_monoScratch.data() + done, maxFrames - done);
            if (got <= 0) {
                break;
            }
            done += got;
        }
        for (int64_t i = 0; i < done; ++i) {
            dst[i * 2] = m_monoScratch[static_cast<size_t>(i)];
            dst[i * 2 + 1] = m_monoScratch[static_cast<size_t>(i)];
        }
    }
    if (sf_error(m_sndfile) != SF_ERR_NO_ERROR) {
        *error = "cannot read " + m_path + ": " + sf_strerror(m_sndfile);
        return -1;
    }
    return done;
}

bool outputKindForName(const std::string& path, OutputKind* kind, std::string* error) {
    const std::string ext = lowerExtension(path);
    if (ext == ".wav") {
        *kind = OutputKind::Wav;
    } else if (ext == ".flac") {
        *kind = OutputKind::Flac;
    } else if (ext == ".f32") {
        *kind = OutputKind::Raw;
    } else {
        *error = "cannot tell the output format of " + path +
                 ": its name must end in .wav (32-bit float), .flac (24-bit) or .f32 (raw float)";
        return false;
    }
    return true;
}

AudioWriter::~AudioWriter() { abandon(); }

bool AudioWriter::open(const std::string& path, OutputKind kind, int sampleRate,
                       std::string* error) {
    abandon();
    m_path = path;
    m_kind = kind;
    m_clipped = 0;

    // The scratch file lives beside the target, so that the final rename
    // stays on one file system.
    const size_t slash = path.find_last_of('/');
    const std::string dir = slash == std::string::npos ? std::string(".") : path.substr(0, slash);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    // (A target in the root leaves dir empty, and the pattern starts at "/".)
    const std::string pattern = dir + "/." + base + ".XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    const int fd = mkstemp(name.data());
    if (fd < 0) {
        *error = "cannot create " + path + ": " + systemError();
        return false;
    }
    m_scratchPath = name.data();
    // mkstemp makes the file private; the output gets the usual permissions.
    const mode_t mask = umask(0);
    umask(mask);
    (void)fchmod(fd, 0666 & ~mask);

    if (kind == OutputKind::Raw) {
        m_raw = fdopen(fd, "wb");
        if (m_raw == nullptr) {
            *error = "cannot write " + path + ": " + systemError();
            ::close(fd);
            abandon();
            return false;
        }
        return true;
    }

    SF_INFO info{};
    info.samplerate = sampleRate;
    info.channels = 2;
    info.format = kind == OutputKind::Wav ? (SF_FORMAT_WAV | SF_FORMAT_FLOAT)
                                          : (SF_FORMAT_FLAC | SF_FORMAT_PCM_24);
    m_sndfile = sf_open_fd(fd, SFM_WRITE, &info, SF_TRUE);
    if (m_sndfile == nullptr) {
        *error = "cannot write " + path + ": " + sf_strerror(nullptr);
        abandon();
        return false;
    }
    if (kind == OutputKind::Flac) {
        // Beyond full scale a 24-bit sample can only clip; without this the
        // conversion would wrap around.
        sf_command(m_sndfile, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    }
    return true;
}

bool AudioWriter::write(const float* stereo, int64_t frames, std::string* error) {
    if (frames <= 0) {
        return true;
    }
    if (m_raw != nullptr) {
        m_rawScratch.resize(static_cast<size_t>(frames) * 8);
        for (size_t i = 0; i < static_cast<size_t>(frames) * 2; ++i) {
            floatToLittleEndian(stereo[i], &m_rawScratch[i * 4]);
        }
        if (std::fwrite(m_rawScratch.data(), 1, m_rawScratch.size(), m_raw) !=
            m_rawScratch.size()) {
            *error = "cannot write " + m_path + ": " + systemError();
            return false;
        }
        return true;
    }
    if (m_sndfile == nullptr) {
        *error = "cannot write " + m_path + ": not open";
        return false;
    }
    if (m_kind == OutputKind::Flac) {
        for (size_t i = 0; i < static_cast<size_t>(frames) * 2; ++i) {
            if (stereo[i] > 1.0f || stereo[i] < -1.0f) {
                ++m_clipped;
            }
        }
    }
    if (sf_writef_float(m_sndfile, stereo, frames) != frames) {
        *error = "cannot write " + m_path + ": " + sf_strerror(m_sndfile);
        return false;
    }
    return true;
}

bool AudioWriter::commit(std::string* error) {
    bool ok = true;
    if (m_raw != nullptr) {
        ok = std::fclose(m_raw) == 0;
        m_raw = nullptr;
    } else if (m_sndfile != nullptr) {
        sf_write_sync(m_sndfile);
        ok = sf_close(m_sndfile) == 0;
        m_sndfile = nullptr;
    } else {
        ok = false;
    }
    if (!ok) {
        *error = "cannot finish writing " + m_path;
        abandon();
        return false;
    }
    if (std::rename(m_scratchPath.c_str(), m_path.c_str()) != 0) {
        *error = "cannot write " + m_path + ": " + systemError();
        abandon();
        return false;
    }
    m_scratchPath.clear();
    return true;
}

void AudioWriter::abandon() {
    if (m_raw != nullptr) {
        std::fclose(m_raw);
        m_raw = nullptr;
    }
    if (m_sndfile != nullptr) {
        sf_close(m_sndfile);
        m_sndfile = nullptr;
    }
    if (!m_scratchPath.empty()) {
        (void)std::remove(m_scratchPath.c_str());
        m_scratchPath.clear();
    }
}

}  // namespace bwrender
