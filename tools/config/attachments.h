// Attaching the effect to an endpoint and taking it off again. Before any
// device value changes, every value that will change is saved (type and data
// exactly, or the fact that it did not exist) in a record under the settings
// key; detaching puts exactly that back and forgets the record; repairing
// writes the effect's values again where a driver update has reset them.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "tools/config/endpoints.h"
#include "tools/config/registry.h"

namespace bwconfig {

struct Record {
    std::wstring id;
    Slot slot = Slot::Stream;
    bool createdFxKey = false;  // the endpoint had no FxProperties key before
    std::vector<std::wstring> absent;
    std::vector<std::pair<std::wstring, RegValue>> saved;
};

// The records, read from the settings key in the 64-bit view.
std::vector<Record> loadRecords();
bool findRecord(const std::vector<Record>& records, const std::wstring& id, Record& record);

// What the effect writes into an endpoint's FxProperties for a slot: the class
// and, for the stream, mode and endpoint slots, the processing modes.
std::vector<std::pair<std::wstring, RegValue>> effectValues(Slot slot, const std::wstring& clsid);

// Each returns false with the reason when it could not finish; a failed
// attach leaves the endpoint and the records as they were.
bool attachEndpoint(const std::wstring& id, Slot slot, const std::wstring& clsid,
                    std::wstring& problem);
bool detachEndpoint(const Record& record, std::wstring& report, std::wstring& problem);
// report says what was re-written ("" when everything was in place).
bool repairEndpoint(const Record& record, const std::wstring& clsid, std::wstring& report,
                    std::wstring& problem);

}  // namespace bwconfig
