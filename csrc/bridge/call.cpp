// Calls in Python's evaluation order, **mapping unpacking, and the small
// conversions that go with them.
#include "bridge.h"

#include <cstring>

namespace bridge {

// ---------------------------------------------------------------------------
// Arg

Arg::Arg(int value) : value_(py::int_(value)) {}
// Overloads for long and long long sit beside int so that each of these types matches exactly;
// without one of them, its argument would be ambiguous between the remaining number and bool
// overloads.
Arg::Arg(long value) : value_(py::int_(value)) {}
Arg::Arg(long long value) : value_(py::int_(value)) {}
Arg::Arg(double value) : value_(py::float_(value)) {}
Arg::Arg(bool value) : value_(py::bool_(value)) {}
// Keeps string literals out of the bool overload: a pointer converts to bool by a built-in
// conversion, which C++ prefers to building a std::string.
Arg::Arg(const char *value) : value_(py::str(value)) {}
Arg::Arg(const std::string &value) : value_(py::str(value)) {}

// Only the pointer `name` is stored, so the text must outlive the `invoke` that reads it; a string
// literal does.
Arg kw(const char *name, Arg value) {
    value.kind_ = Arg::Keyword;
    value.name_ = name;
    return value;
}

// Only tags the entry. Whether the value really is a mapping is found out in Keywords::merge, once
// `invoke` runs and the whole list has been evaluated.
Arg kwargs(Arg mapping) {
    mapping.kind_ = Arg::Mapping;
    return mapping;
}

namespace {

// How the interpreter names a callee in its call errors: "module.qualname()",
// "qualname()" for a builtin, else "<type> object".
std::string function_str(py::handle callee) {
    PyObject *qualname = PyObject_GetAttrString(callee.ptr(), "__qualname__");
    // A failed lookup falls back to a plainer name and its error is cleared, so building a message
    // does not replace the error being reported. A function `f` in module `pkg` gives "pkg.f()", a
    // builtin such as `len` gives "len()".
    if (qualname == nullptr) {
        PyErr_Clear();
        return std::string(Py_TYPE(callee.ptr())->tp_name) + " object";
    }
    std::string out = str(qualname) + "()";
    Py_DECREF(qualname);
    PyObject *module = PyObject_GetAttrString(callee.ptr(), "__module__");
    if (module == nullptr) {
        PyErr_Clear();
        return out;
    }
    // A `__module__` that is not a str is ignored, which leaves the bare "qualname()".
    if (PyUnicode_Check(module) && PyUnicode_CompareWithASCIIString(module, "builtins") != 0)
        out = str(module) + "." + out;
    Py_DECREF(module);
    return out;
}

// The keyword arguments of one call: names (new references, str) and their
// values, in the order the call gives them.
struct Keywords {
    // The two vectors run in parallel: values[i] belongs to names[i]. Entries come in through
    // add(), so the names are str and no two are equal.
    std::vector<py::object> names;
    std::vector<py::object> values;

    // Compares by content, because keys that come from a mapping need not be interned.
    bool has(PyObject *name) const {
        for (const auto &n : names) {
            int eq = PyUnicode_Compare(n.ptr(), name);
            if (eq == 0) return true;
            // PyUnicode_Compare returns -1 both for "sorts before" and for failure; only the error
            // indicator tells them apart.
            if (eq == -1 && PyErr_Occurred()) rethrow();
        }
        return false;
    }

    void add(py::handle callee, py::object name, py::object value) {
        // The type check has to come first, since has() hands the name to PyUnicode_Compare, which
        // needs a str.
        if (!PyUnicode_Check(name.ptr())) raise(PyExc_TypeError, function_str(callee) + " keywords must be strings");
        if (has(name.ptr())) {
            PyErr_Format(PyExc_TypeError, "%s got multiple values for keyword argument '%S'",
                         function_str(callee).c_str(), name.ptr());
            throw py::error_already_set();
        }
        names.push_back(std::move(name));
        values.push_back(std::move(value));
    }

