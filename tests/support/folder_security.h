// What the Windows tests share about folders and the system they run on:
// whether it is Wine, and the check that a folder is for administrators
// only (owner Administrators, a protected access list of its own that the
// project's judge trusts, the three entries the protection writes).
#pragma once

#include <string>

namespace testsecurity {

bool underWine();

// Wine keeps no security descriptor for files (it answers a default for
// every one): there only the folder's existence and shape can be checked,
// and a note says so.
void expectAdministratorsOnly(const std::wstring& folder);

}  // namespace testsecurity
