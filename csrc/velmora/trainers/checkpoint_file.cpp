// The checkpoint file of velmora.trainers.trainer_core: what a checkpoint
// may hold and how a written one is checked.
//
// Guarantees: a value that torch.load(weights_only=True) could not restore
// (a tensor whose storage is smaller than its view, or holds no whole number
// of its elements, among them) or that torch.save could not write (two
// tensors viewing one storage as two dtypes, a tensor of a dtype it has no
// storage type for)
// is refused with TypeError naming its place before anything is written
// (NumPy numbers and arrays and paths are stored as plain data instead), a
// value nested deeper than the walk's bound or holding itself with
// RecursionError naming its place; a written file replaces the previous
// checkpoint only once it is proved to load: each storage record of the size
// its pickle gives it, then by its pickle alone when the proof holds,
// otherwise by torch's own read-back; and an OSError or KeyboardInterrupt
// inside torch's writer leaves as itself.
#include "checkpoint_file.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace velmora_checkpoint {

namespace {

// A storage as torch.save has met it so far: the dtype it keys it by, the
// dtype of the first tensor (not made from a NumPy array) to view it, the
// tensors made from NumPy arrays that view it, and the storage, held so that
// its data_ptr is not given to another while the walk runs.
struct Viewed {
    py::object key, dtype;
    bool by_tensor = false;
    std::vector<py::object> from_arrays;
    py::object storage;
};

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
    py::object strided, quint4x2, quint2x4;
    // torch.Tensor.untyped_storage and the like, called through the class:
    // an attribute of that name set on a tensor cannot stand in for them.
    py::object untyped_storage, storage_offset, stride, is_contiguous, storage_nbytes;
    py::object ordered_dict;
    py::object path_like, fspath, fsdecode;
    // What torch.save keys a storage's dtype by (see view_storage): its
    // data_ptr, and uint8 for the dtypes torch.storage._new_dtypes() names,
    // whose storage it writes untyped; new_dtypes is null when torch has no
    // such set, and then the rule is left to torch.save.
    py::object storage_data_ptr, new_dtypes, uint8;
    // How it counts the elements of a storage of each other dtype (see
    // storage_unit): torch.storage._dtype_to_storage_type_map() and
    // torch._utils._element_size, null when torch has no such map or function.
    py::object storage_types, element_size;
    py::object set_, clone;
    // The layouts whose tensors torch.save writes as tensors of their parts.
    py::object sparse_coo, sparse_csr, sparse_csc, sparse_bsr, sparse_bsc;

    // The walk's own state.  The recursion levels that torch.save may take
    // below the checkpoint (budget, see plain_data), each storage checked,
    // with the bytes its tensor's view needs of it, and each storage viewed,
    // by the data_ptr torch.save keys it by (view_storage).  When `find` is
    // set, the walk goes again to name the first tensor to view the storage
    // at that data_ptr, in `first_viewer`.
    int budget = INT_MAX;
    StorageExtents extents;
    std::unordered_map<uintptr_t, Viewed> viewed;
    uintptr_t find = 0;
    std::string first_viewer;
    // storage_unit's answer for each dtype met
    std::vector<std::pair<py::object, long long>> units;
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
    types.quint4x2 = attr(torch, "quint4x2");
    types.quint2x4 = attr(torch, "quint2x4");
    types.untyped_storage = attr(types.tensor, "untyped_storage");
    types.storage_offset = attr(types.tensor, "storage_offset");
    types.stride = attr(types.tensor, "stride");
    types.is_contiguous = attr(types.tensor, "is_contiguous");
    types.storage_nbytes = attr(attr(torch, "UntypedStorage"), "nbytes");
    types.ordered_dict = attr(py::module_::import("collections"), "OrderedDict");
    types.storage_data_ptr = attr(attr(torch, "UntypedStorage"), "data_ptr");
    py::object new_dtypes = py::getattr(attr(torch, "storage"), "_new_dtypes", py::none());
    if (!new_dtypes.is_none()) types.new_dtypes = new_dtypes();
    py::object storage_types = py::getattr(attr(torch, "storage"), "_dtype_to_storage_type_map", py::none());
    if (!storage_types.is_none()) types.storage_types = storage_types();
    py::object element_size = py::getattr(attr(torch, "_utils"), "_element_size", py::none());
    if (!element_size.is_none()) types.element_size = element_size;
    types.uint8 = attr(torch, "uint8");
    types.set_ = attr(types.tensor, "set_");
    types.clone = attr(types.tensor, "clone");
    types.sparse_coo = attr(torch, "sparse_coo");
    types.sparse_csr = attr(torch, "sparse_csr");
    types.sparse_csc = attr(torch, "sparse_csc");
    types.sparse_bsr = attr(torch, "sparse_bsr");
    types.sparse_bsc = attr(torch, "sparse_bsc");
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

// The recursion levels torch.save's pickler takes (protocol 2, CPython
// 3.11), which the walk charges so that it admits only what torch.save can
// store at the interpreter's recursion limit.  From a container to what it
// holds: a list or dict 2 (a dict's keys as its values), a tuple 1, a
// torch.Size 3, a set 4, an OrderedDict 1 to its items and 3 to its
// attributes, a tensor 4 to its attributes.  For a value that holds nothing
// further, at most 4 (bytearray, qscheme, torch.Size), for a tensor at most 9
// (a sparse one).  torch.save's own frames above its pickler take 5, and the
// checkpoint dict 2 to its parts.  The margin is for a save made deeper than
// the check (a configuration checked at construction, saved inside a
// training loop).
enum Levels : int {
    kListLevels = 2, kDictLevels = 2, kTupleLevels = 1, kSizeLevels = 3, kSetLevels = 4,
    kOrderedItemLevels = 1, kOrderedAttributeLevels = 3, kTensorAttributeLevels = 4,
    kScalarLevels = 4, kTensorLevels = 9, kSaveLevels = 5, kPartLevels = 2, kMarginLevels = 50,
    // what 1000 levels can take at most: past it the fixed bound holds alone
    kMostLevels = kMaxDepth * kTensorAttributeLevels + kTensorLevels + kSaveLevels + kMarginLevels + kPartLevels,
};

// The recursion levels left below the interpreter's limit, counted up to `most`.
int recursion_room(int most) {
    int entered = 0;
    while (entered < most && Py_EnterRecursiveCall("") == 0) ++entered;
    for (int i = 0; i < entered; ++i) Py_LeaveRecursiveCall();
    if (entered < most) PyErr_Clear();
    return entered;
}

// The levels a walk from here admits below the checkpoint dict.
int walk_budget() {
    const int room = recursion_room(kMostLevels);
    return room == kMostLevels ? INT_MAX : room - kSaveLevels - kMarginLevels;
}

// A dict key or set element as a message shows it, in at most kKeyText
// characters, written only as far as that bound: a str or bytes cut before
// its repr, a tuple item by item, a tensor by its shape and dtype ("tensor of
// shape (3,) and dtype torch.float32", never printed: its storage may be
// gone), numbers, None, dtypes and devices by their repr, anything else by
// its type ("<pathlib.PosixPath object>"), whose repr could run any code and
// be of any size.
constexpr size_t kKeyText = 80;

std::string qualified_name(py::handle value);

void append_key_text(std::string &out, py::handle key, size_t end, const PlainTypes &types) {
    if (out.size() > end) return;
    PyObject *ptr = key.ptr();
    PyTypeObject *type = Py_TYPE(ptr);
    auto append_repr = [&](py::handle value) { out += str(py::repr(value)); };
    if (type == &PyUnicode_Type) {
        append_repr(py::reinterpret_steal<py::object>(
            PyUnicode_Substring(ptr, 0, static_cast<Py_ssize_t>(kKeyText))));
    } else if (type == &PyBytes_Type) {
        append_repr(py::bytes(PyBytes_AS_STRING(ptr),
                              std::min(static_cast<size_t>(PyBytes_GET_SIZE(ptr)), kKeyText)));
    } else if (type == &PyLong_Type) {
        // a repr of some 620 digits at most, which even the interpreter's
        // lowest int_max_str_digits (640) allows; an int of any size may be a key
        const long long bits = py::cast<long long>(attr(key, "bit_length")());
        if (bits <= 2048) append_repr(key);
        else out += "<int of " + std::to_string(bits) + " bits>";
    } else if (key.is_none() || type == &PyBool_Type || type == &PyFloat_Type || type == &PyComplex_Type ||
               is_exact(key, types.dtype) || is_exact(key, types.device) || is_exact(key, types.layout) ||
               is_exact(key, types.qscheme)) {
        append_repr(key);
    } else if (type == &PyTuple_Type || is_exact(key, types.size)) {
        const bool size = type != &PyTuple_Type;
        out += size ? "torch.Size([" : "(";
        const Py_ssize_t n = PyTuple_GET_SIZE(ptr);
        for (Py_ssize_t i = 0; i < n && out.size() <= end; ++i) {
            if (i > 0) out += ", ";
            append_key_text(out, PyTuple_GET_ITEM(ptr, i), end, types);
        }
        out += size ? "])" : n == 1 ? ",)" : ")";
    } else if (is_exact(key, types.tensor) || is_exact(key, types.parameter)) {
        // a nested tensor has no single shape
        if (truthy(attr(key, "is_nested"))) {
            out += "nested tensor";
        } else {
            out += "tensor of shape ";
            py::object shape = py::reinterpret_steal<py::object>(PySequence_Tuple(attr(key, "shape").ptr()));
            if (!shape) rethrow();
            append_key_text(out, shape, end, types);
        }
        out += " and dtype " + str(attr(key, "dtype"));
    } else {
        out += "<" + qualified_name(key) + " object>";
    }
}

std::string key_text(py::handle key, const PlainTypes &types) {
    std::string out;
    append_key_text(out, key, kKeyText, types);
    if (out.size() > kKeyText) out = out.substr(0, kKeyText - 3) + "...";
    return out;
}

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
    int levels;  // what torch.save's pickler takes down to here, from the checkpoint dict

