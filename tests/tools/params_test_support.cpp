/*
 * Lets the tests run the parameter tool in-process and turn its CSV dump or a raw file image into
 * tables they can compare. The core's own decoder provides a second result to hold against the
 * tool's.
 */
#include "tests/tools/params_test_support.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "core/default_curve.h"
#include "core/parameter_block.h"
#include "tools/params/params_cli.h"

namespace fs = std::filesystem;

int runTool(const std::vector<std::string>& args, std::string* out, std::string* err) {
    std::ostringstream o;
    std::ostringstream e;
    const int status = bwparams::runParamsTool(args, o, e);
    if (out != nullptr) {
        *out = o.str();
    }
    if (err != nullptr) {
        *err = e.str();
    }
    return status;
}

// Rows are stored by position, and the bin number is only checked against it. For "5,120,0.5,-6"
// the commas are at 1, 5 and 9, so the gain is "0.5".
bwparams::CeilingTable gainsFromDump(const std::string& csv) {
    bwparams::CeilingTable table{};
    std::istringstream in(csv);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "bin,hz,gain,gain_db");
    int expected = 0;
    while (std::getline(in, line)) {
        const std::size_t c1 = line.find(',');
        const std::size_t c2 = line.find(',', c1 + 1);
        const std::size_t c3 = line.find(',', c2 + 1);
        EXPECT_NE(c3, std::string::npos) << line;
        // EXPECT does not stop the function, so this return keeps a surplus row from writing past
        // the table.
        if (c3 == std::string::npos || expected >= bwparams::kBinCount) {
            ADD_FAILURE() << "bad dump line: " << line;
            return table;
        }
        EXPECT_EQ(std::stoi(line.substr(0, c1)), expected);
        table[expected] = std::strtod(line.substr(c2 + 1, c3 - c2 - 1).c_str(), nullptr);
        ++expected;
    }
    EXPECT_EQ(expected, bwparams::kBinCount);
    return table;
}

bwparams::CeilingWords wordsOf(const std::vector<uint8_t>& file) {
    bwparams::CeilingWords words{};
    // Only complete words are read: a 4095-byte file fills words 0 to 1022 and leaves the last one
    // 0.
    for (int k = 0; k < bwparams::kBinCount && 4 * k + 3 < static_cast<int>(file.size()); ++k) {
        words[k] = static_cast<int32_t>(static_cast<uint32_t>(file[4 * k]) |
                                        static_cast<uint32_t>(file[4 * k + 1]) << 8 |
                                        static_cast<uint32_t>(file[4 * k + 2]) << 16 |
                                        static_cast<uint32_t>(file[4 * k + 3]) << 24);
    }
    return words;
}

bwparams::CeilingTable coreDecodeOfFile(const std::vector<uint8_t>& file) {
    std::vector<int32_t> block(8192, 0);
    std::memset(block.data(), 4, 8192);
    std::memcpy(block.data(), file.data(), std::min<std::size_t>(file.size(), 32768));
    // The decoder writes to the global binCeilingTable, so its content is saved here and put back
    // afterwards; otherwise one test's file would affect the next.
    double saved[1024];
    std::memcpy(saved, binCeilingTable, sizeof saved);
    decodeParameterBlock(block.data());
    bwparams::CeilingTable table{};
    std::memcpy(table.data(), binCeilingTable, sizeof saved);
    std::memcpy(binCeilingTable, saved, sizeof saved);
    return table;
}
