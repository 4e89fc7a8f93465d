// The core's constant tables: everything that depends only on the fixed
// transform length (2048) and block length (1024), built once per process and
// then only read, by every core alike. A core therefore carries none of them,
// and no period ever builds one: coreConfigure builds them on the control
// thread before the first stream can process (and finds them built on every
// later call).
#pragma once

#include <cstdint>

#include "core/core_state.h"

struct SharedTables {
    float hannWindow[kFrameLength];
    float synthesisWeights[kFrameLength];   // from hannWindow
    float stageTwiddles[2 * kFrameLength];  // from twiddleTable
    float twiddleTable[kTwiddleCount];
    int16_t bitReverseTable[kFrameLength];
    // The bypass crossfade's raised-cosine weights over one block: the fading
    // signal's and the rising signal's, as crossfadeBlocks defines them.
    float crossfadeFalling[kBlockFrames];
    float crossfadeRising[kBlockFrames];
};

// Builds the tables (and chooses the kernel form, core/kernel_forms.h) the
// first time it is called; every later call only checks. Safe to call from
// any number of threads at once.
void coreInitSharedTables();

// The tables, built by coreInitSharedTables (or by this call if nothing has
// built them yet).
const SharedTables& sharedTables();

// How many times the tables have been built in this process: 0 before the
// first coreConfigure, 1 for ever after. For the tests that show that no
// period builds tables.
int32_t sharedTableBuilds();

// The crossfade weights of one position of a block of n: the formula the
// table holds for n = kBlockFrames.
void crossfadeWeights(int i, int16_t n, float& falling, float& rising);
