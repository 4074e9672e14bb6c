// Result dicts: a plain dict filled in a fixed key order. A failed insertion releases the whole dict,
// so a caller never receives a partial one.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "src/frame/convert.hpp"
#include "src/frame/gil.hpp"
#include "src/frame/names.hpp"

namespace vesk::py {

class Dict {
public:
    Dict();
    // Inserts `value` under `key` (the dict takes its own reference).
    Dict& set(std::string_view key, Ref value);
    // The same with a key made once (a dict built call after call).
    Dict& set(Name& key, Ref value);
    Dict& set_f32(std::string_view key, float v) { return set(key, to_py(v)); }
    Dict& set_f64(std::string_view key, double v) { return set(key, to_py(v)); }
    Dict& set_usize(std::string_view key, std::uint64_t v) { return set(key, to_py(v)); }
    Dict& set_bool(std::string_view key, bool v) { return set(key, to_py_bool(v)); }
    Dict& set_f32_list(std::string_view key, const std::vector<float>& v);
    Dict& set_usize_list(std::string_view key, const std::vector<std::uint64_t>& v);
    Ref finish() { return std::move(dict_); }

private:
    Ref dict_;
};

// New Python lists, filled in order.
Ref f32_list(const std::vector<float>& v);
Ref usize_list(const std::vector<std::uint64_t>& v);

}  // namespace vesk::py
