// Errors, conversions, imports, classes and Python semantics of the bridge.
#include "bridge.h"

#include <cstring>
#include <vector>

namespace bridge {

// Wraps the Python C API so that failure travels as a C++ exception: a Python error is set,
// py::error_already_set picks it up, and a boundary such as exec_module sets it again through
// set_error_from_exception. The import steps, class building, conversions and operators build on
// this, mostly through rethrow and checked. Interned names are kept per module: exec_module
// creates the table, enter_module selects it through the shared pointer running, and intern reads
// and fills it. Each enter_module needs its leave_module on the error path too, or later lookups
// would use another module's table.
void set_defining_class(py::handle function, py::handle cls);  // function.cpp
py::object doc_object(const char *name, const char *doc);          // function.cpp

// ---------------------------------------------------------------------------
// Errors

void raise(PyObject *exc, const std::string &message) {
    // The message is decoded by text, so surrogates that str wrote as three bytes survive; the
    // strict decoding of PyErr_SetString would reject them.
    PyErr_SetObject(exc, text(message).ptr());
    // The constructor takes the pending error out of the interpreter, so the error has to be set
    // before this line.
    throw py::error_already_set();
}

// For use right after a C-API call reports failure. The fallback error covers a call that failed
// without setting one, since error_already_set needs a pending error to take.
void rethrow() {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "error return without exception set");
    throw py::error_already_set();
}

// Inside a catch block: sets the Python error that the C++ exception in
// flight stands for.  A Python error passes as itself; any other exception
// becomes the error that names it, never an abort.
void set_error_from_exception() {
    try {
        // Rethrows the exception in flight so the handlers below can sort it by type. The specific
        // types come first because they also derive from std::exception, whose handler would
        // otherwise turn a Python error into a SystemError.
        throw;
    } catch (py::error_already_set &e) {
        e.restore();
    } catch (const py::builtin_exception &e) {
        e.set_error();
    } catch (const std::bad_alloc &) {
        PyErr_NoMemory();
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_SystemError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unknown C++ exception");
    }
}

void raise_arg_type(const char *name, const char *expected, py::handle value) {
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", name,
                 expected, Py_TYPE(value.ptr())->tp_name);
    throw py::error_already_set();
}

// Returns the exception object when the body raises a matching error, and a null object when it
// finishes, so the caller tests the result as a bool. Errors of other types pass through.
py::object catch_error(PyObject *exc_type, const std::function<void()> &body) {
    try {
        body();
    } catch (py::error_already_set &e) {
        if (!e.matches(exc_type)) throw;
        return e.value();
    }
    return py::object();
}

py::object recursive_call(const char *where, const std::function<py::object()> &body) {
    // A failed entry throws before the guard exists, so Py_LeaveRecursiveCall runs just for
    // entries that succeeded.
    if (Py_EnterRecursiveCall(where) != 0) throw py::error_already_set();
    // The destructor gives the recursion level back on return and also when the body throws.
    struct Leave {
        ~Leave() { Py_LeaveRecursiveCall(); }
    } leave;
    return body();
}

void raise_object(py::handle error) {
    // PyErr_Restore takes the three references
    PyObject *type = reinterpret_cast<PyObject *>(Py_TYPE(error.ptr()));
    // The type is borrowed from the object, so it needs its own reference.
    // PyException_GetTraceback already returns a new one, or null when there is no traceback.
    Py_INCREF(type);
    PyErr_Restore(type, error.inc_ref().ptr(), PyException_GetTraceback(error.ptr()));
    throw py::error_already_set();
}

void chain_context(py::handle error, py::handle earlier) {
    py::object context = py::reinterpret_steal<py::object>(PyException_GetContext(error.ptr()));
    // A context that is already there is kept, as it records what was being handled when the error
    // arose.
    if (context && !context.is_none()) return;
    py::object link = py::reinterpret_borrow<py::object>(earlier);
    // Walks the context chain of `earlier` looking for `error`, since linking then would close a
    // loop. With earlier -> A -> error, the third pass meets `error` and returns without linking.
    // The bound ends the walk on a chain that is itself a loop or very long, again without
    // linking.
    for (int links = 0; links < 100; ++links) {
        if (link.is(error)) return;
        link = py::reinterpret_steal<py::object>(PyException_GetContext(link.ptr()));
        if (!link || link.is_none()) {
            PyException_SetContext(error.ptr(), earlier.inc_ref().ptr());  // takes the reference
            return;
        }
    }
}

