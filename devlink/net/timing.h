#pragma once
// Every protocol timing of the library, in one place, and the clock that all
// liveness, heartbeat and grace decisions read.
//
// Test seam: vek::timing::testing shifts the clock forward and shortens the
// loop periods, so tests never wait out a real minute. Production code never
// calls it; with no shift the clock is the local wall clock.
//
// Thread safety: every function here may be called from any thread.

#include <ctime>

#include <boost/date_time/posix_time/posix_time_types.hpp>

namespace vek {
namespace timing {

// Connection object (net).
constexpr long kConnGraceSeconds = 60;               // stopped connection kept this long
constexpr long long kConnNoTrafficMicros = 10999999;  // check_no_recv / check_no_write
// Server housekeeping, a timer on the acceptor's loop: a look at the
// connections writing for a stall every second, a sweep of the stopped ones
// every 10 s.
constexpr int kStallCheckPeriodMs = 1000;
constexpr int kSweepPeriodMs = 10000;
// A connection whose queued bytes make no progress this long is closed.
constexpr long kWriteStallSeconds = 60;
// Dispatcher send retries.
constexpr int kSendRetries = 3;
constexpr int kSendRetrySleepMs = 300;
// Registry liveness pass: 31 periods of 100 ms.
constexpr int kLivenessPeriodMs = 100;
constexpr int kLivenessPeriods = 31;
constexpr long kUnregisteredCloseMs = 30000;  // connection that never registers
// Session heartbeats and silence.
constexpr long long kHeartAnswerMicros = 6000999;   // C501 answer / server heartbeat spacing
constexpr long long kQuietMicros = 15000999;        // server heartbeat after this much quiet
constexpr long long kMediaHeartMicros = 5000999;    // media-link heartbeat spacing
constexpr long kSilenceMs = 60000;                  // device reported offline
// Requests that wait for a device's answer: 30 waits of 100 ms (control
// and colour commands), 90 for a configuration transfer.
constexpr int kAnswerWaits = 30;
constexpr int kConfigAnswerWaits = 90;
constexpr int kAnswerWaitMs = 100;
// Firmware upgrade: each chunk, the end of file and the end of session get
// up to 50 attempts, 50 ms apart.
constexpr int kUpgradeSendAttempts = 50;
constexpr int kUpgradeRetryWaitMs = 50;
// Direct mode: an open waits this long for its link to come up; a
// heartbeat is checked every 41st frame and sent once this much passed.
constexpr int kDirectConnectWaitMs = 5000;
constexpr int kDirectHeartCheckFrames = 40;
constexpr long long kDirectHeartMicros = 10000999;

// Local wall-clock time with microseconds, plus the test shift.
boost::posix_time::ptime now();
// Whole seconds of the same clock (time(nullptr) plus the test shift).
std::time_t now_seconds();

// Loop periods in effect (the constants above unless a test shortened them).
int sweep_period_ms();
int liveness_periods();
// The wait between two upgrade send attempts, in milliseconds.
int upgrade_retry_wait_ms();
// How long a direct open waits for its link, in milliseconds.
int direct_connect_wait_ms();

namespace testing {
// Moves the clock forward (or back) by `d` for the whole process.
void advance(boost::posix_time::time_duration d);
// Replace the sweep period and the liveness pass's periods; values <= 0
// restore the constants.
void set_sweep_period_ms(int ms);
void set_liveness_periods(int periods);
// Replaces the upgrade retry wait (0 for none); a negative value restores
// the constant.
void set_upgrade_retry_wait_ms(int ms);
// Replaces the direct open's wait; a value <= 0 restores the constant.
void set_direct_connect_wait_ms(int ms);
// Clears every shift and override.
void reset();
}  // namespace testing

}  // namespace timing
}  // namespace vek
