// Transcript files of the speech and text corpora: NumPy ".npy" arrays of
// strings, or the bare pickles ndarray.dump() writes, read without running
// anything stored in them.
//
// Guarantees: a pickled transcript is walked opcode by opcode, its frames
// read as pickle's pure-Python unpickler reads them, and the interpreter's
// unpickler is handed only the opcodes the walk admitted, rebuilt without
// frames: it never reads the file's bytes.  Every global the pickle names
// resolves to a stand-in of ours that records its call (encode() and
// bytes() return bytes, taken from a budget of the pickle's size), so no
// byte of the file reaches NumPy's state setters; what it describes is
// checked against the forms NumPy writes and built by us.  Anything else is
// pickle.UnpicklingError naming the file, refused before it takes more time
// or memory than the file's size warrants; no refusal formats what the
// pickle built.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "bridge.h"

namespace velmora_corpus {

using namespace bridge;

// ---------------------------------------------------------------------------
// Transcript loader

// Transcript files are NumPy ".npy" arrays of strings, in one of two forms: a
// string array, read with pickling off, or an array whose payload is a pickle
// (an object array of str, or a NumPy 2 StringDType array).  A file that
// starts with neither NumPy's magic nor a zip signature is, as np.load takes
// it, a bare pickle of an array (ndarray.dump(), pickle.dump at any
// protocol, Python 2's cPickle), which may also be a str array (protocol
// 5's _frombuffer of its data).  The pickle is read by an unpickler that
// resolves each global NumPy's array pickles name to a stand-in of ours; a
// stand-in records how the pickle called it, or makes the bytes of
// encode() and bytes() within a budget.  Nothing from the file reaches
// NumPy's own state setters: once the pickle is read, the loader checks the
// recorded calls against the forms NumPy writes and builds the array itself,
// an object array of str (a str array from the bytes of a pickled one).  Any
// other pickle is pickle.UnpicklingError naming the file.

[[noreturn]] inline void refuse(const std::string &reason) {
    raise(py::module_::import("pickle").attr("UnpicklingError").ptr(), reason);
}

// How many characters of a text from the file a refusal shows.
inline constexpr size_t kShownChars = 80;

// Bytes of the file as a refusal shows them: printable ASCII as it is, any
// other byte as \xNN, cut to kShownChars with "...".
inline std::string shown_bytes(std::string_view bytes) {
    static const char hex[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < bytes.size() && i < kShownChars; ++i) {
        unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (c >= 0x20 && c < 0x7f) {
            text += static_cast<char>(c);
        } else {
            text += "\\x";
            text += hex[c >> 4];
            text += hex[c & 15];
        }
    }
    if (bytes.size() > kShownChars) text += "...";
    return text;
}

// A str the pickle made, as a refusal shows it: its first kShownChars
// characters, "..." after them, what UTF-8 cannot hold (a lone surrogate)
// escaped.
inline std::string shown_text(py::handle text) {
    if (!PyUnicode_Check(text.ptr())) return std::string("<") + Py_TYPE(text.ptr())->tp_name + ">";
    Py_ssize_t length = PyUnicode_GET_LENGTH(text.ptr());
    py::object head = py::reinterpret_steal<py::object>(
        PyUnicode_Substring(text.ptr(), 0, std::min<Py_ssize_t>(length, kShownChars)));
    if (!head) rethrow();
    py::object utf8 =
        py::reinterpret_steal<py::object>(PyUnicode_AsEncodedString(head.ptr(), "utf-8", "backslashreplace"));
    if (!utf8) rethrow();
    std::string shown(PyBytes_AS_STRING(utf8.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(utf8.ptr())));
    return length > static_cast<Py_ssize_t>(kShownChars) ? shown + "..." : shown;
}

// A stand-in's call: __init__(self, *args) keeps the arguments as `args`.
inline py::object Recorded___init__(Call &call) {
    py::tuple args(call.size() - 1);
    for (size_t i = 1; i < call.size(); ++i) args[i - 1] = call[i];
    call[0].attr("args") = args;
    return py::none();
}

// __setstate__(self, state): the pickle's BUILD on a recorded call keeps the
// state as `state`, once.
inline py::object Recorded___setstate__(Call &call) {
    py::object self = call[0];
    if (PyDict_Contains(self.attr("__dict__").ptr(), py::str("state").ptr()) == 1)
        refuse("an object of the pickle is given its state twice");
    self.attr("state") = call[1];
    return py::none();
}

inline const FunctionSpec Recorded_setstate_spec{"__setstate__", {"self", "state"}, nullptr, Recorded___setstate__,
                                                 Kind::Method};

// numpy._core.multiarray._reconstruct(subtype, shape, typecode)
inline const FunctionSpec PickledArray_init_spec{"__init__", {"self", "subtype", "shape", "typecode"}, nullptr,
                                                 Recorded___init__, Kind::Method};
inline const ClassSpec PickledArray_spec{
    "PickledArray", "Stand-in of numpy's _reconstruct: an array as a transcript pickle describes it.\n",
    {&PickledArray_init_spec, &Recorded_setstate_spec}};

// numpy.dtype(descr, align, copy)
inline const FunctionSpec PickledDtype_init_spec{"__init__", {"self", "descr", "align", "copy"}, nullptr,
                                                 Recorded___init__, Kind::Method};
inline const ClassSpec PickledDtype_spec{
    "PickledDtype", "Stand-in of numpy.dtype: a dtype as a transcript pickle describes it.\n",
    {&PickledDtype_init_spec, &Recorded_setstate_spec}};

// numpy._core.multiarray.scalar(dtype, data)
inline const FunctionSpec PickledScalar_init_spec{"__init__", {"self", "dtype", "data"}, nullptr,
                                                  Recorded___init__, Kind::Method};
inline const ClassSpec PickledScalar_spec{
    "PickledScalar", "Stand-in of numpy's scalar: a NumPy scalar as a transcript pickle describes it.\n",
    {&PickledScalar_init_spec, &Recorded_setstate_spec}};

// numpy._core._internal._convert_to_stringdtype_kwargs(coerce, na_object=...)
inline const FunctionSpec PickledStringDType_init_spec{
    "__init__", {"self", "coerce", Param("na_object", nullptr)}, nullptr, Recorded___init__, Kind::Method};
inline const ClassSpec PickledStringDType_spec{
    "PickledStringDType", "Stand-in of numpy's StringDType reconstruction in a transcript pickle.\n",
    {&PickledStringDType_init_spec, &Recorded_setstate_spec}};

// numpy._core.numeric._frombuffer(buf, dtype, shape, order, axis_order=None):
// how protocol 5 pickles a contiguous array without objects, its data as
// one buffer (bytes, or a bytearray for a writable array)
inline const FunctionSpec PickledBuffer_init_spec{
    "__init__", {"self", "buf", "dtype", "shape", "order", Param("axis_order", nullptr)}, nullptr, Recorded___init__,
    Kind::Method};
inline const ClassSpec PickledBuffer_spec{
    "PickledBuffer", "Stand-in of numpy's _frombuffer: an array as a protocol 5 transcript pickle describes it.\n",
    {&PickledBuffer_init_spec, &Recorded_setstate_spec}};

// pandas._libs.tslibs.nattype._nat_unpickle(None): how pandas pickles pd.NaT,
// a StringDType's na_object
inline const FunctionSpec PickledNaT_init_spec{"__init__", {"self", "value"}, nullptr, Recorded___init__,
                                               Kind::Method};
inline const ClassSpec PickledNaT_spec{"PickledNaT", "Stand-in of pandas' NaT in a transcript pickle.\n",
                                       {&PickledNaT_init_spec, &Recorded_setstate_spec}};

// The stand-ins that return data rather than a record: _codecs.encode and
// bytes(), how pickle protocols 0 to 2 store bytes.  They are methods of one
// object, whose `room` is what the pickle being read may still make through
// them, in bytes: each call takes what it returns from `room` before it
// makes it.  The record stand-ins keep their arguments, not copies, and
// make one object of a fixed size per call, as any opcode does; only these
// return something sized by an argument, and a pickle can repeat a call on
// one shared argument for a few bytes each (BINGET BINGET REDUCE).
//
// `room` starts at the pickle's size (`pickle_size`).  A pickler writes
// encode(<str>, "latin1") once per bytes object, the str in the pickle
// beside it (UTF-8, or raw-unicode-escape in protocol 0: at least a byte per
// character), and memoises the bytes it makes; bytes() makes the one shared
// empty bytes.  So what NumPy's pickles make through them never exceeds the
// characters of their own text, and a file that asks for more is refused
// before the bytes are made.
inline void TranscriptCalls_take(py::handle self, Py_ssize_t size) {
    py::str name = intern("room");
    py::object room = self.attr(name);
    py::int_ made(size);
    if (truthy(compare(made, room, Py_GT)))
        refuse("the pickle's calls would make more than the " + str(self.attr("pickle_size")) +
               " bytes of the pickle");
    self.attr(name) = room - made;
}

// encode(self, obj, encoding): _codecs.encode(obj, "latin1"), the str's
// characters taken from `room` first.
inline py::object TranscriptCalls_encode(Call &call) {
    py::handle text = call[1], encoding = call[2];
    if (!PyUnicode_CheckExact(text.ptr()) || !PyUnicode_CheckExact(encoding.ptr()) || !equals(encoding, "latin1"))
        refuse("_codecs.encode is accepted only as encode(str, 'latin1')");
    TranscriptCalls_take(call[0], PyUnicode_GET_LENGTH(text.ptr()));  // a byte per character
    PyObject *data = PyUnicode_AsLatin1String(text.ptr());
    if (data == nullptr) rethrow();
    return py::reinterpret_steal<py::object>(data);
}

inline const FunctionSpec TranscriptCalls_encode_spec{"encode", {"self", "obj", "encoding"}, nullptr,
                                                      TranscriptCalls_encode, Kind::Method};

// bytes(self): the empty bytes, which the interpreter shares: it takes
// nothing from `room`.
inline py::object TranscriptCalls_bytes(Call &call) {
    TranscriptCalls_take(call[0], 0);
    return py::bytes("");
}

inline const FunctionSpec TranscriptCalls_bytes_spec{"bytes", {"self"}, nullptr, TranscriptCalls_bytes,
                                                     Kind::Method};

inline const ClassSpec TranscriptCalls_spec{
    "TranscriptCalls",
    "Stand-ins of the calls of a transcript pickle that return data: what they\n"
    "return is taken from `room`, the bytes the pickle may still make.\n",
    {&TranscriptCalls_encode_spec, &TranscriptCalls_bytes_spec}};

inline py::object TranscriptUnpickler_find_class(Call &call) {
    py::object self = call[0];
    py::object module = call[1];
    py::object name = call[2];
    if (PyUnicode_Check(module.ptr()) && PyUnicode_Check(name.ptr())) {
        py::object stand_ins = self.attr("stand_ins");
        PyObject *found = PyDict_GetItemWithError(stand_ins.ptr(), py::make_tuple(module, name).ptr());
        if (found != nullptr) return py::reinterpret_borrow<py::object>(found);
        if (PyErr_Occurred()) rethrow();
    }
    refuse("global '" + shown_text(module) + "." + shown_text(name) + "' is forbidden in a transcript file");
}

inline const FunctionSpec TranscriptUnpickler_find_class_spec{
    "find_class", {"self", "module", "name"},
    "Resolve a global of the pickle to its stand-in; any other global is refused.\n",
    TranscriptUnpickler_find_class, Kind::Method};

inline const ClassSpec TranscriptUnpickler_spec{
    "TranscriptUnpickler",
    "Unpickler of transcript arrays: the globals of NumPy's array pickles resolve\n"
    "to stand-ins that record their calls; every other global is refused with\n"
    "pickle.UnpicklingError.\n",
    {&TranscriptUnpickler_find_class_spec}};

// The opcodes a transcript pickle may not hold, named for the refusal:
// NumPy's pickles of str arrays (object, str or StringDType, pickle
// protocols 0 to 5, Python 2's protocols 0 and 2) use none of them.  Dicts
// and sets would hash what the pickle built (a deep tuple overflows the C
// stack, colliding keys take quadratic time); POP, DUP and the rest only
// serve pickles of other objects; NEXT_BUFFER and READONLY_BUFFER take a
// buffer handed to the unpickler beside the pickle, which np.load hands
// none.
inline const char *forbidden_opcode(unsigned char op) {
    switch (op) {
        case '}': return "EMPTY_DICT";
        case 'd': return "DICT";
        case 's': return "SETITEM";
        case 'u': return "SETITEMS";
        case 0x8f: return "EMPTY_SET";
        case 0x90: return "ADDITEMS";
        case 0x91: return "FROZENSET";
        case '0': return "POP";
        case '1': return "POP_MARK";
        case '2': return "DUP";
        case 'P': return "PERSID";
        case 'Q': return "BINPERSID";
        case 'i': return "INST";
        case 'o': return "OBJ";
        case 0x81: return "NEWOBJ";
        case 0x92: return "NEWOBJ_EX";
        case 0x82: return "EXT1";
        case 0x83: return "EXT2";
        case 0x84: return "EXT4";
        case 0x8b: return "LONG4";
        case 0x97: return "NEXT_BUFFER";
        case 0x98: return "READONLY_BUFFER";
        default: return nullptr;
    }
}

// How deep the objects of a transcript pickle may nest.  NumPy's nest 9
// deep at most (array, its state, the piece list, the list a 0-d array
// holds, a str scalar, its arguments, their dtype, its state, a str); a
// bound keeps hashing, repr and comparison of what the pickle built off the
// C stack's limit.
inline constexpr unsigned kMaxPickleDepth = 32;

// How many characters a transcript may have per byte of its pickle.  Without
// sharing, a character costs at least a byte (UTF-8 str, 4 bytes in a
// scalar); a repeated piece costs 2 bytes per use (BINGET), so 64 admits
// pieces of up to 128 characters repeated any number of times, while a
// 4,000-character piece used 4,000 times (12 kB, 16 million characters) is
// refused.
inline constexpr Py_ssize_t kMaxCharsPerPickleByte = 64;

// Walks the opcodes of a pickle before it is read, running the unpickler
// abstractly: every object the pickle makes is a number with its depth, the
// stack, the marks and the memo hold those numbers.  Returns the admitted
// opcodes with their arguments, without the pickle's FRAMEs: the stream the
// interpreter's unpickler then reads, at most the pickle's size.  When the
// pickle had frames, the stream has one of its own instead, after PROTO
// and up to STOP, which no opcode crosses: the C unpickler reads a frame
// with one read() and the opcodes of a frameless stream with one each.
// Refused,
// before the interpreter's unpickler builds anything:
// - an opcode NumPy's transcript pickles never hold (forbidden_opcode), an
//   unknown opcode, a truncated argument;
// - a STRING whose line the unpickler would refuse (not quoted, a \x
//   without two hex digits, a trailing backslash) or take with a warning (an
//   escape Python does not know, an octal escape beyond \377): the line is
//   read as the unpickler reads it;
// - frames read otherwise than pickle's pure-Python unpickler
//   (pickle._Unframer) reads them: a read (the opcode, a fixed-size argument,
//   a length, a length-prefixed argument, a line) that starts inside a frame
//   and ends beyond it, a FRAME before the current frame is used up, a frame
//   longer than the rest of the pickle.  A read that starts exactly at a
//   frame's end goes on in the bytes after it.  Picklers cut frames only
//   between opcodes, and the C unpickler, handed the file itself, would read
//   such a crossing read from elsewhere and run bytes the walk took for an
//   argument;
// - a memo index (PUT, BINPUT, LONG_BINPUT) beyond the count of opcodes
//   before it, which grows the memo to that index: ten bytes could claim
//   gigabytes.  A pickler numbers its memo entries from 0 (Python 2's cPickle
//   from 1), one per memoising opcode, so every index it writes stays below
//   that count.  A GET of a slot no PUT or MEMOIZE set;
// - a pop below the stack's last mark (the unpickler's stack underflow);
// - an object nested deeper than kMaxPickleDepth.  A depth is exact only
//   while it cannot go stale: APPEND, APPENDS and BUILD grow their target,
//   so they are refused on an object already held by another (or given
//   itself), which NumPy's pickles never do;
// - a pickle whose STOP leaves anything but one object and no open mark.
// A pickle that ends between opcodes, before STOP, is EOFError, as the
// unpickler's running out of input is.
inline py::bytes admit_pickle(const char *data, size_t size) {
    if (size == 0) return py::bytes("");  // no pickle at all: the unpickler's EOFError says so
    const char *truncated = "the pickle ends inside an opcode";
    const char *underflow = "the pickle's stack underflows";
    const char *crosses = "a read of the pickle crosses the end of its frame";
    struct Object {
        unsigned char depth;  // 1 for an object that holds none
        bool held;            // inside a tuple, a list, a call or a state
    };
    std::vector<Object> objects;
    std::vector<size_t> stack, memo;  // object numbers
    std::vector<size_t> marks;        // stack heights
    const size_t unset = SIZE_MAX;
    size_t count = 0, filled = 0;
    // a transcript's pickle makes about one object per 4 bytes
    objects.reserve(std::min<size_t>(size / 4 + 1, 256));
    stack.reserve(16);
    memo.reserve(std::min<size_t>(size / 4 + 1, 256));
    ByteCursor in{data, size};
    // The admitted stream: the pickle's bytes up to STOP without its FRAMEs,
    // copied a span at a time from `copied`.
    PyObject *raw = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
    if (raw == nullptr) rethrow();
    py::object admitted = py::reinterpret_steal<py::object>(raw);
    char *out = PyBytes_AS_STRING(raw);
    size_t used = 0, copied = 0;
    auto copy_to = [&](size_t end) {
        std::memcpy(out + used, data + copied, end - copied);
        used += end - copied;
    };
    const size_t frame_header = 9;  // FRAME and its 8-byte length
    bool had_frame = false;
    // While a frame is read (`in_frame`), the cursor ends with it: a read
    // that does not fit is then one that crosses the frame's end (refused, as
    // by _Unframer.read and readline), unless it starts exactly there, where
    // the frame is left and the read goes on in the bytes after it.  A read
    // of 0 bytes stays in the frame.  A frame may end with the pickle, so
    // being inside one is a state of its own, not "the cursor ends before
    // the pickle".
    const size_t full = size;
    bool in_frame = false;
    auto leave_frame = [&]() -> bool {
        if (!in_frame || in.pos != in.size) return false;
        in_frame = false;
        in.size = full;
        return true;
    };
    auto short_read = [&]() { refuse(in_frame ? crosses : truncated); };
    // An unsigned little-endian integer of n bytes.
    auto le = [&](size_t n) -> uint64_t {
        uint64_t v = 0;
        if (!in.uint_le(n, v) && !(leave_frame() && in.uint_le(n, v))) short_read();
        return v;
    };
    auto skip = [&](uint64_t n) {
        if (!in.skip(n) && !(leave_frame() && in.skip(n))) short_read();
    };
    // A newline-terminated argument; returns it without the newline.
    auto line = [&]() -> std::string_view {
        std::string_view text;
        if (!in.line(text) && !(leave_frame() && in.line(text))) short_read();
        return text;
    };
    // The line of a STRING, as the unpickler's load_string reads it: the
    // outermost quotes, both ' or both ", stripped, the rest decoded by
    // PyBytes_DecodeEscape, where only the escapes below pass without a
    // warning or an error.  (Python 2 writes repr(str): \\, \', \t, \n, \r,
    // \xhh.)  What it decodes to is the unpickler's to decode as ASCII.
    auto quoted = [&](std::string_view text) {
        if (text.size() < 2 || text.front() != text.back() || (text.front() != '\'' && text.front() != '"'))
            refuse("the pickle's STRING argument is not quoted");
        std::string_view body = text.substr(1, text.size() - 2);
        auto hex = [](char c) { return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); };
        for (size_t i = 0; i < body.size(); ++i) {
            if (body[i] != '\\') continue;
            const size_t at = i++;
            char c = i < body.size() ? body[i] : '\0';
            bool known = std::string_view("\\'\"abfnrtv").find(c) != std::string_view::npos;
            if (c >= '0' && c <= '7') {
                unsigned value = static_cast<unsigned>(c - '0');
                for (int more = 0; more < 2 && i + 1 < body.size() && body[i + 1] >= '0' && body[i + 1] <= '7'; ++more)
                    value = value * 8 + static_cast<unsigned>(body[++i] - '0');
                known = value <= 0377;
            } else if (c == 'x') {
                known = i + 2 < body.size() && hex(body[i + 1]) && hex(body[i + 2]);
                if (known) i += 2;
            }
            if (!known)
                refuse("the pickle's STRING argument has the escape " +
                       shown_bytes(body.substr(at, std::min<size_t>(4, body.size() - at))) +
                       ", which the unpickler refuses or warns about");
        }
    };
    // The decimal memo index of PUT and GET.
    auto decimal = [&]() -> uint64_t {
        std::string_view digits = line();
        if (digits.empty() || digits.size() > 18 || digits.find_first_not_of("0123456789") != std::string::npos)
            refuse("the pickle's memo index " + shown_bytes(digits) + " is out of range");
        return std::stoull(std::string(digits));
    };
    // The objects above the last mark must number at least n.
    auto need = [&](size_t n) {
        if (stack.size() - (marks.empty() ? 0 : marks.back()) < n) refuse(underflow);
    };
    auto too_deep = [&](size_t depth) {
        if (depth > kMaxPickleDepth)
            refuse("the pickle nests objects deeper than " + std::to_string(kMaxPickleDepth));
    };
    auto push_new = [&](size_t depth) {
        too_deep(depth);
        objects.push_back({static_cast<unsigned char>(depth), false});
        stack.push_back(objects.size() - 1);
    };
    // A new object holding stack[from:], which it replaces.
    auto make = [&](size_t from) {
        size_t depth = 0;
        for (size_t i = from; i < stack.size(); ++i) {
            Object &child = objects[stack[i]];
            child.held = true;
            if (child.depth > depth) depth = child.depth;
        }
        stack.resize(from);
        push_new(depth + 1);
    };
    // APPEND, APPENDS, BUILD: stack[from - 1] takes stack[from:], which it
    // loses.
    auto grow = [&](size_t from) {
        size_t target = stack[from - 1];
        if (objects[target].held) refuse("the pickle changes an object after putting it inside another");
        size_t depth = objects[target].depth;
        for (size_t i = from; i < stack.size(); ++i) {
            if (stack[i] == target) refuse("the pickle puts an object inside itself");
            Object &child = objects[stack[i]];
            child.held = true;
            if (child.depth + 1u > depth) depth = child.depth + 1u;
        }
        too_deep(depth);
        objects[target].depth = static_cast<unsigned char>(depth);
        stack.resize(from);
    };
    auto put = [&](uint64_t index) {
        if (index >= count) refuse("the pickle's memo index " + std::to_string(index) + " is out of range");
        need(1);
        if (index >= memo.size()) memo.resize(static_cast<size_t>(index) + 1, unset);
        if (memo[index] == unset) ++filled;
        memo[index] = stack.back();
    };
    auto get = [&](uint64_t index) {
        if (index >= memo.size() || memo[index] == unset)
            refuse("the pickle reads memo slot " + std::to_string(index) + " before setting it");
        stack.push_back(memo[index]);
    };
    auto pop_mark = [&]() -> size_t {
        if (marks.empty()) refuse(underflow);
        size_t mark = marks.back();
        marks.pop_back();
        return mark;
    };
    for (;;) {
        if (in.at_end() && !(leave_frame() && !in.at_end())) break;
        const size_t start = in.pos;
        const unsigned char op = in.next();
        ++count;
        switch (op) {
            case '.':  // STOP
                if (!marks.empty()) refuse("the pickle stops inside a MARK");
                if (stack.size() != 1)
                    refuse("the pickle stops with " + std::to_string(stack.size()) + " objects on its stack");
                copy_to(in.pos);
                if (had_frame) {
                    // room: a FRAME of the pickle was left out
                    size_t proto = out[0] == '\x80' ? 2 : 0;
                    std::memmove(out + proto + frame_header, out + proto, used - proto);
                    out[proto] = '\x95';
                    for (size_t i = 0; i < 8; ++i)
                        out[proto + 1 + i] = static_cast<char>(static_cast<uint64_t>(used - proto) >> (8 * i));
                    used += frame_header;
                }
                {
                    PyObject *stream = admitted.release().ptr();
                    if (_PyBytes_Resize(&stream, static_cast<Py_ssize_t>(used)) < 0) rethrow();
                    return py::reinterpret_steal<py::bytes>(stream);
                }
            case 0x80: skip(1); break;  // PROTO
            case 0x95: {                // FRAME
                uint64_t length = le(8);
                if (in_frame && in.pos != in.size)
                    refuse("the pickle opens a frame before the current frame ends");
                if (length > full - in.pos) refuse("the pickle's frame is longer than the rest of the pickle");
                copy_to(start);
                copied = in.pos;
                had_frame = in_frame = true;
                in.size = in.pos + static_cast<size_t>(length);
                break;
            }
            case '(': marks.push_back(stack.size()); break;  // MARK
            // objects that hold none: NONE, NEWTRUE, NEWFALSE, EMPTY_LIST, EMPTY_TUPLE
            case 'N': case 0x88: case 0x89: case ']': case ')':
                push_new(1);
                break;
            // BININT1, BININT2, BININT, BINFLOAT
            case 'K': push_new(1); skip(1); break;
            case 'M': push_new(1); skip(2); break;
            case 'J': push_new(1); skip(4); break;
            case 'G': push_new(1); skip(8); break;
            // LONG1, SHORT_BINUNICODE, SHORT_BINBYTES, SHORT_BINSTRING; BINUNICODE,
            // BINBYTES, BINSTRING; BINUNICODE8, BINBYTES8, BYTEARRAY8 (protocol
            // 5's buffer of an array's data); STRING.  Python 2's str
            // (SHORT_BINSTRING, BINSTRING, STRING) is decoded by the unpickler
            // as ASCII.
            case 0x8a: case 0x8c: case 'C': case 'U': push_new(1); skip(le(1)); break;
            case 'X': case 'B': case 'T': push_new(1); skip(le(4)); break;
            case 0x8d: case 0x8e: case 0x96: push_new(1); skip(le(8)); break;
            case 'S': push_new(1); quoted(line()); break;
            // INT, LONG, FLOAT, UNICODE
            case 'I': case 'L': case 'F': case 'V': push_new(1); line(); break;
            case 'c': push_new(1); line(); line(); break;  // GLOBAL
            case 0x93: need(2); stack.resize(stack.size() - 2); push_new(1); break;  // STACK_GLOBAL
            // LIST, TUPLE; TUPLE1, TUPLE2, TUPLE3
            case 'l': case 't': make(pop_mark()); break;
            case 0x85: case 0x86: case 0x87: {
                size_t n = op - 0x84u;
                need(n);
                make(stack.size() - n);
                break;
            }
            case 'R': need(2); make(stack.size() - 2); break;  // REDUCE: callable(*args)
            // APPEND, BUILD; APPENDS
            case 'a': case 'b': need(2); grow(stack.size() - 1); break;
            case 'e': {
                size_t mark = pop_mark();
                if (mark <= (marks.empty() ? 0 : marks.back())) refuse(underflow);
                grow(mark);
                break;
            }
            // PUT, BINPUT, LONG_BINPUT, MEMOIZE; GET, BINGET, LONG_BINGET
            case 'p': put(decimal()); break;
            case 'q': put(le(1)); break;
            case 'r': put(le(4)); break;
            case 0x94: put(filled); break;
            case 'g': get(decimal()); break;
            case 'h': get(le(1)); break;
            case 'j': get(le(4)); break;
            default:
                if (const char *name = forbidden_opcode(op))
                    refuse(std::string("pickle opcode ") + name + " is forbidden in a transcript file");
                refuse("unknown pickle opcode " + std::to_string(op));
        }
    }
    // cut between opcodes: the unpickler's EOFError
    raise(PyExc_EOFError, "the pickle ends without STOP");
}