// Links `handled` as the context and sets no cause, so a traceback reports it as an error during
// handling; raise_from is the form for an explicit cause.
void raise_while_handling(PyObject *exc, const std::string &message, py::handle handled) {
    py::object error = py::reinterpret_borrow<py::object>(exc)(text(message));
    PyException_SetContext(error.ptr(), handled.inc_ref().ptr());
    PyErr_SetObject(exc, error.ptr());
    throw py::error_already_set();
}

// `raise error from cause`, `error` an exception object of type `exc`.
[[noreturn]] void raise_object_from(PyObject *exc, py::handle error, py::handle cause) {
    // Each setter takes over one reference, hence an inc_ref for both.
    PyException_SetContext(error.ptr(), cause.inc_ref().ptr());
    PyException_SetCause(error.ptr(), cause.inc_ref().ptr());  // also sets __suppress_context__
    PyErr_SetObject(exc, error.ptr());
    throw py::error_already_set();
}

void raise_from(PyObject *exc, const std::string &message, py::handle cause) {
    raise_object_from(exc, py::reinterpret_borrow<py::object>(exc)(text(message)), cause);
}

// Raises the error again with its origin in front, trying three ways in turn: the same type made
// from the new message, a copy with a changed reason, and last the original with a note. The first
// two leave the original untouched and chain it as the cause.
void raise_with_origin(py::handle error, const std::string &origin) {
    PyObject *type = reinterpret_cast<PyObject *>(Py_TYPE(error.ptr()));
    // An origin "a.txt" and an error that prints as "bad" give "a.txt: bad".
    py::str message = text(origin + ": " + str(error));
    py::object renamed = py::reinterpret_steal<py::object>(PyObject_CallOneArg(type, message.ptr()));
    // A type made from one message keeps it as its only argument (KeyError
    // then prints it quoted, as it prints any key).
    if (!renamed || Py_TYPE(renamed.ptr()) != Py_TYPE(error.ptr()) ||
        !truthy(compare(renamed.attr("args"), py::make_tuple(message), Py_EQ))) {
        // Reached when the constructor refused a single argument, returned another type or did not
        // keep the message as its args. The pending error, if there is one, must go before further
        // Python calls are made.
        PyErr_Clear();
        renamed = py::object();
    }
    // UnicodeDecodeError(encoding, object, start, end, reason): a copy whose
    // reason names the origin
    if (!renamed && PyObject_IsInstance(error.ptr(), PyExc_UnicodeError) == 1 && py::hasattr(error, "reason") &&
        PyUnicode_Check(error.attr("reason").ptr())) {
        // Copied because assigning `reason` on the original would also change the object that
        // becomes the cause.
        renamed = py::module_::import("copy").attr("copy")(error);
        renamed.attr("reason") = text(origin + ": ") + error.attr("reason");
    }
    if (!renamed) {
        // error.add_note(origin); raise error (with its own traceback)
        error.attr("add_note")(text(origin));
        // Throws, so the line after this block runs with a non-null `renamed`.
        raise_object(error);
    }
    raise_object_from(type, renamed, error);
}

py::object naming_file(py::handle path, const std::function<py::object()> &body) {
    try {
        return body();
    } catch (py::error_already_set &e) {
        // KeyboardInterrupt and SystemExit are not subclasses of Exception and pass through
        // unchanged.
        if (!e.matches(PyExc_Exception)) throw;
        // An OSError that carries a filename already says which file failed, so it is not prefixed
        // again.
        if (e.matches(PyExc_OSError) && !e.value().attr("filename").is_none()) throw;
        py::object error = e.value();
        raise_with_origin(error, str(path));
    }
}

// ---------------------------------------------------------------------------
// Parameters

py::object Default::make() const {
    // Builds the default from the tagged value at each call; a kind without a case here gives
    // None.
    switch (kind) {
        case Int: return py::int_(i);
        case Float: return py::float_(f);
        case Str: return py::str(s);
        case True: return py::bool_(true);
        case False: return py::bool_(false);
        default: return py::none();
    }
}

std::string Default::repr() const {
    // Going through the Python object gives Python's own spelling, so a string default appears
    // quoted in the text signature.
    return py::repr(make()).cast<std::string>();
}

