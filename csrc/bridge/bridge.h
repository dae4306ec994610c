// bridge: the layer every velmora extension module is built on.
//
// It makes a compiled module behave like the Python module it stands for:
// functions and methods that bind their arguments the way the interpreter
// does, classes made by their metaclass, imports that bind module attributes,
// argument conversions with fixed messages, unpacking, printing and context
// managers that follow Python.  Python objects are reached through the
// interpreter at call time; nothing here caches one in a C++ static.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bridge {

namespace py = pybind11;
using namespace pybind11::literals;

// ---------------------------------------------------------------------------
// Errors

// Sets `exc` with `message` and unwinds to the callable's trampoline, which
// hands the exception to the interpreter unchanged.
[[noreturn]] void raise(PyObject *exc, const std::string &message);

// Unwinds with the exception that is already set.
[[noreturn]] void rethrow();

// TypeError "Argument '<name>' has incorrect type (expected <expected>, got <type>)".
[[noreturn]] void raise_arg_type(const char *name, const char *expected, py::handle value);

// try: body() / except <exc_type> as e: the error object `e`, or a null object
// when the body finished.  Errors of other types pass on unchanged.
py::object catch_error(PyObject *exc_type, const std::function<void()> &body);

// body() one level deeper in the interpreter's recursion count, as a call of
// a Python function is: past the recursion limit RecursionError "maximum
// recursion depth exceeded<where>", and body() does not run.  For a callable
// that may reach itself again through the objects it forwards to.
py::object recursive_call(const char *where, const std::function<py::object()> &body);

// `raise error`: the exception object raised again as itself, with its own
// traceback.
[[noreturn]] void raise_object(py::handle error);

// `earlier` becomes the __context__ of `error`, as for an error raised while
// `earlier` was handled, unless `error` has one already or `earlier`'s own
// chain of contexts leads to `error` (or runs past 100 links): no loop of
// contexts is made.
void chain_context(py::handle error, py::handle earlier);

// `raise exc(message)` inside the handler of `handled`, which becomes the new
// error's __context__ as the interpreter chains it.
[[noreturn]] void raise_while_handling(PyObject *exc, const std::string &message, py::handle handled);

// `raise exc(message) from cause` inside the handler of `cause`: the new
// error's __cause__ and __context__ are `cause`.
[[noreturn]] void raise_from(PyObject *exc, const std::string &message, py::handle cause);

// `raise type(error)(f"{origin}: {error}") from error`: the same type, the
// message led by where the error arose (a file's path), the original as
// __cause__.  A Unicode error is made from its fields, not from one message:
// it keeps them and takes "<origin>: " before its reason.  Any other type
// that cannot be made from one message passes as itself, `origin` added as a
// note, which the traceback prints below the message.
[[noreturn]] void raise_with_origin(py::handle error, const std::string &origin);

// body() for the file `path`: an Exception it raises leaves naming the file,
// "<path>: <message>" (raise_with_origin), except an OSError that carries
// its filename already (open() of a missing file), which passes unchanged.
py::object naming_file(py::handle path, const std::function<py::object()> &body);

// ---------------------------------------------------------------------------
// Binary records (pickles, .npy headers, zip entries)

// The unsigned little-endian integer of the n (at most 8) bytes at p.
inline uint64_t little_endian(const char *p, size_t n) {
    uint64_t value = 0;
    for (size_t i = 0; i < n; ++i) value |= static_cast<uint64_t>(static_cast<unsigned char>(p[i])) << (8 * i);
    return value;
}

// A reading position in a byte buffer.  Each read takes its bytes, or
// returns false and moves nothing when the buffer ends first; what a short
// buffer means is the caller's to say.
struct ByteCursor {
    const char *data;
    size_t size;
    size_t pos = 0;