inline const char *const kNotAnNdarray = "the array is not pickled as NumPy pickles an ndarray";
inline const char *const kNotText =
    "the array's dtype is neither NumPy's plain object dtype, a str dtype nor StringDType";

// Loads the transcript arrays of one corpus construction.  The unpickler
// class and the stand-ins are made on the first pickled array and live as
// long as the loader.
class TranscriptLoader {
public:
    explicit TranscriptLoader(const Call &call) : call_(call) {}

    // The array stored in `path`, told apart as np.load tells them: a file
    // without a byte is EOFError, one that starts with NumPy's magic (or a
    // zip's signature, which read_magic refuses) a ".npy" file, any other a
    // bare pickle.  What NumPy refuses (an empty or truncated file, a bad
    // header) leaves with the type NumPy raises, naming the file:
    // "<path>: <NumPy's message>".
    py::object load(py::handle path) {
        py::object np = call_.global("np");
        py::object format = np.attr("lib").attr("format");
        py::object fp = call_.global("open")(path, "rb");  // its OSError names the file
        return with(fp, [&](py::object f) -> py::object {
            // NumPy's magic string and version: b"\x93NUMPY", major, minor
            py::bytes head = f.attr("read")(8);
            std::string_view magic(PyBytes_AS_STRING(head.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(head.ptr())));
            if (magic.empty())
                naming_file(path, []() -> py::object { raise(PyExc_EOFError, "No data left in file"); });
            if (magic.substr(0, 6) != "\x93NUMPY" && magic.substr(0, 4) != "PK\x03\x04" &&
                magic.substr(0, 4) != "PK\x05\x06") {
                f.attr("seek")(0);
                return unpickle(path, f.attr("read")(), false);
            }
            // shape, fortran_order, dtype = <header>
            py::object header = naming_file(path, [&] { return read_header(format, f, magic); });
            auto fields = unpack(header, 3);
            py::object dtype = fields[2];
            if (!truthy(dtype.attr("hasobject"))) {
                check_data_size(path, f, fields[0], dtype);
                return naming_file(path, [&] {
                    f.attr("seek")(0);
                    return format.attr("read_array")(f, "allow_pickle"_a = false);
                });
            }
            return unpickle(path, f.attr("read")(), true);
        });
    }

private:
    // The array the pickle `pickled` of the file `path` holds, the payload of
    // a ".npy" file when `npy`.  Every failure of the pickle, whatever raised
    // it, is the file's UnpicklingError, as np.load's failure to read a bare
    // pickle is; only a ".npy" payload that ends between opcodes (or is
    // empty) is the EOFError np.load raises for it.
    py::object unpickle(py::handle path, const py::bytes &pickled, bool npy) {
        py::object array;
        py::object error = catch_error(PyExc_Exception, [&] {
            const Py_ssize_t size = PyBytes_GET_SIZE(pickled.ptr());
            py::bytes admitted = admit_pickle(PyBytes_AS_STRING(pickled.ptr()), static_cast<size_t>(size));
            py::object data = invoke({attr(py::module_::import("io"), "BytesIO"), admitted});
            py::object cls = unpickler();
            py::int_ pickle_size(size);
            calls_.attr(intern("room")) = pickle_size;
            calls_.attr(intern("pickle_size")) = pickle_size;
            // Python 2's str decoded as ASCII: the unpickler's default encoding, as np.load's
            array = build(cls(data).attr("load")(), size);
        });
        if (error && npy && PyErr_GivenExceptionMatches(error.ptr(), PyExc_EOFError))
            raise_with_origin(error, str(path));
        if (error) {
            py::object unpickling_error = py::module_::import("pickle").attr("UnpicklingError");
            std::string reason = str(error);
            if (!py::isinstance(error, unpickling_error))
                reason = std::string(Py_TYPE(error.ptr())->tp_name) + ": " + reason;
            raise_from(unpickling_error.ptr(), str(path) + ": " + reason, error);
        }
        return array;
    }

