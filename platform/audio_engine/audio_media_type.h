// CreateAudioMediaType: a free-threaded IAudioMediaType holding its own copy
// of a wave format.
//
// The copy is cbAudioFormatSize bytes long and never changes, so the object
// can be shared between threads; GetAudioFormat returns a pointer into it
// that stays valid until the last Release.
//
// Results: S_OK with *ppIAudioMediaType holding one reference;
// E_POINTER for a null pAudioFormat or ppIAudioMediaType; E_OUTOFMEMORY;
// E_INVALIDARG when the size cannot hold the format it describes:
//   - fewer than sizeof(WAVEFORMATEX) (18) bytes, or more than a format can
//     describe (18 + 0xFFFF bytes);
//   - fewer than 18 + cbSize bytes (cbSize is ignored for WAVE_FORMAT_PCM,
//     which has no extension);
//   - WAVE_FORMAT_EXTENSIBLE with a cbSize below 22 (no room for the
//     extension).
// On every failure *ppIAudioMediaType (if not null) is set to null.
//
// What the object answers:
//   IsCompressedFormat: FALSE for PCM and IEEE float, whether named by the
//     tag or by the sub-format of an extensible format; TRUE otherwise.
//   IsEqual: sets AUDIOMEDIATYPE_EQUAL_FORMAT_TYPES when both encodings (the
//     tag, or the sub-format of an extensible format) are the same,
//     AUDIOMEDIATYPE_EQUAL_FORMAT_DATA when channels, rate, average byte
//     rate, block alignment, bits per sample, valid bits and channel mask are
//     the same, AUDIOMEDIATYPE_EQUAL_FORMAT_USER_DATA when the bytes after the
//     (extensible) format record are the same; S_OK when all three are set,
//     S_FALSE otherwise, E_POINTER for a null argument.
//   GetUncompressedAudioFormat: the reduced description of a PCM or float
//     format (channel mask 0 unless the format is extensible);
//     APOERR_FORMAT_NOT_SUPPORTED for a compressed one.
#pragma once

#include "platform/audio_engine/apo_types.h"

STDAPI CreateAudioMediaType(const WAVEFORMATEX* pAudioFormat, UINT32 cbAudioFormatSize,
                            IAudioMediaType** ppIAudioMediaType);
