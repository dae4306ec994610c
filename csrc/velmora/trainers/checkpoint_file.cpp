// The checkpoint file of velmora.trainers.trainer_core: what a checkpoint
// may hold and how a written one is checked.
//
// Guarantees: a value that torch.load(weights_only=True) could not restore
// (a tensor whose storage is smaller than its view among them) is refused
// with TypeError naming its place before anything is written (NumPy numbers
// and arrays and paths are stored as plain data instead), a value nested
// deeper than the walk's bound or holding itself with RecursionError naming
// its place; a written file replaces the previous checkpoint only once it is
// proved to load: by its pickle alone when the proof holds, otherwise by
// torch's own read-back; and an OSError or KeyboardInterrupt inside torch's
// writer leaves as itself.
#include "checkpoint_file.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <string_view>
#include <vector>

namespace velmora_checkpoint {

namespace {

// What a checkpoint may hold: exactly what torch.load(weights_only=True)
// restores of what torch.save writes.  That is None, bool, int, float,
// complex, str, bytes, bytearray, torch.dtype, torch.device, torch.layout,
// torch.qscheme, tensors (plain or Parameter; attributes set on one are saved
// with it and must be such values too), and lists, tuples, torch.Size, sets,
// dicts and OrderedDicts of these.  Anything else pickles by reference to its
// class, which the weights-only load refuses, and with it the whole file.
// Pickle protocol 2 (torch.save's) also writes two values of these types in
// forms the load refuses: b"" as a call of the global `bytes`, and an int
// whose two's-complement form takes 256 bytes or more as LONG4.
struct PlainTypes {
    py::handle numpy;  // null while NumPy is not imported
    py::object generic, ndarray, datetime64, timedelta64;
    py::object as_tensor;
    py::object tensor, parameter, size, dtype, device, layout, qscheme;
    py::object strided;
    py::object ordered_dict;
    py::object path_like, fspath, fsdecode;
};

PlainTypes plain_types(const Call &call) {
    PlainTypes types;
    py::object torch = call.global("torch");
    types.as_tensor = attr(torch, "as_tensor");
    types.tensor = attr(torch, "Tensor");
    types.parameter = attr(attr(torch, "nn"), "Parameter");
    types.size = attr(torch, "Size");
    types.dtype = attr(torch, "dtype");
    types.device = attr(torch, "device");
    types.layout = attr(torch, "layout");
    types.qscheme = attr(torch, "qscheme");
    types.strided = attr(torch, "strided");
    types.ordered_dict = attr(py::module_::import("collections"), "OrderedDict");
    py::object os = call.global("os");
    types.path_like = attr(os, "PathLike");
    types.fspath = attr(os, "fspath");
    types.fsdecode = attr(os, "fsdecode");
    // NumPy is loaded whenever one of its values can be in here (torch loads it).
    PyObject *numpy = PyDict_GetItemString(PyImport_GetModuleDict(), "numpy");
    if (numpy != nullptr) {
        types.numpy = numpy;
        types.generic = attr(numpy, "generic");
        types.ndarray = attr(numpy, "ndarray");
        types.datetime64 = attr(numpy, "datetime64");
        types.timedelta64 = attr(numpy, "timedelta64");
    }
    return types;
}

bool is_exact(py::handle value, const py::object &type) {
    return Py_TYPE(value.ptr()) == reinterpret_cast<PyTypeObject *>(type.ptr());
}

const char *const kEmptyBytes = "empty bytes";
const char *const kHugeInt = "an int outside [-2**2039, 2**2039)";

// The int or bytes value that protocol 2 writes in a form the weights-only
// load refuses, described for the refusal; null for any other value.
const char *unloadable_form(py::handle value) {
    PyObject *ptr = value.ptr();
    if (PyBytes_CheckExact(ptr)) return PyBytes_GET_SIZE(ptr) == 0 ? kEmptyBytes : nullptr;
    if (!PyLong_CheckExact(ptr)) return nullptr;
    int overflow = 0;
    PyLong_AsLongLongAndOverflow(ptr, &overflow);
    if (overflow == 0) return nullptr;
    // LONG1 holds up to 255 bytes of two's complement: -2**2039 <= value < 2**2039,
    // that is (value if value >= 0 else ~value).bit_length() < 2040.
    py::object number = py::reinterpret_borrow<py::object>(value);
    py::object magnitude = overflow > 0 ? number : ~number;
    return py::cast<long long>(magnitude.attr("bit_length")()) < 2040 ? nullptr : kHugeInt;
}

// None, a number, a string, bytes, a dtype, device, layout or qscheme.
bool is_plain_scalar(py::handle value, const PlainTypes &types) {
    PyTypeObject *type = Py_TYPE(value.ptr());
    if (type == &PyLong_Type || type == &PyBytes_Type) return unloadable_form(value) == nullptr;
    return value.is_none() || type == &PyBool_Type || type == &PyFloat_Type || type == &PyUnicode_Type ||
           type == &PyComplex_Type || type == &PyByteArray_Type || is_exact(value, types.dtype) ||
           is_exact(value, types.device) || is_exact(value, types.layout) || is_exact(value, types.qscheme);
}

// How deep the walk below goes, in containers and tensor attributes below a
// part of the checkpoint, whatever the interpreter's recursion limit (the
// lower of the two holds).  Measured in threads of a given stack: a level of
// lists, dicts or tuples takes about 0.5 kB of the C stack, one of tensor
// attributes about 0.75 kB, so 1000 levels stay under 0.75 MB, a tenth of a
// main thread's 8 MB and inside a 1 MB thread.  Real checkpoints nest a few
// levels.
constexpr int kMaxDepth = 1000;

// Where a value sits in the checkpoint, one step from its container:
// config['notes']['started'], training_history[2]['lr'], ....  Written out
// only for the message that refuses it.
struct Place {
    // KeyTensor: a tensor in a dict key or set element (`key`, whose role
    // `entry` is "a key" or "an element"; `index` 1 when a tuple holds it),
    // the holder of that tensor's attributes.
    enum Step { Entry, Key, Index, Attribute, KeyTensor } step;
    const Place *parent;
    py::handle value;  // what sits here, for naming a value that holds itself
    py::handle key;    // Key, Attribute, KeyTensor
    Py_ssize_t index;  // Index, KeyTensor
    const char *entry; // Entry, KeyTensor
    int depth;