    bool at_end() const { return pos >= size; }
    // The next byte; only where !at_end().
    unsigned char next() { return static_cast<unsigned char>(data[pos++]); }
    bool skip(uint64_t n) {
        if (size - pos < n) return false;
        pos += static_cast<size_t>(n);
        return true;
    }
    bool uint_le(size_t n, uint64_t &value) {
        if (size - pos < n) return false;
        value = little_endian(data + pos, n);
        pos += n;
        return true;
    }
    // The text up to the next newline, which is taken but not returned.
    bool line(std::string_view &text) {
        const void *end = std::memchr(data + pos, '\n', size - pos);
        if (end == nullptr) return false;
        text = std::string_view(data + pos, static_cast<size_t>(static_cast<const char *>(end) - (data + pos)));
        pos += text.size() + 1;
        return true;
    }
};

// ---------------------------------------------------------------------------
// Parameters

// The default of a parameter, kept as plain data and made into a Python
// object each time a call needs it.
struct Default {
    enum Kind { Required, None, Int, Float, Str, True, False } kind = Required;
    long long i = 0;
    double f = 0.0;
    const char *s = nullptr;

    py::object make() const;
    std::string repr() const;
};

struct Param {
    const char *name;
    Default def;
    bool kwonly = false;
    // The annotation as the Python source writes it ("Optional[torch.Tensor]",
    // "'EncoderDecoderTransformer'" for a name not bound yet); evaluated in the
    // module's namespace when the function object is made.
    const char *annotation = nullptr;

    Param(const char *n) : name(n) {}
    Param(const char *n, std::nullptr_t) : name(n) { def.kind = Default::None; }
    Param(const char *n, int v) : name(n) { def.kind = Default::Int; def.i = v; }
    Param(const char *n, long long v) : name(n) { def.kind = Default::Int; def.i = v; }
    Param(const char *n, double v) : name(n) { def.kind = Default::Float; def.f = v; }
    Param(const char *n, const char *v) : name(n) { def.kind = Default::Str; def.s = v; }
    Param(const char *n, bool v) : name(n) { def.kind = v ? Default::True : Default::False; }

    bool required() const { return def.kind == Default::Required; }

    // Param("x").ann("torch.Tensor"): the same parameter, annotated.
    Param ann(const char *a) const {
        Param p = *this;
        p.annotation = a;
        return p;
    }
};

// A keyword-only parameter (after `*` in the Python signature).
Param kwonly(Param p);

// ---------------------------------------------------------------------------
// Callables

class Call;
using Impl = py::object (*)(Call &);

enum class Kind { Function, Method, ClassMethod, StaticMethod };

// One Python-visible callable: declared once, as a static in the module that
// defines it.  The parameter list drives argument binding, the text signature
// and `__signature__`; the annotations become `__annotations__`.  Methods and
// classmethods list `self` / `cls` first.  `doc` may open with the header
// "name(...)\n--\n\n", which `__doc__` leaves out (a class doc likewise).
struct FunctionSpec {
    const char *name;
    std::vector<Param> params;
    const char *doc;
    Impl impl;
    Kind kind = Kind::Function;
    const char *returns = nullptr;  // the return annotation, as the source writes it
    bool abstract = false;
};

// What a callable's body receives: its module (for global lookups), the class
// it was defined in (for super()), and the bound arguments in parameter order.
class Call {
public:
    Call(py::handle module, py::handle cls, std::vector<py::object> args)
        : module_(module), cls_(cls), args_(std::move(args)) {}

    const py::object &operator[](size_t i) const { return args_[i]; }
    py::object &operator[](size_t i) { return args_[i]; }
    size_t size() const { return args_.size(); }

    py::handle module() const { return module_; }
    py::handle cls() const { return cls_; }

    // A module-level name, looked up now: the module's dict, then builtins.
    py::object global(const char *name) const;

    // super(<defining class>, obj)
    py::object super(py::handle obj) const;

    // print(*args, **kwargs), through the `print` the module sees.
    template <typename... Args>
    void print(Args &&...args) const {
        global("print")(std::forward<Args>(args)...);
    }

private:
    py::handle module_;
    py::handle cls_;
    std::vector<py::object> args_;
};

// Creates the function object for `spec` in `module`; `qualname` defaults to
// the declared name.
py::object make_function(py::handle module, const FunctionSpec &spec, const std::string &qualname = "");

// Defines a module-level function and stores it as a module attribute.
void def(py::module_ &module, const FunctionSpec &spec);

// ---------------------------------------------------------------------------
// Classes

