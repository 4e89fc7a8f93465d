// The audio engine's APO interfaces, records and constants for C++.
//
// The declarations come from audio_engine_apo.idl through widl; this header
// adds the layout checks that tie them (and the records that mingw-w64
// declares) to the engine's binary interface. Include this header, never the
// generated one or audioapotypes.h directly.
#pragma once

#include <windows.h>
#include <objbase.h>

#include "platform/audio_engine/audio_engine_apo.h"

#include <cstddef>

namespace bw_apo_layout {

// The engine was built with natural alignment; every size below is the one
// that its compiler gives for the width of this build.
constexpr bool kIs64 = sizeof(void*) == 8;
constexpr std::size_t pick(std::size_t size32, std::size_t size64) {
    return kIs64 ? size64 : size32;
}

}  // namespace bw_apo_layout

static_assert(sizeof(void*) == 4 || sizeof(void*) == 8, "only 32- and 64-bit builds exist");
static_assert(sizeof(HNSTIME) == 8, "HNSTIME is a signed 64-bit count");
static_assert(static_cast<HNSTIME>(-1) < 0, "HNSTIME is signed");
static_assert(sizeof(WAVEFORMATEX) == 18, "WAVEFORMATEX is packed to 18 bytes");
static_assert(sizeof(WAVEFORMATEXTENSIBLE) == 40, "WAVEFORMATEXTENSIBLE is 40 bytes");
static_assert(sizeof(APO_BUFFER_FLAGS) == 4 && sizeof(APO_CONNECTION_BUFFER_TYPE) == 4 &&
                  sizeof(APO_FLAG) == 4,
              "the engine's enumerations are 32-bit");
static_assert(sizeof(APO_CONNECTION_PROPERTY) == bw_apo_layout::pick(16, 24),
              "APO_CONNECTION_PROPERTY layout");
static_assert(sizeof(APO_CONNECTION_DESCRIPTOR) == bw_apo_layout::pick(20, 40),
              "APO_CONNECTION_DESCRIPTOR layout");
static_assert(sizeof(APOInitBaseStruct) == 20, "APOInitBaseStruct layout");
static_assert(sizeof(APOInitSystemEffects) == bw_apo_layout::pick(36, 56),
              "APOInitSystemEffects layout");
static_assert(sizeof(APOInitSystemEffects2) == bw_apo_layout::pick(64, 88),
              "APOInitSystemEffects2 layout");
static_assert(sizeof(APO_REG_PROPERTIES) == 1092, "APO_REG_PROPERTIES layout");
static_assert(sizeof(UNCOMPRESSEDAUDIOFORMAT) == 36, "UNCOMPRESSEDAUDIOFORMAT layout");