    static Place of_entry(const char *name, py::handle v) { return {Entry, nullptr, v, py::handle(), 0, name, 0}; }
    Place at_key(py::handle k, py::handle v) const { return {Key, this, v, k, 0, nullptr, depth + 1}; }
    Place at_index(Py_ssize_t i, py::handle v) const { return {Index, this, v, py::handle(), i, nullptr, depth + 1}; }
    Place at_attribute(py::handle name, py::handle v) const {
        return {Attribute, this, v, name, 0, nullptr, depth + 1};
    }
    Place at_key_tensor(py::handle k, const char *role, bool in_tuple, py::handle tensor) const {
        return {KeyTensor, this, tensor, k, in_tuple ? 1 : 0, role, depth + 1};
    }

    // Up to 12 steps written whole; a longer path as its entry and next 8 steps, "...", its last 2.
    std::string text() const {
        std::vector<const Place *> path;
        for (const Place *p = this; p != nullptr; p = p->parent) path.push_back(p);
        std::string out;
        const size_t n = path.size();
        for (size_t i = 0; i < n; ++i) {
            if (n > 12 && i == 9) out += "...";
            if (n > 12 && i >= 9 && i < n - 2) continue;
            const Place &p = *path[n - 1 - i];
            switch (p.step) {
                case Entry: out += p.entry; break;
                case Key: out += "[" + str(py::repr(p.key)) + "]"; break;
                case Index: out += "[" + std::to_string(p.index) + "]"; break;
                case Attribute: out += (p.parent->step == KeyTensor ? "" : ".") + str(p.key); break;
                case KeyTensor:
                    out += std::string(" has ") + p.entry + " " + str(py::repr(p.key)) +
                           (p.index ? " holding a tensor" : "") + " whose attribute ";
                    break;
            }
        }
        return out;
    }
};

// A walk stopped by its depth bound or by the interpreter's recursion limit,
// thrown to the part of the checkpoint it started from.  Its place is
// copied, for the walk's own places are gone once it unwinds, and written out
// only there, where writing it (the repr of each key on the way) has the
// interpreter's recursion room again.
struct TooDeep {
    std::vector<Place> path;  // outermost first, each the parent of the next
    std::vector<py::object> held;  // what the path names
    size_t outer = 0, inner = 0;  // path[inner] holds the value at path[outer] again, when inner > 0
    std::string what;  // " is nested", " has a key of tuples nested"
    int depth = 0;

    TooDeep(const Place &place, std::string what_, int depth_) : what(std::move(what_)), depth(depth_) {
        for (const Place *p = &place; p != nullptr; p = p->parent) path.push_back(*p);
        std::reverse(path.begin(), path.end());
        for (size_t i = 0; i < path.size(); ++i) {
            path[i].parent = i > 0 ? &path[i - 1] : nullptr;
            held.push_back(py::reinterpret_borrow<py::object>(path[i].value));
            held.push_back(py::reinterpret_borrow<py::object>(path[i].key));
        }
        // The first value met again below itself: a value that holds itself.
        for (size_t j = 1; j < path.size() && inner == 0; ++j)
            for (size_t i = 0; i < j; ++i)
                if (path[i].value.is(path[j].value)) {
                    outer = i;
                    inner = j;
                    break;
                }
    }
    TooDeep(const TooDeep &) = delete;