struct ClassSpec {
    const char *name;
    const char *doc;
    std::vector<const FunctionSpec *> methods;
};

// Builds the class with `metaclass(name, bases, namespace)` and stores it on
// the module.  Methods are placed in the namespace in the listed order.
py::object make_class(py::module_ &module, const ClassSpec &spec, py::tuple bases,
                      py::handle metaclass = py::handle());

// The same class, not stored on the module: a helper class that a module
// makes for its own use and does not export.
py::object new_class(py::handle module, const ClassSpec &spec, py::tuple bases,
                     py::handle metaclass = py::handle());

// `abc.ABCMeta`, for abstract bases.
py::object abc_meta();

// ---------------------------------------------------------------------------
// Imports (module initialisation)

// `import a.b.c`: binds `a` under its own name, returns the top package.
py::object import(py::module_ &module, const char *dotted);

// `import a.b.c as alias`: binds the leaf module under `alias`.
py::object import_as(py::module_ &module, const char *dotted, const char *alias);

// `from <level dots><name> import n1, n2, ...`: binds each name.  A name that
// the module lacks raises the interpreter's ImportError.  `level` 1 resolves
// against the module's own package.
void import_from(py::module_ &module, const char *name, std::initializer_list<const char *> names,
                 int level = 0);

// ---------------------------------------------------------------------------
// Argument conversions (run in argument order, before any work)

// Declared int: an exact int unchanged, another number through int(); a
// non-number raises the argument TypeError naming `name`.
py::object as_int(py::handle value, const char *name);

// Declared float: the interpreter's float conversion of a number (a string is
// refused with the interpreter's own TypeError).
py::object as_float(py::handle value);

// Declared bool: the truth value.
bool as_bool(py::handle value);

// Declared dict / list / tuple / str: exactly that type, subclasses refused;
// `optional` also lets None through.
py::object as_exact(py::handle value, PyTypeObject *type, const char *name, bool optional = false);
inline py::object as_dict(py::handle v, const char *n, bool opt = false) { return as_exact(v, &PyDict_Type, n, opt); }
inline py::object as_list(py::handle v, const char *n, bool opt = false) { return as_exact(v, &PyList_Type, n, opt); }
inline py::object as_tuple(py::handle v, const char *n, bool opt = false) { return as_exact(v, &PyTuple_Type, n, opt); }
inline py::object as_str(py::handle v, const char *n, bool opt = false) { return as_exact(v, &PyUnicode_Type, n, opt); }

// ---------------------------------------------------------------------------
// Python semantics

// `a, b, ... = value` for exactly n targets, with the interpreter's messages.
std::vector<py::object> unpack(py::handle value, size_t n);

// Python operators on Python objects.
py::object floordiv(py::handle a, py::handle b);
py::object mod(py::handle a, py::handle b);
py::object power(py::handle a, py::handle b);
py::object matmul(py::handle a, py::handle b);  // a @ b
bool truthy(py::handle value);
bool is_none(py::handle value);
py::object getitem(py::handle obj, py::handle key);  // obj[key], KeyError as raised
// Configuration reads: mapping[key] (KeyError as raised) and mapping.get(key, fallback).
py::object key(py::handle mapping, const char *name);
py::object get(py::handle mapping, const char *name, py::handle fallback);
// a <op> b for op one of Py_LT, Py_LE, Py_EQ, Py_NE, Py_GT, Py_GE (the object, not its truth).
py::object compare(py::handle a, py::handle b, int op);

// `value == "literal"` as a condition, for an ASCII or UTF-8 literal: an
// exact str compares by content; any other object through its own __eq__
// and the truth of what that returns, as the interpreter would.
bool equals(py::handle value, const char *literal);

// The int literal of a source line (`steps == 0`, `range(1, n)`) as a Python int.
inline py::int_ int_(long long value) { return py::int_(value); }

// int(value), the builtin: an exact int unchanged, a float truncated toward
// zero, a str parsed, anything else through __int__ / __index__ / __trunc__,
// with the builtin's own errors.  (A declared-int argument takes as_int.)
py::object to_int(py::handle value);

