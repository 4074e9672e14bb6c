// The thread bound that VESK_NUM_THREADS gives at import.
#pragma once

namespace vesk::py {

// Bounds the pool to VESK_NUM_THREADS when it is set and not blank; ValueError naming the variable when it
// is not a whole number >= 1 as int() reads one, or is above what set_num_threads takes. Called once, at
// import, before the module is built.
void apply_thread_budget_from_environment();

}  // namespace vesk::py
