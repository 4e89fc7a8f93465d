#include "core/parameter_block.h"

#include <cmath>

#include "core/default_curve.h"

int32_t decodeParameterBlock(const int32_t* block, double* table) {
    if (block == nullptr) {
        return 0;
    }
    // Each word goes through single precision twice: on the way in (words above
    // 2^24 in magnitude lose their low bits) and after the division.
    const double divisor = std::pow(2.0, 20);
    for (int k = 0; k < 1024; ++k) {
        const float word = static_cast<float>(block[k]);
        const double quotient = static_cast<double>(word) / divisor;
        table[k] = static_cast<double>(static_cast<float>(quotient));
    }
    return 0;
}

int32_t decodeParameterBlock(const int32_t* block) {
    return decodeParameterBlock(block, binCeilingTable);
}
