// CUlmKORDEXAPO's audio path: APOProcess on the engine's real-time thread,
// through the engine bridge while the object processes, or a plain copy.
#include <cstring>

#include "apo/apo_connections.h"
#include "apo/ulm_kordex_apo.h"
#include "diag/dbg_log.h"

namespace {

const DbgLogSite kProcessSite = {L"CUlmKORDEXAPO", 252, L" (CUlmKORDEXAPO::APOProcess)", L"",
                                 DBGLOG_TRC};

}  // namespace

bool CUlmKORDEXAPO::wouldProcess() const {
    return m_isEnableAPO && m_isSupportedRate && m_isNotRawMode;
}

bool CUlmKORDEXAPO::processUlmAPO(const float* in, float* out, UINT32 frames, UINT32 channels,
                                  bool silent) {
    uint32_t written = 0;
    const bool done = silent ? processSilentPeriod(m_bridge, out, frames, channels, &written)
                             : ::processUlmAPO(m_bridge, in, out, frames, channels, &written);
    if (done || (!silent && in == nullptr) || out == nullptr || frames == 0 || channels == 0 ||
        channels > 2) {
        return done;
    }
    // The core is the object's own, so nothing else can clear or misconfigure
    // it between periods, and a failure here cannot be repaired by configuring
    // it again. Whatever part of this period was not written plays the input
    // (or the silence of a silent period) rather than what the buffer held.
    if (in != out && written < frames) {
        const size_t offset = static_cast<size_t>(written) * channels;
        const size_t bytes = static_cast<size_t>(frames - written) * channels * sizeof(float);
        if (silent) {
            std::memset(out + offset, 0, bytes);
        } else {
            std::memcpy(out + offset, in + offset, bytes);
        }
    }
    return false;
}

void CUlmKORDEXAPO::passThrough(const APO_CONNECTION_PROPERTY& in, APO_CONNECTION_PROPERTY& out) {
    if (in.pBuffer == out.pBuffer) {
        return;  // the data passes in place; the core is left as it is
    }
    if (in.pBuffer == 0 || out.pBuffer == 0) {
        return;  // nothing to copy from or to; never fault the engine's process
    }
    m_bridge.resetCore();
    std::memcpy(reinterpret_cast<void*>(out.pBuffer), reinterpret_cast<const void*>(in.pBuffer),
                static_cast<size_t>(in.u32ValidFrameCount) * m_u32SamplesPerFrame * sizeof(float));
}

void STDMETHODCALLTYPE CUlmKORDEXAPO::APOProcess(UINT32 u32NumInputConnections,
                                                 APO_CONNECTION_PROPERTY** ppInputConnections,
                                                 UINT32 u32NumOutputConnections,
                                                 APO_CONNECTION_PROPERTY** ppOutputConnections) {
    APO_CONNECTION_PROPERTY* in = firstConnection(u32NumInputConnections, ppInputConnections);
    APO_CONNECTION_PROPERTY* out = firstConnection(u32NumOutputConnections, ppOutputConnections);
    if (in == nullptr || out == nullptr || !m_isLocked) {
        return;
    }
    switch (in->u32BufferFlags) {
    case BUFFER_VALID:
        if (wouldProcess()) {
            processUlmAPO(reinterpret_cast<const float*>(in->pBuffer),
                          reinterpret_cast<float*>(out->pBuffer), in->u32ValidFrameCount,
                          m_u32SamplesPerFrame);
            m_lastPeriodFrames = in->u32ValidFrameCount;
            dbgLogWrite(kProcessSite, L"processUlmAPO !!!!!");
        } else {
            passThrough(*in, *out);
        }
        out->u32ValidFrameCount = in->u32ValidFrameCount;
        out->u32BufferFlags = BUFFER_VALID;
        break;
    case BUFFER_SILENT:
        if (wouldProcess() && m_bridge.silenceTailDue() && out->pBuffer != 0) {
            // The end of the sound before this silence is still inside the
            // core: play it out, as zeros going in (the input is not read).
            processUlmAPO(nullptr, reinterpret_cast<float*>(out->pBuffer), in->u32ValidFrameCount,
                          m_u32SamplesPerFrame, true);
            m_lastPeriodFrames = in->u32ValidFrameCount;
            dbgLogWrite(kProcessSite, L"processUlmAPO !!!!!");
            out->u32ValidFrameCount = in->u32ValidFrameCount;
            out->u32BufferFlags = BUFFER_VALID;
            break;
        }
        out->u32ValidFrameCount = in->u32ValidFrameCount;
        out->u32BufferFlags = BUFFER_SILENT;
        break;
    default:
        break;
    }
}