// format(value, spec) and str(value).  str() keeps what UTF-8 cannot hold
// (a file name's undecodable bytes, surrogate-escaped by os.listdir) as
// surrogates, which text() gives back, so a message can quote any str.
std::string format(py::handle value, const char *spec);
std::string str(py::handle value);

// The str of a message built by str(): UTF-8 with surrogates passed.
py::str text(const std::string &utf8);

// warnings.warn(message, category)
void warn(const std::string &message, PyObject *category = PyExc_UserWarning);

// assert cond, message (skipped under -O).
void check_assert(bool condition, const char *message);

// `with cm: body()`, exited on every path as the statement would.
py::object with(py::handle cm, const std::function<py::object(py::object)> &body);

// ---------------------------------------------------------------------------
// Calls in Python's evaluation order (call.cpp)
//
// Within one statement Python evaluates left to right: the callee first
// (with the attribute lookup that names it), then each positional argument,
// then each keyword value or `**mapping`.  C++ leaves the order of function
// arguments unspecified, and pybind11's `obj.attr("m")(args...)` looks `m` up
// only after the arguments.  The clauses of a braced list, though, run in
// order, so write the whole call as one list, the callee first:
//
//     // self.pool1 = nn.MaxPool1d(**self.pool1_params)
//     self.attr("pool1") = invoke({method(call.global("nn"), "MaxPool1d"), kwargs(attr(self, "pool1_params"))});
//
//     // nn.Conv2d(1, C, kernel_size=self.kernel_size, stride=(self.time_stride1, 1))
//     invoke({method(call.global("nn"), "Conv2d"), 1, C, kw("kernel_size", attr(self, "kernel_size")),
//             kw("stride", tuple_of({attr(self, "time_stride1"), 1}))});
//
//     // x, w = self.self_attn(x, key_padding_mask=mask)
//     auto out = unpack(invoke({method(self, "self_attn"), x, kw("key_padding_mask", mask)}), 2);
//
// `method(obj, "m")` is the callee of `obj.m(...)`; `attr` reads any other
// attribute at once (an accessor would wait); a plain callee is any object
// (`call.global("SpeechFrontend")`).  Write `call.global("nn")` at each use,
// as the source names `nn` at each use.  Positional entries come before
// keyword entries, as in the source.  Names given as C strings are interned
// once per module (see `intern`), and the call is a vectorcall without a
// tuple or dict, so this is also the cheapest way into torch.

// One entry of an `invoke` list: a positional value, a keyword (`kw`) or a
// `**mapping` (`kwargs`).  Converts from Python objects, accessors (read at
// once), C numbers, bool and strings.
class Arg {
public:
    enum Kind { Positional, Keyword, Mapping };

    Arg(py::handle value) : value_(py::reinterpret_borrow<py::object>(value)) {}
    Arg(py::object value) : value_(std::move(value)) {}
    template <typename Policy>
    Arg(const py::detail::accessor<Policy> &value) : value_(py::object(value)) {}
    Arg(int value);
    Arg(long value);
    Arg(long long value);
    Arg(double value);
    Arg(bool value);
    Arg(const char *value);
    Arg(const std::string &value);

    Kind kind() const { return kind_; }
    const char *name() const { return name_; }
    const py::object &value() const { return value_; }
    // The instance a callee made by `method` is called with (else null).
    const py::object &self() const { return self_; }

private:
    friend Arg kw(const char *name, Arg value);
    friend Arg kwargs(Arg mapping);
    friend Arg method(py::handle obj, const char *name);
    Kind kind_ = Positional;
    const char *name_ = nullptr;
    py::object value_;
    py::object self_;
};

// name=value inside an `invoke` list.
Arg kw(const char *name, Arg value);

// **mapping inside an `invoke` list, with the interpreter's rules: an exact
// dict, or any object with keys() and item access (a list of pairs is not
// one: TypeError "... argument after ** must be a mapping, not list"); keys
// must be str; a key given twice raises "got multiple values for keyword
// argument".
Arg kwargs(Arg mapping);

// callee(args...): the list's first entry is the callee, the others its
// arguments, all evaluated in the order written.
py::object invoke(std::initializer_list<Arg> callee_then_args);

