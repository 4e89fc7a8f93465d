// Helpers for the brightwave-params tests: a scratch folder per test, whole
// files in and out, and reading the dump's CSV back.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/tools/scratch_files.h"
#include "tools/params/param_file.h"

// Runs the tool in-process; out and err receive what it printed.
int runTool(const std::vector<std::string>& args, std::string* out = nullptr,
            std::string* err = nullptr);

// The gain column of a dump's CSV, which must have the dump's header and
// exactly 1024 rows numbered 0..1023.
bwparams::CeilingTable gainsFromDump(const std::string& csv);

// The 1024 ceiling words of a file image, little-endian.
bwparams::CeilingWords wordsOf(const std::vector<uint8_t>& file);

// Runs the core's decode over a raw file image copied into a block the way
// the product's loader does (fread of host-order words after a fill of 4s),
// independently of the tool's own loader, and returns the table.
bwparams::CeilingTable coreDecodeOfFile(const std::vector<uint8_t>& file);
