// The status record: what every effect object tells the user about itself,
// so that "is it working?" has an answer without a debugger. The DLL's
// objects write it from their worker threads (never the audio thread) into
// one named, read-only-for-users shared section; brightwave-config status,
// doctor and the control window read it.
//
// The layout is the contract between the writer (any width of the DLL) and
// the readers (any width of the tools): fixed-size fields of fixed width,
// explicit padding, no pointers, the same bytes in the 32-bit and the 64-bit
// build. A change of layout raises BW_STATUS_VERSION; a reader refuses a
// section of another version rather than misread it.
//
// Plain C declarations with no include but <stdint.h>, like product.h.
#pragma once

#include <stdint.h>

// The section's names: the global namespace first (the audio engine's host
// runs as a service, which may create global objects), else the session's
// own (a host started by a user, apohost, may not).
#define BW_STATUS_SECTION_GLOBAL L"Global\\UlmarenBrightwaveStatus"
#define BW_STATUS_SECTION_LOCAL L"Local\\UlmarenBrightwaveStatus"
// Who may do what: the system and the local service account (the engine's
// host) everything, administrators everything, everyone else read.
#define BW_STATUS_SECTION_SDDL L"D:(A;;GA;;;SY)(A;;GA;;;LS)(A;;GA;;;BA)(A;;GR;;;WD)"

#define BW_STATUS_MAGIC 0x53575742u  // "BWWS" in memory
#define BW_STATUS_VERSION 1u
#define BW_STATUS_SLOTS 32u
// The endpoint's id as the engine gives it ("{0.0.0.00000000}.{GUID}"),
// NUL-terminated; longer ids are cut.
#define BW_STATUS_DEVICE_CHARS 64u
// A slot not written for this long belongs to an object that is gone
// (a crashed host); a writer may take it over.
#define BW_STATUS_STALE_SECONDS 10u

// What the object does with its periods.
enum BwStatusState {
    BW_STATE_IDLE = 0,            // created, no stream locked
    BW_STATE_PROCESSING = 1,      // the effect runs
    BW_STATE_PASSING_THROUGH = 2  // the audio goes out unchanged; reason says why
};

// Why an object passes the audio through.
enum BwStatusReason {
    BW_REASON_NONE = 0,
    BW_REASON_SWITCH_OFF = 1,          // "BrightwaveEnabled" is not 1
    BW_REASON_RAW_MODE = 2,            // the engine asked for the RAW processing mode
    BW_REASON_UNSUPPORTED_RATE = 3,    // not 44100 or 48000 Hz
    BW_REASON_UNSUPPORTED_FORMAT = 4,  // not 32-bit float, or more than two channels
    BW_REASON_SHARE_MODE = 5           // an exclusive-mode stream (system effects do not run)
};

// Flags of a slot.
#define BW_STATUS_FLAG_LIMITER 0x1u
#define BW_STATUS_FLAG_NOISE_GUARD 0x2u
#define BW_STATUS_FLAG_FLOAT 0x4u  // the stream's samples are floating point
// The lift has not been measured (too little signal in the last second).
#define BW_STATUS_LIFT_UNKNOWN INT32_MIN

// One object's slot. A writer owns it while owner is non-zero. sequence is
// odd while the writer changes the slot: a reader copies the slot and keeps
// the copy only when sequence was even and unchanged across the copy.
typedef struct BwStatusSlot {
    volatile int32_t owner;     // 0: free; else the claim's token
    volatile int32_t sequence;  // even: stable
    uint32_t processId;         // the host process
    uint32_t rate;              // frames per second of the locked stream; 0 when idle
    uint16_t channels;
    uint16_t bitsPerSample;
    uint8_t state;        // BwStatusState
    uint8_t reason;       // BwStatusReason
    uint8_t strength;     // 0..100
    uint8_t flags;        // BW_STATUS_FLAG_*
    int32_t liftCentiDb;  // output against input power over the last second, 1/100 dB
    uint32_t reserved0;
    uint64_t updated;                         // FILETIME (UTC, 100 ns since 1601) of this snapshot
    uint64_t created;                         // FILETIME of the object's first snapshot
    uint64_t periods;                         // periods the engine handed the object since its lock
    uint64_t processed;                       // of them, periods that went through the effect
    uint16_t device[BW_STATUS_DEVICE_CHARS];  // UTF-16, NUL-terminated
    uint8_t reserved1[64];
} BwStatusSlot;

typedef struct BwStatusHeader {
    uint32_t magic;              // BW_STATUS_MAGIC
    uint32_t version;            // BW_STATUS_VERSION
    uint32_t headerSize;         // sizeof(BwStatusHeader)
    uint32_t slotSize;           // sizeof(BwStatusSlot)
    uint32_t slotCount;          // BW_STATUS_SLOTS
    volatile int32_t nextToken;  // the last claim token handed out
    uint8_t reserved[40];
} BwStatusHeader;

typedef struct BwStatusSection {
    BwStatusHeader header;
    BwStatusSlot slots[BW_STATUS_SLOTS];
} BwStatusSection;

#ifdef __cplusplus
static_assert(sizeof(BwStatusHeader) == 64, "the header's size is part of the layout");
static_assert(sizeof(BwStatusSlot) == 256, "a slot's size is part of the layout");
static_assert(sizeof(BwStatusSection) == 64 + 256 * BW_STATUS_SLOTS, "no padding between slots");
#endif
