#pragma once

// Start-up and stop of a service. The parts that run in the background
// (listeners, the dispatcher's paths, the sync loop) each get a thread of
// their own and two contexts:
//
//   intake  cancelled when the stop begins (SIGINT or SIGTERM): take no new
//           work, claim no new rows, accept no new connections;
//   work    cancelled when the drain deadline passes: cut the work still in
//           hand; rows claimed but not finished go back to waiting.
//
// A part returns once its intake has stopped and the work it held is finished
// or given back. The stop waits for every part; when all have returned before
// the deadline, the work context is never cancelled. A second signal during
// the stop ends the process at once (status 1).

#include <chrono>
#include <csignal>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/context.hpp"
#include "common/log/logger.hpp"

namespace tavrin {

struct StopContexts {
    StopContexts() = default;
    StopContexts(Context intakeContext, Context workContext)
        : intake(std::move(intakeContext)), work(std::move(workContext)) {}
    // One context for both: its cancellation stops the intake and cuts the
    // work at once (callers without a drain, tests).
    StopContexts(const Context& both) : intake(both), work(both) {}  // NOLINT: implicit on purpose

    Context intake;
    Context work;
};

class ServiceRunner {
public:
    // Takes SIGINT and SIGTERM away from every thread started after it, so
    // that only the runner sees them: construct it before any other thread.
    ServiceRunner();
    ~ServiceRunner();
    ServiceRunner(const ServiceRunner&) = delete;
    ServiceRunner& operator=(const ServiceRunner&) = delete;

    // Signals are reported through this logger once it is known.
    void setLogger(log::Logger logger);

    const StopContexts& contexts() const { return contexts_; }

    // Runs `part` on a thread of its own.
    void start(std::string name, std::function<void(const StopContexts&)> part);

    // Waits for a stop signal (or requestStop), then stops: intake at once,
    // work when every part has returned or `drain` has passed, whichever comes
    // first; returns when every part has returned.
    void runUntilStopped(std::chrono::nanoseconds drain);

    // Starts the stop as a signal would.
    void requestStop();

    // Called once, on the thread that starts the stop, as it begins (before
    // any part has been told). Set it before the stop can begin.
    void onStopBegins(std::function<void()> hook);

    // Stops listening for signals (later ones get their default action).
    void releaseSignals();

private:
    struct State;
    std::shared_ptr<State> state_;
    StopContexts contexts_;
};

}  // namespace tavrin
