// The ceiling CSV reader on any text, at either rate.
//
// Checked: a refusal says why; an accepted table holds 1024 finite ceilings
// of magnitude below 2048, each word the fixed-point form of its value; the
// file built from the words decodes in the core to those values (within the
// roundings on the way); and the CSV that dump would print for the decoded
// table, written back, decodes to the same table.
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

#include "tests/fuzz/fuzz_input.h"
#include "tools/params/ceiling_csv.h"
#include "tools/params/param_file.h"
#include "tools/params/params_cli.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    const int rate = (data[0] & 1) ? 44100 : 48000;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    bwparams::CsvCeilings parsed;
    std::string error;
    if (!bwparams::parseCeilingCsv(text, "fuzz.csv", rate, parsed, error)) {
        FUZZ_CHECK(!error.empty());
        return 0;
    }
    for (int k = 0; k < bwparams::kBinCount; ++k) {
        const double v = parsed.values[k];
        FUZZ_CHECK(std::isfinite(v) && std::fabs(v) < 2048.0);
        int32_t word = 0;
        FUZZ_CHECK(bwparams::toFixedPoint(v, word) == bwparams::FixedPointResult::Ok);
        FUZZ_CHECK(word == parsed.words[k]);
    }
    const std::vector<uint8_t> file = bwparams::buildParameterFile(parsed.words);
    FUZZ_CHECK(file.size() == bwparams::kFileBytes);
    const bwparams::ParameterBlock block = bwparams::blockFromBytes(file.data(), file.size());
    const bwparams::CeilingTable decoded = bwparams::decodeWithCore(block);
    // The core takes each word through single precision on the way in and
    // after the division: two roundings of 2^-24 relative beside the fixed
    // point's own 2^-21.
    for (int k = 0; k < bwparams::kBinCount; ++k) {
        const double v = parsed.values[k];
        FUZZ_CHECK(std::fabs(decoded[k] - v) <= 0.5 / 1048576.0 + std::fabs(v) * 0x1p-23);
    }

    // What dump prints for this file is accepted again and written back gives
    // a file that the core decodes to the very same table.
    const std::string dumped = bwparams::ceilingsCsv(decoded, rate);
    bwparams::CsvCeilings again;
    std::string againError;
    FUZZ_CHECK(bwparams::parseCeilingCsv(dumped, "dump.csv", rate, again, againError));
    const std::vector<uint8_t> rewritten = bwparams::buildParameterFile(again.words);
    const bwparams::CeilingTable redecoded =
        bwparams::decodeWithCore(bwparams::blockFromBytes(rewritten.data(), rewritten.size()));
    for (int k = 0; k < bwparams::kBinCount; ++k)
        FUZZ_CHECK(redecoded[k] == decoded[k]);
    return 0;
}
