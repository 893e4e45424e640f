// The heartbeat's age, judged across steps of the wall clock. A board without a battery-backed
// clock boots at a saved time and is set forward by NTP later; a bad clock is set back. The
// heartbeat file's time was stamped by the wall clock as it read then, so after a step it would
// look older or younger than it is: a healthy service restarted, or a hung one taken for fresh.
#pragma once

// The age in whole seconds of the file at path, by the clock it was stamped by: without a step,
// exactly the wall clock's whole seconds less the file's (12:00:00.900 to 12:00:10.100 is 10);
// after steps since it was touched, each step taken out. Never below 0; -1 when there is no such
// file. Reads both clocks each call, and logs a step it sees between two calls.
long long HeartbeatAgeSeconds(const char *path);

// Forgets every clock reading kept, so that steps are judged afresh, as at process start (tests).
void ForgetClockSteps();