    // The header of the version that `magic`, the file's first 8 bytes
    // (read), names: (shape, fortran_order, dtype).  NumPy reads 1.0 and 2.0
    // headers publicly; a 3.0 header is read here.  A magic string NumPy
    // refuses (a short file, a zip's signature) is refused by its
    // format.read_magic(f).
    static py::object read_header(py::handle format, py::handle f, std::string_view magic) {
        if (magic.size() != 8 || magic.substr(0, 6) != "\x93NUMPY") {
            f.attr("seek")(0);
            format.attr("read_magic")(f);
            raise(PyExc_ValueError, "the magic string is not correct");
        }
        const int major = static_cast<unsigned char>(magic[6]), minor = static_cast<unsigned char>(magic[7]);
        if (major == 1 && minor == 0) return format.attr("read_array_header_1_0")(f);
        if (major == 2 && minor == 0) return format.attr("read_array_header_2_0")(f);
        if (major == 3 && minor == 0) return read_header_3_0(format, f);
        raise(PyExc_ValueError, "we only support format version (1,0), (2,0), and (3,0), not (" +
                                    std::to_string(major) + ", " + std::to_string(minor) + ")");
    }

    // f.read(size), refused as NumPy refuses a short read.
    static py::bytes read_exactly(py::handle f, Py_ssize_t size, const char *what) {
        py::object data = f.attr("read")(size);
        if (!PyBytes_Check(data.ptr()) || PyBytes_GET_SIZE(data.ptr()) != size)
            raise(PyExc_ValueError, std::string("EOF: reading ") + what + ", expected " + std::to_string(size) +
                                        " bytes got " + std::to_string(py::len(data)));
        return py::reinterpret_borrow<py::bytes>(data);
    }

