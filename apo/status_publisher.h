// StatusPublisher: one effect object's entry in the status record
// (identity/status_record.h), which brightwave-config status, doctor and the
// control window read.
//
// Threads. Every call is made from the object's worker thread (or its
// control calls), never from the audio thread: publish opens the section,
// may create it and takes a slot on its first call. The audio thread's part
// is only the counters the worker reads from the stream and hands in as a
// StatusSnapshot.
//
// The worker calls publish once a second while the object lives and at once
// after a change (lock, unlock, the switch, RAW mode), and release (or the
// destructor) when the object goes. A host that cannot open the section
// (no shared memory, a full record) keeps going: publish returns false and
// tries again at most every few seconds.
#pragma once

#include <windows.h>

#include <cstdint>

#include "identity/status_record.h"

struct StatusSnapshot {
    // The endpoint's id as the engine gave it (IMMDevice::GetId of the
    // endpoint the object was created for); may be null or empty.
    const wchar_t* device = nullptr;
    // The locked stream's format; all zero while no stream is locked.
    uint32_t rate = 0;
    uint16_t channels = 0;
    uint16_t bitsPerSample = 0;
    bool isFloat = false;
    BwStatusState state = BW_STATE_IDLE;
    BwStatusReason reason = BW_REASON_NONE;
    bool limiter = false;
    bool noiseGuard = false;
    uint32_t strength = 100;
    // Periods handed to the object since its lock, and how many of them the
    // effect processed (the stream's counters).
    uint64_t periods = 0;
    uint64_t processed = 0;
    // The recent lift in dB (liftDb below), or NaN when not measured.
    float liftDb = 0.0f;
};

class StatusPublisher {
public:
    StatusPublisher() = default;
    ~StatusPublisher();
    StatusPublisher(const StatusPublisher&) = delete;
    StatusPublisher& operator=(const StatusPublisher&) = delete;

    // Writes the snapshot into the object's slot, stamped with the time now.
    bool publish(const StatusSnapshot& snapshot);
    // Frees the slot and closes the section; a later publish takes a new one.
    void release();

private:
    bool open();
    bool claimSlot();

    HANDLE m_mapping = nullptr;
    BwStatusSection* m_section = nullptr;
    BwStatusSlot* m_slot = nullptr;
    int32_t m_token = 0;
    uint64_t m_created = 0;
    uint64_t m_lastAttempt = 0;  // FILETIME of the last failed open
};

// The lift over an interval, from the stream's running sums of squared
// input and output samples at its start and end: 10 log10(out/in) in dB,
// NaN when the input's mean square over the interval is below the floor
// (near silence says nothing about the lift). samples is the number of
// samples the sums grew by.
float liftDb(double inputEnergyBefore, double inputEnergyNow, double outputEnergyBefore,
             double outputEnergyNow, uint64_t samples);
