// Attaching the effect to an endpoint and taking it off again. Before any
// device value changes, every value that will change is saved (type and data
// exactly, or the fact that it did not exist) in a record under the settings
// key; detaching puts exactly that back, while the slot still names our
// class, and forgets the record; repairing writes the effect's values again
// where a driver update has reset them.
//
// Our own class is never saved as a device's value: a slot that already
// names it holds nothing of the driver's, so detaching empties it.
//
// A record is written whole: it is first written completely under a
// pending name and only then takes the record's place, so a record is
// either complete or absent, whatever moment the tool is stopped at. The
// commands that change records run one at a time (see RecordLock).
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
    // Not empty: the record could not be read whole (why); nothing of it may
    // be put back.
    std::wstring damage;
};

// Serialises the commands that change records and device values across
// processes (a named mutex). Waits for another holder; held() is false when
// the wait failed or timed out, with the reason in problem().
class RecordLock {
public:
    RecordLock();
    ~RecordLock();
    RecordLock(const RecordLock&) = delete;
    RecordLock& operator=(const RecordLock&) = delete;
    bool held() const { return held_; }
    const std::wstring& problem() const { return problem_; }

private:
    HANDLE mutex_ = nullptr;
    bool held_ = false;
    std::wstring problem_;
};

// The records, read from the settings key in the 64-bit view; a damaged one
// comes with its damage set.
std::vector<Record> loadRecords();
bool findRecord(const std::vector<Record>& records, const std::wstring& id, Record& record);

// What the effect writes into an endpoint's FxProperties for a slot: the class
// and, for the stream, mode and endpoint slots, the processing modes.
std::vector<std::pair<std::wstring, RegValue>> effectValues(Slot slot, const std::wstring& clsid);

// Each returns false with the reason when it could not finish; a failed
// attach leaves the endpoint and the records as they were.
bool attachEndpoint(const std::wstring& id, Slot slot, const std::wstring& clsid,
                    std::wstring& problem);
// report says what was done: the values put back, or why the driver's own
// values were kept (the slot no longer names our class); the record is gone
// after either.
bool detachEndpoint(const Record& record, const std::wstring& clsid, std::wstring& report,
                    std::wstring& problem);
// Empties the slots of a device that name our class without a record.
bool removeOurClass(const std::wstring& id, const std::wstring& clsid, std::wstring& report,
                    std::wstring& problem);
enum class RepairResult { Done, DeviceGone, Failed };
// report says what was re-written ("" when everything was in place); a
// record whose device has gone is dropped (DeviceGone).
RepairResult repairEndpoint(const Record& record, const std::wstring& clsid, std::wstring& report,
                            std::wstring& problem);

}  // namespace bwconfig