    [[noreturn]] void raise_it() const {
        if (inner > 0)
            raise(PyExc_RecursionError, path[inner].text() + " is " + path[outer].text() +
                                            " itself: a checkpoint cannot hold a value that contains itself");
        raise(PyExc_RecursionError, path.back().text() + what + " " + std::to_string(depth) +
                                        " levels deep; a checkpoint holds values nested at most " +
                                        std::to_string(kMaxDepth) +
                                        " levels deep (and within the interpreter's recursion limit)");
    }
};

// The type as its module names it: "datetime.date", "pathlib.PosixPath", "frozenset".
std::string qualified_name(py::handle value) {
    py::handle type = py::type::handle_of(value);
    std::string module = str(attr(type, "__module__"));
    std::string name = str(attr(type, "__qualname__"));
    return module == "builtins" ? name : module + "." + name;
}

const char *const kPlainValues =
    "a checkpoint holds only None, bool, int (from -2**2039 to 2**2039 - 1), float, complex, str, bytes (not "
    "empty), tensors, torch dtypes and devices, NumPy numbers and arrays, paths (stored as str), and lists, "
    "tuples, sets and dicts of these";
const char *const kPlainKeys =
    "dict keys and set elements are stored as they are: None, bool, int (from -2**2039 to 2**2039 - 1), float, "
    "complex, str, bytes (not empty), tensors, torch dtypes and devices, and tuples of these";

// TypeError "<what>, which torch.load(weights_only=True) cannot restore;
// <what it can>", raised before anything is written.
[[noreturn]] void refuse(const std::string &what, const char *plain = kPlainValues) {
    raise(PyExc_TypeError, what + ", which torch.load(weights_only=True) cannot restore; " + plain);
}

const char *const kWholeStorage =
    "a tensor's storage must hold its whole view (one resized smaller, as offloading does, must be restored "
    "before a save)";

// The bytes a tensor's view reaches in its storage, and the bytes the storage
// holds, when the storage holds fewer: torch.save writes such a tensor, but
// no load can rebuild it.  A storage shrinks under its tensors with
// untyped_storage().resize_(0), as offloading code frees one.  Only strided
// tensors are measured; one of another layout is left to the read-back.
struct Shortfall {
    long long needed = 0, held = 0;
    explicit operator bool() const { return needed > held; }
};

Shortfall storage_shortfall(py::handle tensor, const PlainTypes &types) {
    Shortfall out;
    if (!attr(tensor, "layout").is(types.strided)) return out;
    // A tensor without a storage of its own (an opaque one) is left to the read-back.
    PyObject *storage = PyObject_CallMethodNoArgs(tensor.ptr(), intern("untyped_storage").ptr());
    if (storage == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_NotImplementedError)) rethrow();
        PyErr_Clear();
        return out;
    }
    const long long held = py::cast<long long>(invoke({method(py::reinterpret_steal<py::object>(storage), "nbytes")}));
    const long long offset = py::cast<long long>(invoke({method(tensor, "storage_offset")}));
    // (storage_offset + sum((size_i - 1) * stride_i) + 1) * element_size, nothing for no elements;
    // for a contiguous tensor (most are) storage_offset * element_size + nbytes.
    __int128 needed;
    if (invoke({method(tensor, "is_contiguous")}).is(py::handle(Py_True))) {
        needed = py::cast<long long>(attr(tensor, "nbytes"));
        if (needed == 0) return out;
        if (offset != 0) needed += static_cast<__int128>(offset) * py::cast<long long>(attr(tensor, "itemsize"));
    } else {
        // a nested tensor has no sizes and strides to read
        if (truthy(attr(tensor, "is_nested"))) return out;
        py::object sizes = attr(tensor, "shape");
        py::object strides = invoke({method(tensor, "stride")});
        __int128 last = offset;
        for (Py_ssize_t i = 0, dims = PyTuple_GET_SIZE(sizes.ptr()); i < dims; ++i) {
            long long size = PyLong_AsLongLong(PyTuple_GET_ITEM(sizes.ptr(), i));
            long long stride = PyLong_AsLongLong(PyTuple_GET_ITEM(strides.ptr(), i));
            if (PyErr_Occurred()) rethrow();
            if (size == 0) return out;
            last += static_cast<__int128>(size - 1) * stride;
        }
        needed = (last + 1) * py::cast<long long>(attr(tensor, "itemsize"));
    }
    out.held = held;
    out.needed = needed > static_cast<__int128>(LLONG_MAX) ? LLONG_MAX : static_cast<long long>(needed);
    return out;
}

std::string shortfall_text(const Shortfall &s) {
    return "whose storage holds " + std::to_string(s.held) + " of the " + std::to_string(s.needed) +
           " bytes its view needs";
}

// What of a dict key or set element a weights-only load would refuse.  Keys
// and elements are stored as they are (nothing of them is converted): a
// plain scalar, a tensor, or a tuple of such.
struct KeyFault {
    py::handle bad;       // the first part of another type, or of an unloadable form
    py::handle shrunk;    // a tensor whose storage is short (the key is then never shown: repr would read it)
    Shortfall shortfall;
    int too_deep = 0;     // the depth of tuples reached past the bound
    std::vector<std::pair<py::handle, bool>> attributed;  // tensors with attributes; whether a tuple holds them
};

// Fills `fault` for `key`, `depth` tuples down; false once the key is known
// refused whatever else it holds (a short storage, a nesting too deep).
bool find_key_fault(py::handle key, const PlainTypes &types, KeyFault &fault, int depth) {
    if (is_plain_scalar(key, types)) return true;
    if (is_exact(key, types.tensor) || is_exact(key, types.parameter)) {
        fault.shortfall = storage_shortfall(key, types);
        if (fault.shortfall) {
            fault.shrunk = key;
            return false;
        }
        py::object fields = attr(key, "__dict__");
        if (PyDict_Check(fields.ptr()) && PyDict_GET_SIZE(fields.ptr()) > 0)
            fault.attributed.emplace_back(key, depth > 0);
        return true;
    }
    if (!PyTuple_CheckExact(key.ptr()) && !is_exact(key, types.size)) {
        if (!fault.bad) fault.bad = key;
        return true;
    }
    if (depth >= kMaxDepth || Py_EnterRecursiveCall(" while preparing a checkpoint") != 0) {
        if (PyErr_Occurred() && !PyErr_ExceptionMatches(PyExc_RecursionError)) rethrow();
        PyErr_Clear();
        fault.too_deep = depth + 1;
        return false;
    }
    bool going = true;
    for (py::handle item : key)
        if (!(going = find_key_fault(item, types, fault, depth + 1))) break;
    Py_LeaveRecursiveCall();
    return going;
}

void check_attributes(py::handle tensor, const Place &holder, const PlainTypes &types);