    static constexpr size_t kMaxHeaderSize = 10000;

    // A version 3.0 header: as 2.0 (a 4-byte little-endian length, then a
    // dict literal), the text UTF-8 instead of latin-1; checked as NumPy
    // checks the older ones.
    static py::object read_header_3_0(py::handle format, py::handle f) {
        py::bytes length_bytes = read_exactly(f, 4, "array header length");
        const uint64_t length = little_endian(PyBytes_AS_STRING(length_bytes.ptr()), 4);
        // NumPy's limit for ast.literal_eval: 10000 characters, at most 4
        // bytes each in UTF-8; a longer claim is refused before f.read
        // allocates for it.
        const char *large = ") is large and may not be safe to load securely.";
        if (length > 4 * kMaxHeaderSize)
            raise(PyExc_ValueError, "Header info length (" + std::to_string(length) + " bytes" + large);
        py::object header = read_exactly(f, static_cast<Py_ssize_t>(length), "array header").attr("decode")("utf8");
        if (py::len(header) > kMaxHeaderSize)
            raise(PyExc_ValueError, "Header info length (" + std::to_string(py::len(header)) + large);
        // d = ast.literal_eval(header)
        py::object d;
        py::object syntax =
            catch_error(PyExc_SyntaxError, [&] { d = py::module_::import("ast").attr("literal_eval")(header); });
        if (syntax) raise_from(PyExc_ValueError, "Cannot parse header: " + str(py::repr(header)), syntax);
        if (!PyDict_Check(d.ptr())) raise(PyExc_ValueError, "Header is not a dictionary: " + str(py::repr(d)));
        if (truthy(compare(format.attr("EXPECTED_KEYS"), d.attr("keys")(), Py_NE))) {
            py::object keys = invoke({py::module_::import("builtins").attr("sorted"), d.attr("keys")()});
            raise(PyExc_ValueError, "Header does not contain the correct keys: " + str(py::repr(keys)));
        }
        py::object shape = d["shape"], fortran_order = d["fortran_order"], descr = d["descr"];
        bool shape_ok = PyTuple_Check(shape.ptr());
        for (size_t i = 0; shape_ok && i < py::len(shape); ++i)
            shape_ok = PyLong_Check(PyTuple_GET_ITEM(shape.ptr(), i));
        if (!shape_ok) raise(PyExc_ValueError, "shape is not valid: " + str(py::repr(shape)));
        if (!PyBool_Check(fortran_order.ptr()))
            raise(PyExc_ValueError, "fortran_order is not a valid bool: " + str(py::repr(fortran_order)));
        py::object dtype;
        py::object invalid = catch_error(PyExc_TypeError, [&] { dtype = format.attr("descr_to_dtype")(descr); });
        if (invalid)
            raise_from(PyExc_ValueError, "descr is not a valid dtype descriptor: " + str(py::repr(descr)), invalid);
        return py::make_tuple(shape, fortran_order, dtype);
    }

