// The function type of compiled callables.
//
// A compiled function behaves like a Python function: it binds to instances
// as a method, binds its arguments with the interpreter's rules and messages,
// and carries __name__, __qualname__, __module__, __doc__, __text_signature__,
// __signature__, __annotations__, __globals__ and __isabstractmethod__.  It keeps its module (globals are
// looked up there at call time) and the class it was defined in (the cell
// that super() reads).
#include "bridge.h"

#include <structmember.h>

#include <cstring>

namespace bridge {

void set_error_from_exception();  // core.cpp
void *enter_module(PyObject *module);
void leave_module(void *previous);
py::object doc_object(const char *name, const char *doc);

namespace {

struct FunctionObject {
    PyObject_HEAD
    const FunctionSpec *spec;
    PyObject *module;    // the defining module
    PyObject *cls;       // the defining class, or NULL for a module function
    PyObject *qualname;  // str
    PyObject *dict;      // attributes set by callers (functools.wraps and the like)
    PyObject *annotations;  // dict, evaluated when the function is made
    PyObject *weakreflist;  // weak references, as a Python function takes them
    vectorcallfunc vectorcall;
};

std::string plural(size_t n, const char *word) {
    return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

// 'a'  /  'a' and 'b'  /  'a', 'b', and 'c'
std::string name_list(const std::vector<std::string> &names) {
    std::string out;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0) {
            if (names.size() > 2) out += ",";
            out += (i + 1 == names.size()) ? " and " : " ";
        }
        out += "'" + names[i] + "'";
    }
    return out;
}

std::string qualname_of(FunctionObject *f) {
    return py::reinterpret_borrow<py::str>(f->qualname).cast<std::string>();
}

// Binds positional and keyword arguments to the declared parameters as the
// interpreter binds them to a Python function's, with its messages.
// The arguments come as the vectorcall protocol passes them: `nargs`
// positional values, then one value per name in `kwnames`.
std::vector<py::object> bind(FunctionObject *f, PyObject *const *args, size_t nargs, PyObject *kwnames) {
    const auto &params = f->spec->params;
    // The message prefix, made only when a message is due.
    auto where = [f] { return qualname_of(f) + "()"; };
    size_t npos_params = 0;
    for (const auto &p : params)
        if (!p.kwonly) ++npos_params;

    std::vector<py::object> values(params.size());
    for (size_t i = 0; i < nargs && i < npos_params; ++i) values[i] = py::reinterpret_borrow<py::object>(args[i]);

    const Py_ssize_t nkw = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject *key = PyTuple_GET_ITEM(kwnames, k);
        PyObject *value = args[nargs + static_cast<size_t>(k)];
        if (!PyUnicode_Check(key)) raise(PyExc_TypeError, where() + " keywords must be strings");
        // The keyword as a whole string: one with a NUL or a lone
        // surrogate in it names no parameter and is reported as given.
        size_t idx = params.size();
        for (size_t i = 0; i < params.size(); ++i)
            if (PyUnicode_CompareWithASCIIString(key, params[i].name) == 0) { idx = i; break; }
        if (idx == params.size()) {
            PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'", f->qualname, key);
            throw py::error_already_set();
        }
        if (values[idx]) {
            PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%S'", f->qualname, key);
            throw py::error_already_set();
        }
        values[idx] = py::reinterpret_borrow<py::object>(value);
    }

    if (nargs > npos_params) {
        size_t ndefaults = 0;
        for (size_t i = 0; i < npos_params; ++i)
            if (!params[i].required()) ++ndefaults;
        std::string takes = ndefaults > 0
            ? "from " + std::to_string(npos_params - ndefaults) + " to " + std::to_string(npos_params)
                  + " positional arguments"
            : plural(npos_params, "positional argument");
        // Keyword-only arguments given by keyword are counted apart.
        size_t kwonly_given = 0;
        for (size_t i = 0; i < params.size(); ++i)
            if (params[i].kwonly && values[i]) ++kwonly_given;
        std::string given = std::to_string(nargs);
        if (kwonly_given > 0)
            given += std::string(" positional argument") + (nargs == 1 ? "" : "s") + " (and "
                     + plural(kwonly_given, "keyword-only argument") + ")";
        raise(PyExc_TypeError, where() + " takes " + takes + " but " + given + " "
                                   + (nargs == 1 && kwonly_given == 0 ? "was" : "were") + " given");
    }

