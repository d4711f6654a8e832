#pragma once

// The clean-up of interrupted uploads, run after every successful login (the application shell
// calls it from its "clearTempBackupFolder" handler): for every stored VBTrashTransmitTask of
// the current box (VBM5DeviceEntity's serial number; a record without one counts for any box)
// it retries what the transfer row could not do, and removes the record once that is done.
// Records of other boxes wait for a login to theirs. Returns at once; the requests finish on
// the main queue.
//   - type 3: delete the partial file (a reply "no such path", -2009 or -2005, counts as
//     deleted), then rename the set-aside "<path>_temp" back; once both are answered the
//     record goes;
//   - type 2: rename the set-aside copy back; code 0 or "no such path" (no copy left) removes
//     the record;
//   - a transport failure or another code leaves the record for the next login;
//   - the record removed is the very one whose clean-up succeeded.
namespace vbtransfer {
void handleTransmitTrash();
}
