// Kernel random bytes, the unseeded generators and the parameter ids.
#include "nn/os_random.hpp"

#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <optional>

#include "common/fork_generation.hpp"
#include "common/panic.hpp"

namespace vesk::nn {
namespace {

std::mutex& process_rng_mutex() {
    static std::mutex* const m = [] {
        auto* made = new std::mutex;  // never destroyed, as hold_process_lock_across_forks requires
        hold_process_lock_across_forks(*made);
        return made;
    }();
    return *m;
}

// Made when the library loads: a fork can never find its construction half done.
[[maybe_unused]] std::mutex& made_at_load = process_rng_mutex();

// A generator keyed from operating-system randomness, keyed afresh at its first use in a forked child: a
// child inherits the parent's key and position, so without that the parent and all its children would draw
// the same "random" stream from the fork on.
struct EntropyRng {
    Rng rng{os_random_key()};
    std::uint64_t generation = process_generation();

    Rng& current() {
        const std::uint64_t now = process_generation();
        if (generation != now) {
            rng = Rng(os_random_key());
            generation = now;
        }
        return rng;
    }
};

// Only under process_rng_mutex(), which is held across forks: a child never inherits it half rekeyed.
Rng& process_rng_unlocked() {
    static EntropyRng rng;
    return rng.current();
}

std::uint64_t mix64(std::uint64_t z) {
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

}  // namespace

std::array<std::uint32_t, 8> os_random_key() {
    std::array<std::uint32_t, 8> key{};
    auto* p = reinterpret_cast<unsigned char*>(key.data());
    std::size_t got = 0;
    while (got < sizeof key) {
        ssize_t n = getrandom(p + got, sizeof key - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            panic(std::string("getrandom failed: ") + std::strerror(errno));
        }
        got += static_cast<std::size_t>(n);
    }
    return key;
}

Rng& thread_entropy_rng() {
    // In a forked child only the thread that forked exists, with its generator as it was at the fork; a fork
    // cannot land inside this thread's own use of it.
    thread_local EntropyRng rng;
    return rng.current();
}

ProcessRng::ProcessRng() : lock_(process_rng_mutex()), rng_(&process_rng_unlocked()) {}

// Not rekeyed in a forked child: the ids must stay distinct from those the child inherited, which a new key
// could repeat. They are never drawn as values, only compared within the process.
std::uint64_t next_parameter_id() {
    static const std::uint64_t key = [] {
        auto k = os_random_key();
        return static_cast<std::uint64_t>(k[0]) | static_cast<std::uint64_t>(k[1]) << 32;
    }();
    static std::atomic<std::uint64_t> counter{0};
    // mix64 is a bijection, so distinct counters give distinct ids.
    return mix64(counter.fetch_add(1, std::memory_order_relaxed) ^ key);
}

Rng init_rng(std::uint64_t init_seed) { return Rng(Rng(init_seed).next_u64()); }

double standard_normal(Rng& rng) {
    double u1 = 1.0 - rng.uniform_f64(0.0, 1.0);  // (0, 1]
    double u2 = rng.uniform_f64(0.0, 1.0);
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * M_PI * u2);
}

}  // namespace vesk::nn