    // The str array's data must fit in the rest of the file: NumPy allocates
    // for the header's claim before it reads, so a few bytes claiming 10**12
    // elements would take terabytes.  prod(shape) * dtype.itemsize, checked
    // against the bytes after the header.  Nor may the array make more lists
    // and items in tolist() than the file has bytes (tolist_objects): a
    // dimension of 0, '<U0' or a run of dimensions of 1 would make millions
    // from a few bytes.
    static void check_data_size(py::handle path, py::handle f, py::handle shape, py::handle dtype) {
        Py_ssize_t here = py::int_(f.attr("tell")()).cast<Py_ssize_t>();
        Py_ssize_t left = py::int_(f.attr("seek")(0, 2)).cast<Py_ssize_t>() - here;
        Py_ssize_t need = py::int_(dtype.attr("itemsize")).cast<Py_ssize_t>();
        bool beyond = false, empty = false;
        for (py::handle dim : shape) {
            int overflow = 0;
            long long d = PyLong_AsLongLongAndOverflow(dim.ptr(), &overflow);
            if (overflow < 0 || (overflow == 0 && d < 0))
                raise(PyExc_ValueError, str(path) + ": the array header's shape " + shown_shape(shape) +
                                            " has a negative dimension");
            if (d == 0 && overflow == 0) empty = true;
            if (overflow > 0 || __builtin_mul_overflow(need, d, &need)) beyond = true;
        }
        if (!empty && (beyond || need > left)) {
            // the claim exact, in Python ints
            py::object claim = py::module_::import("math").attr("prod")(shape) * dtype.attr("itemsize");
            raise(PyExc_ValueError, str(path) + ": the header claims " + shown_int(claim) +
                                        " bytes of array data (shape " + shown_shape(shape) + ", dtype " + str(dtype) +
                                        "), " + std::to_string(left) + " follow it");
        }
        Py_ssize_t objects = tolist_objects(shape);
        if (objects > here + left)
            raise(PyExc_ValueError, str(path) + ": the array's shape " + shown_shape(shape) + " would make " +
                                        std::to_string(objects) + " lists and items from a file of " +
                                        std::to_string(here + left) + " bytes");
    }

    // How many digits of an int from a header a message writes out.
    static constexpr Py_ssize_t kShownDigits = 40;

    // An int of a file's header as a message shows it: as str() writes it
    // up to kShownDigits digits, else by its count of digits ("<an int of
    // 3000 digits>"): str() of an int of more than 4,300 digits raises, and
    // thousands of digits would tell the reader nothing.
    static std::string shown_int(py::handle value) {
        if (!PyLong_CheckExact(value.ptr())) return str(value);  // True, an int subclass
        int overflow = 0;
        long long small = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
        if (small == -1 && PyErr_Occurred()) rethrow();
        if (overflow == 0) return std::to_string(small);
        // |value| has floor((bits - 1) * log10(2)) + 1 digits, or one more
        PyObject *absolute = PyNumber_Absolute(value.ptr());
        if (absolute == nullptr) rethrow();
        py::object magnitude = py::reinterpret_steal<py::object>(absolute);
        const double bits = py::int_(magnitude.attr("bit_length")()).cast<double>();
        Py_ssize_t digits = static_cast<Py_ssize_t>((bits - 1) * 0.30102999566398120) + 1;
        if (truthy(compare(magnitude, power(py::int_(10), py::int_(digits)), Py_GE))) ++digits;
        if (digits <= kShownDigits) return str(value);
        return std::string(overflow < 0 ? "<a negative int of " : "<an int of ") + std::to_string(digits) + " digits>";
    }

    // A header's shape, a tuple of ints, as a message shows it: each
    // dimension as shown_int() shows it.
    static std::string shown_shape(py::handle shape) {
        std::string text = "(";
        Py_ssize_t n = PyTuple_GET_SIZE(shape.ptr());
        for (Py_ssize_t i = 0; i < n; ++i) text += (i > 0 ? ", " : "") + shown_int(PyTuple_GET_ITEM(shape.ptr(), i));
        return text + (n == 1 ? ",)" : ")");
    }

