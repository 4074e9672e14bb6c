// Registration, writes and gathers of the extra columns.
#include "buffer/extra_columns.hpp"

#include <algorithm>
#include <cstring>
#include <new>

#include "common/checked.hpp"
#include "common/panic.hpp"

namespace vesk::buffer {

// Builds the Buffer error for a column size of capacity * dim that does not fit.
CoreError column_size_overflow(std::uint64_t capacity, const char* dim_name, std::uint64_t dim) {
    return CoreError::buffer("capacity " + std::to_string(capacity) + " * " + dim_name + " " + std::to_string(dim) +
                             " overflows");
}

// Example: capacity 1000 and width 3 allocate 3000 zeroed floats. The returned index is the new
// slot, shared by the parallel names_, dims_ and columns_.
Result<std::size_t> ExtraColumns::register_column(std::string name, std::uint64_t width) {
    auto len = checked_mul(capacity_, width);
    if (!len) return column_size_overflow(capacity_, "dim", width);
    // Allocate everything first so that a failed allocation registers nothing.
    ZeroedArray<float> column(*len);
    // After these three reserves, the push_backs below do not need to grow their vectors.
    names_.reserve(names_.size() + 1);
    dims_.reserve(dims_.size() + 1);
    columns_.reserve(columns_.size() + 1);
    // The index is taken before the push, so it is the position the new column lands at.
    const std::size_t index = names_.size();
    names_.push_back(std::move(name));
    dims_.push_back(width);
    columns_.push_back(std::move(column));
    return index;
}

// Computes every new length before allocating anything, so an overflow in any column returns an
// error with nothing changed.
Status ExtraColumns::set_capacity(std::uint64_t capacity) {
    std::vector<std::size_t> lens(columns_.size());
    for (std::size_t i = 0; i < columns_.size(); ++i) {
        auto len = checked_mul(capacity, dims_[i]);
        if (!len) return column_size_overflow(capacity, "dim", dims_[i]);
        lens[i] = *len;
    }
    // Allocate every new column before replacing any, so that a failed allocation changes nothing.
    std::vector<ZeroedArray<float>> fresh(columns_.size());
    for (std::size_t i = 0; i < columns_.size(); ++i) {
        // Columns already at the new length get no fresh array. This includes width-0 columns,
        // whose length is always 0.
        if (columns_[i].size() == lens[i]) continue;
        fresh[i] = ZeroedArray<float>(lens[i]);
        // Leading rows are kept. Growing copies every old row and leaves the rest zero; shrinking
        // keeps the first `capacity` rows. Example: dim 2 and capacity 4 to 3 give 8 floats, of
        // which the first 6 are kept.
        const std::size_t keep = std::min(columns_[i].size(), lens[i]);
        if (keep != 0) std::memcpy(fresh[i].data(), columns_[i].data(), keep * sizeof(float));
    }
    // This second pass only moves arrays already allocated, so it does no allocation.
    for (std::size_t i = 0; i < columns_.size(); ++i) {
        if (columns_[i].size() != lens[i]) columns_[i] = std::move(fresh[i]);
    }
    // capacity_ changes only after every column has its new length.
    capacity_ = capacity;
    return {};
}

// A bad column index panics, while a wrong width or row is returned as an error.
Status ExtraColumns::push_values(std::size_t column, std::uint64_t row, std::span<const float> values) {
    if (column >= columns_.size()) {
        panic("extra column index " + std::to_string(column) + " out of range (" + std::to_string(columns_.size()) +
              " columns)");
    }
    const std::uint64_t w = dims_[column];
    if (values.size() != w) {
        return CoreError::shape_mismatch("extra column '" + names_[column] + "' dim=" + std::to_string(w),
                                         "values.len()=" + std::to_string(values.size()));
    }
    ZeroedArray<float>& col = columns_[column];
    // Both the row + 1 and the times-w steps are checked, and either overflow counts as out of
    // bounds. Example with w 3 and size 30: row 9 needs 30 elements and fits, row 10 needs 33 and
    // is refused.
    auto end = checked_add(row, 1);
    auto end_elems = end ? checked_mul(*end, w) : std::nullopt;
    if (!end_elems || *end_elems > col.size()) {
        // w is never 0 here: a width-0 row always fits.
        return CoreError::buffer("extra column position " + std::to_string(row) + " out of bounds (allocated for " +
                                 std::to_string(col.size() / w) + ")");
    }
    // For width 0, end_elems is 0, so any row passes the check and nothing is copied.
    if (w != 0) std::memcpy(col.data() + row * w, values.data(), w * sizeof(float));
    return {};
}

UninitVector<float> ExtraColumns::gather_column(std::size_t column, std::span<const std::uint64_t> positions) const {
    if (column >= columns_.size()) {
        panic("extra column index " + std::to_string(column) + " out of range (" + std::to_string(columns_.size()) +
              " columns)");
    }
    const std::uint64_t w = dims_[column];
    const ZeroedArray<float>& col = columns_[column];
    // An output of positions.size() * w elements that overflows could never be allocated, so it is
    // reported as bad_alloc.
    auto total = checked_mul(positions.size(), w);
    if (!total) throw std::bad_alloc();
    UninitVector<float> out(*total);
    // For width 0 the output is empty, and positions are not checked.
    if (w == 0) return out;
    // rows is the number of rows this column is allocated for: its size divided by its width.
    const std::uint64_t rows = col.size() / w;
    for (std::size_t k = 0; k < positions.size(); ++k) {
        const std::uint64_t p = positions[k];
        if (p >= rows) {
            panic("extra column position " + std::to_string(p) + " out of bounds (allocated for " +
                  std::to_string(rows) + ")");
        }
        // Output row k is column row positions[k]. Positions may repeat and may come in any order.
        std::memcpy(out.data() + k * w, col.data() + p * w, w * sizeof(float));
    }
    return out;
}

// Returns one entry per registered column, in registration order, each carrying its name, width
// and gathered rows.
std::vector<GatheredColumn> ExtraColumns::gather_all(std::span<const std::uint64_t> positions) const {
    std::vector<GatheredColumn> out;
    out.reserve(columns_.size());
    for (std::size_t i = 0; i < columns_.size(); ++i) {
        out.push_back({names_[i], dims_[i], gather_column(i, positions)});
    }
    return out;
}

}  // namespace vesk::buffer