// "config['notes'] has a key PosixPath('a') of type pathlib.PosixPath", or
// for an item of a tuple "... has a key (1, PosixPath('a')) holding a
// pathlib.PosixPath"; "... has a key b'' (empty bytes)", "... holding empty
// bytes"; "... has a key holding a tensor whose storage holds 0 of the 16
// bytes its view needs"; "... has a key tensor([1.]) whose attribute note
// has type datetime.date".
void check_key(py::handle key, const char *role, const Place &place, const PlainTypes &types) {
    KeyFault fault;
    find_key_fault(key, types, fault, 0);
    if (fault.shrunk)
        refuse(place.text() + " has " + role + (fault.shrunk.is(key) ? " that is a tensor " : " holding a tensor ") +
                   shortfall_text(fault.shortfall),
               kWholeStorage);
    if (fault.too_deep) throw TooDeep(place, " has " + std::string(role) + " of tuples nested", fault.too_deep);
    if (fault.bad) {
        std::string shown = str(py::repr(key));
        if (shown.size() > 80) shown = shown.substr(0, 77) + "...";
        py::handle bad = fault.bad;
        const char *form = unloadable_form(bad);
        std::string why = bad.is(key) ? (form ? std::string(" (") + form + ")" : " of type " + qualified_name(bad))
                                      : " holding " + (form ? std::string(form) : "a " + qualified_name(bad));
        refuse(place.text() + " has " + role + " " + shown + why, kPlainKeys);
    }
    // Attributes set on a tensor key are pickled with it, as on any tensor.
    for (const auto &[tensor, in_tuple] : fault.attributed)
        check_attributes(tensor, place.at_key_tensor(key, role, in_tuple, tensor), types);
}

// How plain_data treats the containers and values it meets.
enum class Convert {
    // Tensor attributes, what a NumPy scalar's item() gives: plain as they are.
    Keep,
    // The history and the configuration: NumPy scalars become Python numbers,
    // NumPy arrays tensors, os.PathLike values str, and dict, list and tuple
    // subclasses plain dicts, lists and tuples.
    Plain,
    // The state dicts: the same values converted, in copies of the containers
    // that hold them.  Dicts, OrderedDicts (with their attributes, such as a
    // model state dict's _metadata), lists, tuples and torch.Size keep their
    // types, and a container with nothing to convert is returned itself;
    // other subclasses become plain ones, as above.
    State,
};

py::object plain_data(py::handle value, const Place &place, const PlainTypes &types, Convert convert);

// An exact dict or an OrderedDict of a state dict, copied only when an item
// or an attribute is converted.
py::object state_mapping(py::handle value, const Place &place, const PlainTypes &types, bool ordered) {
    std::vector<std::pair<py::handle, py::object>> changed;  // keys are held by `value`
    for (auto item : py::reinterpret_borrow<py::dict>(value)) {
        check_key(item.first, "a key", place, types);
        py::object plain = plain_data(item.second, place.at_key(item.first, item.second), types, Convert::State);
        if (!plain.is(item.second)) changed.emplace_back(item.first, std::move(plain));
    }
    // An OrderedDict pickles its __dict__ with it (the weights-only load restores it).
    py::object fields;
    std::vector<std::pair<py::handle, py::object>> changed_fields;
    if (ordered) {
        fields = attr(value, "__dict__");
        for (auto item : py::reinterpret_borrow<py::dict>(fields)) {
            py::object plain =
                plain_data(item.second, place.at_attribute(item.first, item.second), types, Convert::State);
            if (!plain.is(item.second)) changed_fields.emplace_back(item.first, std::move(plain));
        }
    }
    if (changed.empty() && changed_fields.empty()) return py::reinterpret_borrow<py::object>(value);

    // OrderedDict(value) keeps the order and drops the attributes; dict(value) for an exact dict.
    py::object out = ordered ? types.ordered_dict(value) : py::reinterpret_steal<py::object>(PyDict_Copy(value.ptr()));
    if (!out) rethrow();
    for (auto &[k, v] : changed)
        if (PyObject_SetItem(out.ptr(), k.ptr(), v.ptr()) < 0) rethrow();
    if (ordered) {
        py::object out_fields = attr(out, "__dict__");
        if (PyDict_Update(out_fields.ptr(), fields.ptr()) < 0) rethrow();
        for (auto &[k, v] : changed_fields)
            if (PyDict_SetItem(out_fields.ptr(), k.ptr(), v.ptr()) < 0) rethrow();
    }
    return out;
}

// A NumPy array as a tensor.  Two forms that torch.as_tensor refuses are
// copied first (both copies keep a 0-d array 0-d): a byte order other than
// the machine's (a big-endian file's), as array.astype(array.dtype.newbyteorder("=")),
// and a negative stride (a reversed view).
py::object array_as_tensor(py::handle value, const Place &place, const PlainTypes &types) {
    py::object array = py::reinterpret_borrow<py::object>(value);
    py::object dtype = attr(array, "dtype");
    if (!truthy(attr(dtype, "isnative")))
        array = invoke({method(array, "astype"), invoke({method(dtype, "newbyteorder"), "="})});
    for (py::handle stride : attr(array, "strides"))
        if (py::cast<long long>(stride) < 0) {
            array = invoke({method(array, "copy")});
            break;
        }
    py::object tensor;
    py::object error = catch_error(PyExc_TypeError, [&] { tensor = types.as_tensor(array); });
    if (error) refuse(place.text() + " has type " + qualified_name(value) + " of dtype " + str(attr(value, "dtype")));
    return tensor;
}

