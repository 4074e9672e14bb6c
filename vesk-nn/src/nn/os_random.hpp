// Generators that are not seeded by the caller: keyed from the kernel's random bytes. They draw the
// policies' initial weights unless an init seed is given, which therefore differ from run to run and from
// process to process (a forked child keys them afresh at its next draw), and the graph parameters' ids.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>

#include "common/rng.hpp"

namespace vesk::nn {

// 32 bytes of operating-system randomness as eight key words.
std::array<std::uint32_t, 8> os_random_key();

// The calling thread's generator, keyed from operating-system randomness at its first use, and again at its
// first use in a child forked since: one fork-generation check per call.
Rng& thread_entropy_rng();

// The one process-wide generator, keyed from operating-system randomness at its first use, and again at its
// first use in a child forked since; every use holds its lock, which is held across forks.
class ProcessRng {
public:
    ProcessRng();
    Rng& get() { return *rng_; }

private:
    std::lock_guard<std::mutex> lock_;
    Rng* rng_;
};

// A random-looking 64-bit id, never repeated within the process: a keyed bijection of a counter.
std::uint64_t next_parameter_id();

// The generator of a policy's seeded initial weights: keyed from the first draw of a generator keyed with
// init_seed, so that a policy whose sampling seed equals its init seed draws its weights and its actions
// from different streams.
Rng init_rng(std::uint64_t init_seed);

// One standard normal value (Box-Muller over two float64 uniforms).
double standard_normal(Rng& rng);

}  // namespace vesk::nn
