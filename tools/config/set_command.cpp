#include "tools/config/set_command.h"

#include <windows.h>

#include "identity/product.h"
#include "tools/config/config_cli.h"
#include "tools/config/console.h"
#include "tools/config/settings.h"

namespace bwconfig {

namespace {

struct Setting {
    const wchar_t* name;
    DWORD largest;
};

const Setting kSettings[] = {{BW_SWITCH_VALUE, 1},
                             {BW_LIMITER_VALUE, 1},
                             {BW_NOISE_GUARD_VALUE, 1},
                             {BW_STRENGTH_VALUE, BW_STRENGTH_FULL}};

bool parsePair(const std::wstring& pair, const Setting*& setting, DWORD& value) {
    const size_t equals = pair.find(L'=');
    if (equals == std::wstring::npos || equals + 1 >= pair.size() || pair.size() - equals > 4) {
        return false;
    }
    const std::wstring name = pair.substr(0, equals);
    setting = nullptr;
    for (const Setting& s : kSettings) {
        if (CompareStringOrdinal(name.c_str(), -1, s.name, -1, TRUE) == CSTR_EQUAL) {
            setting = &s;
        }
    }
    value = 0;
    for (size_t i = equals + 1; i < pair.size(); ++i) {
        if (pair[i] < L'0' || pair[i] > L'9') {
            return false;
        }
        value = value * 10 + static_cast<DWORD>(pair[i] - L'0');
    }
    return setting != nullptr && value <= setting->largest;
}

}  // namespace

int setCommand(const std::vector<std::wstring>& pairs) {
    if (pairs.empty()) {
        printError(L"set needs NAME=VALUE: " BW_SWITCH_VALUE L"=0|1, " BW_LIMITER_VALUE
                   L"=0|1, " BW_NOISE_GUARD_VALUE L"=0|1, " BW_STRENGTH_VALUE L"=0..100");
        return kExitUsage;
    }
    std::vector<std::pair<const Setting*, DWORD>> chosen;
    for (const std::wstring& pair : pairs) {
        const Setting* setting = nullptr;
        DWORD value = 0;
        if (!parsePair(pair, setting, value)) {
            printError(L"set: '" + pair + L"' is not one of " BW_SWITCH_VALUE L"=0|1, "
                       BW_LIMITER_VALUE L"=0|1, " BW_NOISE_GUARD_VALUE L"=0|1, "
                       BW_STRENGTH_VALUE L"=0..100; nothing was changed");
            return kExitUsage;
        }
        chosen.emplace_back(setting, value);
    }
    for (const auto& c : chosen) {
        std::wstring problem;
        if (!writeSetting(c.first->name, c.second, problem)) {
            printError(problem);
            return kExitFailed;
        }
        printLine(std::wstring(c.first->name) + L" = " + std::to_wstring(c.second));
    }
    for (const auto& c : chosen) {
        if (c.first->name == std::wstring(BW_LIMITER_VALUE)) {
            printLine(
                L"note: the limiter changes at the next stream; restart-audio restarts "
                L"the audio service now");
        }
    }
    return kExitOk;
}

}  // namespace bwconfig