// The value as it goes into the checkpoint, converted as `convert` says.
// Anything that cannot be stored raises TypeError naming its place and its
// type.
py::object plain_value(py::handle value, const Place &place, const PlainTypes &types, Convert convert) {
    PyObject *ptr = value.ptr();
    if (is_plain_scalar(value, types)) return py::reinterpret_borrow<py::object>(value);
    if (const char *form = unloadable_form(value)) refuse(place.text() + " is " + form);

    if (is_exact(value, types.tensor) || is_exact(value, types.parameter)) {
        if (Shortfall shortfall = storage_shortfall(value, types))
            refuse(place.text() + " is a tensor " + shortfall_text(shortfall), kWholeStorage);
        check_attributes(value, place, types);
        return py::reinterpret_borrow<py::object>(value);
    }

    const bool keep = convert == Convert::Keep;
    if (convert == Convert::State && (PyDict_CheckExact(ptr) || is_exact(value, types.ordered_dict)))
        return state_mapping(value, place, types, !PyDict_CheckExact(ptr));
    if (keep ? PyDict_CheckExact(ptr) : PyDict_Check(ptr)) {
        py::dict out;
        for (auto item : py::reinterpret_borrow<py::dict>(value)) {
            check_key(item.first, "a key", place, types);
            py::object plain = plain_data(item.second, place.at_key(item.first, item.second), types, convert);
            if (!keep) out[item.first] = plain;
        }
        return keep ? py::reinterpret_borrow<py::object>(value) : py::object(out);
    }

    // A state dict's list, tuple or torch.Size keeps its type, and is itself
    // while no item changes: the copy starts at the first item that does.
    const bool same_type = keep || (convert == Convert::State && (PyList_CheckExact(ptr) || PyTuple_CheckExact(ptr) ||
                                                                   is_exact(value, types.size)));
    bool list = same_type ? PyList_CheckExact(ptr) : PyList_Check(ptr);
    bool tuple = same_type ? PyTuple_CheckExact(ptr) || is_exact(value, types.size) : PyTuple_Check(ptr);
    if (list || tuple) {
        py::list out;
        bool copying = !same_type;
        Py_ssize_t i = 0;
        for (py::handle item : value) {
            py::object plain = plain_data(item, place.at_index(i, item), types, convert);
            if (!copying && !plain.is(item)) {
                copying = true;
                for (Py_ssize_t j = 0; j < i; ++j) {
                    // PyList_GetItem checks the index: a path's __fspath__ could shrink the list.
                    PyObject *earlier = list ? PyList_GetItem(ptr, j) : PyTuple_GET_ITEM(ptr, j);
                    if (earlier == nullptr) rethrow();
                    out.append(py::handle(earlier));
                }
            }
            if (copying) out.append(plain);
            ++i;
        }
        if (!copying) return py::reinterpret_borrow<py::object>(value);
        if (list) return std::move(out);
        if (same_type && is_exact(value, types.size)) return types.size(out);
        return py::tuple(out);
    }
    if (PySet_CheckExact(ptr)) {
        for (py::handle item : value) check_key(item, "an element", place, types);
        return py::reinterpret_borrow<py::object>(value);
    }

    if (!keep && types.numpy) {
        if (py::isinstance(value, types.generic)) {
            // item() would give a datetime, or for nanoseconds a bare int of them.
            if (py::isinstance(value, types.datetime64) || py::isinstance(value, types.timedelta64))
                refuse(place.text() + " has type " + qualified_name(value));
            return plain_data(value.attr("item")(), place, types, Convert::Keep);
        }
        if (py::isinstance(value, types.ndarray)) return array_as_tensor(value, place, types);
    }
    if (!keep && py::isinstance(value, types.path_like)) {
        // os.fspath(value), decoded with os.fsdecode when it gives bytes; an exact str either way.
        py::object path = types.fspath(value);
        if (PyBytes_Check(path.ptr())) path = types.fsdecode(path);
        py::object plain = py::reinterpret_steal<py::object>(PyUnicode_FromObject(path.ptr()));
        if (!plain) rethrow();
        return plain;
    }
    refuse(place.text() + " has type " + qualified_name(value));
}

// Whether fewer than 50 levels are left below the interpreter's recursion limit.
bool near_recursion_limit() {
    int entered = 0;
    while (entered < 50 && Py_EnterRecursiveCall("") == 0) ++entered;
    for (int i = 0; i < entered; ++i) Py_LeaveRecursiveCall();
    if (entered == 50) return false;
    PyErr_Clear();
    return true;
}

py::object plain_data(py::handle value, const Place &place, const PlainTypes &types, Convert convert) {
    // Deeper than kMaxDepth or the interpreter's recursion limit, or inside
    // itself: RecursionError naming the place.
    if (place.depth > kMaxDepth) throw TooDeep(place, " is nested", place.depth);
    if (Py_EnterRecursiveCall(" while preparing a checkpoint") != 0) {
        if (!PyErr_ExceptionMatches(PyExc_RecursionError)) rethrow();
        PyErr_Clear();
        throw TooDeep(place, " is nested", place.depth);
    }
    py::object out;
    try {
        out = plain_value(value, place, types, convert);
    } catch (py::error_already_set &error) {
        Py_LeaveRecursiveCall();
        // The limit reached by a call the walk makes here (a tensor's size(), a key's repr).
        if (error.matches(PyExc_RecursionError) && near_recursion_limit())
            throw TooDeep(place, " is nested", place.depth);
        throw;
    } catch (...) {
        Py_LeaveRecursiveCall();
        throw;
    }
    Py_LeaveRecursiveCall();
    return out;
}