// Works on a copy and returns it, so a parameter can be wrapped where it is declared.
Param kwonly(Param p) {
    p.kwonly = true;
    return p;
}

// ---------------------------------------------------------------------------
// Call

py::object Call::global(const char *name) const {
    // Looked up afresh at each call, so rebinding a name in the module takes effect at once, as it
    // does for a Python function.
    py::str key = intern(name);
    PyObject *dict = PyModule_GetDict(module_.ptr());
    PyObject *value = PyDict_GetItemWithError(dict, key.ptr());
    if (value != nullptr) return py::reinterpret_borrow<py::object>(value);
    // A null result means either a missing key or a failed lookup. A missing key goes on to the
    // builtins, while a failure must surface instead of ending as a NameError.
    if (PyErr_Occurred()) rethrow();
    // The builtins the module's functions see: its __builtins__ (a module
    // or its dict), else the interpreter's.
    PyObject *builtins = PyDict_GetItemWithError(dict, intern("__builtins__").ptr());
    if (builtins == nullptr && PyErr_Occurred()) rethrow();
    if (builtins != nullptr && PyModule_Check(builtins)) builtins = PyModule_GetDict(builtins);
    if (builtins == nullptr || !PyDict_Check(builtins)) builtins = PyEval_GetBuiltins();
    if (builtins != nullptr) {
        value = PyDict_GetItemWithError(builtins, key.ptr());
        if (value != nullptr) return py::reinterpret_borrow<py::object>(value);
        if (PyErr_Occurred()) rethrow();
    }
    raise(PyExc_NameError, std::string("name '") + name + "' is not defined");
}

py::object Call::super(py::handle obj) const {
    // Passes the class and object explicitly, because compiled code has no frame from which a bare
    // super() could read them. `super` itself is a global lookup, so a module that rebinds it is
    // respected.
    return invoke({global("super"), cls_, obj});
}

// ---------------------------------------------------------------------------
// Classes

py::object make_class(py::module_ &module, const ClassSpec &spec, py::tuple bases, py::handle metaclass) {
    py::object cls = new_class(module, spec, bases, metaclass);
    module.attr(spec.name) = cls;
    return cls;
}

// Builds the class without binding it in the module; make_class adds that step.
py::object new_class(py::handle module, const ClassSpec &spec, py::tuple bases, py::handle metaclass) {
    py::module_ builtins = py::module_::import("builtins");
    py::dict ns;
    // Set explicitly because type() would otherwise take __module__ from the Python frame that
    // happens to be running.
    ns["__module__"] = module.attr("__name__");
    ns["__qualname__"] = py::str(spec.name);
    ns["__doc__"] = doc_object(spec.name, spec.doc);
    std::vector<py::object> functions;
    for (const FunctionSpec *method : spec.methods) {
        py::object f = make_function(module, *method, std::string(spec.name) + "." + method->name);
        // The plain functions are kept aside because the namespace may hold them inside
        // classmethod or staticmethod wrappers, and set_defining_class casts its argument straight
        // to the function object.
        functions.push_back(f);
        if (method->kind == Kind::ClassMethod)
            ns[method->name] = builtins.attr("classmethod")(f);
        else if (method->kind == Kind::StaticMethod)
            ns[method->name] = builtins.attr("staticmethod")(f);
        else
            ns[method->name] = f;
    }
    // A null metaclass means `type`, which still picks the most derived metaclass among the bases.
    py::handle meta = metaclass ? metaclass : py::handle(reinterpret_cast<PyObject *>(&PyType_Type));
    py::object cls = meta(py::str(spec.name), bases, ns);
    // Has to follow the metaclass call, as the class that super() needs does not exist before it.
    for (auto &f : functions) set_defining_class(f, cls);
    return cls;
}

py::object abc_meta() {
    return py::module_::import("abc").attr("ABCMeta");
}

// ---------------------------------------------------------------------------
// Imports