// The callee of `obj.name(...)`, as the first entry of an `invoke` list:
// looked up at once, the way the interpreter looks up a method to call, so
// a method of the type is called with `obj` and no bound method is made
// (an attribute of the instance, or anything else, is called as it is).
//
//     // lengths = input_lengths.unsqueeze(1)
//     py::object lengths = invoke({method(input_lengths, "unsqueeze"), 1});
Arg method(py::handle obj, const char *name);

// obj.name, looked up now.
py::object attr(py::handle obj, const char *name);

// (a, b, ...) and [a, b, ...], the items evaluated in the order written
// (py::make_tuple's arguments are not).
py::tuple tuple_of(std::initializer_list<Arg> items);
py::list list_of(std::initializer_list<Arg> items);

// ---------------------------------------------------------------------------
// Console trees (console.cpp)
//
// Echoes, metric trees and summaries print as a tree under a header line, one
// print() per line at the moment the line is due: the caller works out a
// line's text (reading its configuration key) right before printing it, so an
// error raised for a later line leaves exactly the earlier lines on the
// console.
//
//     🔧 Configuring Optimizer:        header("\n🔧 Configuring Optimizer:")
//     ├── Parameter Groups:            item(1, ...)
//     │   ├── Group: encoder           item(2, ...)
//     │   │   └── Patterns: ['enc']    item(3, ..., true)
//     └── SGD Specific:                item(1, ..., true)
//         └── Momentum: 0.9            item(2, ..., true)

// The prefix of one tree line: for each level above it, "│   " when the
// ancestor at that level was not the last of its siblings, "    " when it
// was; then "└── " for a last item, "├── " for any other.
std::string tree_prefix(const std::vector<bool> &ancestors_last, bool last);

// Streams one tree, printing through the `print` of the calling module (looked
// up at every line, so a patched print sees each one).  Each item's ancestors
// are the items printed last at the levels above it.  Lives inside the
// callable's body: it keeps a reference to `call`.
class Tree {
public:
    explicit Tree(const Call &call) : call_(call) {}

    // print(text), and a fresh tree below it.
    void header(const std::string &text);
    // print(tree_prefix(...) + text) at `depth` (1 is the top level).
    void item(int depth, const std::string &text, bool last = false);
    void last(int depth, const std::string &text) { item(depth, text, true); }
    // print(text) with no prefix, leaving the tree as it is.
    void line(const std::string &text);

private:
    const Call &call_;
    std::vector<bool> last_;  // per level: whether its latest item was last
};

// Number formats of console messages, through Python's format().
std::string fixed(py::handle value, int decimals);  // format(value, ".<decimals>f")
std::string thousands(py::handle value);             // format(value, ",")

// ---------------------------------------------------------------------------
// Names

// The str `text`, interned once and kept in the state of the module whose
// callable is running (or initialising), so looking a name up costs no new
// string.  Outside any module's callable: a fresh interned str.
py::str intern(const char *text);

// ---------------------------------------------------------------------------
// Module definition

// Runs `init` in the module's exec step; errors pass out as themselves.
int exec_module(PyObject *module, void (*init)(py::module_ &));

// The module state's size and its release (the module's names); used by BRIDGE_MODULE.
extern const Py_ssize_t module_state_size;
void free_module_state(void *module);

}  // namespace bridge

// Defines PyInit_<name> with multi-phase initialisation; `doc` is the module's
// docstring (help()'s DESCRIPTION), `init` fills the module.
#define BRIDGE_MODULE(name, doc, init)                                              \
    static int bridge_exec_##name(PyObject *m) { return ::bridge::exec_module(m, init); } \
    extern "C" PYBIND11_EXPORT PyObject *PyInit_##name() {                         \
        static PyModuleDef_Slot slots[] = {{Py_mod_exec, (void *)bridge_exec_##name},  \
                                           {0, nullptr}};                          \
        static PyModuleDef def = {PyModuleDef_HEAD_INIT, #name, doc,                 \
                                  ::bridge::module_state_size, nullptr, slots,     \
                                  nullptr, nullptr, ::bridge::free_module_state};  \
        return PyModuleDef_Init(&def);                                             \
    }