// Attributes set on a tensor are pickled with it, and kept as they are.
void check_attributes(py::handle tensor, const Place &holder, const PlainTypes &types) {
    py::object fields = attr(tensor, "__dict__");
    if (PyDict_Check(fields.ptr()))
        for (auto item : py::reinterpret_borrow<py::dict>(fields))
            plain_data(item.second, holder.at_attribute(item.first, item.second), types, Convert::Keep);
}

// The globals that torch.save writes for what a checkpoint holds and that
// torch.load(weights_only=True) accepts: the ones it may call, and the ones
// that only stand in a tensor's storage record.  Pickle protocol 2 names the
// builtins module as Python 2 did.
enum class PickleKind : unsigned char { Other, Tuple, List, Dict, OrderedDictType, OrderedDict, Callable, Name };

PickleKind checkpoint_global(std::string_view module, std::string_view name) {
    static constexpr std::string_view callables[][2] = {
        {"torch._utils", "_rebuild_tensor_v2"}, {"torch._utils", "_rebuild_parameter"},
        {"torch", "device"}, {"torch", "Size"}, {"_codecs", "encode"},
        {"__builtin__", "set"}, {"__builtin__", "complex"}, {"__builtin__", "bytearray"},
        {"builtins", "set"}, {"builtins", "complex"}, {"builtins", "bytearray"}};
    static constexpr std::string_view torch_names[] = {
        "FloatStorage", "DoubleStorage", "HalfStorage", "BFloat16Storage", "LongStorage", "IntStorage",
        "ShortStorage", "CharStorage", "ByteStorage", "BoolStorage", "ComplexFloatStorage",
        "ComplexDoubleStorage", "float32", "float64", "float16", "bfloat16", "int64", "int32", "int16",
        "int8", "uint8", "bool", "complex64", "complex128"};
    if (module == "collections" && name == "OrderedDict") return PickleKind::OrderedDictType;
    for (const auto &entry : callables)
        if (module == entry[0] && name == entry[1]) return PickleKind::Callable;
    if (module == "torch")
        for (std::string_view known : torch_names)
            if (name == known) return PickleKind::Name;
    return PickleKind::Other;
}

// Whether the pickle of a checkpoint (its data.pkl) certainly loads with
// torch.load(weights_only=True).  Runs that unpickler abstractly over the
// type of each object: only the opcodes torch.save writes with protocol 2,
// only the globals above, REDUCE only of those callables with a tuple of
// arguments, BUILD only of a dict on an OrderedDict, APPEND(S) only on a list,
// SETITEM(S) only on a dict or an OrderedDict, BINPERSID only of a tuple,
// memo reads only of slots set before, and no pop below a mark.  Anything
// else is no refusal: it only means the proof fails and the file is read
// back by torch itself.
bool pickle_certainly_loads(const char *data, size_t size) {
    using Kind = PickleKind;
    std::vector<Kind> stack, memo;
    std::vector<size_t> marks;
    stack.reserve(64);
    ByteCursor in{data, size};
    auto le = [&](size_t n, uint32_t &value) {
        uint64_t v = 0;
        if (!in.uint_le(n, v)) return false;
        value = static_cast<uint32_t>(v);
        return true;
    };
    // the objects above the last mark number at least n
    auto above_mark = [&](size_t n) { return stack.size() - (marks.empty() ? 0 : marks.back()) >= n; };
    auto pop_mark = [&](size_t &mark) {
        if (marks.empty()) return false;
        mark = marks.back();
        marks.pop_back();
        return true;
    };
    auto put = [&](uint32_t index) {
        if (!above_mark(1) || index > memo.size()) return false;
        if (index == memo.size()) memo.push_back(stack.back());
        else memo[index] = stack.back();
        return true;
    };
    auto get = [&](uint32_t index) {
        if (index >= memo.size()) return false;
        stack.push_back(memo[index]);
        return true;
    };
    while (!in.at_end()) {
        const unsigned char op = in.next();
        uint32_t n = 0;
        size_t mark = 0;
        std::string_view module, name;
        switch (op) {
            case 0x80:  // PROTO: torch.save writes 2
                if (in.at_end() || in.next() != 2) return false;
                break;
            case '.':  // STOP
                return marks.empty() && stack.size() == 1;
            case '(': marks.push_back(stack.size()); break;  // MARK
            case ')': stack.push_back(Kind::Tuple); break;   // EMPTY_TUPLE
            case ']': stack.push_back(Kind::List); break;    // EMPTY_LIST
            case '}': stack.push_back(Kind::Dict); break;    // EMPTY_DICT
            case 'N': case 0x88: case 0x89: stack.push_back(Kind::Other); break;  // NONE, NEWTRUE, NEWFALSE
            // BININT1, BININT2, BININT, BINFLOAT
            case 'K': if (!in.skip(1)) return false; stack.push_back(Kind::Other); break;
            case 'M': if (!in.skip(2)) return false; stack.push_back(Kind::Other); break;
            case 'J': if (!in.skip(4)) return false; stack.push_back(Kind::Other); break;
            case 'G': if (!in.skip(8)) return false; stack.push_back(Kind::Other); break;
            // LONG1, BINUNICODE
            case 0x8a: if (!le(1, n) || !in.skip(n)) return false; stack.push_back(Kind::Other); break;
            case 'X': if (!le(4, n) || !in.skip(n)) return false; stack.push_back(Kind::Other); break;
            case 'c': {  // GLOBAL
                if (!in.line(module) || !in.line(name)) return false;
                Kind kind = checkpoint_global(module, name);
                if (kind == Kind::Other) return false;
                stack.push_back(kind);
                break;
            }
            case 't':  // TUPLE
                if (!pop_mark(mark)) return false;
                stack.resize(mark);
                stack.push_back(Kind::Tuple);
                break;
            case 0x85: case 0x86: case 0x87:  // TUPLE1, TUPLE2, TUPLE3
                n = op - 0x84u;
                if (!above_mark(n)) return false;
                stack.resize(stack.size() - n);
                stack.push_back(Kind::Tuple);
                break;
            case 'R':  // REDUCE: callable(*args)
                if (!above_mark(2) || stack.back() != Kind::Tuple) return false;
                stack.pop_back();
                if (stack.back() == Kind::OrderedDictType) stack.back() = Kind::OrderedDict;
                else if (stack.back() == Kind::Callable) stack.back() = Kind::Other;
                else return false;
                break;
            case 'b':  // BUILD: an OrderedDict's attributes, a dict
                if (!above_mark(2) || stack.back() != Kind::Dict) return false;
                stack.pop_back();
                if (stack.back() != Kind::OrderedDict) return false;
                break;
            case 'a':  // APPEND
                if (!above_mark(2)) return false;
                stack.pop_back();
                if (stack.back() != Kind::List) return false;
                break;
            case 's':  // SETITEM
                if (!above_mark(3)) return false;
                stack.resize(stack.size() - 2);
                if (stack.back() != Kind::Dict && stack.back() != Kind::OrderedDict) return false;
                break;
            case 'e': case 'u':  // APPENDS, SETITEMS
                if (!pop_mark(mark) || (op == 'u' && (stack.size() - mark) % 2 != 0)) return false;
                stack.resize(mark);
                if (!above_mark(1)) return false;
                if (op == 'e' ? stack.back() != Kind::List
                              : stack.back() != Kind::Dict && stack.back() != Kind::OrderedDict)
                    return false;
                break;
            case 'Q':  // BINPERSID: a storage record
                if (!above_mark(1) || stack.back() != Kind::Tuple) return false;
                stack.back() = Kind::Other;
                break;
            // BINPUT, LONG_BINPUT; BINGET, LONG_BINGET
            case 'q': if (!le(1, n) || !put(n)) return false; break;
            case 'r': if (!le(4, n) || !put(n)) return false; break;
            case 'h': if (!le(1, n) || !get(n)) return false; break;
            case 'j': if (!le(4, n) || !get(n)) return false; break;
            default:
                return false;
        }
    }
    return false;
}