namespace {

// __import__(name, globals, locals, fromlist, level), called through the
// builtins as the import statement calls it, so a replaced __import__ sees
// the module's imports too.  At module level the locals are the globals.
py::object import_level(py::module_ &module, const char *name, py::handle fromlist, int level) {
    PyObject *globals = PyModule_GetDict(module.ptr());
    PyObject *import_func = PyDict_GetItemWithError(PyEval_GetBuiltins(), py::str("__import__").ptr());
    if (import_func == nullptr) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, "__import__ not found");
        rethrow();
    }
    // With None as fromlist, importing "a.b.c" returns the top package a; with names in it, the
    // call returns a.b.c itself. Level 0 is an absolute import, and higher levels are relative to
    // the package named in the globals.
    PyObject *mod = PyObject_CallFunction(import_func, "sOOOi", name, globals, globals, fromlist.ptr(), level);
    if (mod == nullptr) rethrow();
    return py::reinterpret_steal<py::object>(mod);
}

// The interpreter's `from m import name` step: an attribute, else an already
// imported submodule, else ImportError.
py::object import_name(py::handle mod, const char *name) {
    PyObject *value = PyObject_GetAttrString(mod.ptr(), name);
    if (value != nullptr) return py::reinterpret_steal<py::object>(value);
    // Just a missing attribute leads to the submodule lookup; another error from the module's
    // attribute access is passed on.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) rethrow();
    PyErr_Clear();
    PyObject *raw_name = PyObject_GetAttrString(mod.ptr(), "__name__");
    py::object modname = raw_name != nullptr ? py::reinterpret_steal<py::object>(raw_name) : py::object();
    // A failed __name__ lookup is dropped, since the name is needed only for the fallback and the
    // message.
    PyErr_Clear();
    if (modname && PyUnicode_Check(modname.ptr())) {
        std::string full = py::str(modname).cast<std::string>() + "." + name;
        // Reads sys.modules without importing. This finds a submodule in a circular import, where
        // it is registered before it becomes an attribute of its parent.
        PyObject *sub = PyImport_GetModule(py::str(full).ptr());
        if (sub != nullptr) return py::reinterpret_steal<py::object>(sub);
        if (PyErr_Occurred()) rethrow();
    } else {
        // A __name__ that is not a str is dropped, so the message shows the placeholder and the
        // error's `name` is None.
        modname = py::object();
    }
    std::string shown = py::repr(modname ? modname : py::str("<unknown module name>")).cast<std::string>();
    std::string quoted = py::repr(py::str(name)).cast<std::string>();
    PyObject *raw_path = PyModule_Check(mod.ptr()) ? PyModule_GetFilenameObject(mod.ptr()) : nullptr;
    py::object path = raw_path != nullptr ? py::reinterpret_steal<py::object>(raw_path) : py::none();
    PyErr_Clear();
    std::string message;
    if (path.is_none()) {
        message = "cannot import name " + quoted + " from " + shown + " (unknown location)";
    } else {
        // A module still running its own imports is named as such.
        bool initializing = false;
        PyObject *spec = PyObject_GetAttrString(mod.ptr(), "__spec__");
        if (spec != nullptr) {
            PyObject *flag = PyObject_GetAttrString(spec, "_initializing");
            if (flag != nullptr) {
                // A failing truth test gives -1 and counts as not initializing; the PyErr_Clear
                // below removes its error, as it does for a failed attribute lookup.
                initializing = PyObject_IsTrue(flag) == 1;
                Py_DECREF(flag);
            }
            Py_DECREF(spec);
        }
        PyErr_Clear();
        message = "cannot import name " + quoted + " from "
                  + (initializing ? "partially initialized module " + shown
                                        + " (most likely due to a circular import)"
                                  : shown)
                  + " (" + py::str(path).cast<std::string>() + ")";
    }
    // The exception is built by a call because ImportError takes `name` and `path` as keywords.
    py::object error = py::reinterpret_borrow<py::object>(PyExc_ImportError)(
        message, "name"_a = modname ? modname : py::none(), "path"_a = path);
    PyErr_SetObject(PyExc_ImportError, error.ptr());
    throw py::error_already_set();
}

}  // namespace

py::object import(py::module_ &module, const char *dotted) {
    py::object top = import_level(module, dotted, py::none(), 0);
    std::string name(dotted);
    // `import a.b` binds "a", the part before the first dot, to the top package. Without a dot,
    // find returns npos and substr keeps the whole name.
    module.attr(py::str(name.substr(0, name.find('.')))) = top;
    return top;
}

