// The state path's Python side: state dicts out, mappings of arrays in, the configuration check, the
// restorer registry and the reduction that pickles name.
#include "src/frame/state.hpp"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <map>

#include "src/frame/dict.hpp"
#include "src/frame/numpy.hpp"

namespace vesk::py {

namespace {

// The module whose `_restore` pickles call; the frame serves no other.
constexpr const char* kModuleName = "_vesk_core";
// The module callables that the reductions below put into pickles. Unpickling looks them up by
// these names.
constexpr const char* kRestoreName = "_restore";
constexpr const char* kConstructName = "_construct";

// The module's attribute `name`; the module is looked up in sys.modules, which runs no code.
Ref module_attribute(const char* name) {
    // PyImport_GetModule returns NULL without an error when the module is not in sys.modules, and
    // NULL with an error when the lookup itself fails. The check below tells the two apart.
    Ref module = Ref::steal(PyImport_GetModule(Ref::steal(check_api(PyUnicode_FromString(kModuleName))).get()));
    if (!module) {
        if (PyErr_Occurred()) throw PyError::fetch();
        throw runtime_error(std::string(kModuleName) + " is not imported");
    }
    Ref attr = Ref::steal(PyObject_GetAttrString(module.get(), name));
    if (!attr) throw PyError::fetch();
    return attr;
}

// PyTuple_Pack takes its own references to a and b, so the callers' Refs keep theirs.
Ref pair(PyObject* a, PyObject* b) { return Ref::steal(check_api(PyTuple_Pack(2, a, b))); }

// Guarded by the interpreter lock; filled when the module's types are made.
std::map<std::string, Ref (*)(std::span<const state::View>), std::less<>>& restorers() {
    // std::less<> makes the comparator transparent, so lookups need not build a std::string key. A
    // later register_restorer under the same name replaces the earlier function.
    static std::map<std::string, Ref (*)(std::span<const state::View>), std::less<>> m;
    return m;
}

// A 0-d value as a message shows it; longer arrays are described by their shape alone.
std::string value_text(const state::View& v) {
    if (!v.shape.empty()) return "an array of shape " + state::shape_text(v.shape);
    // memcpy reads the element without assuming that v.data is aligned for its type. %.9g and
    // %.17g print enough digits to round-trip a float or double, so two close values still read
    // differently. For example, 0.1f prints as 0.100000001.
    char buf[40];
    switch (v.dtype) {
        case state::DType::U8: {
            std::uint8_t x;
            std::memcpy(&x, v.data, sizeof x);
            return std::to_string(x);
        }
        case state::DType::U32: {
            std::uint32_t x;
            std::memcpy(&x, v.data, sizeof x);
            return std::to_string(x);
        }
        case state::DType::I64: {
            std::int64_t x;
            std::memcpy(&x, v.data, sizeof x);
            return std::to_string(x);
        }
        case state::DType::U64: {
            std::uint64_t x;
            std::memcpy(&x, v.data, sizeof x);
            return std::to_string(x);
        }
        case state::DType::F32: {
            float x;
            std::memcpy(&x, v.data, sizeof x);
            std::snprintf(buf, sizeof buf, "%.9g", static_cast<double>(x));
            return buf;
        }
        case state::DType::F64: {
            double x;
            std::memcpy(&x, v.data, sizeof x);
            std::snprintf(buf, sizeof buf, "%.17g", x);
            return buf;
        }
    }
    // Reached only for a dtype value that none of the cases above names.
    return "?";
}

bool same_array(const state::View& a, const state::View& b) {
    // dtype and shape are compared first, so the byte count taken from a's shape also fits b. The
    // bytes are compared, not the values: 0.0 and -0.0 differ, and two NaNs with equal bits match.
    return a.dtype == b.dtype && a.shape == b.shape &&
           std::memcmp(a.data, b.data, state::element_count(a.shape) * state::dtype_size(a.dtype)) == 0;
}

}  // namespace

void register_restorer(const char* class_name, Ref (*restore)(std::span<const state::View>)) {
    restorers()[class_name] = restore;
}

// The views borrow from `input`, which outlives the restorer call below. state_class gives an
// empty name when '__class__' is absent or malformed, and that picks the first message.
Ref restore_from_state(PyObject* mapping) {
    detail::StateInput input(mapping);
    const std::vector<state::View> views = input.views();
    const std::string name = state::state_class(views);
    auto it = restorers().find(name);
    if (it == restorers().end())
        throw value_error(name.empty() ? "state key '__class__' is missing or no uint8 text"
                                       : "state key '__class__' names no class of this module that restores");
    return it->second(views);
}

// The result is (_construct, (class_name, args)). Pickle stores it and calls
// _construct(class_name, args) on load.
Ref constructor_reduction(const char* class_name, Ref args) {
    Ref construct = module_attribute(kConstructName);
    Ref name = Ref::steal(check_api(PyUnicode_FromString(class_name)));
    Ref call = pair(name.get(), args.get());
    return pair(construct.get(), call.get());
}

// The name is looked up as an attribute of the module, so it must name a type defined there. A
// name the module lacks fails in module_attribute with the AttributeError that getattr raises.
Ref construct_by_name(PyObject* name, PyObject* args) {
    if (!PyUnicode_Check(name)) throw type_error("class name must be str, not '" + type_qualname(name) + "'");
    if (!PyTuple_Check(args)) throw type_error("arguments must be a tuple, not '" + type_qualname(args) + "'");
    Py_ssize_t len = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(name, &len);
    if (!utf8) throw PyError::fetch();
    Ref cls = module_attribute(std::string(utf8, static_cast<std::size_t>(len)).c_str());
    if (!PyType_Check(cls.get())) throw type_error(std::string(utf8) + " is no class of " + kModuleName);
    Ref made = Ref::steal(PyObject_Call(cls.get(), args, nullptr));
    if (!made) throw PyError::fetch();
    return made;
}

namespace detail {

PyError state_error_to_python(const state::StateError& e) {
    // Only Kind::Type maps to TypeError; every other kind maps to ValueError.
    return e.kind() == state::StateError::Kind::Type ? type_error(e.what()) : value_error(e.what());
}

StateInput::StateInput(PyObject* mapping) {
    // A dict, or anything with items() (an NpzFile, a Mapping): a sequence has none.
    Ref items;
    // Other mappings go through items(), and PySequence_List turns whatever that returns into a
    // new list. The loop below can then index a list of known type.
    if (PyDict_Check(mapping)) {
        items = Ref::steal(check_api(PyDict_Items(mapping)));
    } else {
        Ref method = Ref::steal(PyObject_GetAttrString(mapping, "items"));
        if (!method) {
            clear_exception_or_throw(PyExc_AttributeError);
            throw type_error("state must be a mapping of str to NumPy arrays, not '" + type_qualname(mapping) + "'");
        }
        Ref listed = Ref::steal(PyObject_CallNoArgs(method.get()));
        if (!listed) throw PyError::fetch();
        items = Ref::steal(PySequence_List(listed.get()));
        if (!items) throw PyError::fetch();
    }
    const Py_ssize_t n = PyList_GET_SIZE(items.get());
    items_.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
        PyObject* item = PyList_GET_ITEM(items.get(), i);
        // Each item must be exactly a 2-tuple. A mapping whose items() yields triples fails here
        // with TypeError.
        if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 2)
            throw type_error("state items must be (key, array) pairs");
        PyObject* key = PyTuple_GET_ITEM(item, 0);
        if (!PyUnicode_Check(key)) throw type_error("state keys must be str, not '" + type_qualname(key) + "'");
        Py_ssize_t len = 0;
        const char* utf8 = PyUnicode_AsUTF8AndSize(key, &len);
        if (!utf8) throw PyError::fetch();
        // The key is copied into a std::string held in items_, so the views made later can refer
        // to key text that outlives this loop.
        std::string k(utf8, static_cast<std::size_t>(len));
        Ref plain = plain_contiguous_array(PyTuple_GET_ITEM(item, 1), k);
        items_.emplace_back(std::move(k), std::move(plain));
    }
}

