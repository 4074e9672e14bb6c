// Saved state of classes: one line in a ClassSpec gives a class state_dict(), load_state_dict(), pickling and
// copies, all through the one state path of common/state.hpp.
//
//     .state = saved_state<ReplayBuffer>(),      // state_dict, load_state_dict, __reduce_ex__, __copy__, __deepcopy__
//     .state = saved_state_without_copies<R, kWhy>(),  // state_dict and load_state_dict; copies refused
//     .state = refuses_copies<kWhy>(),           // __reduce_ex__ raises TypeError(kWhy): pickling and copies refused
//     .state = reduced_by<reduce>(),             // __reduce_ex__ is `Ref reduce(PyObject* self)`
//
// A saved class's record gives what Saved<R> takes from it (see there). Pickles name no class: classes live
// in "builtins", where pickle cannot find them, so a pickle calls the module function `_restore(state)`,
// which rebuilds any saved class from its state alone (the state's "__class__" names it).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/state.hpp"
#include "src/frame/classes.hpp"
#include "src/frame/entries.hpp"

namespace vesk::py {

// What a record gives to be saved; by default, members of R:
//     static constexpr std::int64_t kStateVersion = 1;  // raised when the state's keys or meaning change
//     void save_config(state::Writer&) const;            // the constructor's parameters, under their names
//     void save_state(state::Writer&) const;             // everything else
//     static R load_state(state::Reader&);               // reads and checks every key, builds a new record
// save_config and save_state run with the interpreter lock released; load_state runs with it held and must
// not call into Python. load_state checks every value before it builds (throwing state::StateError through
// the reader); load_state_dict then replaces the record by `assign` (move assignment unless a specialisation
// says otherwise). A binding may specialise Saved<R> for a record it cannot change.
template <class R>
struct Saved {
    static constexpr std::int64_t version = R::kStateVersion;
    static void save_config(const R& r, state::Writer& w) { r.save_config(w); }
    static void save_state(const R& r, state::Writer& w) { r.save_state(w); }
    static R load(state::Reader& rd) { return R::load_state(rd); }
    static void assign(R& self, R&& fresh) { self = std::move(fresh); }
};

// A class's rows of state methods, and the restorer of its pickles (nullptr: it has none).
struct StateSpec {
    PyMethodDef* methods;
    Ref (*restore)(std::span<const state::View>);
};

// The restorer registry that `_restore` consults: create_type registers every class with a restorer.
void register_restorer(const char* class_name, Ref (*restore)(std::span<const state::View>));
// The body of the module function `_restore(state)`: a new object of the class the state names.
Ref restore_from_state(PyObject* mapping);
// (_vesk_core._construct, (class_name, args)): the reduction of an object that its constructor rebuilds, for
// reduced_by; `_construct` calls the module's class of that name with the arguments.
Ref constructor_reduction(const char* class_name, Ref args);
// The body of `_construct(name, args)`.
Ref construct_by_name(PyObject* name, PyObject* args);

namespace detail {

PyError state_error_to_python(const state::StateError& e);
template <class F>
decltype(auto) state_checked(F&& f) {
    try {
        return std::forward<F>(f)();
    } catch (const state::StateError& e) {
        throw state_error_to_python(e);
    }
}

// A state given to a load. Construction runs Python code (the mapping's items, an array subclass's own code)
// and holds every array; views() runs none, so the views it gives stay valid while no Python code runs.
class StateInput {
public:
    explicit StateInput(PyObject* mapping);
    std::vector<state::View> views() const;

private:
    std::vector<std::pair<std::string, Ref>> items_;
};

// A dict of the entries as NumPy arrays, which take the entries' memory over.
Ref state_dict_of(std::vector<state::Entry>&& entries);
// Refuses a state whose configuration keys differ from `config` (an object's own save_config) before anything
// is read: ValueError naming the first key that differs.
void check_config(std::span<const state::View> views, const std::vector<state::Entry>& config, const char* class_name);
// (_vesk_core._restore, (state,)): the reduction of a saved object.
Ref reduction(Ref state);

inline constexpr Decl kStateDict{"state_dict", "",
                                 "The whole state as a dict of str to NumPy arrays, numbers only:\n"
                                 "``numpy.savez`` writes it and ``numpy.load(path, allow_pickle=False)``\n"
                                 "reads it back without running code from the file."};
inline constexpr Decl kLoadStateDict{"load_state_dict", "state",
                                     "Replace this object's state with ``state``, a mapping of str to NumPy arrays\n"
                                     "from ``state_dict()`` of an object of this class and configuration. Every key,\n"
                                     "dtype, shape and value is checked first: a refused state raises ValueError or\n"
                                     "TypeError naming the key and leaves the object as it was."};
inline constexpr Decl kReduceEx{"__reduce_ex__", "protocol", "Pickle through ``state_dict()``."};
inline constexpr Decl kCopy{"__copy__", "", "An independent copy, made through the state."};
inline constexpr Decl kDeepCopy{"__deepcopy__", "memo", "An independent copy, made through the state."};

template <class R>
std::vector<state::Entry> save_entries(const R& r) {
    state::Writer w(Class<R>::spec.name, Saved<R>::version);
    Saved<R>::save_config(r, w);
    Saved<R>::save_state(r, w);
    return std::move(w).take();
}

// A new record from a state; with `existing`, the state must also have its configuration.
template <class R>
auto load_record(std::span<const state::View> views, const R* existing) {
    return state_checked([&] {
        state::Reader rd(views, Class<R>::spec.name, Saved<R>::version);
        if (existing) {
            state::Writer config(Class<R>::spec.name, Saved<R>::version);
            Saved<R>::save_config(*existing, config);
            check_config(views, config.entries(), Class<R>::spec.name);
        }
        auto fresh = Saved<R>::load(rd);
        rd.finish();
        return fresh;
    });
}

template <class R>
Ref copy_of(PyObject* self) {
    std::vector<state::Entry> entries;
    {
        Shared<R> s(self);
        entries = without_gil([&] { return save_entries(*s); });
    }
    const std::vector<state::View> views = state::views_of(entries);
    return Class<R>::emplace([&] { return load_record<R>(views, nullptr); });
}

template <class R>
Ref state_dict_body(const Args<kStateDict>& a) {
    std::vector<state::Entry> entries;
    {
        Shared<R> self(a.self());
        entries = without_gil([&] { return save_entries(*self); });
    }
    return state_dict_of(std::move(entries));
}

template <class R>
Ref load_state_dict_body(const Args<kLoadStateDict>& a) {
    StateInput input(a.raw(0));
    Exclusive<R> self(a.self());
    const std::vector<state::View> views = input.views();
    auto fresh = load_record<R>(views, &*self);
    Saved<R>::assign(*self, std::move(fresh));
    return none();
}

template <class R>
Ref reduce_body(const Args<kReduceEx>& a) {
    return reduction(state_dict_body<R>(Args<kStateDict>(a.self())));
}
template <class R>
Ref copy_body(const Args<kCopy>& a) {
    return copy_of<R>(a.self());
}
template <class R>
Ref deepcopy_body(const Args<kDeepCopy>& a) {
    return copy_of<R>(a.self());
}

template <class R>
Ref restore(std::span<const state::View> views) {
    return Class<R>::emplace([&] { return load_record<R>(views, nullptr); });
}

template <const char* Why>
Ref refuse_body(const Args<kReduceEx>&) {
    throw type_error(Why);
}
template <Ref (*Reduce)(PyObject*)>
Ref custom_reduce_body(const Args<kReduceEx>& a) {
    return Reduce(a.self());
}

}  // namespace detail

// The state methods of a saved class.
template <class R>
const StateSpec* saved_state() {
    static PyMethodDef methods[] = {
        method<detail::state_dict_body<R>>(), method<detail::load_state_dict_body<R>>(),
        method<detail::reduce_body<R>>(),     method<detail::copy_body<R>>(),
        method<detail::deepcopy_body<R>>(),   kEndMethods,
    };
    static const StateSpec spec{methods, &detail::restore<R>};
    return &spec;
}

// The state methods of a class that saves its state but whose objects cannot be pickled or copied: pickling and
// copies raise TypeError(Why), which says what to do instead.
template <class R, const char* Why>
const StateSpec* saved_state_without_copies() {
    static PyMethodDef methods[] = {
        method<detail::state_dict_body<R>>(),
        method<detail::load_state_dict_body<R>>(),
        method<detail::refuse_body<Why>>(),
        kEndMethods,
    };
    static const StateSpec spec{methods, nullptr};
    return &spec;
}

// A class whose objects cannot be pickled or copied: pickle.dumps, copy.copy and copy.deepcopy raise
// TypeError(Why), a sentence that says why and what to keep instead.
template <const char* Why>
const StateSpec* refuses_copies() {
    static PyMethodDef methods[] = {method<detail::refuse_body<Why>>(), kEndMethods};
    static const StateSpec spec{methods, nullptr};
    return &spec;
}

// A class that pickles (and copies) by a reduction of its own.
template <Ref (*Reduce)(PyObject*)>
const StateSpec* reduced_by() {
    static PyMethodDef methods[] = {method<detail::custom_reduce_body<Reduce>>(), kEndMethods};
    static const StateSpec spec{methods, nullptr};
    return &spec;
}

}  // namespace vesk::py