py::object import_as(py::module_ &module, const char *dotted, const char *alias) {
    // The top package, then one `from` step per further component.
    py::object mod = import_level(module, dotted, py::none(), 0);
    std::string rest(dotted);
    // For "a.b.c", rest becomes "b.c" and then "c", so mod moves from a to a.b to a.b.c. A name
    // without a dot skips the loop and binds the top module.
    for (size_t dot = rest.find('.'); dot != std::string::npos; dot = rest.find('.')) {
        rest = rest.substr(dot + 1);
        mod = import_name(mod, rest.substr(0, rest.find('.')).c_str());
    }
    module.attr(alias) = mod;
    return mod;
}

void import_from(py::module_ &module, const char *name, std::initializer_list<const char *> names, int level) {
    py::list fromlist;
    for (const char *n : names) fromlist.append(py::str(n));
    py::object mod = import_level(module, name, py::tuple(fromlist), level);
    // Names are bound one by one, so when a later one fails the earlier ones stay bound in the
    // module.
    for (const char *n : names) module.attr(n) = import_name(mod, n);
}

// ---------------------------------------------------------------------------
// Conversions

py::object as_int(py::handle value, const char *name) {
    // Subclasses are converted too, so True becomes a plain 1.
    if (PyLong_CheckExact(value.ptr())) return py::reinterpret_borrow<py::object>(value);
    // A str is not a number and is refused here, whereas PyNumber_Long would parse it. A float
    // passes and is truncated: 2.7 gives 2.
    if (!PyNumber_Check(value.ptr())) raise_arg_type(name, "int", value);
    PyObject *converted = PyNumber_Long(value.ptr());
    if (converted == nullptr) rethrow();
    return py::reinterpret_steal<py::object>(converted);
}

py::object as_float(py::handle value) {
    if (PyFloat_CheckExact(value.ptr())) return py::reinterpret_borrow<py::object>(value);
    double d = PyFloat_AsDouble(value.ptr());
    // -1.0 is both a valid result and the failure mark, so the pending error decides.
    if (d == -1.0 && PyErr_Occurred()) rethrow();
    return py::float_(d);
}

bool as_bool(py::handle value) {
    return truthy(value);
}

// Compares the type itself, so an instance of a subclass is refused. None passes just when
// `optional` is set.
py::object as_exact(py::handle value, PyTypeObject *type, const char *name, bool optional) {
    if (Py_TYPE(value.ptr()) == type || (optional && value.is_none()))
        return py::reinterpret_borrow<py::object>(value);
    raise_arg_type(name, type->tp_name, value);
}

// ---------------------------------------------------------------------------
// Python semantics

std::vector<py::object> unpack(py::handle value, size_t n) {
    PyObject *it = PyObject_GetIter(value.ptr());
    if (it == nullptr) {
        // The message is replaced just when the type supports no iteration at all. A TypeError
        // raised inside an __iter__ keeps its own text.
        if (PyErr_ExceptionMatches(PyExc_TypeError) && Py_TYPE(value.ptr())->tp_iter == nullptr
            && !PySequence_Check(value.ptr())) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(value.ptr())->tp_name);
        }
        rethrow();
    }
    auto iter = py::reinterpret_steal<py::object>(it);
    std::vector<py::object> out;
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        PyObject *item = PyIter_Next(it);
        if (item == nullptr) {
            if (PyErr_Occurred()) rethrow();
            // i is the number of items received: unpacking two items with n = 3 reports "expected
            // 3, got 2".
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %zu, got %zu)", n, i);
            throw py::error_already_set();
        }
        out.push_back(py::reinterpret_steal<py::object>(item));
    }
    // Asks for one item beyond n to detect a surplus. An endless iterator therefore fails here
    // instead of being drained.
    PyObject *extra = PyIter_Next(it);
    if (extra != nullptr) {
        Py_DECREF(extra);
        PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zu)", n);
        throw py::error_already_set();
    }
    // PyIter_Next also returns null on an error, which must not pass for a normal end.
    if (PyErr_Occurred()) rethrow();
    return out;
}

namespace {
// Takes ownership of a new reference or throws on null. A borrowed reference must not go through
// it, since the returned object will release it.
py::object checked(PyObject *result) {
    if (result == nullptr) rethrow();
    return py::reinterpret_steal<py::object>(result);
}
}  // namespace