// The bytes of the record "<archive>/data.pkl" of the zip file `f` that
// torch.save wrote, or None when the file is not laid out as expected: the
// end-of-central-directory record last (no comment, no zip64), data.pkl its
// first entry, stored uncompressed.  Every offset and length is checked
// against the file's size before it is sought or read, so a damaged file
// costs no more than its own size.
py::object checkpoint_pickle(py::handle f) {
    // f.seek(0, 2): the file's size
    const uint64_t file_size = py::cast<uint64_t>(invoke({method(f, "seek"), 0, 2}));
    // the n bytes at `offset`, or an empty string when they are not all in the file
    auto read_at = [&](uint64_t offset, uint64_t n) -> std::string {
        if (offset > file_size || n > file_size - offset) return std::string();
        invoke({method(f, "seek"), py::int_(offset)});
        py::bytes chunk = invoke({method(f, "read"), py::int_(n)});
        return std::string(chunk);
    };
    auto u16 = [](const std::string &b, size_t at) { return static_cast<uint32_t>(little_endian(&b[at], 2)); };
    auto u32 = [](const std::string &b, size_t at) { return static_cast<uint32_t>(little_endian(&b[at], 4)); };
    // end of central directory: signature, ..., directory size, directory offset
    if (file_size < 22) return py::none();
    std::string end = read_at(file_size - 22, 22);
    if (end.size() != 22 || u32(end, 0) != 0x06054b50u) return py::none();
    uint32_t directory = u32(end, 16);
    if (directory == 0xffffffffu) return py::none();
    // its first entry: signature, compression, sizes, name, local header offset
    std::string entry = read_at(directory, 46);
    if (entry.size() != 46 || u32(entry, 0) != 0x02014b50u || u16(entry, 10) != 0) return py::none();
    uint32_t length = u32(entry, 20), name_length = u16(entry, 28), local = u32(entry, 42);
    if (length != u32(entry, 24) || length == 0xffffffffu || local == 0xffffffffu) return py::none();
    const std::string suffix = "/data.pkl";
    std::string name = read_at(uint64_t{directory} + 46, name_length);
    if (name.size() != name_length || name.size() <= suffix.size() ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0 ||
        name.find('/') != name.size() - suffix.size())
        return py::none();
    // the local header: signature, ..., name and extra field lengths, then the data
    std::string header = read_at(local, 30);
    if (header.size() != 30 || u32(header, 0) != 0x04034b50u) return py::none();
    uint64_t start = uint64_t{local} + 30 + u16(header, 26) + u16(header, 28);
    std::string pickled = read_at(start, length);
    if (pickled.size() != length) return py::none();
    return py::bytes(pickled);
}

}  // namespace