    std::vector<std::string> missing, missing_kw;
    for (size_t i = 0; i < params.size(); ++i) {
        if (values[i]) continue;
        if (params[i].required()) {
            (params[i].kwonly ? missing_kw : missing).push_back(params[i].name);
        } else {
            values[i] = params[i].def.make();
        }
    }
    if (!missing.empty())
        raise(PyExc_TypeError, where() + " missing " + plural(missing.size(), "required positional argument")
                                   + ": " + name_list(missing));
    if (!missing_kw.empty())
        raise(PyExc_TypeError, where() + " missing " + plural(missing_kw.size(), "required keyword-only argument")
                                   + ": " + name_list(missing_kw));
    return values;
}

PyObject *function_vectorcall(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    auto *f = reinterpret_cast<FunctionObject *>(self);
    void *previous = enter_module(f->module);
    PyObject *result = nullptr;
    try {
        Call call(f->module, f->cls, bind(f, args, static_cast<size_t>(PyVectorcall_NARGS(nargsf)), kwnames));
        result = f->spec->impl(call).release().ptr();
    } catch (...) {
        set_error_from_exception();
    }
    leave_module(previous);
    return result;
}

// Methods bind like Python functions; classmethods and staticmethods are
// wrapped in the builtin descriptors when the class is made.
PyObject *function_get(PyObject *self, PyObject *obj, PyObject * /*type*/) {
    if (obj == nullptr || obj == Py_None) {
        Py_INCREF(self);
        return self;
    }
    return PyMethod_New(self, obj);
}

int function_traverse(PyObject *self, visitproc visit, void *arg) {
    auto *f = reinterpret_cast<FunctionObject *>(self);
    Py_VISIT(f->module);
    Py_VISIT(f->cls);
    Py_VISIT(f->dict);
    Py_VISIT(f->annotations);
    return 0;
}

int function_clear(PyObject *self) {
    auto *f = reinterpret_cast<FunctionObject *>(self);
    Py_CLEAR(f->module);
    Py_CLEAR(f->cls);
    Py_CLEAR(f->dict);
    Py_CLEAR(f->annotations);
    return 0;
}

void function_dealloc(PyObject *self) {
    PyObject_GC_UnTrack(self);
    if (reinterpret_cast<FunctionObject *>(self)->weakreflist != nullptr) PyObject_ClearWeakRefs(self);
    function_clear(self);
    Py_CLEAR(reinterpret_cast<FunctionObject *>(self)->qualname);
    Py_TYPE(self)->tp_free(self);
}

PyObject *function_repr(PyObject *self) {
    auto *f = reinterpret_cast<FunctionObject *>(self);
    return PyUnicode_FromFormat("<function %U at %p>", f->qualname, self);
}

PyObject *get_name(PyObject *self, void *) {
    return PyUnicode_FromString(reinterpret_cast<FunctionObject *>(self)->spec->name);
}

PyObject *get_qualname(PyObject *self, void *) {
    auto *f = reinterpret_cast<FunctionObject *>(self);
    Py_INCREF(f->qualname);
    return f->qualname;
}

PyObject *get_module(PyObject *self, void *) {
    return PyObject_GetAttrString(reinterpret_cast<FunctionObject *>(self)->module, "__name__");
}

PyObject *get_doc(PyObject *self, void *) {
    auto *f = reinterpret_cast<FunctionObject *>(self);
    try {
        return doc_object(f->spec->name, f->spec->doc).release().ptr();
    } catch (...) {
        set_error_from_exception();
        return nullptr;
    }
}