py::object floordiv(py::handle a, py::handle b) { return checked(PyNumber_FloorDivide(a.ptr(), b.ptr())); }
py::object mod(py::handle a, py::handle b) { return checked(PyNumber_Remainder(a.ptr(), b.ptr())); }
// None as the third operand means no modulus, as in a ** b.
py::object power(py::handle a, py::handle b) { return checked(PyNumber_Power(a.ptr(), b.ptr(), Py_None)); }
py::object matmul(py::handle a, py::handle b) { return checked(PyNumber_MatrixMultiply(a.ptr(), b.ptr())); }
py::object getitem(py::handle obj, py::handle key) { return checked(PyObject_GetItem(obj.ptr(), key.ptr())); }
py::object key(py::handle mapping, const char *name) { return getitem(mapping, intern(name)); }
py::object get(py::handle mapping, const char *name, py::handle fallback) {
    // Calls the mapping's own `get`, so a class that overrides it is respected.
    return invoke({method(mapping, "get"), intern(name), fallback});
}
// Returns an object because a rich comparison need not give a bool; callers that want a condition
// pass the result to truthy.
py::object compare(py::handle a, py::handle b, int op) { return checked(PyObject_RichCompare(a.ptr(), b.ptr(), op)); }

bool truthy(py::handle value) {
    int r = PyObject_IsTrue(value.ptr());
    if (r < 0) rethrow();
    return r == 1;
}

bool is_none(py::handle value) { return value.is_none(); }

std::string format(py::handle value, const char *spec) {
    return str(checked(PyObject_Format(value.ptr(), py::str(spec).ptr())));
}

std::string str(py::handle value) {
    py::object shown = checked(PyObject_Str(value.ptr()));
    Py_ssize_t size = 0;
    // The buffer belongs to `shown`, so it is copied before that object goes away. The explicit
    // size keeps embedded NULs.
    if (const char *utf8 = PyUnicode_AsUTF8AndSize(shown.ptr(), &size)) return std::string(utf8, size);
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) rethrow();
    PyErr_Clear();
    // a surrogate: passed as its three UTF-8 bytes
    py::object utf8 = checked(PyUnicode_AsEncodedString(shown.ptr(), "utf-8", "surrogatepass"));
    return std::string(PyBytes_AS_STRING(utf8.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(utf8.ptr())));
}

// The inverse of str, accepting encoded surrogates. Other malformed UTF-8 raises
// UnicodeDecodeError.
py::str text(const std::string &utf8) {
    return py::reinterpret_steal<py::str>(
        checked(PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()), "surrogatepass")).release());
}

void warn(const std::string &message, PyObject *category) {
    // A negative result means the warning filters turned the warning into an exception, which then
    // propagates.
    if (PyErr_WarnEx(category, message.c_str(), 1) < 0) rethrow();
}

void check_assert(bool condition, const char *message) {
    if (condition) return;
    // The flag is read only after the condition has failed, so a passing check costs no import.
    // Under -O the failure is ignored, though the caller has already evaluated the condition.
    py::object flags = py::module_::import("sys").attr("flags");
    if (truthy(flags.attr("optimize"))) return;
    raise(PyExc_AssertionError, message);
}

namespace {

// type(mgr).<name> bound to mgr, as the with statement looks it up; a null
// object when the type lacks it.
py::object lookup_special(py::handle mgr, const char *name) {
    // Searches the type and its bases, not the instance, so an __enter__ stored on the object
    // itself is not used. The result is a borrowed reference.
    PyObject *attr = _PyType_Lookup(Py_TYPE(mgr.ptr()), py::str(name).ptr());
    if (attr == nullptr) return py::object();
    descrgetfunc get = Py_TYPE(attr)->tp_descr_get;
    // An attribute that is no descriptor has nothing to bind and is returned as it is.
    if (get == nullptr) return py::reinterpret_borrow<py::object>(attr);
    return checked(get(attr, mgr.ptr(), reinterpret_cast<PyObject *>(Py_TYPE(mgr.ptr()))));
}

}  // namespace

