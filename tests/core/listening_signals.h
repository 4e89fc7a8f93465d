// Signals and measures for what a listener hears: seeded steady noises
// (white, pink, brown, fan-like), plucked notes, speech read from a file, and
// the phase-inversion method that tells the speech as treated from the noise
// as treated (process speech+noise and speech-noise: half their sum is the
// speech, half their difference the noise).
//
// Signals are doubles with full scale 1.0; a level in dBFS is the RMS over
// the whole signal against full scale.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace listening {

constexpr double kPi = 3.14159265358979323846;

using Signal = std::vector<double>;

enum class Noise { White, Pink, Brown, Fan };

inline const char* noiseName(Noise n) {
    switch (n) {
    case Noise::White:
        return "white";
    case Noise::Pink:
        return "pink";
    case Noise::Brown:
        return "brown";
    case Noise::Fan:
        return "fan";
    }
    return "?";
}

inline double rms(const Signal& x, size_t from = 0, size_t to = SIZE_MAX) {
    to = to < x.size() ? to : x.size();
    double sum = 0.0;
    for (size_t i = from; i < to; ++i) {
        sum += x[i] * x[i];
    }
    return to > from ? std::sqrt(sum / static_cast<double>(to - from)) : 0.0;
}

inline double dbfs(const Signal& x) { return 20.0 * std::log10(rms(x) + 1e-300); }

inline Signal scaledTo(const Signal& x, double levelDbfs) {
    const double g = std::pow(10.0, levelDbfs / 20.0) / rms(x);
    Signal y(x.size());
    for (size_t i = 0; i < x.size(); ++i) {
        y[i] = x[i] * g;
    }
    return y;
}

// A seeded, platform-independent source of roughly Gaussian values (the sum
// of four uniforms).
class Seeded {
public:
    explicit Seeded(uint32_t seed) : m_x(seed * 2654435761u + 1u) {}
    double uniform() {
        m_x ^= m_x << 13;
        m_x ^= m_x >> 17;
        m_x ^= m_x << 5;
        return static_cast<double>(m_x) / 4294967296.0;
    }
    double gauss() { return (uniform() + uniform() + uniform() + uniform() - 2.0) * 1.7320508; }

private:
    uint32_t m_x;
};

// Steady noise of frames samples at 48 kHz, not yet scaled to a level.
inline Signal makeNoise(Noise kind, size_t frames, uint32_t seed) {
    Seeded rng(seed);
    Signal out(frames);
    double b0 = 0, b1 = 0, b2 = 0, b3 = 0, b4 = 0, b5 = 0, b6 = 0;  // pink filter
    double brown = 0.0, lp = 0.0, hp = 0.0, prev = 0.0;
    for (size_t i = 0; i < frames; ++i) {
        const double w = rng.gauss();
        // A sum of first-order sections that falls 3 dB per octave.
        b0 = 0.99886 * b0 + w * 0.0555179;
        b1 = 0.99332 * b1 + w * 0.0750759;
        b2 = 0.96900 * b2 + w * 0.1538520;
        b3 = 0.86650 * b3 + w * 0.3104856;
        b4 = 0.55000 * b4 + w * 0.5329522;
        b5 = -0.7616 * b5 - w * 0.0168980;
        const double pink = b0 + b1 + b2 + b3 + b4 + b5 + b6 + w * 0.5362;
        b6 = w * 0.115926;
        switch (kind) {
        case Noise::White:
            out[i] = w;
            break;
        case Noise::Pink:
            out[i] = pink;
            break;
        case Noise::Brown:
            // Integrated white noise, with a leak that keeps it near zero.
            brown = 0.998 * brown + w;
            out[i] = brown;
            break;
        case Noise::Fan: {
            // The rush of air: pink noise through a one-pole low pass
            // near 1.8 kHz and a high pass near 110 Hz, with the blade
            // tone and its harmonics (100, 200, 300 Hz) on top.
            lp = lp + 0.23 * (pink - lp);
            hp = 0.985 * (hp + lp - prev);
            prev = lp;
            const double t = static_cast<double>(i) / 48000.0;
            const double tones = 0.25 * std::sin(2.0 * kPi * 100.0 * t) +
                                 0.12 * std::sin(2.0 * kPi * 200.0 * t + 1.0) +
                                 0.06 * std::sin(2.0 * kPi * 300.0 * t + 2.0);
            out[i] = hp + tones * 0.1;
            break;
        }
        }
    }
    return out;
}