    // **mapping, merged as the interpreter merges it into the call's keywords.
    void merge(py::handle callee, py::handle mapping) {
        // Exact dicts only: a dict subclass may override keys() or item access, so it takes the
        // general path below, which calls them.
        if (PyDict_CheckExact(mapping.ptr())) {
            PyObject *key, *value;
            Py_ssize_t pos = 0;
            // Copy the items first: a key's __eq__ could change the dict.
            std::vector<std::pair<py::object, py::object>> items;
            while (PyDict_Next(mapping.ptr(), &pos, &key, &value))
                items.emplace_back(py::reinterpret_borrow<py::object>(key), py::reinterpret_borrow<py::object>(value));
            for (auto &item : items) add(callee, std::move(item.first), std::move(item.second));
            return;
        }
        // Anything with keys() and item access; an AttributeError on the way
        // means "not a mapping".
        try {
            // PyMapping_Keys returns a list, so the loop walks a snapshot of the keys while the
            // item lookups run Python code.
            PyObject *keys = PyMapping_Keys(mapping.ptr());
            if (keys == nullptr) rethrow();
            auto key_list = py::reinterpret_steal<py::object>(keys);
            for (py::handle key : key_list) {
                PyObject *value = PyObject_GetItem(mapping.ptr(), key.ptr());
                if (value == nullptr) rethrow();
                add(callee, py::reinterpret_borrow<py::object>(key), py::reinterpret_steal<py::object>(value));
            }
        } catch (py::error_already_set &e) {
            // Catching the exception took it out of the interpreter, so function_str below can
            // look up attributes with no error pending. Other errors, such as the TypeError for a
            // repeated keyword, pass on as raised.
            if (!e.matches(PyExc_AttributeError)) throw;
            PyErr_Format(PyExc_TypeError, "%s argument after ** must be a mapping, not %.200s",
                         function_str(callee).c_str(), Py_TYPE(mapping.ptr())->tp_name);
            throw py::error_already_set();
        }
    }
};

}  // namespace

Arg method(py::handle obj, const char *name) {
    // Arg has no default constructor, so None holds the place until the lookup fills in the
    // callee.
    Arg callee{py::none()};
#if PY_VERSION_HEX < 0x030D0000
    // The interpreter's method lookup: a method found on the type (and not
    // shadowed by the instance) comes back unbound, to be called with obj.
    PyObject *found = nullptr;
    int unbound = _PyObject_GetMethod(obj.ptr(), intern(name).ptr(), &found);
    if (found == nullptr) rethrow();
    callee.value_ = py::reinterpret_steal<py::object>(found);
    // Setting self_ is what makes `invoke` pass `obj` as the first positional argument. It stays
    // null when the lookup gave something to be called as it is.
    if (unbound) callee.self_ = py::reinterpret_borrow<py::object>(obj);
#else
    // From Python 3.13 on, the plain lookup returns a method already bound to `obj`, so self_
    // stays null and `invoke` adds no instance.
    callee.value_ = attr(obj, name);
#endif
    return callee;
}

namespace {

// Calls `callee` with the entries after the first: the general path, for
// lists that unpack a mapping.
py::object invoke_general(const Arg &callee, const Arg *entry, const Arg *end) {
    // The stack holds borrowed pointers. The caller's list owns the positional values and
    // `keywords` owns the rest, so both must outlive the call.
    std::vector<PyObject *> stack(1, nullptr);  // slot 0 free for PY_VECTORCALL_ARGUMENTS_OFFSET
    if (callee.self()) stack.push_back(callee.self().ptr());
    // Starts at 1 when there is an instance to pass, otherwise at 0; slot 0 is never counted.
    size_t nargs = stack.size() - 1;
    Keywords keywords;
    for (; entry != end; ++entry) {
        switch (entry->kind()) {
            case Arg::Positional:
                if (!keywords.names.empty())
                    raise(PyExc_SystemError, "invoke(): positional argument after keyword arguments");
                stack.push_back(entry->value().ptr());
                ++nargs;
                break;
            case Arg::Keyword:
                keywords.add(callee.value(), intern(entry->name()), entry->value());
                break;
            case Arg::Mapping:
                keywords.merge(callee.value(), entry->value());
                break;
        }
    }
    // Vectorcall wants the keyword values after the positional ones, in the order of kwnames, so
    // they are pushed only now. For obj.m(a, b, k=v) with an unbound method the stack is {null,
    // obj, a, b, v}, nargs is 3 and kwnames is ("k",).
    py::object kwnames;
    if (!keywords.names.empty()) {
        kwnames = py::reinterpret_steal<py::object>(PyTuple_New(static_cast<Py_ssize_t>(keywords.names.size())));
        if (!kwnames) rethrow();
        for (size_t i = 0; i < keywords.names.size(); ++i) {
            // PyTuple_SET_ITEM steals a reference, hence the inc_ref: `keywords` still releases
            // its own.
            PyTuple_SET_ITEM(kwnames.ptr(), i, keywords.names[i].inc_ref().ptr());
            stack.push_back(keywords.values[i].ptr());
        }
    }
    // The offset flag lets the callee overwrite the slot just before the arguments for a while,
    // for instance to prepend an instance without copying. That is why the pointer passed is one
    // past the start of the stack.
    PyObject *result = PyObject_Vectorcall(callee.value().ptr(), stack.data() + 1,
                                           nargs | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames ? kwnames.ptr() : nullptr);
    if (result == nullptr) rethrow();
    return py::reinterpret_steal<py::object>(result);
}

}  // namespace

py::object invoke(std::initializer_list<Arg> callee_then_args) {
    if (callee_then_args.size() == 0) raise(PyExc_SystemError, "invoke() needs a callee");
    const Arg &callee = *callee_then_args.begin();
    const Arg *first = callee_then_args.begin() + 1, *end = callee_then_args.end();

    // Positional values and keyword names straight from the list: no
    // allocation but the keyword names' tuple.
    size_t nkw = 0;
    for (const Arg *entry = first; entry != end; ++entry) {
        // Switching paths here is harmless, as the scan has so far only counted. A mapping's size
        // is unknown until it is unpacked, so the stack cannot be sized in advance.
        if (entry->kind() == Arg::Mapping) return invoke_general(callee, first, end);
        if (entry->kind() == Arg::Keyword) ++nkw;
    }
    constexpr size_t kSmall = 16;
    PyObject *small[kSmall];
    std::vector<PyObject *> large;
    // One slot for the callee's possible instance, one per argument, and slot 0. A list of 15
    // entries needs 16 slots and still fits `small`; 16 entries go to `large`.
    const size_t size = callee_then_args.size() + 1;
    PyObject **stack = size <= kSmall ? small : (large.resize(size), large.data());
    stack[0] = nullptr;  // free for PY_VECTORCALL_ARGUMENTS_OFFSET
    size_t n = 1;
    if (callee.self()) stack[n++] = callee.self().ptr();
    py::object kwnames;
    if (nkw > 0) {
        kwnames = py::reinterpret_steal<py::object>(PyTuple_New(static_cast<Py_ssize_t>(nkw)));
        if (!kwnames) rethrow();
    }
    size_t nargs = 0, k = 0;
    for (const Arg *entry = first; entry != end; ++entry) {
        if (entry->kind() == Arg::Positional) {
            // Keyword values go straight onto the stack as they are met, so a later positional
            // value would land among them and be taken for a keyword's.
            if (k > 0) raise(PyExc_SystemError, "invoke(): positional argument after keyword arguments");
            ++nargs;
        } else {
            // Interned names: a keyword given twice is the same object.
            py::str name = intern(entry->name());
            for (size_t j = 0; j < k; ++j)
                if (PyTuple_GET_ITEM(kwnames.ptr(), j) == name.ptr()) {
                    PyErr_Format(PyExc_TypeError, "%s got multiple values for keyword argument '%S'",
                                 function_str(callee.value()).c_str(), name.ptr());
                    throw py::error_already_set();
                }
            // release() hands the reference to the tuple. If a later entry raises, the slots not
            // yet filled are null, which the tuple's release accepts.
            PyTuple_SET_ITEM(kwnames.ptr(), k++, name.release().ptr());
        }
        stack[n++] = entry->value().ptr();
    }
    // The instance counts as a positional argument; the keyword values do not count, their number
    // being the length of kwnames.
    nargs += callee.self() ? 1 : 0;
    PyObject *result = PyObject_Vectorcall(callee.value().ptr(), stack + 1, nargs | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                           kwnames ? kwnames.ptr() : nullptr);
    if (result == nullptr) rethrow();
    return py::reinterpret_steal<py::object>(result);
}

py::object attr(py::handle obj, const char *name) {
    PyObject *value = PyObject_GetAttr(obj.ptr(), intern(name).ptr());
    if (value == nullptr) rethrow();
    return py::reinterpret_steal<py::object>(value);
}

py::tuple tuple_of(std::initializer_list<Arg> items) {
    PyObject *tuple = PyTuple_New(static_cast<Py_ssize_t>(items.size()));
    if (tuple == nullptr) rethrow();
    Py_ssize_t i = 0;
    // The new tuple takes over a reference to each item, so each is counted up first; the list's
    // entries keep their own. Only value() is read, so a `kw` entry would lose its name here.
    for (const Arg &item : items) PyTuple_SET_ITEM(tuple, i++, item.value().inc_ref().ptr());
    return py::reinterpret_steal<py::tuple>(tuple);
}

py::list list_of(std::initializer_list<Arg> items) {
    PyObject *list = PyList_New(static_cast<Py_ssize_t>(items.size()));
    if (list == nullptr) rethrow();
    Py_ssize_t i = 0;
    for (const Arg &item : items) PyList_SET_ITEM(list, i++, item.value().inc_ref().ptr());
    return py::reinterpret_steal<py::list>(list);
}

// ---------------------------------------------------------------------------
// Conversions

bool equals(py::handle value, const char *literal) {
    PyObject *v = value.ptr();
    if (PyUnicode_CheckExact(v)) {
        Py_ssize_t size;
        const char *utf8 = PyUnicode_AsUTF8AndSize(v, &size);
        if (utf8 == nullptr) {
            // A surrogate: spelt as str() spells it (a path os.listdir gave)
            PyErr_Clear();
            return str(value) == literal;
        }
        // The lengths are compared first, so "adamw" (5 bytes) fails against "adam" (4) before
        // memcmp, which never reads past either text. A str with an embedded NUL is compared at
        // its full length.
        return static_cast<size_t>(size) == std::strlen(literal) && std::memcmp(utf8, literal, size) == 0;
    }
    // Subclasses of str come here too, since they may define their own __eq__. An error from the
    // comparison or from the truth test passes on.
    return truthy(compare(value, py::str(literal), Py_EQ));
}

py::object to_int(py::handle value) {
    PyObject *result = PyNumber_Long(value.ptr());
    if (result == nullptr) rethrow();
    return py::reinterpret_steal<py::object>(result);
}

}  // namespace bridge
