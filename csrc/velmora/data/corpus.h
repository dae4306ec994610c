// What the speech corpus and the text corpus share: the subset rule, the
// transcript rule (shifted and golden id sequences, with the counters and
// `text_max_len`) and the characters-per-token statistic.  Transcript files
// are read by transcript_file.h.
//
// Both modules import `np` and `torch` under those names; the helpers look
// them up in the calling module at call time.
#pragma once

#include "bridge.h"
#include "transcript_file.h"

namespace velmora_corpus {

using namespace bridge;

// ---------------------------------------------------------------------------
// Subset rule

// s = C["subset_size"] if "subset_size" in C else C.get("subset", -1)
// if s > 0: n = int(len(L) * s) if s <= 1.0 else int(s)
// Returns n when the rule cuts, None when the list stays whole.
inline py::object subset_count(py::handle files, py::handle data_config) {
    auto contains = [&](const char *name) {
        int r = PySequence_Contains(data_config.ptr(), py::str(name).ptr());
        if (r < 0) rethrow();
        return r == 1;
    };
    py::object s = contains("subset_size") ? key(data_config, "subset_size")
                   : contains("subset")    ? key(data_config, "subset")
                                           : py::object(py::int_(-1));
    if (!truthy(compare(s, py::int_(0), Py_GT))) return py::none();
    return to_int(truthy(compare(s, py::float_(1.0), Py_LE)) ? py::int_(py::len(files)) * s : s);
}

// L[:n]
inline py::object first(py::handle files, py::handle n) {
    return getitem(files, py::slice(py::none(), n, py::none()));
}

// The ".npy" entries of `folder`, sorted by name in code-point order, each
// joined to the folder:
//     sorted(f for f in os.listdir(folder) if f.endswith(".npy")) -> full paths
inline py::list npy_files(const Call &call, py::handle folder) {
    py::object os = call.global("os");
    py::list names;
    for (py::handle name : os.attr("listdir")(folder))
        if (truthy(name.attr("endswith")(".npy"))) names.append(name);
    if (PyList_Sort(names.ptr()) < 0) rethrow();
    py::object join = os.attr("path").attr("join");
    py::list paths;
    for (py::handle name : names) paths.append(join(folder, name));
    return paths;
}

// ---------------------------------------------------------------------------
// Transcript rule and statistics

// Tokenises the transcript file `path` into the corpus `self`:
//     text = "".join(<array>.tolist())
//     self.total_chars += len(text)
//     ids = self.tokenizer.encode(text)
//     self.total_tokens += len(ids)
//     self.text_max_len = max(len(ids) + 1, self.text_max_len)
//     self.transcripts_shifted.append([self.sos_token] + ids)
//     self.transcripts_golden.append(ids + [self.eos_token])
inline void add_transcript(py::handle self, py::handle path, TranscriptLoader &loader) {
    py::object array = loader.load(path);
    py::object pieces = naming_file(path, [&] { return array.attr("tolist")(); });
    // pieces that are not str (a file of numbers) fail the join, naming the file
    py::object text = naming_file(path, [&] { return py::str("").attr("join")(pieces); });
    self.attr("total_chars") = py::object(self.attr("total_chars")) + py::int_(py::len(text));
    py::object ids = self.attr("tokenizer").attr("encode")(text);
    py::int_ count(py::len(ids));
    self.attr("total_tokens") = py::object(self.attr("total_tokens")) + count;
    py::object with_end = count + py::int_(1);
    if (truthy(compare(with_end, self.attr("text_max_len"), Py_GT))) self.attr("text_max_len") = with_end;
    py::list sos;
    sos.append(self.attr("sos_token"));
    py::list eos;
    eos.append(self.attr("eos_token"));
    self.attr("transcripts_shifted").attr("append")(sos + ids);
    self.attr("transcripts_golden").attr("append")(ids + eos);
}

// self.avg_chars_per_token = self.total_chars / self.total_tokens if self.total_tokens > 0 else 0
inline void set_chars_per_token(py::handle self) {
    py::object total_tokens = self.attr("total_tokens");
    if (truthy(compare(total_tokens, py::int_(0), Py_GT))) {
        PyObject *ratio = PyNumber_TrueDivide(self.attr("total_chars").ptr(), total_tokens.ptr());
        if (ratio == nullptr) rethrow();
        self.attr("avg_chars_per_token") = py::reinterpret_steal<py::object>(ratio);
    } else {
        self.attr("avg_chars_per_token") = py::int_(0);
    }
}

// get_avg_chars_per_token(self): the statistic as stored.
inline py::object get_avg_chars_per_token(Call &call) {
    return call[0].attr("avg_chars_per_token");
}

}  // namespace velmora_corpus
