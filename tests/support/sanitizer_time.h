// How much longer a bound on real time may be in this build. Under AddressSanitizer or
// ThreadSanitizer every thread runs several times slower, and start-up and teardown of an
// instrumented process take most of a second: bounds that measure real time are widened by
// this factor there. The optimised build keeps the tight bound (the factor is 1).
#pragma once

namespace test_support {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr double kTimeScale = 4.0;
#else
inline constexpr double kTimeScale = 1.0;
#endif

// A bound in seconds (or any unit), widened under the sanitizers.
constexpr double scaled(double bound) { return bound * kTimeScale; }

// How late a paced thread may run. ThreadSanitizer slows a thread that hands frames through
// locks and queues far more than AddressSanitizer does (a pacer was seen 60-110 ms behind its
// pts on a loaded machine), so lateness bounds widen further there.
#if defined(__SANITIZE_THREAD__)
inline constexpr double kPacerScale = 10.0;
#else
inline constexpr double kPacerScale = kTimeScale;
#endif

// How long a busy machine may hold back an instrumented process as a whole: its own threads
// and the children it feeds (ffmpeg, the test host) share the processors with the other
// instrumented suites. On two processors a picture was seen to come 100 ms late that way,
// whatever the playout's scheduling class. Bounds on when a picture comes add it; the
// optimised build keeps the tight bound (nothing is added).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr long long kInstrumentedStallNs = 150'000'000;
#else
inline constexpr long long kInstrumentedStallNs = 0;
#endif

}  // namespace test_support