// The parts of `checkpoint`, replaced by the data they are stored as.
void store_as_plain_data(const Call &call, py::dict checkpoint) {
    PlainTypes types = plain_types(call);
    const std::pair<const char *, Convert> parts[] = {
        {"epoch", Convert::Plain},
        {"model_state_dict", Convert::State},
        {"optimizer_state_dict", Convert::State},
        {"scheduler_state_dict", Convert::State},
        {"scaler_state_dict", Convert::State},
        {"best_metric", Convert::Plain},
        {"training_history", Convert::Plain},
        {"config", Convert::Plain}};
    for (const auto &[name, convert] : parts) {
        py::object part = checkpoint[name];
        try {
            checkpoint[name] = plain_data(part, Place::of_entry(name, part), types, convert);
        } catch (const TooDeep &fault) {
            fault.raise_it();
        }
    }
}

// The configuration as every checkpoint stores it, checked and thrown away.
void check_checkpoint_config(const Call &call, py::handle config) {
    try {
        plain_data(config, Place::of_entry("config", config), plain_types(call), Convert::Plain);
    } catch (const TooDeep &fault) {
        fault.raise_it();
    }
}

// Temporary files that a save of `name` leaves when its process is killed
// inside it: "." + name + "." + 16 lower-case hex digits + ".tmp".
bool is_temporary_of(const std::string &entry, const std::string &name) {
    const std::string prefix = "." + name + ".";
    const size_t hex_digits = 16;
    if (entry.size() != prefix.size() + hex_digits + 4 || entry.compare(0, prefix.size(), prefix) != 0 ||
        entry.compare(entry.size() - 4, 4, ".tmp") != 0)
        return false;
    for (size_t i = prefix.size(); i < prefix.size() + hex_digits; ++i)
        if (!(('0' <= entry[i] && entry[i] <= '9') || ('a' <= entry[i] && entry[i] <= 'f'))) return false;
    return true;
}

// Inside the handler of a failed save: an OSError that names the temporary
// file, or no file at all (a full disk, a failed sync), names the checkpoint.
void name_checkpoint_in_error(py::handle checkpoint_path, py::handle tmp_path) {
    try {
        throw;
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_OSError)) return;
        py::object value = error.value();
        py::object shown = attr(value, "filename");
        if (shown.is_none() || equals(shown, str(tmp_path).c_str())) {
            value.attr("filename") = py::str(checkpoint_path);
            // del error.filename2: the message then shows one file
            if (PyObject_DelAttrString(value.ptr(), "filename2") < 0) PyErr_Clear();
        }
    } catch (...) {
    }
}

// Inside the handler of a failed torch.save.  Its zip writer turns an error
// raised by the file's write into RuntimeError "[enforce fail at
// inline_container.cc:...] . unexpected pos ...", which holds the error only
// in its chain (__cause__, else __context__).  The first OSError (a full
// disk) or BaseException that is no Exception (KeyboardInterrupt,
// SystemExit) found there is raised again as itself, with its traceback;
// anything else passes on unchanged.
void raise_write_error(const py::error_already_set &error) {
    if (!error.matches(PyExc_RuntimeError)) return;
    std::vector<PyObject *> seen;
    PyObject *link = error.value().ptr();
    while (link != nullptr && link != Py_None && seen.size() < 100) {
        for (PyObject *earlier : seen)
            if (earlier == link) return;
        seen.push_back(link);
        if (PyObject_TypeCheck(link, reinterpret_cast<PyTypeObject *>(PyExc_OSError)) ||
            !PyObject_TypeCheck(link, reinterpret_cast<PyTypeObject *>(PyExc_Exception))) {
            // raise link (PyErr_Restore takes the three references)
            PyObject *type = reinterpret_cast<PyObject *>(Py_TYPE(link));
            Py_INCREF(type);
            Py_INCREF(link);
            PyErr_Restore(type, link, PyException_GetTraceback(link));
            throw py::error_already_set();
        }
        py::object cause = py::reinterpret_steal<py::object>(PyException_GetCause(link));
        py::object next = cause && !cause.is_none() ? cause
                                                    : py::reinterpret_steal<py::object>(PyException_GetContext(link));
        link = next ? next.ptr() : nullptr;  // kept alive by the exception that links to it
    }
}

// The written file checked before it replaces the previous one: the rules
// above should make it always load as load_checkpoint reads it.  Most files
// are proved so by their pickle alone (pickle_certainly_loads), which costs a
// fraction of a millisecond; any other is read back by
// torch.load(weights_only=True), mapped rather than read, and what that loads
// is dropped at once (a mapped file cannot be replaced on Windows).  A file
// that does not load raises TypeError naming the checkpoint, chained to
// torch's error; an OSError (the disk) passes on as itself.
void verify_checkpoint(const Call &call, py::handle checkpoint_path, py::handle tmp_path) {
    py::object pickled = with(call.global("open")(tmp_path, "rb"), [](py::object f) { return checkpoint_pickle(f); });
    if (!pickled.is_none() &&
        pickle_certainly_loads(PyBytes_AS_STRING(pickled.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(pickled.ptr()))))
        return;
    try {
        invoke({attr(call.global("torch"), "load"), tmp_path, kw("map_location", "cpu"), kw("weights_only", true),
                kw("mmap", true)});
    } catch (py::error_already_set &error) {
        if (error.matches(PyExc_OSError) || !error.matches(PyExc_Exception)) throw;
        raise_from(PyExc_TypeError,
                   "Checkpoint " + str(checkpoint_path) +
                       " not saved: the file written does not load with torch.load(weights_only=True): " +
                       str(error.value()),
                   error.value());
    }
}

}  // namespace velmora_checkpoint