    py::object unpickler() {
        if (cls_) return cls_;
        py::handle module = call_.module();
        array_type_ = new_class(module, PickledArray_spec, py::tuple());
        dtype_type_ = new_class(module, PickledDtype_spec, py::tuple());
        scalar_type_ = new_class(module, PickledScalar_spec, py::tuple());
        string_dtype_type_ = new_class(module, PickledStringDType_spec, py::tuple());
        buffer_type_ = new_class(module, PickledBuffer_spec, py::tuple());
        nat_type_ = new_class(module, PickledNaT_spec, py::tuple());
        // numpy.ndarray stands for itself only as _reconstruct's first argument,
        // pandas.NA only as a StringDType's na_object (or a missing element):
        // bare objects, which the pickle can neither call nor give a state.
        // The subclasses chararray and memmap pickle as ndarray does, only
        // their class named instead: they stand for ndarray, whose tolist()
        // they keep, so the text is theirs.
        ndarray_ = py::reinterpret_steal<py::object>(PyObject_CallNoArgs(object_type()));
        if (!ndarray_) rethrow();
        na_ = py::reinterpret_steal<py::object>(PyObject_CallNoArgs(object_type()));
        if (!na_) rethrow();
        // encode and bytes are bound methods of one TranscriptCalls, whose
        // room each unpickle() sets
        calls_ = new_class(module, TranscriptCalls_spec, py::tuple())();
        encode_ = calls_.attr("encode");
        bytes_ = calls_.attr("bytes");
        py::dict stand_ins;
        stand_ins[py::make_tuple("numpy", "ndarray")] = ndarray_;
        // chararray as NumPy 2 names it, as NumPy 1 did, and by NumPy 1's module of it
        for (const char *chararray : {"numpy.char", "numpy", "numpy.core.defchararray"})
            stand_ins[py::make_tuple(chararray, "chararray")] = ndarray_;
        stand_ins[py::make_tuple("numpy", "memmap")] = ndarray_;
        stand_ins[py::make_tuple("numpy", "dtype")] = dtype_type_;
        for (const char *multiarray : {"numpy._core.multiarray", "numpy.core.multiarray"}) {
            stand_ins[py::make_tuple(multiarray, "_reconstruct")] = array_type_;
            stand_ins[py::make_tuple(multiarray, "scalar")] = scalar_type_;
        }
        for (const char *numeric : {"numpy._core.numeric", "numpy.core.numeric"})
            stand_ins[py::make_tuple(numeric, "_frombuffer")] = buffer_type_;
        stand_ins[py::make_tuple("numpy._core._internal", "_convert_to_stringdtype_kwargs")] = string_dtype_type_;
        // pickle.dumps(pd.NA) names it so under pandas 3, and under pandas 2
        // by its module
        stand_ins[py::make_tuple("pandas", "NA")] = na_;
        stand_ins[py::make_tuple("pandas._libs.missing", "NA")] = na_;
        stand_ins[py::make_tuple("pandas._libs.tslibs.nattype", "_nat_unpickle")] = nat_type_;
        stand_ins[py::make_tuple("_codecs", "encode")] = encode_;
        // protocol 2 names the builtins module as Python 2 did
        stand_ins[py::make_tuple("__builtin__", "bytes")] = bytes_;
        stand_ins[py::make_tuple("builtins", "bytes")] = bytes_;
        py::tuple bases = py::make_tuple(py::module_::import("pickle").attr("Unpickler"));
        cls_ = new_class(module, TranscriptUnpickler_spec, bases);
        cls_.attr("stand_ins") = stand_ins;
        return cls_;
    }

    static PyObject *object_type() { return reinterpret_cast<PyObject *>(&PyBaseObject_Type); }

    static bool is_instance_of(py::handle obj, py::handle type) {
        return reinterpret_cast<PyObject *>(Py_TYPE(obj.ptr())) == type.ptr();
    }

    // The name of the type of `obj`, something the pickle built, as a user
    // knows it: a stand-in goes by the type of what it stands for.
    std::string type_name(py::handle obj) const {
        if (is_instance_of(obj, array_type_) || is_instance_of(obj, buffer_type_)) return "numpy.ndarray";
        if (is_instance_of(obj, nat_type_)) return "NaTType";
        if (is_instance_of(obj, dtype_type_)) return "numpy.dtype";
        if (is_instance_of(obj, scalar_type_)) return "NumPy scalar";
        if (is_instance_of(obj, string_dtype_type_)) return "numpy.dtypes.StringDType";
        if (obj.is(ndarray_) || obj.is(bytes_)) return "type";  // numpy.ndarray, bytes
        if (obj.is(na_)) return "NAType";
        if (obj.is(encode_)) return "builtin_function_or_method";
        return Py_TYPE(obj.ptr())->tp_name;
    }

    // How a refusal names `obj`, something the pickle built: a tuple of at
    // most 8 ints of 64 bits as Python writes it, anything else by its type
    // and length.  str() of what the pickle built could expand its shared
    // references: three levels of 200 references to one list in 3 kB of
    // pickle are 832 million characters.
    std::string describe(py::handle obj) const {
        PyObject *o = obj.ptr();
        if (PyTuple_CheckExact(o) && PyTuple_GET_SIZE(o) <= 8) {
            std::string text = "(";
            bool small = true;
            for (Py_ssize_t i = 0; small && i < PyTuple_GET_SIZE(o); ++i) {
                PyObject *item = PyTuple_GET_ITEM(o, i);
                int overflow = 0;
                long long v = PyLong_CheckExact(item) ? PyLong_AsLongLongAndOverflow(item, &overflow) : 0;
                small = PyLong_CheckExact(item) && overflow == 0;
                text += (i > 0 ? ", " : "") + std::to_string(v);
            }
            if (small) return text + (PyTuple_GET_SIZE(o) == 1 ? ",)" : ")");
        }
        std::string text = "<" + type_name(obj);
        if (PyTuple_CheckExact(o) || PyList_CheckExact(o) || PyUnicode_CheckExact(o) || PyBytes_CheckExact(o))
            text += " of length " + std::to_string(PyObject_Length(o));
        return text + ">";
    }

    // What a stand-in recorded under `name` (`args`, `state`), or null when
    // the pickle made the object without calling it or never built it.
    static py::object recorded(py::handle obj, const char *name) {
        PyObject *found = PyDict_GetItemWithError(obj.attr("__dict__").ptr(), intern(name).ptr());
        if (found == nullptr && PyErr_Occurred()) rethrow();
        return py::reinterpret_borrow<py::object>(found);
    }

    // A flag argument as NumPy writes it: False/True, or 0/1 in older files.
    static bool is_flag(py::handle value, bool expected) {
        if (!PyBool_Check(value.ptr()) && !PyLong_CheckExact(value.ptr())) return false;
        int r = PyObject_RichCompareBool(value.ptr(), expected ? Py_True : Py_False, Py_EQ);
        if (r < 0) rethrow();
        return r == 1;
    }

    // The size in bytes of raw_bytes(data), known before it is made; -1 for
    // what is neither bytes nor a str.
    static Py_ssize_t raw_size(py::handle data) {
        if (PyBytes_CheckExact(data.ptr())) return PyBytes_GET_SIZE(data.ptr());
        if (PyUnicode_CheckExact(data.ptr())) return PyUnicode_GET_LENGTH(data.ptr());
        return -1;
    }

    // Bytes of the pickle: bytes, or a Python 2 str, which the unpickler
    // decoded as ASCII and NumPy encodes back as latin-1; null for anything
    // else.
    static py::object raw_bytes(py::handle data) {
        if (PyBytes_CheckExact(data.ptr())) return py::reinterpret_borrow<py::object>(data);
        if (!PyUnicode_CheckExact(data.ptr())) return py::object();
        PyObject *encoded = PyUnicode_AsLatin1String(data.ptr());
        if (encoded == nullptr) rethrow();
        return py::reinterpret_steal<py::object>(encoded);
    }

    // Whether the recorded dtype `dtype` is exactly the plain dtype whose
    // reduction is `plain` (np.dtype(...).__reduce__()): the same descr,
    // align False, copy True, and the same state.
    static bool names_plain(py::handle dtype, py::handle plain) {
        py::object args = recorded(dtype, "args");
        py::object state = recorded(dtype, "state");
        if (!args || !state || !PyTuple_CheckExact(state.ptr())) return false;
        py::tuple plain_args = plain[py::int_(1)];
        py::object descr = args[py::int_(0)];
        if (!PyUnicode_CheckExact(descr.ptr()) || !truthy(compare(descr, plain_args[0], Py_EQ))) return false;
        if (!is_flag(args[py::int_(1)], false) || !is_flag(args[py::int_(2)], true)) return false;
        return truthy(compare(state, plain[py::int_(2)], Py_EQ));
    }

    // The lists and items array.tolist() makes for `shape`, a tuple of ints
    // >= 0: a + a*b + a*b*c + ... for (a, b, c, ...), PY_SSIZE_T_MAX when
    // that exceeds it.  A dimension of 0 ends the items, not the lists before
    // it: tolist() of shape (10**7, 0) makes 10**7 empty lists; the
    // dimensions after it, however large, add none.
    static Py_ssize_t tolist_objects(py::handle shape) {
        Py_ssize_t lists = 1, total = 0;
        for (py::handle dim : shape) {
            if (lists == 0) break;
            int overflow = 0;
            long long d = PyLong_AsLongLongAndOverflow(dim.ptr(), &overflow);
            if (overflow != 0 || d > PY_SSIZE_T_MAX || __builtin_mul_overflow(lists, static_cast<Py_ssize_t>(d), &lists) ||
                __builtin_add_overflow(total, lists, &total))
                return PY_SSIZE_T_MAX;
        }
        return total;
    }

    // A pickled array whose shape would make tolist() build more lists and
    // items than its pickle has bytes: shape (10**7, 0) and no pieces.
    void check_tolist_objects(py::handle shape, Py_ssize_t pickle_size) const {
        Py_ssize_t objects = tolist_objects(shape);
        if (objects > pickle_size)
            refuse("the array's shape " + describe(shape) + " would make " + std::to_string(objects) +
                   " lists and items from a pickle of " + std::to_string(pickle_size) + " bytes");
    }

