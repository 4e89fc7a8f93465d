// The Windows half of the equivalence test, run inside one Wine prefix:
//   apohost_equivalence_driver WORKDIR APOHOST.exe SERVER.dll PERIOD...
// Writes WORKDIR\input.f32 and WORKDIR\params.dat, registers the DLL, turns
// the effect on and runs apohost once per period without a parameter file
// (WORKDIR\apohost-default-N.f32) and once with params.dat installed where
// the object reads it (WORKDIR\apohost-params-N.f32), and once more with
// "Limiter" = 1 and no parameter file (WORKDIR\apohost-limiter-N.f32), then
// with "NoiseGuard" = 1 (apohost-noiseguard-N.f32) and with "Strength" = 40
// (apohost-strength-N.f32). The shell script then renders the same input
// natively, in engine timing, and compares.
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "identity/product.h"
#include "tests/tools/apohost/host_test_support.h"

namespace {

using namespace apohost_test;

const wchar_t kParamDir[] = L"C:\\ProgramData\\Ulmaren\\APO";
const wchar_t kParamFile[] = L"C:\\ProgramData\\Ulmaren\\APO\\UlmMaxParam.dat";

// Three seconds: all six levels, the silent stretch and the burst above 2.0.
constexpr std::size_t kFrames = 3 * 48000 + 123;

int fail(const std::string& why) {
    std::fprintf(stderr, "equivalence driver: %s\n", why.c_str());
    return 1;
}

std::string narrow(const std::wstring& w) { return std::string(w.begin(), w.end()); }

bool setSetting(const wchar_t* name, DWORD value) {
    return RegSetKeyValueW(HKEY_LOCAL_MACHINE, BW_SETTINGS_KEY, name, REG_DWORD, &value,
                           sizeof value) == ERROR_SUCCESS;
}

// The registry values a variant runs with, as the renderer's options give
// them (equivalence.sh): limiter, noise guard, a strength of 40 %.
bool applyVariant(const std::wstring& variant) {
    return setSetting(BW_LIMITER_VALUE, variant == L"limiter" ? 1u : 0u) &&
           setSetting(BW_NOISE_GUARD_VALUE, variant == L"noiseguard" ? 1u : 0u) &&
           setSetting(BW_STRENGTH_VALUE, variant == L"strength" ? 40u : BW_STRENGTH_FULL);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(
            stderr, "usage: apohost_equivalence_driver WORKDIR APOHOST.exe SERVER.dll PERIOD...\n");
        return 2;
    }
    const std::wstring work = windowsPath(argv[1]);
    const std::wstring apohost = windowsPath(argv[2]);
    const std::wstring server = windowsPath(argv[3]);
    const std::wstring input = work + L"\\input.f32";
    const std::wstring params = work + L"\\params.dat";

    if (!writeBytes(input, floatsToBytes(testSignal(kFrames, 7u, true))) ||
        !writeBytes(params, testParameterFile())) {
        return fail("cannot write the input files in " + narrow(work));
    }
    if (!registerServer(server, work)) {
        return fail("regsvr32 /s " + narrow(server) + " failed");
    }
    if (!setEnableSwitch(1u)) {
        return fail("cannot set BrightwaveEnabled");
    }

    for (const wchar_t* variant : {L"default", L"params", L"limiter", L"noiseguard", L"strength"}) {
        if (!applyVariant(variant)) {
            return fail("cannot set the variant's settings");
        }
        if (std::wstring(variant) == L"params") {
            CreateDirectoryW(L"C:\\ProgramData", nullptr);
            CreateDirectoryW(L"C:\\ProgramData\\Ulmaren", nullptr);
            CreateDirectoryW(kParamDir, nullptr);
            if (!CopyFileW(params.c_str(), kParamFile, FALSE)) {
                return fail("cannot install the parameter file");
            }
        } else {
            DeleteFileW(kParamFile);
        }
        for (int i = 4; i < argc; ++i) {
            const std::string periodText = argv[i];
            const std::wstring period(periodText.begin(), periodText.end());
            const std::wstring out = work + L"\\apohost-" + variant + L"-" + period + L".f32";
            const RunResult r =
                runProgram(commandLine(apohost, {L"--period", period, input, out}), work);
            std::fprintf(stderr, "%s", r.err.c_str());
            if (r.exitCode != 0) {
                return fail("apohost failed for " + narrow(variant) + ", period " + narrow(period) +
                            " (exit code " + std::to_string(r.exitCode) + ")");
            }
            if (r.err.find("warning") != std::string::npos) {
                return fail("apohost warned for " + narrow(variant) + ", period " + narrow(period));
            }
        }
    }
    return 0;
}
