// RunningStatsVec: per-dimension Welford statistics; read-outs and normalisations return float64 arrays.
#include <vector>

#include "training/normalization.hpp"

#include "src/frame/entries.hpp"
#include "src/frame/registry.hpp"
#include "src/frame/state.hpp"

namespace vesk::py {

// Declared ahead of its definition at the end of the file, which depends on kMethods.
template <>
const ClassSpec Class<training::RunningStatsVec>::spec;

namespace {
// Named after the file as well: see "One name per file" in src/frame/decl.hpp.
inline namespace running_stats_vec_binding {

using Self = training::RunningStatsVec;

constexpr Decl kNew{"__new__", "dim"};
Self construct(const Args<kNew>& a) {
    std::uint64_t dim = a.usize(0);
    // Beyond what a vector can hold the allocation fails like any other that finds no memory.
    if (dim > std::vector<double>().max_size())
        throw PyError(PyExc_MemoryError, "dim " + std::to_string(dim) + " is too large");
    // dim fixes the sample length that update and normalize expect, as their docstrings state.
    return Self(dim);
}

constexpr Decl kUpdate{"update", "values", "Update with a single sample (1-D array of length `dim`)."};
Ref update(const Args<kUpdate>& a) {
    Exclusive<Self> self(a.self());
    auto values = a.array<double>(0);
    // Unlike the scalar class, the core update here returns a status. unwrap raises it as a Python
    // exception when the call fails.
    unwrap(self->update(values.view()));
    return none();
}

constexpr Decl kBatchUpdate{"batch_update", "data, batch_size",
                            "Update with a flat batch: array of length `batch_size * dim`."};
// Example: with dim 3 and batch_size 4, data must hold 3 * 4 = 12 values.
Ref batch_update(const Args<kBatchUpdate>& a) {
    Exclusive<Self> self(a.self());
    auto data = a.array<double>(0);
    std::uint64_t batch_size = a.usize(1);
    unwrap(self->batch_update(data.view(), batch_size));
    return none();
}

constexpr Decl kMean{"mean", "", "Return the per-dimension mean as a numpy array."};
// Each read-out returns a fresh numpy array built from the vector the core returns, one entry per
// dimension.
Ref mean(const Args<kMean>& a) { return to_array(Shared<Self>(a.self())->mean()); }

constexpr Decl kVar{"var", "", "Return the per-dimension population variance as a numpy array."};
Ref var(const Args<kVar>& a) { return to_array(Shared<Self>(a.self())->var()); }

constexpr Decl kStd{"std", "", "Return the per-dimension standard deviation as a numpy array."};
Ref std_dev(const Args<kStd>& a) { return to_array(Shared<Self>(a.self())->std()); }

// Example: a value of 3.0 with mean 1.0 and std 2.0 gives 1.0. When std is 0.0, the docstring's
// floor of 1e-8 is the divisor instead.
constexpr Decl kNormalize{"normalize", "values", "Normalize a single sample: `(values - mean) / max(std, 1e-8)`."};
Ref normalize(const Args<kNormalize>& a) {
    Shared<Self> self(a.self());
    auto values = a.array<double>(0);
    return to_array(unwrap(self->normalize(values.view())));
}

constexpr Decl kNormalizeBatch{"normalize_batch", "data, batch_size",
                               "Normalize a flat batch: array of length `batch_size * dim`."};
// Reading is all this method does, so it takes a Shared borrow. Per its docstring, the result is a
// new flat array built from the core's vector.
Ref normalize_batch(const Args<kNormalizeBatch>& a) {
    Shared<Self> self(a.self());
    auto data = a.array<double>(0);
    std::uint64_t batch_size = a.usize(1);
    return to_array(unwrap(self->normalize_batch(data.view(), batch_size)));
}

constexpr Decl kCount{"count"};
Ref count(const Args<kCount>& a) { return to_py(Shared<Self>(a.self())->count()); }

constexpr Decl kDim{"dim"};
// dim and count are returned as Python integers through to_py.
Ref dim(const Args<kDim>& a) { return to_py(Shared<Self>(a.self())->dim()); }

constexpr Decl kReset{"reset"};
Ref reset(const Args<kReset>& a) {
    // The Exclusive borrow is a temporary that is released at the end of the statement.
    Exclusive<Self>(a.self())->reset();
    return none();
}

// Ten methods plus the sentinel; std_dev is exposed under the name std.
PyMethodDef kMethods[] = {
    method<update>(),    method<batch_update>(),    method<mean>(),  method<var>(), method<std_dev>(),
    method<normalize>(), method<normalize_batch>(), method<count>(), method<dim>(), method<reset>(),
    kEndMethods,
};

}  // namespace running_stats_vec_binding
}  // namespace

template <>
const ClassSpec Class<training::RunningStatsVec>::spec{
    .name = "RunningStatsVec",
    .doc = "Python-facing RunningStatsVec (per-dimension Welford's algorithm).",
    .constructor = constructor<construct>(),
    .methods = kMethods,
    .state = saved_state<training::RunningStatsVec>(),
};

// Registration makes RunningStatsVec available from the module.
VESK_REGISTER_CLASS(training::RunningStatsVec);

}  // namespace vesk::py