    // The number of elements of `shape`, a tuple of ints >= 0, or -1 when it
    // is not one or its product exceeds Py_ssize_t.
    static Py_ssize_t element_count(py::handle shape) {
        if (!PyTuple_CheckExact(shape.ptr())) return -1;
        Py_ssize_t count = 1;
        for (py::handle dim : shape) {
            Py_ssize_t d = PyLong_CheckExact(dim.ptr()) ? PyLong_AsSsize_t(dim.ptr()) : -1;
            if (d == -1 && PyErr_Occurred()) PyErr_Clear();
            if (d < 0 || __builtin_mul_overflow(count, d, &count)) return -1;
        }
        return count;
    }

    // The array the recorded `_reconstruct` (or protocol 5's `_frombuffer`)
    // call `result`, read from a pickle of `pickle_size` bytes, describes.
    py::object build(py::handle result, Py_ssize_t pickle_size) {
        if (is_instance_of(result, buffer_type_)) return build_from_buffer(result, pickle_size);
        if (!is_instance_of(result, array_type_)) refuse("a transcript file must hold an array");
        // _reconstruct(ndarray, (0,), b"b"), BUILD (1, shape, dtype, fortran_order, payload)
        py::object args = recorded(result, "args");
        py::object state = recorded(result, "state");
        if (!args || !py::object(args[py::int_(0)]).is(ndarray_) || !is_shape_zero(args[py::int_(1)]))
            refuse(kNotAnNdarray);
        // b"b", or "b" from Python 2
        py::object typecode = args[py::int_(2)];
        if (raw_size(typecode) != 1 || !truthy(compare(raw_bytes(typecode), py::bytes("b"), Py_EQ)))
            refuse(kNotAnNdarray);
        if (!state || !PyTuple_CheckExact(state.ptr())) refuse(kNotAnNdarray);
        Py_ssize_t size = PyTuple_GET_SIZE(state.ptr());
        size_t first = 0;  // the state without its version, as the oldest files write it
        if (size == 5) {
            py::object version = state[py::int_(0)];
            if (!PyLong_CheckExact(version.ptr()) || !truthy(compare(version, py::int_(1), Py_EQ)))
                refuse(kNotAnNdarray);
            first = 1;
        } else if (size != 4) {
            refuse(kNotAnNdarray);
        }
        py::tuple fields = py::reinterpret_borrow<py::tuple>(state);
        py::object shape = fields[first], dtype = fields[first + 1], fortran = fields[first + 2],
                   payload = fields[first + 3];
        py::object np = call_.global("np");
        if (!holds_pieces(dtype)) {
            py::object text_dtype = str_dtype(dtype);
            if (!text_dtype) refuse(kNotText);
            if (!is_flag(fortran, false) && !is_flag(fortran, true)) refuse(kNotAnNdarray);
            if (PyByteArray_Check(payload.ptr()))
                refuse("the payload of a pickled str array must be bytes, not " + type_name(payload));
            return build_str_array(shape, text_dtype, is_flag(fortran, true) ? "F" : "C", py::none(), payload,
                                   pickle_size);
        }
        if (!is_flag(fortran, false) && !is_flag(fortran, true)) refuse(kNotAnNdarray);
        if (!PyList_CheckExact(payload.ptr())) refuse(kNotAnNdarray);
        // A 0-d object array may hold a list of pieces: its tolist() is that
        // list, which the corpus joins as it joins an array's pieces.
        py::handle listed = payload;
        const bool holds_list = PyTuple_CheckExact(shape.ptr()) && PyTuple_GET_SIZE(shape.ptr()) == 0 &&
                                !is_instance_of(dtype, string_dtype_type_) && PyList_GET_SIZE(payload.ptr()) == 1 &&
                                PyList_CheckExact(PyList_GET_ITEM(payload.ptr(), 0));
        if (holds_list) listed = PyList_GET_ITEM(payload.ptr(), 0);

        // The pieces, each a str or a NumPy str scalar decoded here.  A piece
        // the pickle holds once comes back for two bytes (a memo GET), so the
        // text could grow with the square of the file: every use counts
        // against `room`, before a scalar is decoded and before the join.
        Py_ssize_t room = pickle_size > PY_SSIZE_T_MAX / kMaxCharsPerPickleByte
                              ? PY_SSIZE_T_MAX
                              : kMaxCharsPerPickleByte * pickle_size;
        py::list pieces;
        for (py::handle item : listed) {
            if (PyUnicode_CheckExact(item.ptr())) {
                use_room(room, PyUnicode_GET_LENGTH(item.ptr()));
                pieces.append(item);
            } else if (is_instance_of(item, scalar_type_)) {
                pieces.append(decode_scalar(item, room));
            } else {
                refuse("a piece of a transcript must be str, not " + type_name(item));
            }
        }
        // The shape must hold exactly the elements (bounds any size NumPy sees).
        Py_ssize_t count = element_count(shape);
        Py_ssize_t elements = holds_list ? 1 : static_cast<Py_ssize_t>(py::len(pieces));
        if (count != elements)
            refuse("the array's shape " + describe(shape) + " does not hold its " + std::to_string(elements) +
                   " pieces");
        check_tolist_objects(shape, pickle_size);

        if (holds_list) {
            // array = np.empty((), dtype=object); array[()] = pieces
            py::object array = invoke({attr(np, "empty"), py::tuple(), kw("dtype", py::handle(object_type()))});
            if (PyObject_SetItem(array.ptr(), py::tuple().ptr(), pieces.ptr()) < 0) rethrow();
            return array;
        }
        // np.array(pieces, dtype=object), in the pickled shape and order
        // (the payload lists the elements in C order either way)
        py::object array = invoke({attr(np, "array"), pieces, kw("dtype", py::handle(object_type()))});
        if (py::len(shape) != 1) array = invoke({method(array, "reshape"), shape});
        if (is_flag(fortran, true)) array = invoke({attr(np, "asfortranarray"), array});
        return array;
    }

    // The array the recorded `_frombuffer(buf, dtype, shape, order,
    // axis_order)` call `result` describes: protocol 5's pickle of a str
    // array, its data in `buf` (bytes, or a bytearray for a writable array)
    // in the order `order` names: "C", "F", or "K" with `axis_order`, the
    // permutation that makes the array's axes of the C-order array of
    // `shape` (an array contiguous in memory in neither order).
    py::object build_from_buffer(py::handle result, Py_ssize_t pickle_size) {
        py::object args = recorded(result, "args");
        if (!args || recorded(result, "state")) refuse(kNotAnNdarray);
        py::tuple fields = py::reinterpret_borrow<py::tuple>(args);
        py::object buf = fields[0], dtype = fields[1], shape = fields[2], order = fields[3], axis_order = fields[4];
        py::object text_dtype = str_dtype(dtype);
        if (!text_dtype) refuse(kNotText);
        if (!PyBytes_CheckExact(buf.ptr()) && !PyByteArray_CheckExact(buf.ptr()))
            refuse("the buffer of a pickled str array must be bytes or bytearray, not " + type_name(buf));
        const char *orders[] = {"C", "F", "K"};
        const char *named = nullptr;
        for (const char *o : orders)
            if (PyUnicode_CheckExact(order.ptr()) && equals(order, o)) named = o;
        if (named == nullptr || (named[0] == 'K') == is_none(axis_order)) refuse(kNotAnNdarray);
        if (named[0] == 'K' && !is_axis_order(axis_order, shape)) refuse(kNotAnNdarray);
        return build_str_array(shape, text_dtype, named, axis_order, buf, pickle_size);
    }