py::object with(py::handle cm, const std::function<py::object(py::object)> &body) {
    const char *type_name = Py_TYPE(cm.ptr())->tp_name;
    py::object enter = lookup_special(cm, "__enter__");
    if (!enter) {
        PyErr_Format(PyExc_TypeError, "'%.200s' object does not support the context manager protocol", type_name);
        throw py::error_already_set();
    }
    // Looked up before __enter__ runs, so an object without __exit__ is refused before it acquires
    // anything.
    py::object exit = lookup_special(cm, "__exit__");
    if (!exit) {
        PyErr_Format(PyExc_TypeError,
                     "'%.200s' object does not support the context manager protocol (missed __exit__ method)",
                     type_name);
        throw py::error_already_set();
    }
    // Outside the try block: when __enter__ raises, __exit__ is not called.
    py::object value = enter();
    py::object result;
    try {
        result = body(value);
    } catch (...) {
        // except: if not exit(*sys.exc_info()): raise
        // Whatever the body threw leaves as a Python error; __exit__ runs
        // with it as the exception being handled, so an error of its own
        // chains to it.
        set_error_from_exception();
        PyObject *type, *error, *trace;
        // Fetch clears the pending error and hands over the three references, which leaves the
        // interpreter free to call __exit__. Normalizing then makes sure `error` is an exception
        // instance.
        PyErr_Fetch(&type, &error, &trace);
        PyErr_NormalizeException(&type, &error, &trace);
        if (trace != nullptr) PyException_SetTraceback(error, trace);
        // The exception handled so far is saved and put back after the call, so the body's error
        // does not stay current.
        PyObject *handled = PyErr_GetHandledException();
        PyErr_SetHandledException(error);
        PyObject *swallow = PyObject_CallFunctionObjArgs(exit.ptr(), type, error, trace ? trace : Py_None, nullptr);
        PyErr_SetHandledException(handled);
        Py_XDECREF(handled);
        // -1 stands for a failure in __exit__ or in the truth test of its result, 0 for "do not
        // suppress", 1 for "suppress".
        int suppressed = swallow != nullptr ? PyObject_IsTrue(swallow) : -1;
        Py_XDECREF(swallow);
        if (suppressed != 0) {
            Py_XDECREF(type);
            Py_XDECREF(error);
            Py_XDECREF(trace);
            // An error from __exit__ replaces the body's error, whose references were released
            // just above.
            if (suppressed < 0) rethrow();
            // A suppressed error leaves no body result, so the caller gets None.
            return py::none();
        }
        // Takes back the three references, so they are not released on this path.
        PyErr_Restore(type, error, trace);
        throw py::error_already_set();
    }
    // The return value is ignored because there is no error to suppress; an exception from the
    // call propagates.
    exit(py::none(), py::none(), py::none());
    return result;
}

// ---------------------------------------------------------------------------
// Module state and names

namespace {

// Interned names (strong references) by the address of the text they were
// made from, in an open-addressing table: a lookup is a multiply, a probe
// and a string compare.  The compare checks each hit against the text, so
// a buffer reused for another text gets that text's name.
class NameTable {
public:
    ~NameTable() {
        for (Entry &e : entries_) Py_XDECREF(e.name);
    }

    PyObject *find(const char *text) const {
        if (entries_.empty()) return nullptr;
        // Linear probing that wraps at the end of the table. It stops because put keeps at least
        // half of the slots empty.
        for (size_t i = slot(text);; i = (i + 1) & mask()) {
            const Entry &e = entries_[i];
            if (e.key == nullptr) return nullptr;
            // An address occupies one slot, so a text mismatch ends the search. intern then calls
            // put, which replaces the name in that same slot.
            if (e.key == text) return std::strcmp(e.utf8, text) == 0 ? e.name : nullptr;
        }
    }

    // Takes a new reference to `name`, the str of `text`.
    void put(const char *text, PyObject *name) {
        // Keeps the table at most half full: 64 slots take 32 names, and the 33rd doubles the
        // table to 128. An empty table also grows here, before slot needs a valid mask.
        if (2 * (used_ + 1) > entries_.size()) grow();
        for (size_t i = slot(text);; i = (i + 1) & mask()) {
            Entry &e = entries_[i];
            // Replacing the name under a known address does not raise the count.
            if (e.key == nullptr) ++used_;
            if (e.key == nullptr || e.key == text) {
                Py_INCREF(name);
                Py_XSETREF(e.name, name);
                e.key = text;
                e.utf8 = PyUnicode_AsUTF8(name);  // lives as long as the str
                return;
            }
        }
    }

private:
    // A null key marks a free slot. `utf8` points into the buffer owned by `name`, so the two must
    // change together.
    struct Entry {
        const char *key = nullptr;
        const char *utf8 = nullptr;
        PyObject *name = nullptr;
    };