// Each view borrows an array and a key from items_, so it is valid only while this StateInput
// lives.
std::vector<state::View> StateInput::views() const {
    std::vector<state::View> views;
    views.reserve(items_.size());
    for (const auto& [key, array] : items_) views.push_back(state_view(array.get(), key));
    return views;
}

Ref state_dict_of(std::vector<state::Entry>&& entries) {
    Dict d;
    for (state::Entry& e : entries) {
        // The key is copied before e is moved into state_array, because the moved-from entry's key
        // can no longer be relied on.
        std::string key = e.key;
        d.set(key, state_array(std::move(e)));
    }
    return d.finish();
}

// Every configuration entry except '__class__' and '__version__' must appear in `views` with an
// equal dtype, shape and content. Keys that only `views` has are ignored. When a key repeats, the
// last match is checked. For example, a 0-d uint64 'k' of 8 against this object's 7 gives "state
// key 'k' is 8 where this X has 7: …".
void check_config(std::span<const state::View> views, const std::vector<state::Entry>& config, const char* class_name) {
    const std::vector<state::View> own = state::views_of(config);
    for (const state::View& mine : own) {
        if (mine.key == "__class__" || mine.key == "__version__") continue;
        const state::View* theirs = nullptr;
        for (const state::View& v : views)
            if (v.key == mine.key) theirs = &v;
        if (!theirs) throw value_error("state is missing key '" + mine.key + "'");
        if (!same_array(*theirs, mine)) {
            if (theirs->dtype != mine.dtype)
                throw type_error("state key '" + mine.key + "' has dtype " + state::dtype_name(theirs->dtype) +
                                 ", expected " + state::dtype_name(mine.dtype));
            // For two arrays of the same non-empty shape, only the fact that they differ is
            // reported. Otherwise both sides are shown, either as values or as shapes.
            const std::string what =
                theirs->shape == mine.shape && !mine.shape.empty()
                    ? " holds other values than this " + std::string(class_name) + "'s"
                    : " is " + value_text(*theirs) + " where this " + class_name + " has " + value_text(mine);
            throw value_error("state key '" + mine.key + "'" + what + ": the state is of another configuration");
        }
    }
}

// The result is (_restore, (state,)). Unpickling calls _restore(state), which takes the dict that
// restore_from_state handles.
Ref reduction(Ref state) {
    Ref restore = module_attribute(kRestoreName);
    Ref args = Ref::steal(check_api(PyTuple_Pack(1, state.get())));
    return pair(restore.get(), args.get());
}

}  // namespace detail

}  // namespace vesk::py
