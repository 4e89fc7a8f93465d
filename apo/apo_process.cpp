// CUlmKORDEXAPO's audio path: APOProcess on the engine's real-time thread.
// The object only reads the engine's connection records and hands the period
// to its stream object, which decides what it plays (the effect, a fade, or
// the exact input) and repairs what it could not process.
#include "apo/apo_connections.h"
#include "apo/ulm_kordex_apo.h"
#include "diag/dbg_log.h"

namespace {

const DbgLogSite kProcessSite = {L"CUlmKORDEXAPO", 252, L" (CUlmKORDEXAPO::APOProcess)", L"",
                                 DBGLOG_TRC};

// Marks the object's period in flight for as long as it lives, so that
// UnlockForProcess can wait for it.
class PeriodInFlight {
public:
    explicit PeriodInFlight(std::atomic<bool>& flag) : m_flag(flag) { m_flag.store(true); }
    ~PeriodInFlight() { m_flag.store(false); }
    PeriodInFlight(const PeriodInFlight&) = delete;
    PeriodInFlight& operator=(const PeriodInFlight&) = delete;

private:
    std::atomic<bool>& m_flag;
};

}  // namespace

bool CUlmKORDEXAPO::appliesEffects() const {
    return m_isEnableAPO && m_isSupportedRate && m_isNotRawMode;
}

void CUlmKORDEXAPO::processValidPeriod(const APO_CONNECTION_PROPERTY& in,
                                       APO_CONNECTION_PROPERTY& out) {
    const StreamResult result =
        m_stream.process(reinterpret_cast<const float*>(in.pBuffer),
                         reinterpret_cast<float*>(out.pBuffer), in.u32ValidFrameCount);
    if (result == StreamResult::RefusedTooManyFrames) {
        // More frames than the lock allowed: the engine's buffers may end at
        // the locked maximum, so nothing is read or written. The output is
        // marked silent (its count as it was), so the engine plays silence
        // rather than whatever the buffer held.
        out.u32BufferFlags = BUFFER_SILENT;
        return;
    }
    if (result == StreamResult::Processed) {
        dbgLogWrite(kProcessSite, L"processUlmAPO !!!!!");
    }
    out.u32ValidFrameCount = in.u32ValidFrameCount;
    out.u32BufferFlags = BUFFER_VALID;
}

void CUlmKORDEXAPO::processSilentPeriod(const APO_CONNECTION_PROPERTY& in,
                                        APO_CONNECTION_PROPERTY& out) {
    // The end of the sound before this silence may still be on its way out
    // of the stream: play it, as zeros going in (the input is not read).
    if (m_stream.silentPeriodDue() && out.pBuffer != 0) {
        const StreamResult result =
            m_stream.processSilent(reinterpret_cast<float*>(out.pBuffer), in.u32ValidFrameCount);
        if (streamResultWrote(result)) {
            if (result == StreamResult::Processed) {
                dbgLogWrite(kProcessSite, L"processUlmAPO !!!!!");
            }
            out.u32ValidFrameCount = in.u32ValidFrameCount;
            out.u32BufferFlags = BUFFER_VALID;
            return;
        }
        if (result == StreamResult::RefusedTooManyFrames) {
            out.u32BufferFlags = BUFFER_SILENT;
            return;
        }
    }
    out.u32ValidFrameCount = in.u32ValidFrameCount;
    out.u32BufferFlags = BUFFER_SILENT;
}

void STDMETHODCALLTYPE CUlmKORDEXAPO::APOProcess(UINT32 u32NumInputConnections,
                                                 APO_CONNECTION_PROPERTY** ppInputConnections,
                                                 UINT32 u32NumOutputConnections,
                                                 APO_CONNECTION_PROPERTY** ppOutputConnections) {
    APO_CONNECTION_PROPERTY* in = firstConnection(u32NumInputConnections, ppInputConnections);
    APO_CONNECTION_PROPERTY* out = firstConnection(u32NumOutputConnections, ppOutputConnections);
    if (in == nullptr || out == nullptr) {
        return;
    }
    // Marked before the lock is looked at: an unlock that clears the lock
    // after this point waits for the period to end.
    const PeriodInFlight inFlight(m_inPeriod);
    if (!m_isLocked) {
        return;
    }
    switch (in->u32BufferFlags) {
    case BUFFER_VALID:
        processValidPeriod(*in, *out);
        break;
    case BUFFER_SILENT:
        processSilentPeriod(*in, *out);
        break;
    default:
        break;
    }
}