    // Works as a modulo because the size is a power of two: it starts at 64 and doubles.
    size_t mask() const { return entries_.size() - 1; }
    size_t slot(const char *text) const {
        // Uses the upper half of the product, since the low bits of addresses vary little with
        // alignment.
        return static_cast<size_t>((reinterpret_cast<uintptr_t>(text) * 0x9E3779B97F4A7C15ull) >> 32) & mask();
    }
    void grow() {
        std::vector<Entry> old = std::move(entries_);
        entries_.assign(old.empty() ? 64 : old.size() * 2, Entry{});
        used_ = 0;
        for (Entry &e : old) {
            if (e.key == nullptr) continue;
            for (size_t i = slot(e.key);; i = (i + 1) & mask()) {
                if (entries_[i].key == nullptr) {
                    // Copies the raw pointers, so the reference moves with the entry and no count
                    // changes.
                    entries_[i] = e;
                    ++used_;
                    break;
                }
            }
        }
    }

    std::vector<Entry> entries_;
    size_t used_ = 0;
};

struct ModuleState {
    NameTable names;
};

ModuleState *state_of(PyObject *module) {
    // The interpreter's state block holds just a pointer to the ModuleState. Null comes back for
    // an object that is no module, a module without a block, or a slot not yet filled.
    void *raw = PyModule_Check(module) ? PyModule_GetState(module) : nullptr;
    return raw != nullptr ? *static_cast<ModuleState **>(raw) : nullptr;
}

// The state of the module whose callable is running (or whose exec step
// is), set by the trampoline for the length of the call and put back after
// it.  Not an owner: the running call holds its module.
ModuleState *running = nullptr;

}  // namespace

// Room for one pointer: the block is raw zeroed memory in which no constructor runs, so the C++
// object lives on the heap. exec_module reads the zero as "not made yet".
const Py_ssize_t module_state_size = sizeof(ModuleState *);

void free_module_state(void *module) {
    ModuleState *state = state_of(static_cast<PyObject *>(module));
    if (state == nullptr) return;
    // Otherwise intern would search a deleted table.
    if (running == state) running = nullptr;
    *static_cast<ModuleState **>(PyModule_GetState(static_cast<PyObject *>(module))) = nullptr;
    delete state;
}

// Enters the module of a callable; returns what to hand back to leave_module.
void *enter_module(PyObject *module) {
    ModuleState *previous = running;
    // A module without state leaves `running` as it was; the previous value is returned either
    // way, so leave_module can be called regardless.
    if (ModuleState *state = state_of(module)) running = state;
    return previous;
}

void leave_module(void *previous) { running = static_cast<ModuleState *>(previous); }

py::str intern(const char *text) {
    // With no module running, the name comes straight from the interpreter and is not cached.
    if (running != nullptr)
        if (PyObject *name = running->names.find(text)) return py::reinterpret_borrow<py::str>(name);
    PyObject *name = PyUnicode_InternFromString(text);
    if (name == nullptr) rethrow();
    // The table takes its own reference, so the one made above still belongs to the caller.
    if (running != nullptr) running->names.put(text, name);
    return py::reinterpret_steal<py::str>(name);
}

// ---------------------------------------------------------------------------
// Module definition

int exec_module(PyObject *module, void (*init)(py::module_ &)) {
    void *previous = nullptr;
    // Needed apart from `previous`, for which null is a valid value meaning that no module was
    // running.
    bool entered = false;
    try {
        // Sets up pybind11's shared internals before the init code uses its types.
        py::detail::get_internals();
        auto *slot = static_cast<ModuleState **>(PyModule_GetState(module));
        // A state that already exists is kept, so running the step again does not leak it.
        if (slot != nullptr && *slot == nullptr) *slot = new ModuleState();
        previous = enter_module(module);
        entered = true;
        auto m = py::reinterpret_borrow<py::module_>(module);
        init(m);
        leave_module(previous);
        return 0;
    } catch (...) {
        if (entered) leave_module(previous);
        // Turns whatever init threw into a Python error, so no C++ exception crosses into the
        // interpreter and the -1 below comes with an error set.
        set_error_from_exception();
    }
    return -1;
}

}  // namespace bridge