    static Place of_entry(const char *name, py::handle v) {
        return {Entry, nullptr, v, py::handle(), 0, name, 0, kPartLevels};
    }
    // `charge`: the levels from this place's container to what it holds
    Place at_key(py::handle k, py::handle v, int charge) const {
        return {Key, this, v, k, 0, nullptr, depth + 1, levels + charge};
    }
    Place at_index(Py_ssize_t i, py::handle v, int charge) const {
        return {Index, this, v, py::handle(), i, nullptr, depth + 1, levels + charge};
    }
    Place at_attribute(py::handle name, py::handle v, int charge) const {
        return {Attribute, this, v, name, 0, nullptr, depth + 1, levels + charge};
    }
    Place at_key_tensor(py::handle k, const char *role, bool in_tuple, py::handle tensor, int tensor_levels) const {
        return {KeyTensor, this, tensor, k, in_tuple ? 1 : 0, role, depth + 1, tensor_levels};
    }

    // Up to 12 steps written whole; a longer path as its entry and next 8 steps, "...", its last 2.
    std::string text(const PlainTypes &types) const {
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
                case Key: out += "[" + key_text(p.key, types) + "]"; break;
                case Index: out += "[" + std::to_string(p.index) + "]"; break;
                case Attribute: {
                    // an attribute's name as it is, within the same bound as a key
                    std::string name = PyUnicode_CheckExact(p.key.ptr())
                                           ? str(py::reinterpret_steal<py::object>(PyUnicode_Substring(
                                                 p.key.ptr(), 0, static_cast<Py_ssize_t>(kKeyText) + 1)))
                                           : key_text(p.key, types);
                    if (name.size() > kKeyText) name = name.substr(0, kKeyText - 3) + "...";
                    out += (p.parent->step == KeyTensor ? "" : ".") + name;
                    break;
                }
                case KeyTensor:
                    out += std::string(" has ") + p.entry + " " + key_text(p.key, types) +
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
// only there, where writing it (the text of each key on the way) has the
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

    [[noreturn]] void raise_it(const PlainTypes &types) const {
        if (inner > 0)
            raise(PyExc_RecursionError, path[inner].text(types) + " is " + path[outer].text(types) +
                                            " itself: a checkpoint cannot hold a value that contains itself");
        raise(PyExc_RecursionError, path.back().text(types) + what + " " + std::to_string(depth) +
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
const char *const kWholeElements =
    "a tensor's storage must hold a whole number of elements of its dtype (a copy, made with .clone(), can be "
    "saved)";
const char *const kSavedDtypes =
    "a checkpoint holds tensors of the dtypes torch.save writes (one of another dtype can be saved as its bytes, "
    "viewed with .view(torch.uint8))";

// What of a tensor's storage keeps it from being written or loaded again:
// - Short: the storage holds fewer bytes (`held`) than the view reaches
//   (`needed`).  torch.save writes such a tensor, but no load can rebuild it.
//   A storage shrinks under its tensors with untyped_storage().resize_(0), as
//   offloading code frees one.  Only strided tensors are measured; one of
//   another layout is left to the read-back.
// - Ragged: `held` is no multiple of the `unit` torch.save counts the
//   storage's elements in (storage_unit).  It writes every byte, and declares
//   held // unit elements, a record that torch.load without mmap refuses
//   ("record size (10 bytes) does not match expected size (8 bytes ...)"),
//   however few elements the view has.  A float32 view of 10 bytes of uint8
//   is one.
// - Unwritable: torch.save has no storage type for `dtype` (unit 0), and
//   raises KeyError ("dtype torch.uint4 is not recognized").
// `part` names the tensor of a sparse tensor's whose storage it is.  The
// storage of a tensor measured is kept in types.extents with what its view
// needs, for check_storages_hold to measure again before the write.
struct StorageFault {
    enum Kind { None, Short, Ragged, Unwritable } kind = None;
    long long needed = 0, held = 0, unit = 0;
    py::object dtype;
    const char *part = nullptr;
    explicit operator bool() const { return kind != None; }
};

// The bytes of an element that torch.save counts a storage of `dtype` in: 1
// for the dtypes it writes untyped (new_dtypes), as bytes, and for those it
// names a storage type for (storage_types, FloatStorage and the like)
// torch._utils._element_size(dtype), as its load does; 0 for any other
// dtype, which it cannot write.  1 where torch has no such map, or the size
// cannot be had: the rule is then left to torch.save and the check of the
// written file.  Asked once a walk for each dtype.
long long storage_unit(py::handle dtype, PlainTypes &types) {
    for (const auto &[known, unit] : types.units)
        if (known.is(dtype)) return unit;
    long long unit = 1;
    if (types.new_dtypes && types.storage_types) {
        const int untyped = PySequence_Contains(types.new_dtypes.ptr(), dtype.ptr());
        const int typed = untyped == 0 ? PySequence_Contains(types.storage_types.ptr(), dtype.ptr()) : 0;
        if (untyped < 0 || typed < 0) rethrow();
        if (!untyped && !typed) unit = 0;
        if (typed && types.element_size) {
            PyObject *size = PyObject_CallOneArg(types.element_size.ptr(), dtype.ptr());
            const long long bytes = size != nullptr ? PyLong_AsLongLong(size) : -1;
            Py_XDECREF(size);
            if (PyErr_Occurred()) {
                if (!PyErr_ExceptionMatches(PyExc_Exception)) rethrow();
                PyErr_Clear();
            }
            if (bytes > 1) unit = bytes;
        }
    }
    types.units.emplace_back(py::reinterpret_borrow<py::object>(dtype), unit);
    return unit;
}

// The Ragged or Unwritable fault of a tensor of `dtype` on a storage of
// `held` bytes, if any: one comparison once its dtype is known.  A tensor on
// the meta device has no storage written (torch.save writes its shape).
StorageFault check_elements(py::handle tensor, py::handle dtype, long long held, PlainTypes &types) {
    StorageFault out;
    const long long unit = storage_unit(dtype, types);
    if (unit == 1 || (unit > 1 && held % unit == 0) || truthy(attr(tensor, "is_meta"))) return out;
    out.kind = unit == 0 ? StorageFault::Unwritable : StorageFault::Ragged;
    out.held = held;
    out.unit = unit;
    out.dtype = py::reinterpret_borrow<py::object>(dtype);
    return out;
}

long long as_long_long(PyObject *value) {
    if (value == nullptr) rethrow();
    py::object held = py::reinterpret_steal<py::object>(value);
    const long long out = PyLong_AsLongLong(value);
    if (out == -1 && PyErr_Occurred()) rethrow();
    return out;
}

// The bytes of its storage that a strided tensor of `dtype` reaches, 0 for no elements.
long long view_extent(py::handle tensor, py::handle dtype, PlainTypes &types) {
    const long long offset = as_long_long(PyObject_CallOneArg(types.storage_offset.ptr(), tensor.ptr()));
    // (storage_offset + sum((size_i - 1) * stride_i) + 1) * element_size, nothing for no elements;
    // for a contiguous tensor (most are) storage_offset * element_size + nbytes.
    __int128 needed;
    py::object contiguous = py::reinterpret_steal<py::object>(PyObject_CallOneArg(types.is_contiguous.ptr(), tensor.ptr()));
    if (!contiguous) rethrow();
    if (contiguous.is(py::handle(Py_True))) {
        needed = py::cast<long long>(attr(tensor, "nbytes"));
        if (needed == 0) return 0;
        if (offset != 0) needed += static_cast<__int128>(offset) * py::cast<long long>(attr(tensor, "itemsize"));
    } else {
        // a nested tensor has no sizes and strides to read
        if (truthy(attr(tensor, "is_nested"))) return 0;
        py::object sizes = attr(tensor, "shape");
        py::object strides = py::reinterpret_steal<py::object>(PyObject_CallOneArg(types.stride.ptr(), tensor.ptr()));
        if (!strides) rethrow();
        __int128 last = offset;
        for (Py_ssize_t i = 0, dims = PyTuple_GET_SIZE(sizes.ptr()); i < dims; ++i) {
            long long size = PyLong_AsLongLong(PyTuple_GET_ITEM(sizes.ptr(), i));
            long long stride = PyLong_AsLongLong(PyTuple_GET_ITEM(strides.ptr(), i));
            if (PyErr_Occurred()) rethrow();
            if (size == 0) return 0;
            last += static_cast<__int128>(size - 1) * stride;
        }
        needed = (last + 1) * py::cast<long long>(attr(tensor, "itemsize"));
    }
    // quint4x2 and quint2x4 pack 2 and 4 elements in a byte (their itemsize is 1)
    if (dtype.is(types.quint4x2)) needed = (needed + 1) / 2;
    else if (dtype.is(types.quint2x4)) needed = (needed + 3) / 4;
    return needed > static_cast<__int128>(LLONG_MAX) ? LLONG_MAX : static_cast<long long>(needed);
}

// Where a tensor sits, for the message that refuses it: the value at
// `place`, or a dict key (`role` "a key") or set element ("an element") of
// the container at `place`, that tensor or (in_tuple) one in a tuple;
// `part` names the tensor of a sparse tensor's that torch.save writes
// ("values", "indices").
struct Site {
    const Place *place;
    const char *role = nullptr;
    bool in_tuple = false;
    const char *part = nullptr;

    // "config['x'] is a tensor", "config['x'] has a key holding a tensor", "... whose values are"
    std::string subject(const PlainTypes &types) const {
        std::string out = place->text(types);
        if (role) out += std::string(" has ") + role + (in_tuple ? " holding a tensor" : " that is a tensor");
        else out += " is a tensor";
        return part ? out + " whose " + part + " are" : out;
    }
    // "config['x']", "a key of config['x']", "a tensor in a key of config['x']", "the values of config['x']";
    // below a tensor key's attribute, whose place is a clause, "another tensor (config['x'] has a key ...)"
    std::string noun(const PlainTypes &types) const {
        std::string out = place->text(types);
        for (const Place *p = place; p != nullptr; p = p->parent)
            if (p->step == Place::KeyTensor)
                return "another tensor (" + out + (role ? std::string(" has ") + role : "") + ")";
        if (role) out = std::string(in_tuple ? "a tensor in " : "") + role + " of " + out;
        return part ? std::string("the ") + part + " of " + out : out;
    }
};

// The storage at a data_ptr met with a dtype other than the one it was met
// with before, by two tensors neither made from a NumPy array: thrown to the
// part of the checkpoint the walk started from, which walks again to name
// both tensors.
struct StorageConflict {
    uintptr_t data_ptr;
};

const char *const kOneDtype =
    "tensors that share a storage must view it as one dtype (a copy of one, made with .clone(), can be saved)";

// A storage viewed by `tensor`, as torch.save checks it: it refuses
// ("Cannot save multiple tensors or storages that view the same data as
// different types") a storage met again at the same data_ptr with another
// dtype than before (uint8 for the dtypes it writes untyped), except an
// unallocated one (data_ptr 0).  A tensor made from a NumPy array (`site`
// null) shares the array's memory, but no load restores that sharing: where
// it views a storage as another dtype than before, false says that the array
// must be copied, and where a later tensor does, the earlier tensors made
// from arrays are moved to copies of their own.  Between two other tensors,
// it is TypeError naming both (the second walk, `find`, names the first).
bool view_storage(py::handle tensor, py::handle dtype, py::handle storage, const Site *site, PlainTypes &types) {
    if (!types.new_dtypes) return true;
    PyObject *address = PyObject_CallOneArg(types.storage_data_ptr.ptr(), storage.ptr());
    if (address == nullptr) rethrow();
    const uintptr_t data_ptr = static_cast<uintptr_t>(PyLong_AsUnsignedLongLong(address));
    Py_DECREF(address);
    if (PyErr_Occurred()) rethrow();
    if (data_ptr == 0) return true;
    const int untyped = PySequence_Contains(types.new_dtypes.ptr(), dtype.ptr());
    if (untyped < 0) rethrow();
    py::object key = py::reinterpret_borrow<py::object>(untyped ? types.uint8 : dtype);
    auto [it, fresh] = types.viewed.try_emplace(data_ptr);
    Viewed &seen = it->second;
    if (fresh) {
        seen.key = key;
        seen.storage = py::reinterpret_borrow<py::object>(storage);
    } else if (!seen.key.is(key)) {
        if (site == nullptr) return false;
        if (seen.by_tensor) {
            if (types.find == 0) throw StorageConflict{data_ptr};
            raise(PyExc_TypeError,
                  site->subject(types) + " of dtype " + str(dtype) + " on a storage viewed as " + str(seen.dtype) +
                      " by " + (types.first_viewer.empty() ? std::string("another tensor") : types.first_viewer) +
                      ", which torch.save cannot write; " + kOneDtype);
        }
        // t.set_(t.clone()) for each tensor made from an array so far: the
        // walk made them, and only the checkpoint holds them.
        for (const py::object &made : seen.from_arrays) {
            py::object copy = py::reinterpret_steal<py::object>(PyObject_CallOneArg(types.clone.ptr(), made.ptr()));
            if (!copy) rethrow();
            invoke({types.set_, made, copy});
        }
        seen.from_arrays.clear();
        seen.key = key;
    }
    if (site == nullptr) {
        seen.from_arrays.push_back(py::reinterpret_borrow<py::object>(tensor));
    } else if (!seen.by_tensor) {
        seen.by_tensor = true;
        seen.dtype = py::reinterpret_borrow<py::object>(dtype);
        if (types.find == data_ptr && types.first_viewer.empty()) types.first_viewer = site->noun(types);
    }
    return true;
}

// The tensors torch.save writes for a sparse tensor, each viewing a storage:
// the fault of the first whose storage torch.save cannot write or no load
// restore (check_elements).
StorageFault view_parts(py::handle tensor, const Site &site, PlainTypes &types) {
    struct Part {
        const char *method, *shown;
    };
    static constexpr Part coo[] = {{"_indices", "indices"}, {"_values", "values"}};
    static constexpr Part by_rows[] = {
        {"crow_indices", "compressed indices"}, {"col_indices", "plain indices"}, {"values", "values"}};
    static constexpr Part by_columns[] = {
        {"ccol_indices", "compressed indices"}, {"row_indices", "plain indices"}, {"values", "values"}};
    py::object layout = attr(tensor, "layout");
    const Part *parts = nullptr;
    size_t n = 0;
    if (layout.is(types.sparse_coo)) parts = coo, n = 2;
    else if (layout.is(types.sparse_csr) || layout.is(types.sparse_bsr)) parts = by_rows, n = 3;
    else if (layout.is(types.sparse_csc) || layout.is(types.sparse_bsc)) parts = by_columns, n = 3;
    for (size_t i = 0; i < n; ++i) {
        // torch.Tensor.values(tensor) and the like, through the class
        py::object part = invoke({attr(types.tensor, parts[i].method), tensor});
        PyObject *storage_ptr = PyObject_CallOneArg(types.untyped_storage.ptr(), part.ptr());
        if (storage_ptr == nullptr) rethrow();
        py::object storage = py::reinterpret_steal<py::object>(storage_ptr);
        py::object dtype = attr(part, "dtype");
        const long long held = as_long_long(PyObject_CallOneArg(types.storage_nbytes.ptr(), storage.ptr()));
        if (StorageFault fault = check_elements(part, dtype, held, types)) {
            fault.part = parts[i].shown;
            return fault;
        }
        Site part_site = site;
        part_site.part = parts[i].shown;
        view_storage(part, dtype, storage, &part_site, types);
    }
    return StorageFault();
}

// A tensor's storage checked: its fault, when it holds less than the view
// needs or torch.save cannot write it for the load to restore, and the dtype
// it is viewed as (view_storage).
StorageFault check_storage(py::handle tensor, const Site &site, PlainTypes &types) {
    if (!attr(tensor, "layout").is(types.strided)) return view_parts(tensor, site, types);
    StorageFault out;
    // torch.Tensor.untyped_storage(tensor); a tensor without a storage of its
    // own (an opaque one) is left to the read-back.
    PyObject *storage_ptr = PyObject_CallOneArg(types.untyped_storage.ptr(), tensor.ptr());
    if (storage_ptr == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_NotImplementedError)) rethrow();
        PyErr_Clear();
        return out;
    }
    py::object storage = py::reinterpret_steal<py::object>(storage_ptr);
    out.held = as_long_long(PyObject_CallOneArg(types.storage_nbytes.ptr(), storage.ptr()));
    py::object dtype = attr(tensor, "dtype");
    if (StorageFault fault = check_elements(tensor, dtype, out.held, types)) return fault;
    out.needed = view_extent(tensor, dtype, types);
    if (out.needed > out.held) {
        out.kind = StorageFault::Short;
        return out;
    }
    if (out.needed > 0) types.extents.storages.emplace_back(storage, out.needed);
    view_storage(tensor, dtype, storage, &site, types);
    return out;
}

// TypeError naming the tensor at `site` and what its storage lacks: "... is
// a tensor whose storage holds 0 of the 16 bytes its view needs, which
// torch.load(weights_only=True) cannot restore; ...", "... has a key
// holding a tensor of dtype torch.float32 on a storage of 10 bytes, no whole
// number of its 4-byte elements, ...", "... is a tensor whose values are of
// dtype torch.uint4, which torch.save cannot write; ...".
[[noreturn]] void refuse_storage(Site site, const StorageFault &fault, const PlainTypes &types) {
    site.part = fault.part;
    const std::string subject = site.subject(types);
    if (fault.kind == StorageFault::Short)
        refuse(subject + " whose storage holds " + std::to_string(fault.held) + " of the " +
                   std::to_string(fault.needed) + " bytes its view needs",
               kWholeStorage);
    if (fault.kind == StorageFault::Ragged)
        refuse(subject + " of dtype " + str(fault.dtype) + " on a storage of " + std::to_string(fault.held) +
                   " bytes, no whole number of its " + std::to_string(fault.unit) + "-byte elements",
               kWholeElements);
    raise(PyExc_TypeError, subject + " of dtype " + str(fault.dtype) + ", which torch.save cannot write; " +
                               kSavedDtypes);
}

// Py_LeaveRecursiveCall() once the scope ends, however it ends.
struct LeaveRecursiveCall {
    LeaveRecursiveCall() = default;
    LeaveRecursiveCall(const LeaveRecursiveCall &) = delete;
    ~LeaveRecursiveCall() { Py_LeaveRecursiveCall(); }
};

// What of a dict key or set element a weights-only load would refuse.  Keys
// and elements are stored as they are (nothing of them is converted): a
// plain scalar, a tensor, or a tuple of such.
struct KeyFault {
    const Place *place;   // the container of the key
    const char *role;     // "a key" or "an element"
    py::handle bad;       // the first part of another type, or of an unloadable form
    py::handle shrunk;    // a tensor whose storage is short, or cannot be written or restored
    StorageFault storage;
    int too_deep = 0;     // the depth of tuples reached past the bound
    struct Attributed {
        py::handle tensor;
        bool in_tuple;
        int levels;  // the pickler's, down to the tensor
    };
    std::vector<Attributed> attributed;  // tensors with attributes
};

// Fills `fault` for `key`, `depth` tuples down and `levels` of the pickler
// below the checkpoint dict; false once the key is known refused whatever
// else it holds (a short storage, a nesting too deep).
bool find_key_fault(py::handle key, PlainTypes &types, KeyFault &fault, int depth, int levels) {
    const bool tensor = is_exact(key, types.tensor) || is_exact(key, types.parameter);
    if (levels > types.budget - (tensor ? kTensorLevels : kScalarLevels)) {
        fault.too_deep = depth;
        return false;
    }
    if (is_plain_scalar(key, types)) return true;
    if (tensor) {
        fault.storage = check_storage(key, Site{fault.place, fault.role, depth > 0}, types);
        if (fault.storage) {
            fault.shrunk = key;
            return false;
        }
        py::object fields = attr(key, "__dict__");
        if (PyDict_Check(fields.ptr()) && PyDict_GET_SIZE(fields.ptr()) > 0)
            fault.attributed.push_back({key, depth > 0, levels});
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
    LeaveRecursiveCall leave;
    const int charge = PyTuple_CheckExact(key.ptr()) ? kTupleLevels : kSizeLevels;
    bool going = true;
    for (py::handle item : key)
        if (!(going = find_key_fault(item, types, fault, depth + 1, levels + charge))) break;
    return going;
}

void check_attributes(py::handle tensor, const Place &holder, PlainTypes &types);

// "config['notes'] has a key <pathlib.PosixPath object> of type
// pathlib.PosixPath", or for an item of a tuple "... has a key (1,
// <pathlib.PosixPath object>) holding a pathlib.PosixPath"; "... has a key
// b'' (empty bytes)", "... holding empty bytes"; "... has a key holding a
// tensor whose storage holds 0 of the 16 bytes its view needs"; "... has a
// key tensor of shape (1,) and dtype torch.float32 whose attribute note has
// type datetime.date".  `levels`: the pickler's down to the key.
void check_key(py::handle key, const char *role, const Place &place, int levels, PlainTypes &types) {
    KeyFault fault{&place, role};
    find_key_fault(key, types, fault, 0, levels);
    if (fault.shrunk) refuse_storage(Site{&place, role, !fault.shrunk.is(key)}, fault.storage, types);
    if (fault.too_deep) throw TooDeep(place, " has " + std::string(role) + " of tuples nested", fault.too_deep);
    if (fault.bad) {
        py::handle bad = fault.bad;
        const char *form = unloadable_form(bad);
        std::string why = bad.is(key) ? (form ? std::string(" (") + form + ")" : " of type " + qualified_name(bad))
                                      : " holding " + (form ? std::string(form) : "a " + qualified_name(bad));
        refuse(place.text(types) + " has " + role + " " + key_text(key, types) + why, kPlainKeys);
    }
    // Attributes set on a tensor key are pickled with it, as on any tensor.
    for (const auto &[tensor, in_tuple, tensor_levels] : fault.attributed)
        check_attributes(tensor, place.at_key_tensor(key, role, in_tuple, tensor, tensor_levels), types);
}

// How plain_data treats the containers and values it meets.
enum class Convert {
    // Tensor attributes, what a NumPy scalar's item() gives: plain as they
    // are, OrderedDicts (with their attributes) among them.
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

py::object plain_data(py::handle value, const Place &place, PlainTypes &types, Convert convert);

// An exact dict or an OrderedDict of a state dict, or an OrderedDict kept
// as it is (`convert` Keep), copied only when an item or an attribute is
// converted.  Each key and value is held while it is used: a path's
// __fspath__ met below may empty the dict.
py::object state_mapping(py::handle value, const Place &place, PlainTypes &types, bool ordered, Convert convert) {
    const int charge = ordered ? kOrderedItemLevels : kDictLevels;
    std::vector<std::pair<py::object, py::object>> changed;
    for (auto item : py::reinterpret_borrow<py::dict>(value)) {
        py::object key = py::reinterpret_borrow<py::object>(item.first);
        py::object entry = py::reinterpret_borrow<py::object>(item.second);
        check_key(key, "a key", place, place.levels + charge, types);
        py::object plain = plain_data(entry, place.at_key(key, entry, charge), types, convert);
        if (!plain.is(entry)) changed.emplace_back(std::move(key), std::move(plain));
    }
    // An OrderedDict pickles its __dict__ with it (the weights-only load restores it).
    py::object fields;
    std::vector<std::pair<py::object, py::object>> changed_fields;
    if (ordered) {
        fields = attr(value, "__dict__");
        for (auto item : py::reinterpret_borrow<py::dict>(fields)) {
            py::object name = py::reinterpret_borrow<py::object>(item.first);
            py::object field = py::reinterpret_borrow<py::object>(item.second);
            py::object plain = plain_data(field, place.at_attribute(name, field, kOrderedAttributeLevels), types,
                                          convert);
            if (!plain.is(field)) changed_fields.emplace_back(std::move(name), std::move(plain));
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

// A NumPy array as a tensor.  The forms that torch.as_tensor refuses are
// copied first (the copies keep a 0-d array 0-d): a byte order other than
// the machine's (a big-endian file's), as array.astype(array.dtype.newbyteorder("=")),
// and a stride that is negative (a reversed view) or no multiple of the
// item size (a field of a structured array), as array.copy().  So is an
// array whose memory the checkpoint views as another dtype elsewhere
// (view_storage): what is stored of it is its values either way.
py::object array_as_tensor(py::handle value, const Place &place, PlainTypes &types) {
    py::object array = py::reinterpret_borrow<py::object>(value);
    py::object dtype = attr(array, "dtype");
    if (!truthy(attr(dtype, "isnative")))
        array = invoke({method(array, "astype"), invoke({method(dtype, "newbyteorder"), "="})});
    const long long itemsize = py::cast<long long>(attr(array, "itemsize"));
    for (py::handle stride_object : attr(array, "strides")) {
        const long long stride = py::cast<long long>(stride_object);
        if (stride < 0 || (itemsize > 0 && stride % itemsize != 0)) {
            array = invoke({method(array, "copy")});
            break;
        }
    }
    py::object tensor;
    auto convert = [&] {
        py::object error = catch_error(PyExc_TypeError, [&] { tensor = types.as_tensor(array); });
        if (error)
            refuse(place.text(types) + " has type " + qualified_name(value) + " of dtype " + str(attr(value, "dtype")));
        // torch.Tensor.untyped_storage(tensor): the array's memory
        return view_storage(tensor, attr(tensor, "dtype"), invoke({types.untyped_storage, tensor}), nullptr, types);
    };
    if (!convert()) {
        array = invoke({method(array, "copy")});
        convert();
    }
    return tensor;
}

// The value as it goes into the checkpoint, converted as `convert` says.
// Anything that cannot be stored raises TypeError naming its place and its
// type.
py::object plain_value(py::handle value, const Place &place, PlainTypes &types, Convert convert) {
    PyObject *ptr = value.ptr();
    if (is_plain_scalar(value, types)) return py::reinterpret_borrow<py::object>(value);
    if (const char *form = unloadable_form(value)) refuse(place.text(types) + " is " + form);

    if (is_exact(value, types.tensor) || is_exact(value, types.parameter)) {
        if (place.levels > types.budget - kTensorLevels) throw TooDeep(place, " is nested", place.depth);
        if (StorageFault fault = check_storage(value, Site{&place}, types)) refuse_storage(Site{&place}, fault, types);
        check_attributes(value, place, types);
        return py::reinterpret_borrow<py::object>(value);
    }

    const bool keep = convert == Convert::Keep;
    if ((convert == Convert::State && PyDict_CheckExact(ptr)) ||
        (convert != Convert::Plain && is_exact(value, types.ordered_dict)))
        return state_mapping(value, place, types, !PyDict_CheckExact(ptr), convert);
    if (keep ? PyDict_CheckExact(ptr) : PyDict_Check(ptr)) {
        // Each key and value held while it is used: a path's __fspath__ met below may empty the dict.
        py::dict out;
        for (auto item : py::reinterpret_borrow<py::dict>(value)) {
            py::object key = py::reinterpret_borrow<py::object>(item.first);
            py::object entry = py::reinterpret_borrow<py::object>(item.second);
            check_key(key, "a key", place, place.levels + kDictLevels, types);
            py::object plain = plain_data(entry, place.at_key(key, entry, kDictLevels), types, convert);
            if (!keep && PyDict_SetItem(out.ptr(), key.ptr(), plain.ptr()) < 0) rethrow();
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
        // what the pickler takes to the items of what is stored: a list, a tuple or a torch.Size
        const int charge = list ? kListLevels : same_type && is_exact(value, types.size) ? kSizeLevels : kTupleLevels;
        py::list out;
        bool copying = !same_type;
        Py_ssize_t i = 0;
        for (py::handle item : value) {
            py::object plain = plain_data(item, place.at_index(i, item, charge), types, convert);
            if (!copying && !plain.is(item)) {
                copying = true;
                for (Py_ssize_t j = 0; j < i; ++j) {
                    // PyList_GetItem checks the index: a path's __fspath__ could shrink the list, or
                    // change an item already walked, so what is copied is walked again.
                    PyObject *earlier_ptr = list ? PyList_GetItem(ptr, j) : PyTuple_GET_ITEM(ptr, j);
                    if (earlier_ptr == nullptr) rethrow();
                    py::object earlier = py::reinterpret_borrow<py::object>(earlier_ptr);
                    out.append(list ? plain_data(earlier, place.at_index(j, earlier, charge), types, convert)
                                    : earlier);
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
        for (py::handle item : value) check_key(item, "an element", place, place.levels + kSetLevels, types);
        return py::reinterpret_borrow<py::object>(value);
    }

    if (!keep && types.numpy) {
        if (py::isinstance(value, types.generic)) {
            // item() would give a datetime, or for nanoseconds a bare int of them.
            if (py::isinstance(value, types.datetime64) || py::isinstance(value, types.timedelta64))
                refuse(place.text(types) + " has type " + qualified_name(value));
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
    refuse(place.text(types) + " has type " + qualified_name(value));
}

py::object plain_data(py::handle value, const Place &place, PlainTypes &types, Convert convert) {
    // Deeper than kMaxDepth, than torch.save could pickle within the
    // interpreter's recursion limit, or inside itself: RecursionError naming
    // the place.
    if (place.depth > kMaxDepth || place.levels > types.budget - kScalarLevels)
        throw TooDeep(place, " is nested", place.depth);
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
        // The limit reached by a call the walk makes here (a tensor's size(), a path's __fspath__).
        if (error.matches(PyExc_RecursionError) && recursion_room(50) < 50)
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
void check_attributes(py::handle tensor, const Place &holder, PlainTypes &types) {
    py::object fields = attr(tensor, "__dict__");
    if (PyDict_Check(fields.ptr()))
        for (auto item : py::reinterpret_borrow<py::dict>(fields)) {
            py::object name = py::reinterpret_borrow<py::object>(item.first);
            py::object field = py::reinterpret_borrow<py::object>(item.second);
            plain_data(field, holder.at_attribute(name, field, kTensorAttributeLevels), types, Convert::Keep);
        }
}

// The globals that torch.save writes for what a checkpoint holds and that
// torch.load(weights_only=True) accepts: the ones it may call, and the ones
// that only stand in a tensor's storage record.  Pickle protocol 2 names the
// builtins module as Python 2 did.
enum class PickleKind : unsigned char {
    Other, Tuple, List, Dict, OrderedDictType, OrderedDict, Callable, Name,
    // with a value the storage records are read from
    Str, Int, StorageType, StorageTuple,
};

struct PickleGlobal {
    PickleKind kind;
    bool proved;        // one the proof knows the weights-only load to take
    int element_size;   // of a storage type
};

PickleGlobal checkpoint_global(std::string_view module, std::string_view name) {
    static constexpr std::string_view callables[][2] = {
        {"torch._utils", "_rebuild_tensor_v2"}, {"torch._utils", "_rebuild_parameter"},
        {"torch", "device"}, {"torch", "Size"}, {"_codecs", "encode"},
        {"__builtin__", "set"}, {"__builtin__", "complex"}, {"__builtin__", "bytearray"},
        {"builtins", "set"}, {"builtins", "complex"}, {"builtins", "bytearray"}};
    static constexpr std::string_view dtype_names[] = {
        "float32", "float64", "float16", "bfloat16", "int64", "int32", "int16", "int8", "uint8", "bool",
        "complex64", "complex128"};
    // The storage types torch.save names, with their element sizes; the
    // first 12 are those of the dtypes above, which the proof knows.
    static constexpr std::pair<std::string_view, int> storage_types[] = {
        {"FloatStorage", 4}, {"DoubleStorage", 8}, {"HalfStorage", 2}, {"BFloat16Storage", 2},
        {"LongStorage", 8}, {"IntStorage", 4}, {"ShortStorage", 2}, {"CharStorage", 1}, {"ByteStorage", 1},
        {"BoolStorage", 1}, {"ComplexFloatStorage", 8}, {"ComplexDoubleStorage", 16},
        {"QUInt8Storage", 1}, {"QInt8Storage", 1}, {"QInt32Storage", 4}, {"QUInt4x2Storage", 1},
        {"QUInt2x4Storage", 1}};
    if (module == "collections" && name == "OrderedDict") return {PickleKind::OrderedDictType, true, 0};
    for (const auto &entry : callables)
        if (module == entry[0] && name == entry[1]) return {PickleKind::Callable, true, 0};
    if (module == "torch") {
        for (std::string_view known : dtype_names)
            if (name == known) return {PickleKind::Name, true, 0};
        for (size_t i = 0; i < std::size(storage_types); ++i)
            if (name == storage_types[i].first) return {PickleKind::StorageType, i < 12, storage_types[i].second};
    }
    // what torch.save writes for a tensor of a dtype it stores untyped (uint16, float8_e4m3fn, ...)
    if (module == "torch.storage" && name == "UntypedStorage") return {PickleKind::StorageType, false, 1};
    return {PickleKind::Other, false, 0};
}

// A storage record as the pickle of a checkpoint names it, in its
// persistent id ("storage", <storage type>, key, location, numel): the
// record "data/<key>", which torch.load reads numel * element size bytes of.
struct StorageRecord {
    std::string_view key;  // UTF-8, as the pickle holds it
    __int128 nbytes;
};

// What a checkpoint's pickle (its data.pkl) says of loading it.
struct PickleScan {
    // Every opcode read up to STOP and every persistent id a storage record:
    // `storages` are all the records torch.load reads, in its order.
    bool complete = false;
    // The pickle certainly loads with torch.load(weights_only=True), given
    // the records it names hold what it says.
    bool proved = true;
    std::vector<StorageRecord> storages;
};

// Whether `text` is UTF-8 as str(data, "utf-8", "surrogatepass") takes it,
// as the unpickler decodes BINUNICODE.
bool utf8_with_surrogates(std::string_view text) {
    const auto *p = reinterpret_cast<const unsigned char *>(text.data());
    const auto *end = p + text.size();
    while (p < end) {
        const unsigned char lead = *p;
        size_t n;
        uint32_t code, least;
        if (lead < 0x80) { ++p; continue; }
        if ((lead & 0xe0) == 0xc0) n = 2, code = lead & 0x1f, least = 0x80;
        else if ((lead & 0xf0) == 0xe0) n = 3, code = lead & 0x0f, least = 0x800;
        else if ((lead & 0xf8) == 0xf0) n = 4, code = lead & 0x07, least = 0x10000;
        else return false;
        if (static_cast<size_t>(end - p) < n) return false;
        for (size_t i = 1; i < n; ++i) {
            if ((p[i] & 0xc0) != 0x80) return false;
            code = (code << 6) | (p[i] & 0x3f);
        }
        if (code < least || code > 0x10ffff) return false;
        p += n;
    }
    return true;
}

// Runs the weights-only unpickler abstractly over the type of each object,
// with the value of each str and int: only the opcodes torch.save writes
// with protocol 2, and only the stack, marks and memo as they are built, so
// that each persistent id is known by its items.  The proof holds while only
// the globals above are met, REDUCE only of those callables with a tuple of
// arguments, BUILD only of a dict on an OrderedDict, APPEND(S) only on a list,
// SETITEM(S) only on a dict or an OrderedDict; anything else only means the
// file is read back by torch itself.  Its cost is a pass over the pickle.
PickleScan scan_pickle(const char *data, size_t size) {
    using Kind = PickleKind;
    struct Item {
        Kind kind;
        std::string_view text = {};  // Str
        int64_t number = 0;          // Int, StorageType (its element size), StorageTuple (its record)
        bool wide = false;           // Int: past int64
    };
    PickleScan scan;
    std::vector<Item> stack, memo;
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
    auto is_tuple = [](Kind kind) { return kind == Kind::Tuple || kind == Kind::StorageTuple; };
    // ("storage", <storage type>, key, location, numel): its record
    auto storage_record = [&](const Item *items) -> bool {
        if (items[0].kind != Kind::Str || items[0].text != "storage" || items[1].kind != Kind::StorageType ||
            items[2].kind != Kind::Str || items[3].kind != Kind::Str || items[4].kind != Kind::Int)
            return false;
        // past int64 elements: more bytes than any file holds
        const __int128 nbytes = items[4].wide ? (static_cast<__int128>(1) << 100)
                                              : static_cast<__int128>(items[4].number) * items[1].number;
        scan.storages.push_back({items[2].text, nbytes});
        return true;
    };
    while (!in.at_end()) {
        const unsigned char op = in.next();
        uint32_t n = 0;
        size_t mark = 0;
        std::string_view module, name;
        switch (op) {
            case 0x80:  // PROTO: torch.save writes 2
                if (in.at_end() || in.next() != 2) return scan;
                break;
            case '.':  // STOP
                scan.complete = true;
                scan.proved = scan.proved && marks.empty() && stack.size() == 1;
                return scan;
            case '(': marks.push_back(stack.size()); break;  // MARK
            case ')': stack.push_back({Kind::Tuple}); break;   // EMPTY_TUPLE
            case ']': stack.push_back({Kind::List}); break;    // EMPTY_LIST
            case '}': stack.push_back({Kind::Dict}); break;    // EMPTY_DICT
            case 'N': case 0x88: case 0x89: stack.push_back({Kind::Other}); break;  // NONE, NEWTRUE, NEWFALSE
            // BININT1, BININT2, BININT (signed), BINFLOAT
            case 'K': if (!le(1, n)) return scan; stack.push_back({Kind::Int, {}, n}); break;
            case 'M': if (!le(2, n)) return scan; stack.push_back({Kind::Int, {}, n}); break;
            case 'J':
                if (!le(4, n)) return scan;
                stack.push_back({Kind::Int, {}, static_cast<int32_t>(n)});
                break;
            case 'G': if (!in.skip(8)) return scan; stack.push_back({Kind::Other}); break;
            case 0x8a: {  // LONG1: n bytes of two's complement, little-endian
                if (!le(1, n)) return scan;
                const char *bytes = data + in.pos;
                if (!in.skip(n)) return scan;
                Item item{Kind::Int};
                const bool negative = n > 0 && (static_cast<unsigned char>(bytes[n - 1]) & 0x80);
                // beyond 8 bytes only the sign's extension fits an int64
                for (uint32_t i = 8; i < n && !item.wide; ++i)
                    item.wide = static_cast<unsigned char>(bytes[i]) != (negative ? 0xff : 0x00);
                if (n > 8 && !item.wide)
                    item.wide = ((static_cast<unsigned char>(bytes[7]) & 0x80) != 0) != negative;
                uint64_t value = little_endian(bytes, std::min<uint32_t>(n, 8));
                if (negative && n < 8) value |= ~uint64_t{0} << (8 * n);
                item.number = static_cast<int64_t>(value);
                stack.push_back(item);
                break;
            }
            case 'X': {  // BINUNICODE
                if (!le(4, n)) return scan;
                std::string_view text(data + in.pos, std::min<size_t>(n, size - in.pos));
                if (!in.skip(n)) return scan;
                if (!utf8_with_surrogates(text)) return scan;
                stack.push_back({Kind::Str, text});
                break;
            }
            case 'c': {  // GLOBAL
                if (!in.line(module) || !in.line(name)) return scan;
                PickleGlobal found = checkpoint_global(module, name);
                scan.proved = scan.proved && found.proved;
                stack.push_back({found.kind, {}, found.element_size});
                break;
            }
            case 't':  // TUPLE
                if (!pop_mark(mark)) return scan;
                if (stack.size() - mark == 5 && storage_record(&stack[mark])) {
                    stack.resize(mark);
                    stack.push_back({Kind::StorageTuple, {}, static_cast<int64_t>(scan.storages.size() - 1)});
                } else {
                    stack.resize(mark);
                    stack.push_back({Kind::Tuple});
                }
                break;
            case 0x85: case 0x86: case 0x87:  // TUPLE1, TUPLE2, TUPLE3
                n = op - 0x84u;
                if (!above_mark(n)) return scan;
                stack.resize(stack.size() - n);
                stack.push_back({Kind::Tuple});
                break;
            case 'R':  // REDUCE: callable(*args)
                if (!above_mark(2)) return scan;
                scan.proved = scan.proved && is_tuple(stack.back().kind);
                stack.pop_back();
                if (stack.back().kind == Kind::OrderedDictType) stack.back() = {Kind::OrderedDict};
                else if (stack.back().kind == Kind::Callable) stack.back() = {Kind::Other};
                else scan.proved = false, stack.back() = {Kind::Other};
                break;
            case 'b':  // BUILD: an OrderedDict's attributes, a dict
                if (!above_mark(2)) return scan;
                scan.proved = scan.proved && stack.back().kind == Kind::Dict;
                stack.pop_back();
                scan.proved = scan.proved && stack.back().kind == Kind::OrderedDict;
                break;
            case 'a':  // APPEND
                if (!above_mark(2)) return scan;
                stack.pop_back();
                scan.proved = scan.proved && stack.back().kind == Kind::List;
                break;
            case 's':  // SETITEM
                if (!above_mark(3)) return scan;
                stack.resize(stack.size() - 2);
                scan.proved = scan.proved &&
                              (stack.back().kind == Kind::Dict || stack.back().kind == Kind::OrderedDict);
                break;
            case 'e': case 'u':  // APPENDS, SETITEMS
                if (!pop_mark(mark) || (op == 'u' && (stack.size() - mark) % 2 != 0)) return scan;
                stack.resize(mark);
                if (!above_mark(1)) return scan;
                scan.proved = scan.proved && (op == 'e' ? stack.back().kind == Kind::List
                                                        : stack.back().kind == Kind::Dict ||
                                                              stack.back().kind == Kind::OrderedDict);
                break;
            case 'Q':  // BINPERSID: a storage record
                if (!above_mark(1) || stack.back().kind != Kind::StorageTuple) return scan;
                stack.back() = {Kind::Other};
                break;
            // BINPUT, LONG_BINPUT; BINGET, LONG_BINGET
            case 'q': if (!le(1, n) || !put(n)) return scan; break;
            case 'r': if (!le(4, n) || !put(n)) return scan; break;
            case 'h': if (!le(1, n) || !get(n)) return scan; break;
            case 'j': if (!le(4, n) || !get(n)) return scan; break;
            default:
                return scan;
        }
    }
    return scan;
}

// The parts of `checkpoint`, replaced by the data they are stored as; the
// walk that names the first tensor of a storage conflict when `find` is set.
StorageExtents walk_checkpoint(const Call &call, py::dict checkpoint, uintptr_t find) {
    PlainTypes types = plain_types(call);
    types.budget = walk_budget();
    types.find = find;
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
            fault.raise_it(types);
        }
    }
    return std::move(types.extents);
}

}  // namespace

// The parts of `checkpoint`, replaced by the data they are stored as.  Two
// tensors that view one storage as two dtypes are found where the second is
// met; the parts as given are walked again to name the first as well.
StorageExtents store_as_plain_data(const Call &call, py::dict checkpoint) {
    py::dict given = py::reinterpret_steal<py::dict>(PyDict_Copy(checkpoint.ptr()));
    if (!given) rethrow();
    try {
        return walk_checkpoint(call, checkpoint, 0);
    } catch (const StorageConflict &conflict) {
        StorageExtents extents = walk_checkpoint(call, given, conflict.data_ptr);
        // Not met again (code the walk ran changed what it holds): the second walk's data is stored.
        if (PyDict_Update(checkpoint.ptr(), given.ptr()) < 0) rethrow();
        return extents;
    }
}

// Each storage the walk measured, measured again right before torch.save
// writes the checkpoint: code the walk ran after it met a tensor (a path's
// __fspath__) may have freed a storage since.  (A thread that frees one while
// torch.save runs is not caught here: only torch's read-back could, and the
// pickle proof skips it.)  Only when
// one falls short is the checkpoint walked again, to refuse that tensor by
// its place.
void check_storages_hold(const Call &call, const StorageExtents &extents, py::dict checkpoint) {
    py::object nbytes = attr(attr(call.global("torch"), "UntypedStorage"), "nbytes");
    for (const auto &[storage, needed] : extents.storages) {
        if (as_long_long(PyObject_CallOneArg(nbytes.ptr(), storage.ptr())) >= needed) continue;
        py::dict again = py::reinterpret_steal<py::dict>(PyDict_Copy(checkpoint.ptr()));
        store_as_plain_data(call, again);
        // The tensor is no longer in the checkpoint: what torch.save writes holds.
        return;
    }
}

// The configuration as every checkpoint stores it, checked and thrown away.
void check_checkpoint_config(const Call &call, py::handle config) {
    uintptr_t find = 0;
    for (int walk = 0; walk < 2; ++walk) {
        PlainTypes types = plain_types(call);
        types.budget = walk_budget();
        types.find = find;
        try {
            plain_data(config, Place::of_entry("config", config), types, Convert::Plain);
            return;
        } catch (const TooDeep &fault) {
            fault.raise_it(types);
        } catch (const StorageConflict &conflict) {
            // walked again to name the first tensor too
            find = conflict.data_ptr;
        }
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

// Inside the handler of a failed save: an OSError of the system (it carries
// an errno) that names the temporary file, or no file at all (a full disk, a
// failed sync), names the checkpoint.  One raised without an errno (an
// alarm handler's TimeoutError) leaves as it was raised.  Naming is best
// effort: an error whose errno or filename cannot be read or set (a subclass
// whose property raises) leaves as it was too.  Only an interrupt raised
// meanwhile (a signal handler's KeyboardInterrupt in such a property) leaves
// instead, the save's error as its __context__.  The paths are str, whose
// str() and == run no Python code, where a pending signal's handler would
// raise.
void name_checkpoint_in_error(py::handle checkpoint_path, py::handle tmp_path) {
    try {
        throw;
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_OSError)) return;
        py::object value = error.value();
        try {
            catch_error(PyExc_Exception, [&] {
                if (attr(value, "errno").is_none()) return;
                py::object shown = attr(value, "filename");
                if (shown.is_none() || equals(shown, str(tmp_path).c_str())) {
                    value.attr("filename") = checkpoint_path;
                    // del error.filename2: the message then shows one file (an
                    // interrupt raised there still leaves)
                    if (PyObject_DelAttrString(value.ptr(), "filename2") < 0) rethrow();
                }
            });
        } catch (py::error_already_set &interrupt) {
            chain_context(interrupt.value(), value);
            throw;
        }
    } catch (...) {
    }
}

// Inside the handler of a failed torch.save.  Its zip writer turns an error
// raised by the file's write into RuntimeError "[enforce fail at
// inline_container.cc:...] . unexpected pos ...", which holds the error only
// in its chain (followed as the interpreter shows it).  The first OSError (a full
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
            raise_object(link);
        }
        // as the interpreter shows the chain: __cause__ when set, else
        // __context__ unless __suppress_context__ (raise ... from None)
        py::object cause = py::reinterpret_steal<py::object>(PyException_GetCause(link));
        py::object next = cause;
        if (!cause || cause.is_none())
            next = reinterpret_cast<PyBaseExceptionObject *>(link)->suppress_context
                       ? py::object()
                       : py::reinterpret_steal<py::object>(PyException_GetContext(link));
        link = next ? next.ptr() : nullptr;  // kept alive by the exception that links to it
    }
}

// The written file checked before it replaces the previous one: the rules
// above should make it always load as load_checkpoint reads it.  The file is
// opened with torch's own zip reader (torch._C.PyTorchFileReader, which
// torch.load reads through), its pickle scanned (scan_pickle), and each
// storage record the pickle names measured in the zip's central directory
// against the bytes the pickle declares for it: torch.load without mmap (as
// load_checkpoint reads) refuses a record of any other size, and one mapped
// does not see it.  Most files are proved then by their pickle alone, at a
// fraction of a millisecond; any other is read back by
// torch.load(weights_only=True), mapped rather than read (what that loads is
// dropped at once: a mapped file cannot be replaced on Windows), or read
// whole where the scan could not name every record (so torch measures them).
// A file that does not load raises TypeError naming the checkpoint, chained
// to torch's error; an OSError (the disk) passes on as itself.
void verify_checkpoint(const Call &call, py::handle checkpoint_path, py::handle tmp_path) {
    const std::string not_saved = "Checkpoint " + str(checkpoint_path) +
                                  " not saved: the file written does not load with torch.load(weights_only=True): ";
    // An error of torch's reader or load is the file's, other than an OSError or a KeyboardInterrupt.
    auto refuse_file = [&](py::error_already_set &error) {
        if (error.matches(PyExc_OSError) || !error.matches(PyExc_Exception)) throw;
        raise_from(PyExc_TypeError, not_saved + str(error.value()), error.value());
    };
    py::object torch = call.global("torch");
    py::object reader_type = py::getattr(attr(torch, "_C"), "PyTorchFileReader", py::none());
    bool measured = false, proved = false;
    if (!reader_type.is_none()) {
        // unbuffered: the reader seeks before each of its few reads, each of which a buffer would fill
        with(call.global("open")(tmp_path, "rb", 0), [&](py::object f) {
            py::object reader, pickled;
            try {
                reader = reader_type(f);
                pickled = invoke({method(reader, "get_record"), "data.pkl"});
            } catch (py::error_already_set &error) {
                refuse_file(error);
            }
            if (!PyBytes_Check(pickled.ptr())) return py::none();
            PickleScan scan = scan_pickle(PyBytes_AS_STRING(pickled.ptr()),
                                          static_cast<size_t>(PyBytes_GET_SIZE(pickled.ptr())));
            if (!scan.complete) return py::none();
            // As torch.load reads them: a key read once with a size other than 0 is not read again.
            std::unordered_map<std::string_view, bool> read;
            py::object record_size = attr(reader, "get_record_size");
            for (const StorageRecord &record : scan.storages) {
                if (read[record.key]) continue;
                py::object key = py::reinterpret_steal<py::object>(PyUnicode_DecodeUTF8(
                    record.key.data(), static_cast<Py_ssize_t>(record.key.size()), "surrogatepass"));
                if (!key) rethrow();
                py::object name = py::str("data/") + key;
                py::object held;
                try {
                    held = invoke({record_size, name});
                } catch (py::error_already_set &error) {
                    refuse_file(error);
                }
                const unsigned long long bytes = PyLong_AsUnsignedLongLong(held.ptr());
                if (PyErr_Occurred()) rethrow();
                if (static_cast<__int128>(bytes) != record.nbytes) {
                    std::string declared = "more than 2**63";
                    if (record.nbytes <= static_cast<__int128>(LLONG_MAX) &&
                        record.nbytes >= static_cast<__int128>(LLONG_MIN))
                        declared = std::to_string(static_cast<long long>(record.nbytes));
                    raise(PyExc_TypeError, not_saved + "its record " + str(name) + " holds " + std::to_string(bytes) +
                                               " bytes where its storage takes " + declared);
                }
                read[record.key] = record.nbytes != 0;
            }
            measured = true;
            proved = scan.proved;
            return py::none();
        });
    }
    if (proved) return;
    try {
        invoke({attr(torch, "load"), tmp_path, kw("map_location", "cpu"), kw("weights_only", true),
                kw("mmap", measured)});
    } catch (py::error_already_set &error) {
        refuse_file(error);
    }
}

}  // namespace velmora_checkpoint