// Plucked notes (Karplus-Strong strings at 48 kHz): a slow melody, one note
// every 0.4 s, each ringing out over about a second.
inline Signal makePlucks(size_t frames, uint32_t seed) {
    static const double notes[] = {220.0, 261.63, 293.66, 329.63, 392.0, 440.0,
                                   392.0, 329.63, 293.66, 246.94, 196.0, 261.63};
    Seeded rng(seed);
    Signal out(frames, 0.0);
    const size_t every = 19200;
    size_t n = 0;
    for (size_t start = 0; start < frames; start += every, ++n) {
        const double f = notes[n % (sizeof notes / sizeof notes[0])];
        const size_t period = static_cast<size_t>(std::lround(48000.0 / f));
        std::vector<double> line(period);
        for (double& v : line) {
            v = rng.uniform() * 2.0 - 1.0;
        }
        size_t pos = 0;
        for (size_t i = start; i < frames && i < start + 72000; ++i) {
            const size_t next = (pos + 1) % period;
            const double v = line[pos];
            line[pos] = 0.996 * 0.5 * (line[pos] + line[next]);
            pos = next;
            out[i] += v;
        }
    }
    return out;
}

// Mono 32-bit float samples at 48 kHz (little-endian raw), as the build makes
// them from espeak-ng's speech. Empty when the file cannot be read.
inline Signal readSpeech(const std::string& path) {
    Signal out;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        return out;
    }
    float buf[4096];
    size_t got = 0;
    while ((got = std::fread(buf, sizeof(float), 4096, f)) > 0) {
        out.insert(out.end(), buf, buf + got);
    }
    std::fclose(f);
    return out;
}

// Repeats x until it holds frames samples.
inline Signal looped(const Signal& x, size_t frames) {
    Signal out(frames);
    for (size_t i = 0; i < frames; ++i) {
        out[i] = x.empty() ? 0.0 : x[i % x.size()];
    }
    return out;
}

inline Signal added(const Signal& a, const Signal& b, double sign) {
    Signal out(a.size());
    for (size_t i = 0; i < a.size(); ++i) {
        out[i] = a[i] + sign * b[i];
    }
    return out;
}

// What an effect does: input signal in, output signal out, with the output
// delayed by latency frames.
struct Effect {
    std::function<Signal(const Signal&)> run;
    size_t latency;
};

// Level change in dB of what went in over [from, end) against what came out
// at the same place latency frames later.
inline double liftDb(const Signal& in, const Signal& out, size_t latency, size_t from) {
    double sumIn = 0.0;
    double sumOut = 0.0;
    for (size_t i = from; i + latency < out.size() && i < in.size(); ++i) {
        sumIn += in[i] * in[i];
        sumOut += out[i + latency] * out[i + latency];
    }
    return 10.0 * std::log10((sumOut + 1e-300) / (sumIn + 1e-300));
}

struct Separation {
    double speechLift;
    double noiseLift;
    double snrChange() const { return speechLift - noiseLift; }
};

// The phase-inversion method on speech and noise, measured from frame from on.
inline Separation separate(const Effect& effect, const Signal& speech, const Signal& noise,
                           size_t from) {
    const Signal a = effect.run(added(speech, noise, 1.0));
    const Signal b = effect.run(added(speech, noise, -1.0));
    Signal s(a.size());
    Signal n(a.size());
    for (size_t i = 0; i < a.size(); ++i) {
        s[i] = 0.5 * (a[i] + b[i]);
        n[i] = 0.5 * (a[i] - b[i]);
    }
    return {liftDb(speech, s, effect.latency, from), liftDb(noise, n, effect.latency, from)};
}

}  // namespace listening
