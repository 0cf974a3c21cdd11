// What the crash drill's driver and its test agree on: the names the driver
// logs under, its command line and the kill points it can be asked for.
//
//   crash_drill_driver --data-dir DIR --service URL --report-fd FD
//                      --first N --round R --seed S [--set-first] [--final]
//                      [--consent granted|denied]
//
// The driver runs the app's host on DIR, pointed at the collection service
// at URL, and logs "drill_event" events numbered from N (parameter "n") in
// bursts, setting "drill_last" to the burst's first number before it. On FD
// it writes "ready" once the library has started, "drill_last V" as it sets
// that property, and each event's number on a line of its own once the
// event's write is done. With --set-first it first sets "drill_first": the
// test asks for that until a round has reported an event (a property set
// before an event is written before it), and never again. With --final it logs one
// "drill_done" event instead, writes "done" once that is written, and runs
// until SIGTERM.
//
// With --consent (and the consent point) it sets analytics and ad storage to
// that value after a few bursts, writes "consent VALUE" once the call has
// returned, and kills itself.
//
// The settings drills (SettingsDrill_test.cc):
// --report-id writes "id ID" (the library's app instance ID) once ready.
// --reset-then-die MS logs kEventsBeforeReset events from N, waits until they
// are written, writes "id OLD", resets the analytics data, writes
// "reset NEW MILLIS" (the ID after the call, and the wall-clock milliseconds
// just before it), and kills itself MS milliseconds later.
// --collection-off-then-die MS logs kEventsBeforeCollectionOff events from N
// without waiting, switches collection off, writes "collection-off" once the
// call has returned, and kills itself MS milliseconds later.
// --deny-consent-then-die MS logs kEventsBeforeReset events from N, waits
// until they are written, denies analytics and ad storage, writes
// "consent denied" once the call has returned, and kills itself MS
// milliseconds later.
// --disk-full-ms MS (with any of the three above) makes every settings file
// write fail with ENOSPC, and every write that would grow a file of the
// database's directory fail with SQLITE_FULL, from just before the call until
// MS milliseconds after it returned, as a disk full to the last byte whose
// space is then freed would. --settings-full-ms MS does the same for the
// settings files alone.
// --events-after-reset N (with --reset-then-die) waits until space has
// returned (and kAfterSpaceMilliseconds more), logs N events numbered from
// N0 + kEventsBeforeReset, waits until they are written, writes
// "after-reset", and then dies MS milliseconds later.
// --wipe-blocked-ms MS2 (with --reset-then-die) puts a directory where the
// database's journal would lie before the reset, so that its wipe cannot
// delete the old files, and removes it MS2 milliseconds after the call
// returned; the events of --events-after-reset are then logged at once.
// --no-inode-ms MS2 (with --reset-then-die) removes the file made in advance
// for the reset's record and, from just before the call until MS2
// milliseconds after it, fails every creation of a file (and every settings
// write, which needs a temporary file) with ENOSPC, the database's files not
// growing by a byte: a disk with no inode left.
// --events-before-kill N logs N more events when the kill delay is over,
// waits until they are written, and dies at once.
// --two-resets-then-die logs kEventsBeforeReset events from N, waits until
// they are written, writes "id OLD"; then holds GWLAnalyticsQueue (a queued
// block that waits) and, every call returning meanwhile, resets (writes
// "first-reset A"), logs kEventsBetweenResets events, queues a block that
// kills the process kKillAfterFirstResetMilliseconds after it starts, resets
// again (writes "reset B MILLIS") and lets the queue go: the kill comes
// between the engine's blocks for the two resets.
//
// The variable TABULO_DRILL_KILL="point:k" makes the driver kill itself
// (SIGKILL) at the k-th time it reaches `point` (see the names below).
#pragma once

#include <cstdint>

namespace crash_drill {

inline constexpr const char* kKillVariable = "TABULO_DRILL_KILL";

inline constexpr const char* kEventName = "drill_event";
inline constexpr const char* kNumberParameter = "n";
inline constexpr const char* kDoneEventName = "drill_done";
// Set before each burst to its first number; set to the round at the start
// of each round; set in the first rounds until one reported an event, and
// never again.
inline constexpr const char* kLastProperty = "drill_last";
inline constexpr const char* kRoundProperty = "drill_round";
inline constexpr const char* kFirstProperty = "drill_first";
inline constexpr const char* kFirstValue = "kept";
// The report of a consent change, followed by its value.
inline constexpr const char* kConsentReport = "consent";
inline constexpr const char* kConsentGranted = "granted";
inline constexpr const char* kConsentDenied = "denied";
// The settings drills' reports and sizes.
inline constexpr const char* kIDReport = "id";
inline constexpr const char* kResetReport = "reset";
inline constexpr const char* kCollectionOffReport = "collection-off";
inline constexpr int64_t kEventsBeforeReset = 5;
inline constexpr int64_t kEventsBeforeCollectionOff = 3000;
inline constexpr const char* kAfterResetReport = "after-reset";
inline constexpr int kAfterSpaceMilliseconds = 300;
inline constexpr const char* kFirstResetReport = "first-reset";
inline constexpr int64_t kEventsBetweenResets = 5;
inline constexpr int kKillAfterFirstResetMilliseconds = 300;

// Inside an event's transaction, right after its raw-event row is inserted.
inline constexpr const char* kEventRowPoint = "event-row";
// While an event's transaction is being committed: on one of the first
// writes to the write-ahead log, so that the commit is torn.
inline constexpr const char* kEventCommitPoint = "event-commit";
// Inside the bundling transaction, right after the bundle is queued.
inline constexpr const char* kBundlingPoint = "bundling";
// The upload was answered and its bundles are being deleted: inside that
// transaction, before it commits.
inline constexpr const char* kUploadedPoint = "uploaded";
// A short while after the upload read its bundles, while the request is on
// the wire (the test has the service hold its answer).
inline constexpr const char* kInFlightPoint = "in-flight";
// Early in the first start: the first open's time ("_fot") was committed,
// and the next statement of that connection never runs.
inline constexpr const char* kFirstOpenTimePoint = "first-open-time";
// Right after a consent change: the driver sets the consent it was given
// (--consent), reports it, and kills itself k milliseconds later (0 included).
inline constexpr const char* kConsentPoint = "consent";
// No point: the test kills the driver at a moment of its choosing.
inline constexpr const char* kRandomPoint = "random";

inline constexpr const char* kInjectedPoints[] = {kEventRowPoint, kEventCommitPoint, kBundlingPoint, kUploadedPoint,
                                                  kInFlightPoint, kConsentPoint};

// How long after reading the bundles the in-flight point strikes, and how
// long the test has the service hold that request.
inline constexpr double kInFlightDelaySeconds = 0.5;
inline constexpr double kServiceHoldSeconds = 3;

}  // namespace crash_drill
