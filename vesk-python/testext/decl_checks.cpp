// Declarations and argument reads that must not compile, one per VESK_DECL_CHECK value; 0 is the control
// that must compile.
#include "src/frame/args.hpp"

namespace vesk::py {
namespace {

#if VESK_DECL_CHECK == 0
constexpr Decl kSample{"sample", "batch_size, her_ratio=0.8, seed=42, strategy=\"future\", extra=None"};
[[maybe_unused]] std::uint64_t read(const Args<kSample>& a) { return a.usize(4); }
#elif VESK_DECL_CHECK == 1
constexpr Decl kSample{"sample", "batch_size, seed=42"};
[[maybe_unused]] std::uint64_t read(const Args<kSample>& a) { return a.usize(2); }  // index past the parameters
#elif VESK_DECL_CHECK == 2
constexpr Decl kSample{"sample", "batch_size=1, seed"};  // a required parameter after a default
#elif VESK_DECL_CHECK == 3
constexpr Decl kSample{"sample", "batch_size, seed=fortytwo"};  // a default that is no literal
#elif VESK_DECL_CHECK == 4
constexpr Decl kSample{"sample", "batch size, seed"};  // a name that is no identifier
#endif

}  // namespace
}  // namespace vesk::py
