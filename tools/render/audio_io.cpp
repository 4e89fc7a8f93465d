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

std::string systemError() {
    return std::strerror(errno);
}

}  // namespace

bool isRawName(const std::string& path) {
    return lowerExtension(path) == ".f32";
}

AudioReader::~AudioReader() {
    close();
}

void AudioReader::close() {
    if (sndfile_ != nullptr) {
        sf_close(sndfile_);
        sndfile_ = nullptr;
    }
    if (raw_ != nullptr) {
        std::fclose(raw_);
        raw_ = nullptr;
    }
}

bool AudioReader::open(const std::string& path, int rawRate, std::string* error) {
    close();
    path_ = path;
    if (isRawName(path)) {
        raw_ = std::fopen(path.c_str(), "rb");
        if (raw_ == nullptr) {
            *error = "cannot open " + path + ": " + systemError();
            return false;
        }
        struct stat st {};
        if (fstat(fileno(raw_), &st) != 0 || !S_ISREG(st.st_mode)) {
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
        sampleRate_ = rawRate;
        channels_ = 2;
        frames_ = st.st_size / kRawFrameBytes;
        description_ = "raw 32-bit float stereo";
        return true;
    }

    SF_INFO info{};
    sndfile_ = sf_open(path.c_str(), SFM_READ, &info);
    if (sndfile_ == nullptr) {
        *error = "cannot read " + path + ": " + sf_strerror(nullptr);
        return false;
    }
    sampleRate_ = info.samplerate;
    channels_ = info.channels;
    frames_ = info.frames;
    description_ = formatName(info.format & SF_FORMAT_TYPEMASK) + ", " +
                   formatName(info.format & SF_FORMAT_SUBMASK);
    return true;
}

int64_t AudioReader::readStereo(float* dst, int64_t maxFrames, std::string* error) {
    if (maxFrames <= 0) {
        return 0;
    }
    int64_t done = 0;
    if (raw_ != nullptr) {
        rawScratch_.resize(static_cast<size_t>(maxFrames * kRawFrameBytes));
        while (done < maxFrames) {
            const size_t want = static_cast<size_t>((maxFrames - done) * kRawFrameBytes);
            const size_t got = std::fread(rawScratch_.data(), 1, want, raw_);
            // The size was checked at open; a short frame means the file
            // changed under us, and its incomplete frame is dropped.
            const size_t frames = got / kRawFrameBytes;
            for (size_t i = 0; i < frames * 2; ++i) {
                dst[static_cast<size_t>(done) * 2 + i] = floatFromLittleEndian(&rawScratch_[i * 4]);
            }
            done += static_cast<int64_t>(frames);
            if (got < want) {
                if (std::ferror(raw_)) {
                    *error = "cannot read " + path_ + ": " + systemError();
                    return -1;
                }
                break;
            }
        }
        return done;
    }

    if (sndfile_ == nullptr || (channels_ != 1 && channels_ != 2)) {
        *error = "cannot read " + path_ + " as stereo";
        return -1;
    }
    if (channels_ == 2) {
        while (done < maxFrames) {
            const sf_count_t got = sf_readf_float(sndfile_, dst + done * 2, maxFrames - done);
            if (got <= 0) {
                break;
            }
            done += got;
        }
    } else {
        monoScratch_.resize(static_cast<size_t>(maxFrames));
        while (done < maxFrames) {
            const sf_count_t got =
                sf_readf_float(sndfile_, monoScratch_.data() + done, maxFrames - done);
            if (got <= 0) {
                break;
            }
            done += got;
        }
        for (int64_t i = 0; i < done; ++i) {
            dst[i * 2] = monoScratch_[static_cast<size_t>(i)];
            dst[i * 2 + 1] = monoScratch_[static_cast<size_t>(i)];
        }
    }
    if (sf_error(sndfile_) != SF_ERR_NO_ERROR) {
        *error = "cannot read " + path_ + ": " + sf_strerror(sndfile_);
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

AudioWriter::~AudioWriter() {
    abandon();
}

bool AudioWriter::open(const std::string& path, OutputKind kind, int sampleRate,
                       std::string* error) {
    abandon();
    path_ = path;
    kind_ = kind;
    clipped_ = 0;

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
    scratchPath_ = name.data();
    // mkstemp makes the file private; the output gets the usual permissions.
    const mode_t mask = umask(0);
    umask(mask);
    (void)fchmod(fd, 0666 & ~mask);

    if (kind == OutputKind::Raw) {
        raw_ = fdopen(fd, "wb");
        if (raw_ == nullptr) {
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
    sndfile_ = sf_open_fd(fd, SFM_WRITE, &info, SF_TRUE);
    if (sndfile_ == nullptr) {
        *error = "cannot write " + path + ": " + sf_strerror(nullptr);
        abandon();
        return false;
    }
    if (kind == OutputKind::Flac) {
        // Beyond full scale a 24-bit sample can only clip; without this the
        // conversion would wrap around.
        sf_command(sndfile_, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    }
    return true;
}

bool AudioWriter::write(const float* stereo, int64_t frames, std::string* error) {
    if (frames <= 0) {
        return true;
    }
    if (raw_ != nullptr) {
        rawScratch_.resize(static_cast<size_t>(frames) * 8);
        for (size_t i = 0; i < static_cast<size_t>(frames) * 2; ++i) {
            floatToLittleEndian(stereo[i], &rawScratch_[i * 4]);
        }
        if (std::fwrite(rawScratch_.data(), 1, rawScratch_.size(), raw_) != rawScratch_.size()) {
            *error = "cannot write " + path_ + ": " + systemError();
            return false;
        }
        return true;
    }
    if (sndfile_ == nullptr) {
        *error = "cannot write " + path_ + ": not open";
        return false;
    }
    if (kind_ == OutputKind::Flac) {
        for (size_t i = 0; i < static_cast<size_t>(frames) * 2; ++i) {
            if (stereo[i] > 1.0f || stereo[i] < -1.0f) {
                ++clipped_;
            }
        }
    }
    if (sf_writef_float(sndfile_, stereo, frames) != frames) {
        *error = "cannot write " + path_ + ": " + sf_strerror(sndfile_);
        return false;
    }
    return true;
}

bool AudioWriter::commit(std::string* error) {
    bool ok = true;
    if (raw_ != nullptr) {
        ok = std::fclose(raw_) == 0;
        raw_ = nullptr;
    } else if (sndfile_ != nullptr) {
        sf_write_sync(sndfile_);
        ok = sf_close(sndfile_) == 0;
        sndfile_ = nullptr;
    } else {
        ok = false;
    }
    if (!ok) {
        *error = "cannot finish writing " + path_;
        abandon();
        return false;
    }
    if (std::rename(scratchPath_.c_str(), path_.c_str()) != 0) {
        *error = "cannot write " + path_ + ": " + systemError();
        abandon();
        return false;
    }
    scratchPath_.clear();
    return true;
}

void AudioWriter::abandon() {
    if (raw_ != nullptr) {
        std::fclose(raw_);
        raw_ = nullptr;
    }
    if (sndfile_ != nullptr) {
        sf_close(sndfile_);
        sndfile_ = nullptr;
    }
    if (!scratchPath_.empty()) {
        (void)std::remove(scratchPath_.c_str());
        scratchPath_.clear();
    }
}

}  // namespace bwrender
