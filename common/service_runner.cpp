#include "common/service_runner.hpp"
#include "common/log_lines.hpp"

#include <pthread.h>
#include <signal.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>

namespace tavrin {

struct ServiceRunner::State {
    std::mutex mu;
    std::condition_variable changed;
    log::Logger logger;
    std::stop_source stopIntake;
    std::stop_source cutWork;
    bool stopping = false;
    int signals = 0;
    std::size_t running = 0;  // parts that have not returned yet
    std::function<void()> stopBegins;

    sigset_t set{};
    std::jthread waiter;
    std::vector<std::jthread> parts;

    // The first stop signal starts the stop; the second ends the process.
    void onSignal(int sig) {
        log::Logger out;
        int count = 0;
        {
            std::lock_guard lock(mu);
            count = ++signals;
            out = logger;
        }
        const char* name = sig == SIGINT ? "SIGINT" : "SIGTERM";
        if (count > 1) {
            out.warn(logline::kSecondStopSignal, "signal", name);
            std::_Exit(1);
        }
        out.info(logline::kStopSignalReceived, "signal", name);
        beginStop();
    }

    void beginStop() {
        std::function<void()> hook;
        {
            std::lock_guard lock(mu);
            if (!stopping) hook = std::move(stopBegins);
            stopping = true;
        }
        if (hook) hook();
        stopIntake.request_stop();
        changed.notify_all();
    }
};

ServiceRunner::ServiceRunner() : state_(std::make_shared<State>()) {
    auto [work, cutWork] = Context().withCancel();
    auto [intake, stopIntake] = work.withCancel();
    contexts_ = StopContexts{intake, work};
    state_->cutWork = cutWork;
    state_->stopIntake = stopIntake;

    sigemptyset(&state_->set);
    sigaddset(&state_->set, SIGINT);
    sigaddset(&state_->set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &state_->set, nullptr);
    state_->waiter = std::jthread([state = state_](std::stop_token stop) {
        while (!stop.stop_requested()) {
            int sig = 0;
            if (sigwait(&state->set, &sig) == 0 && !stop.stop_requested()) state->onSignal(sig);
        }
    });
}

ServiceRunner::~ServiceRunner() {
    releaseSignals();
    // Parts still running are stopped and awaited.
    state_->cutWork.request_stop();
    for (auto& part : state_->parts) {
        if (part.joinable()) part.join();
    }
}

void ServiceRunner::setLogger(log::Logger logger) {
    std::lock_guard lock(state_->mu);
    state_->logger = std::move(logger);
}

void ServiceRunner::start(std::string name, std::function<void(const StopContexts&)> part) {
    {
        std::lock_guard lock(state_->mu);
        ++state_->running;
    }
    state_->parts.emplace_back([state = state_, contexts = contexts_, name = std::move(name), part = std::move(part)] {
        try {
            part(contexts);
        } catch (...) {
            // A part guards its own work; one that still throws has ended.
            state->logger.error(logline::kServicePartFaulted, "part", name);
        }
        {
            std::lock_guard lock(state->mu);
            --state->running;
        }
        state->changed.notify_all();
    });
}

void ServiceRunner::runUntilStopped(std::chrono::nanoseconds drain) {
    std::unique_lock lock(state_->mu);
    state_->changed.wait(lock, [&] { return state_->stopping; });
    const auto deadline = std::chrono::steady_clock::now() + drain;
    if (!state_->changed.wait_until(lock, deadline, [&] { return state_->running == 0; })) {
        state_->logger.warn(logline::kDrainDeadlinePassed, "drain_timeout", drain);
        lock.unlock();
        state_->cutWork.request_stop();
        lock.lock();
    }
    state_->changed.wait(lock, [&] { return state_->running == 0; });
    lock.unlock();
    for (auto& part : state_->parts) {
        if (part.joinable()) part.join();
    }
}

void ServiceRunner::requestStop() { state_->beginStop(); }

void ServiceRunner::onStopBegins(std::function<void()> hook) {
    std::lock_guard lock(state_->mu);
    state_->stopBegins = std::move(hook);
}

void ServiceRunner::releaseSignals() {
    if (!state_->waiter.joinable()) return;
    state_->waiter.request_stop();
    pthread_kill(state_->waiter.native_handle(), SIGTERM);
    state_->waiter.join();
    pthread_sigmask(SIG_UNBLOCK, &state_->set, nullptr);
}

}  // namespace tavrin
