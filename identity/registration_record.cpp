#include "identity/registration_record.h"

#include <cwchar>

#include "identity/UlmKORDEXAPO.h"

namespace {

// A record in a data section of its own, as the engine's tools expect of a
// system effect's registration data.
__attribute__((section("RT_DATA"))) APO_REG_PROPERTIES registrationRecord;

// Copies at most 255 characters and always terminates.
void copyText(WCHAR (&field)[256], const wchar_t* text) {
    std::wcsncpy(field, text, 255);
    field[255] = L'\0';
}

// Static initialiser: runs at load, before DllMain and so before any export.
struct FillRegistrationRecord {
    FillRegistrationRecord() {
        APO_REG_PROPERTIES& r = registrationRecord;
        r.clsid = CLSID_UlmKORDEXAPO;
        // In place, with the engine's default must-match rules (14).
        r.Flags = static_cast<APO_FLAG>(APO_FLAG_INPLACE | APO_FLAG_DEFAULT);
        copyText(r.szFriendlyName, BW_FRIENDLY_NAME);
        copyText(r.szCopyrightInfo, BW_COPYRIGHT);
        r.u32MajorVersion = BW_APO_RECORD_MAJOR_VERSION;
        r.u32MinorVersion = BW_APO_RECORD_MINOR_VERSION;
        r.u32MinInputConnections = 1;
        r.u32MaxInputConnections = 1;
        r.u32MinOutputConnections = 1;
        r.u32MaxOutputConnections = 1;
        r.u32MaxInstances = 0xFFFFFFFFu;
        r.u32NumAPOInterfaces = 1;
        r.iidAPOInterfaceList[0] = IID_IUlmKORDEXAPO;
    }
} fillRegistrationRecord;

}  // namespace

const APO_REG_PROPERTIES& ulmKordexRegistrationProperties = registrationRecord;
const APO_REG_PROPERTIES* const ulmKordexRegistrationTable[1] = {&registrationRecord};
