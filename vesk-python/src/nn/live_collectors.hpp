// Collection threads that must not outlive the interpreter: every live collector handle is registered,
// and the ones still running when the interpreter finalises are stopped and joined before the process
// tears down its static objects (among them the pool the threads step their environments on).
#pragma once

#include <optional>

#include "pipeline/collector.hpp"

namespace vesk::py {

// A collector handle that the exit hook can reach. Built in place and never moved: the registry holds
// its address. Every access to the handle goes through the registry's lock, so a take() on one thread
// and the exit hook on another never both stop the same thread.
class LiveCollector {
public:
    // Registers the handle; the first one installs the exit hook (Py_AtExit), so the lock must be held.
    explicit LiveCollector(pipeline::CollectorHandle handle);
    // Takes the handle if still here, then stops and joins its thread.
    ~LiveCollector();
    LiveCollector(const LiveCollector&) = delete;
    LiveCollector& operator=(const LiveCollector&) = delete;

    // The handle, moved out (nothing once taken, by an earlier call or by the exit hook).
    std::optional<pipeline::CollectorHandle> take();

private:
    friend void stop_live_collectors();
    std::optional<pipeline::CollectorHandle> handle_;
};

// Stops and joins the thread of every registered handle that this process started; the ones a forked child
// inherited are only let go of (collector_stop). Touches no Python object.
void stop_live_collectors();

}  // namespace vesk::py
