// A stand-in for an effect object's worker: publishes one snapshot into the
// status record every 200 ms until the named event is set, then releases
// its slot and ends. Built in both widths, so that the record is written by
// one width and read by the other.
//   status_writer STOP-EVENT DEVICE STATE REASON RATE LIFT-DB PERIODS
#include <windows.h>

#include <cstdlib>
#include <string>

#include "apo/status_publisher.h"

int wmain(int argc, wchar_t** argv) {
    if (argc != 8) {
        return 2;
    }
    HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, argv[1]);
    StatusSnapshot s;
    s.device = argv[2];
    s.state = static_cast<BwStatusState>(_wtoi(argv[3]));
    s.reason = static_cast<BwStatusReason>(_wtoi(argv[4]));
    s.rate = static_cast<uint32_t>(_wtoi(argv[5]));
    s.channels = 2;
    s.bitsPerSample = 32;
    s.isFloat = true;
    s.limiter = true;
    s.strength = 80;
    s.liftDb = static_cast<float>(_wtof(argv[6]));
    s.periods = _wcstoui64(argv[7], nullptr, 10);
    s.processed = s.periods - 1;
    StatusPublisher publisher;
    int published = 0;
    do {
        published += publisher.publish(s) ? 1 : 0;
        ++s.periods;
        ++s.processed;
    } while (WaitForSingleObject(stop, 200) == WAIT_TIMEOUT);
    publisher.release();
    return published > 0 ? 0 : 1;
}
