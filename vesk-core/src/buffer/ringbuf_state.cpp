// The transition ring's saved state: its rows in slot order, its write position and its extra columns.
#include <string>

#include "buffer/ringbuf.hpp"
#include "common/panic.hpp"

namespace vesk::buffer {

namespace {

// Keys of extra column i, e.g. column_key(2, "name") gives "column2.name"; save_state and
// load_rows match columns by their index in this form.
std::string column_key(std::size_t i, const char* part) { return "column" + std::to_string(i) + "." + part; }

}  // namespace

// Flags are stored as bytes, and each one must be 0 or 1; any other value is reported under `key`
// with the value it held.
void check_state_flags(state::Reader& r, const char* key, std::span<const std::uint8_t> flags) {
    for (std::uint8_t f : flags)
        if (f > 1) r.invalid(key, "holds " + std::to_string(f) + ", not a flag of 0 or 1");
}

// With capacity 4, three rows need pos 3, while four rows (full) admit any pos from 0 to 3.
void check_state_position(state::Reader& r, const char* key, std::uint64_t pos, std::uint64_t rows,
                          std::uint64_t capacity) {
    // A ring that is not full writes next after its last row; a full one anywhere (a capacity of 0 at 0).
    const bool reachable = rows < capacity ? pos == rows : pos < capacity;
    // With capacity 0 the ternary gives false for every pos, since there are no rows and pos < 0
    // cannot hold, so pos 0 is let through here.
    if (!reachable && !(capacity == 0 && pos == 0))
        r.invalid(key, "is " + std::to_string(pos) + ", which a ring of capacity " + std::to_string(capacity) +
                           " holding " + std::to_string(rows) + " rows cannot have");
}

void RingBuffer::save_config(state::Writer& w) const {
    w.scalar<std::uint64_t>("capacity", capacity_);
    w.scalar<std::uint64_t>("obs_dim", obs_dim_);
    w.scalar<std::uint64_t>("act_dim", act_dim_);
}

// Only the first count_ rows of each column are written, shaped {n, dim}; the length of "rewards"
// is what load_rows reads back as the row count.
void RingBuffer::save_state(state::Writer& w, bool with_columns) const {
    const std::uint64_t n = count_;
    w.scalar<std::uint64_t>("pos", write_pos_);
    w.values<float>("obs", obs().first(n * obs_dim_), {n, obs_dim_});
    w.values<float>("next_obs", next_obs().first(n * obs_dim_), {n, obs_dim_});
    w.values<float>("actions", actions().first(n * act_dim_), {n, act_dim_});
    w.values<float>("rewards", rewards().first(n));
    w.values<std::uint8_t>("terminated", terminated().first(n));
    w.values<std::uint8_t>("truncated", truncated().first(n));
    // Without columns, neither the "columns" count nor any per-column keys are written, so the
    // reader must be called with the same with_columns.
    if (!with_columns) return;
    w.scalar<std::uint64_t>("columns", extra_.size());
    for (std::size_t i = 0; i < extra_.size(); ++i) {
        const std::uint64_t dim = extra_.dim(i);
        w.text(column_key(i, "name"), extra_.name(i));
        w.values<float>(column_key(i, "values"), extra_.column(i).first(n * dim), {n, dim});
    }
}

RingBuffer RingBuffer::load_state(state::Reader& r, bool with_columns) {
    const auto capacity = r.scalar<std::uint64_t>("capacity");
    const auto obs_dim = r.scalar<std::uint64_t>("obs_dim");
    const auto act_dim = r.scalar<std::uint64_t>("act_dim");
    // Sizes that create refuses are reported under "capacity", even when obs_dim or act_dim makes
    // them too large.
    Result<RingBuffer> made = create(capacity, obs_dim, act_dim);
    if (!made) r.invalid("capacity", "does not fit: " + made.error().display());
    return load_rows(r, std::move(made).value(), with_columns);
}

RingBuffer RingBuffer::load_rows(state::Reader& r, RingBuffer ring, bool with_columns) {
    const std::uint64_t capacity = ring.capacity_, obs_dim = ring.obs_dim_, act_dim = ring.act_dim_;
    // The row count comes from the one-dimensional shape of "rewards"; each later read is then
    // checked against shapes built from it.
    const std::uint64_t n = r.shape<float>("rewards", 1)[0];
    if (n > capacity)
        r.invalid("rewards",
                  "holds " + std::to_string(n) + " rows, more than the capacity " + std::to_string(capacity));
    const auto pos = r.scalar<std::uint64_t>("pos");
    // The position is checked against the row count and the capacity before any rows are copied
    // in.
    check_state_position(r, "pos", pos, n, capacity);
    r.read<float>("obs", ring.obs_.span().first(n * obs_dim), {n, obs_dim});
    r.read<float>("next_obs", ring.next_obs_.span().first(n * obs_dim), {n, obs_dim});
    r.read<float>("actions", ring.actions_.span().first(n * act_dim), {n, act_dim});
    r.read<float>("rewards", ring.rewards_.span().first(n), {n});
    r.read<std::uint8_t>("terminated", ring.terminated_.span().first(n), {n});
    r.read<std::uint8_t>("truncated", ring.truncated_.span().first(n), {n});
    // The flags are checked after they are read into the ring's own storage.
    check_state_flags(r, "terminated", ring.terminated_.span().first(n));
    check_state_flags(r, "truncated", ring.truncated_.span().first(n));

    const auto columns = with_columns ? r.scalar<std::uint64_t>("columns") : 0;
    for (std::uint64_t i = 0; i < columns; ++i) {
        const std::string values_key = column_key(i, "values");
        // A column's width is the second axis of its saved values.
        const state::Shape shape = r.shape<float>(values_key, 2);
        // Columns are registered in saved order, and the values are read into whatever index
        // registration returns.
        Result<std::size_t> index = ring.register_column(r.text(column_key(i, "name")), shape[1]);
        if (!index) r.invalid(column_key(i, "name"), "is refused: " + index.error().display());
        r.read<float>(values_key, ring.extra_.column(index.value()).first(n * shape[1]), {n, shape[1]});
    }
    // The count and write position are set only after every read and check has passed.
    ring.count_ = n;
    ring.write_pos_ = pos;
    return ring;
}

}  // namespace vesk::buffer
