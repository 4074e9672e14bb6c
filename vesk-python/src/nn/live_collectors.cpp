// The registry of live collector handles and the exit hook that stops their threads.
#include "src/nn/live_collectors.hpp"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include "common/fork_generation.hpp"
#include "src/frame/errors.hpp"
#include "src/frame/python.hpp"

namespace vesk::py {
namespace {

struct Registry {
    std::mutex mutex;
    std::vector<LiveCollector*> live;  // guarded by mutex
    bool hook_installed = false;       // guarded by the interpreter lock
};

// Never destroyed: a collector released late in the process still finds it.
Registry& registry() {
    static Registry* r = [] {
        auto* made = new Registry;
        hold_process_lock_across_forks(made->mutex);
        return made;
    }();
    return *r;
}

// Made when the module loads: a fork can never find its construction half done.
[[maybe_unused]] Registry& made_at_load = registry();

// Py_AtExit runs its functions at the end of interpreter finalisation, before the static destructors of
// process exit: the last point at which a collection thread can still end cleanly.
void at_exit() { stop_live_collectors(); }

}  // namespace

LiveCollector::LiveCollector(pipeline::CollectorHandle handle) : handle_(std::move(handle)) {
    Registry& r = registry();
    if (!r.hook_installed) {
        if (Py_AtExit(at_exit) != 0) throw runtime_error("cannot register the collectors' exit hook");
        r.hook_installed = true;
    }
    std::lock_guard lock(r.mutex);
    r.live.push_back(this);
}

LiveCollector::~LiveCollector() {
    {
        Registry& r = registry();
        std::lock_guard lock(r.mutex);
        std::erase(r.live, this);
    }
    // The handle's release stops and joins; it may already be gone to take() or the exit hook.
    handle_.reset();
}

std::optional<pipeline::CollectorHandle> LiveCollector::take() {
    std::lock_guard lock(registry().mutex);
    return std::exchange(handle_, std::nullopt);
}

void stop_live_collectors() {
    std::vector<pipeline::CollectorHandle> running;
    {
        Registry& r = registry();
        std::lock_guard lock(r.mutex);
        for (LiveCollector* c : r.live)
            if (auto h = std::exchange(c->handle_, std::nullopt)) running.push_back(std::move(*h));
    }
    // Every flag first, then every join: the threads wind down together. A handle inherited through fork
    // names a thread of the parent: its release only lets go of the copy.
    for (pipeline::CollectorHandle& h : running)
        if (h.owner.made_here()) h.stop_flag.request_stop();
    running.clear();
}

}  // namespace vesk::py