std::string text_signature(const FunctionSpec &spec) {
    std::string sig = "(";
    bool star = false;
    for (size_t i = 0; i < spec.params.size(); ++i) {
        const Param &p = spec.params[i];
        if (i > 0) sig += ", ";
        if (p.kwonly && !star) {
            sig += "*, ";
            star = true;
        }
        if (i == 0 && spec.kind != Kind::Function && spec.kind != Kind::StaticMethod) sig += "$";
        sig += p.name;
        if (!p.required()) sig += "=" + p.def.repr();
    }
    return sig + ")";
}

PyObject *get_text_signature(PyObject *self, void *) {
    return PyUnicode_FromString(text_signature(*reinterpret_cast<FunctionObject *>(self)->spec).c_str());
}

PyObject *get_signature(PyObject *self, void *) {
    auto *f = reinterpret_cast<FunctionObject *>(self);
    try {
        py::module_ inspect = py::module_::import("inspect");
        py::object Parameter = inspect.attr("Parameter");
        py::object empty = Parameter.attr("empty");
        auto annotations = py::reinterpret_borrow<py::dict>(f->annotations);
        auto annotation_of = [&](const char *name) {
            py::str key(name);
            return annotations.contains(key) ? py::object(annotations[key]) : empty;
        };
        py::list params;
        for (const Param &p : f->spec->params) {
            py::object kind = Parameter.attr(p.kwonly ? "KEYWORD_ONLY" : "POSITIONAL_OR_KEYWORD");
            py::object def = p.required() ? empty : p.def.make();
            params.append(Parameter(p.name, kind, "default"_a = def, "annotation"_a = annotation_of(p.name)));
        }
        return inspect.attr("Signature")(params, "return_annotation"_a = annotation_of("return")).release().ptr();
    } catch (...) {
        set_error_from_exception();
        return nullptr;
    }
}

PyObject *get_annotations(PyObject *self, void *) {
    auto *f = reinterpret_cast<FunctionObject *>(self);
    Py_INCREF(f->annotations);
    return f->annotations;
}

int set_annotations(PyObject *self, PyObject *value, void *) {
    if (value == nullptr || !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
        return -1;
    }
    auto *f = reinterpret_cast<FunctionObject *>(self);
    Py_INCREF(value);
    Py_XSETREF(f->annotations, value);
    return 0;
}

PyObject *get_globals(PyObject *self, void *) {
    PyObject *dict = PyModule_GetDict(reinterpret_cast<FunctionObject *>(self)->module);
    Py_XINCREF(dict);
    return dict;
}

PyObject *get_isabstract(PyObject *self, void *) {
    return PyBool_FromLong(reinterpret_cast<FunctionObject *>(self)->spec->abstract);
}

// Pickled by reference, like a Python function.
PyObject *function_reduce(PyObject *self, PyObject *) {
    return get_qualname(self, nullptr);
}