    // Whether `axes` is a tuple of the numbers 0 to len(shape) - 1 in some
    // order.
    static bool is_axis_order(py::handle axes, py::handle shape) {
        if (!PyTuple_CheckExact(axes.ptr()) || !PyTuple_CheckExact(shape.ptr()) ||
            PyTuple_GET_SIZE(axes.ptr()) != PyTuple_GET_SIZE(shape.ptr()))
            return false;
        const Py_ssize_t n = PyTuple_GET_SIZE(axes.ptr());
        std::vector<bool> seen(static_cast<size_t>(n), false);
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject *axis = PyTuple_GET_ITEM(axes.ptr(), i);
            Py_ssize_t a = PyLong_CheckExact(axis) ? PyLong_AsSsize_t(axis) : -1;
            if (a == -1 && PyErr_Occurred()) PyErr_Clear();
            if (a < 0 || a >= n || seen[static_cast<size_t>(a)]) return false;
            seen[static_cast<size_t>(a)] = true;
        }
        return true;
    }

    // A pickled str array (ndarray.dump() of a '<U' or '>U' array): its
    // payload is the raw UTF-32 of its elements in `dtype`'s byte order, in
    // the order `order` names ("C", "F", or "K" with `axis_order`, as
    // build_from_buffer reads it).  Built as NumPy's unpickling builds it,
    // in native byte order:
    //     np.frombuffer(payload, dtype).reshape(shape, order=order).astype(dtype.newbyteorder("="), order="K")
    // with order "K": .reshape(shape).transpose(axis_order) before astype.
    py::object build_str_array(py::handle shape, py::handle dtype, const char *order, py::handle axis_order,
                               py::handle payload, Py_ssize_t pickle_size) {
        const bool buffer = PyByteArray_CheckExact(payload.ptr());
        Py_ssize_t size = buffer ? PyByteArray_GET_SIZE(payload.ptr()) : raw_size(payload);
        if (size < 0) refuse("the payload of a pickled str array must be bytes, not " + type_name(payload));
        Py_ssize_t count = element_count(shape), need = 0;
        Py_ssize_t itemsize = py::int_(dtype.attr("itemsize")).cast<Py_ssize_t>();
        if (count < 0 || __builtin_mul_overflow(count, itemsize, &need) || need != size)
            refuse("the array's shape " + describe(shape) + " does not hold its " + std::to_string(size) +
                   " bytes of " + str(dtype) + " data");
        const bool permuted = order[0] == 'K';
        py::tuple axes_shape = py::reinterpret_borrow<py::tuple>(shape);
        if (permuted) {
            // tuple(shape[a] for a in axis_order): the array's own shape
            axes_shape = py::tuple(py::len(shape));
            for (size_t i = 0; i < py::len(shape); ++i)
                axes_shape[i] = py::reinterpret_borrow<py::tuple>(shape)[py::int_(axis_order[py::int_(i)])];
        }
        check_tolist_objects(axes_shape, pickle_size);
        py::object data = buffer ? py::reinterpret_borrow<py::object>(payload) : raw_bytes(payload);
        py::object np = call_.global("np");
        py::object flat = invoke({attr(np, "frombuffer"), data, kw("dtype", dtype)});
        py::object array;
        if (permuted)
            array = invoke({method(invoke({method(flat, "reshape"), shape}), "transpose"), axis_order});
        else
            array = invoke({method(flat, "reshape"), shape, kw("order", py::str(order))});
        py::object native = invoke({method(dtype, "newbyteorder"), py::str("=")});
        return invoke({method(array, "astype"), native, kw("order", py::str("K"))});
    }

    // Takes `chars` characters of a transcript from `room`.
    static void use_room(Py_ssize_t &room, Py_ssize_t chars) {
        if (chars > room)
            refuse("the transcript's repeated pieces exceed " + std::to_string(kMaxCharsPerPickleByte) +
                   " characters per byte of its pickle");
        room -= chars;
    }

    static bool is_shape_zero(py::handle shape) {
        if (!PyTuple_CheckExact(shape.ptr()) || PyTuple_GET_SIZE(shape.ptr()) != 1) return false;
        py::handle dim = PyTuple_GET_ITEM(shape.ptr(), 0);
        return PyLong_CheckExact(dim.ptr()) && truthy(compare(dim, py::int_(0), Py_EQ));
    }

    // Whether the array's dtype is one whose array holds its pieces in a
    // list: NumPy's plain object dtype, or StringDType.
    bool holds_pieces(py::handle dtype) {
        if (is_instance_of(dtype, string_dtype_type_)) {
            // _convert_to_stringdtype_kwargs(coerce[, na_object]), no state
            py::object args = recorded(dtype, "args");
            if (!args || recorded(dtype, "state")) return false;
            py::object coerce = args[py::int_(0)];
            return is_flag(coerce, false) || is_flag(coerce, true);
        }
        if (!is_instance_of(dtype, dtype_type_)) return false;
        if (!object_plain_) object_plain_ = invoke({attr(call_.global("np"), "dtype"), "O"}).attr("__reduce__")();
        return names_plain(dtype, object_plain_);
    }

    // The NumPy dtype '<U<n>' or '>U<n>' that the recorded dtype `dtype` is
    // exactly (the byte order in its state), or null for any other.
    py::object str_dtype(py::handle dtype) {
        if (!is_instance_of(dtype, dtype_type_)) return py::object();
        py::object dargs = recorded(dtype, "args"), dstate = recorded(dtype, "state");
        if (!dargs || !dstate || !PyTuple_CheckExact(dstate.ptr()) || PyTuple_GET_SIZE(dstate.ptr()) < 2)
            return py::object();
        // descr "U<n>"
        py::object descr = dargs[py::int_(0)];
        if (!PyUnicode_CheckExact(descr.ptr()) || PyUnicode_GET_LENGTH(descr.ptr()) > 19) return py::object();
        Py_ssize_t length = 0;
        const char *text = PyUnicode_AsUTF8AndSize(descr.ptr(), &length);
        if (text == nullptr) rethrow();
        if (length < 2 || length > 19 || text[0] != 'U') return py::object();
        for (Py_ssize_t i = 1; i < length; ++i)
            if (text[i] < '0' || text[i] > '9') return py::object();
        py::object endian = dstate[py::int_(1)];
        bool little = PyUnicode_CheckExact(endian.ptr()) && equals(endian, "<");
        bool big = PyUnicode_CheckExact(endian.ptr()) && equals(endian, ">");
        if (!little && !big) return py::object();
        // (np.dtype("<U<n>"), its __reduce__()), once per descr
        py::str canonical((little ? "<" : ">") + std::string(text, static_cast<size_t>(length)));
        PyObject *plain = PyDict_GetItemWithError(str_plain_.ptr(), canonical.ptr());
        if (plain == nullptr) {
            if (PyErr_Occurred()) rethrow();
            py::object made = invoke({attr(call_.global("np"), "dtype"), canonical});
            str_plain_[canonical] = py::make_tuple(made, made.attr("__reduce__")());
            plain = PyDict_GetItemWithError(str_plain_.ptr(), canonical.ptr());
        }
        if (!names_plain(dtype, PyTuple_GET_ITEM(plain, 1))) return py::object();
        return py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(plain, 0));
    }

    // A NumPy str scalar: scalar(<U n> or >U n dtype, its 4 n bytes), decoded
    // here as UTF-32 of that byte order, without the trailing NULs NumPy
    // pads with, a lone surrogate passing as NumPy lets it; its characters
    // are taken from `room` first.
    py::object decode_scalar(py::handle scalar, Py_ssize_t &room) {
        const char *not_a_str = "a NumPy scalar in a transcript must be a str scalar of a plain '<U' or '>U' dtype";
        py::object args = recorded(scalar, "args");
        if (!args || recorded(scalar, "state")) refuse(not_a_str);
        py::object dtype = str_dtype(args[py::int_(0)]);
        if (!dtype) refuse(not_a_str);
        Py_ssize_t units = py::int_(dtype.attr("itemsize")).cast<Py_ssize_t>() / 4;
        if (raw_size(args[py::int_(1)]) != 4 * units) refuse(not_a_str);
        // charged at its full length, before its bytes are made from a Python
        // 2 str: stripping the NULs of a shared scalar costs that much at
        // every use too
        use_room(room, units);
        py::object data = raw_bytes(args[py::int_(1)]);
        const auto *bytes = reinterpret_cast<const unsigned char *>(PyBytes_AS_STRING(data.ptr()));
        while (units > 0) {
            const unsigned char *unit = bytes + 4 * (units - 1);
            if (unit[0] | unit[1] | unit[2] | unit[3]) break;
            --units;
        }
        int byteorder = str(dtype.attr("str"))[0] == '>' ? 1 : -1;  // "<U3" or ">U3"
        PyObject *decoded = PyUnicode_DecodeUTF32(reinterpret_cast<const char *>(bytes), 4 * units, "surrogatepass",
                                                  &byteorder);
        if (decoded == nullptr) rethrow();
        return py::reinterpret_steal<py::object>(decoded);
    }

    const Call &call_;
    py::object cls_;
    py::object array_type_, dtype_type_, scalar_type_, string_dtype_type_, buffer_type_, nat_type_;
    py::object ndarray_, na_, calls_, encode_, bytes_;
    py::object object_plain_;  // np.dtype("O").__reduce__()
    py::dict str_plain_;       // "<U3" -> (np.dtype("<U3"), its __reduce__())
};

}  // namespace velmora_corpus
