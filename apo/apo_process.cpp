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

bool CUlmKORDEXAPO::processUlmAPO(const float* in, float* out, UINT32 frames, UINT32 channels) {
    uint32_t written = 0;
    if (::processUlmAPO(m_bridge, in, out, frames, channels, &written)) {
        return true;
    }
    // A buffer the bridge refuses outright (no samples, no frames, more
    // channels than it carries) never reached the core: nothing to repair,
    // and configuring the core again would throw away the audio still
    // travelling through its FIFOs.
    if (in == nullptr || out == nullptr || frames == 0 || channels == 0 || channels > 2) {
        return false;
    }
    if (in != out && written < frames) {
        // The rest of this period could not be processed: play the input
        // rather than whatever the buffer held before.
        const size_t offset = static_cast<size_t>(written) * channels;
        std::memcpy(out + offset, in + offset,
                    static_cast<size_t>(frames - written) * channels * sizeof(float));
    }
    // The core refuses calls once another object's release has cleared it (or
    // a configuration failed); configure it again from this object's record so
    // that the next period is processed.
    CoreLockGuard hold;
    m_bridge.applyConfig();
    return false;
}

void CUlmKORDEXAPO::passThrough(const APO_CONNECTION_PROPERTY& in, APO_CONNECTION_PROPERTY& out) {
    if (in.pBuffer == out.pBuffer) {
        return;  // the data passes in place; the core is left as it is
    }
    if (in.pBuffer == 0 || out.pBuffer == 0) {
        return;  // nothing to copy from or to; never fault the engine's process
    }
    {
        CoreLockGuard hold;
        m_bridge.resetCore();
    }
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
            dbgLogWrite(kProcessSite, L"processUlmAPO !!!!!");
        } else {
            passThrough(*in, *out);
        }
        out->u32ValidFrameCount = in->u32ValidFrameCount;
        out->u32BufferFlags = BUFFER_VALID;
        break;
    case BUFFER_SILENT:
        out->u32ValidFrameCount = in->u32ValidFrameCount;
        out->u32BufferFlags = BUFFER_SILENT;
        break;
    default:
        break;
    }
}
