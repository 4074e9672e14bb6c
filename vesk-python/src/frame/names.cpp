// Interned names.
#include "src/frame/names.hpp"

#include "src/frame/errors.hpp"

namespace vesk::py {

// The first call interns the text and keeps it; later calls return that object.
PyObject* Name::get() {
    if (!obj_) obj_ = check_api(PyUnicode_InternFromString(text_));
    return obj_;
}

}  // namespace vesk::py
