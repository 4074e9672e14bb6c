// ExtraColumns: named float32 columns stored beside a transition ring, one row per ring slot.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/core_error.hpp"
#include "common/uninit_vector.hpp"
#include "common/zeroed_array.hpp"

namespace vesk::buffer {

// One extra column gathered into a sample: its name, its registered width, and len(positions) * dim
// values, row k belonging to the k-th position.
struct GatheredColumn {
    std::string name;
    std::uint64_t dim = 0;
    UninitVector<float> values;
};

// Invariants: names, dims and columns have equal lengths (a column's index is its position); once the
// store has a capacity, column i holds exactly capacity * dims[i] values and ring slot p's row is
// [p * dims[i], (p + 1) * dims[i]). Names need not be unique; widths may be 0. Columns are never removed.
class ExtraColumns {
public:
    // Appends a column of capacity() * width zeros (empty while the capacity is 0) and returns its index.
    // Fails with a Buffer error, registering nothing, when capacity() * width overflows.
    Result<std::size_t> register_column(std::string name, std::uint64_t width);

    // Resizes every column to capacity * width values; new values are zeros, a column already of that
    // length is unchanged. Fails with a Buffer error, changing nothing, when a size overflows.
    Status set_capacity(std::uint64_t capacity);

    // Copies `values` into row `row` of column `column`. An unknown column panics.
    // Errors: ShapeMismatch when values.size() != width; Buffer when the column has no such row.
    Status push_values(std::size_t column, std::uint64_t row, std::span<const float> values);

    // The rows at `positions`, in list order. A row outside the column panics.
    UninitVector<float> gather_column(std::size_t column, std::span<const std::uint64_t> positions) const;
    // gather_column for every column, in registration order.
    std::vector<GatheredColumn> gather_all(std::span<const std::uint64_t> positions) const;

    std::size_t size() const { return names_.size(); }
    bool empty() const { return names_.empty(); }
    std::uint64_t capacity() const { return capacity_; }
    const std::string& name(std::size_t column) const { return names_.at(column); }
    std::uint64_t dim(std::size_t column) const { return dims_.at(column); }
    std::span<const float> column(std::size_t column) const { return columns_.at(column).span(); }
    std::span<float> column(std::size_t column) { return columns_.at(column).span(); }

private:
    std::vector<std::string> names_;
    std::vector<std::uint64_t> dims_;
    std::vector<ZeroedArray<float>> columns_;
    std::uint64_t capacity_ = 0;
};

// The Buffer error of a column size capacity * dim that does not fit in 64 bits.
CoreError column_size_overflow(std::uint64_t capacity, const char* dim_name, std::uint64_t dim);

}  // namespace vesk::buffer