PyGetSetDef function_getset[] = {
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"__qualname__", get_qualname, nullptr, nullptr, nullptr},
    {"__module__", get_module, nullptr, nullptr, nullptr},
    {"__doc__", get_doc, nullptr, nullptr, nullptr},
    {"__text_signature__", get_text_signature, nullptr, nullptr, nullptr},
    {"__signature__", get_signature, nullptr, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {"__globals__", get_globals, nullptr, nullptr, nullptr},
    {"__isabstractmethod__", get_isabstract, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject *function_type() {
    // One type object per extension module that links this layer; it is a C
    // type, not a cached Python object, and lives as long as the module code.
    static PyTypeObject type = [] {
        PyTypeObject t{PyVarObject_HEAD_INIT(nullptr, 0)};
        t.tp_name = "compiled_function";
        t.tp_basicsize = sizeof(FunctionObject);
        t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_METHOD_DESCRIPTOR
                     | Py_TPFLAGS_HAVE_VECTORCALL;
        t.tp_call = PyVectorcall_Call;
        t.tp_vectorcall_offset = offsetof(FunctionObject, vectorcall);
        t.tp_descr_get = function_get;
        t.tp_repr = function_repr;
        t.tp_traverse = function_traverse;
        t.tp_clear = function_clear;
        t.tp_dealloc = function_dealloc;
        t.tp_getset = function_getset;
        t.tp_methods = function_methods;
        t.tp_dictoffset = offsetof(FunctionObject, dict);
        t.tp_weaklistoffset = offsetof(FunctionObject, weakreflist);
        return t;
    }();
    if (!(type.tp_flags & Py_TPFLAGS_READY) && PyType_Ready(&type) < 0) rethrow();
    return &type;
}

// The annotations of `spec`, evaluated in the module's namespace as a def
// statement evaluates them: parameters in order, then "return".
py::object evaluate_annotations(py::handle module, const FunctionSpec &spec) {
    py::dict annotations;
    PyObject *globals = PyModule_GetDict(module.ptr());
    auto evaluate = [&](const char *name, const char *source) {
        if (source == nullptr) return;
        PyObject *value = PyRun_String(source, Py_eval_input, globals, globals);
        if (value == nullptr) rethrow();
        annotations[py::str(name)] = py::reinterpret_steal<py::object>(value);
    };
    for (const Param &p : spec.params) evaluate(p.name, p.annotation);
    evaluate("return", spec.returns);
    return annotations;
}

}  // namespace

// CPython's rule for the docstring of a builtin: a doc that opens with
// "<name>(...)\n--\n\n" (the signature header, which stops at the first
// blank line) is served without it, since the signature reaches help() and
// inspect through __text_signature__ and __signature__, made from the
// parameter list.  What remains is __doc__; nothing (or no doc) gives None.
py::object doc_object(const char *name, const char *doc) {
    if (doc == nullptr) return py::none();
    static const char end_marker[] = ")\n--\n\n";
    // For a dotted name only the last component opens the header.
    if (const char *dot = std::strrchr(name, '.')) name = dot + 1;
    const size_t length = std::strlen(name);
    if (std::strncmp(doc, name, length) == 0 && doc[length] == '(') {
        for (const char *p = doc + length; *p != '\0'; ++p) {
            if (std::strncmp(p, end_marker, sizeof end_marker - 1) == 0) {
                doc = p + sizeof end_marker - 1;
                break;
            }
            if (p[0] == '\n' && p[1] == '\n') break;  // a blank line first: no header
        }
    }
    if (*doc == '\0') return py::none();
    return py::str(doc);
}

py::object make_function(py::handle module, const FunctionSpec &spec, const std::string &qualname) {
    PyTypeObject *type = function_type();
    auto *f = PyObject_GC_New(FunctionObject, type);
    if (f == nullptr) rethrow();
    f->spec = &spec;
    f->module = module.inc_ref().ptr();
    f->cls = nullptr;
    f->dict = nullptr;
    f->weakreflist = nullptr;
    f->annotations = nullptr;
    f->vectorcall = function_vectorcall;
    f->qualname = PyUnicode_FromString(qualname.empty() ? spec.name : qualname.c_str());
    PyObject_GC_Track(reinterpret_cast<PyObject *>(f));
    auto obj = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(f));
    if (f->qualname == nullptr) rethrow();
    f->annotations = evaluate_annotations(module, spec).release().ptr();
    return obj;
}

void def(py::module_ &module, const FunctionSpec &spec) {
    module.attr(spec.name) = make_function(module, spec);
}

// Fills the defining-class cell of a function made for a class body.
void set_defining_class(py::handle function, py::handle cls) {
    auto *f = reinterpret_cast<FunctionObject *>(function.ptr());
    Py_XSETREF(f->cls, cls.inc_ref().ptr());
}

}  // namespace bridge
