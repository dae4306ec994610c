// velmora.data.speech_dataset: the speech corpus.
//
// One partition of a corpus on disk, held in memory: per utterance a
// filter-bank matrix (features x frames) and, except for "test-clean", the
// transcript as shifted and golden id sequences.  Items come out normalised
// ("global_mvn" or "cepstral"), batches padded, with SpecAugment on training
// batches when the configuration enables it.
#include "corpus.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

using namespace bridge;
using velmora_corpus::TranscriptLoader;

const char *const kFileCountsDiffer = "Number of feature and transcript files must match";
const char *const kNeedGlobalStats = "global_stats must be provided for non-training partitions when using global_mvn";
const char *const kMisaligned = "Features and transcripts are misaligned";
const char *const kStatsMissing = "Global mean and std must be computed before normalization";
const char *const kNonFinite = " non-finite feature values (NaN or infinity)";

const char *const SpeechDataset_doc =
    "Speech corpus of one partition: filter-bank features and tokenised transcripts.\n"
    "\n"
    "Reads ``<root>/<partition>/fbank/*.npy`` (features x frames, the first\n"
    "``num_feats`` rows kept) and, except for \"test-clean\", ``<root>/<partition>/text/*.npy``\n"
    "(arrays of transcript pieces), both sorted by name and paired by position.\n"
    "\n"
    "Args:\n"
    "    partition (str): partition folder; \"test-clean\" has no transcripts.\n"
    "    config (dict): ``root``, ``num_feats``, ``norm`` (\"global_mvn\", \"cepstral\" or\n"
    "        anything else for none), ``specaug``, ``specaug_conf`` and optionally\n"
    "        ``subset_size`` / ``subset``.\n"
    "    tokenizer (Q7Tokenizer): turns transcripts into ids.\n"
    "    isTrainPartition (bool): computes the global statistics and allows SpecAugment.\n"
    "    global_stats (tuple, optional): (mean, std) of the training partition, each\n"
    "        (num_feats,), for \"global_mvn\" on other partitions. Default: None.\n"
    "\n"
    "Attributes:\n"
    "    fbank_files (list): full paths of the feature files, sorted by name and cut\n"
    "        to the subset; item i comes from ``fbank_files[i]``, so position i of an\n"
    "        unshuffled loader (the ``id`` of ``SpeechTrainer.evaluate``'s tables) maps\n"
    "        back to that file.\n"
    "    text_files (list): the transcript paths, paired with ``fbank_files`` by\n"
    "        position (not by name); absent for \"test-clean\".\n"
    "    feat_max_len (int): the most frames of an utterance.\n"
    "    text_max_len (int): the longest transcript's id count plus one.\n"
    "    global_mean, global_std (torch.Tensor): (num_feats,) statistics, set only\n"
    "        when ``norm`` is \"global_mvn\"; pass them as ``global_stats`` to the\n"
    "        other partitions.\n";

// The constructor, __getitem__ and collate_fn all decide through this one test whether transcripts
// exist, so the text lists, the None entries of an item and the None entries of a batch stay in
// step.
bool is_test_clean(py::handle partition) {
    return equals(partition, "test-clean");
}

// Asked twice in the constructor, before loading to decide whether statistics are gathered and
// after it to store them; both answers must agree, so config["norm"] has to stay unchanged in
// between.
bool is_global_mvn(py::handle config) {
    return equals(key(config, "norm"), "global_mvn");
}

// ---------------------------------------------------------------------------
// Feature check

// The values of `view` for which `nonfinite(bits)` holds, `Bits` the
// unsigned integer as wide as one value, any strides.
template <typename Bits, typename Test>
long long count_nonfinite(const Py_buffer &view, Test nonfinite) {
    // Reads one value as raw bits. The copy through memcpy is needed because an array's data may
    // be unaligned and is not of type Bits, so dereferencing a cast pointer would be undefined
    // behaviour.
    auto at = [nonfinite](const char *p) {
        Bits bits;
        std::memcpy(&bits, p, sizeof bits);
        return nonfinite(bits) ? 1 : 0;
    };
    const auto *base = static_cast<const char *>(view.buf);
    // A 0-d array has no last axis, so the shape[ndim - 1] lookups below would index before the
    // arrays; its single value is tested directly.
    if (view.ndim == 0) return at(base);
    // The loop below reads a row before it tests any index, so an array with an empty axis must
    // leave here. With shape (0, 5) it would otherwise read five values that do not exist.
    for (int axis = 0; axis < view.ndim; ++axis)
        if (view.shape[axis] == 0) return 0;
    // The last axis is scanned by the inner loops, while the axes before it are counted by
    // `index`. Strides are in bytes and may be negative, hence the signed type and the char
    // pointer.
    const Py_ssize_t inner = view.shape[view.ndim - 1], step = view.strides[view.ndim - 1];
    // One counter per axis except the last; for a 1-d array it is empty, and the loop below runs
    // for exactly one row.
    std::vector<Py_ssize_t> index(view.ndim - 1, 0);
    long long count = 0;
    for (;;) {
        // The row's address is rebuilt from the counters and strides, which handles slices and
        // transposed layouts without assuming contiguous memory.
        const char *row = base;
        for (int axis = 0; axis + 1 < view.ndim; ++axis) row += index[axis] * view.strides[axis];
        // Both branches count the same values; this one has a stride known at compile time, which
        // suits a tight loop over contiguous rows. A Fortran-ordered float32 matrix of 80 rows has
        // a step of 4 * 80 = 320 bytes along its frames and takes the other branch.
        if (step == static_cast<Py_ssize_t>(sizeof(Bits)))
            for (Py_ssize_t i = 0; i < inner; ++i) count += at(row + i * sizeof(Bits));
        else
            for (Py_ssize_t i = 0; i < inner; ++i) count += at(row + i * step);
        // Advances the counters like an odometer, the rightmost first: a counter that reaches its
        // axis length returns to 0 and carries to the left. For shape (2, 3, T) the pairs run
        // (0,0), (0,1), (0,2), (1,0), (1,1), (1,2).
        int axis = view.ndim - 2;
        while (axis >= 0 && ++index[axis] == view.shape[axis]) index[axis--] = 0;
        // A carry out of the leftmost axis means that the last row was just counted. Shape (2, T)
        // ends when index[0] goes from 1 to 2, is reset and axis becomes -1.
        if (axis < 0) return count;
    }
}

// A float32 is NaN or infinite when all its exponent bits are set.
constexpr auto float32_nonfinite = [](uint32_t bits) { return (bits & 0x7f800000u) == 0x7f800000u; };

// A float64 becomes a float32 NaN or infinity (rounded to nearest, as
// torch.tensor(feat, dtype=torch.float32) converts) when its magnitude is at
// least FLT_MAX plus half a float32 step there, 2**128 - 2**103, whose bits
// are 0x47effffff0000000; NaN and infinity lie above it.
constexpr auto float64_nonfinite_as_float32 = [](uint64_t bits) {
    // Clearing the sign bit leaves the magnitude, and for IEEE doubles a larger magnitude has a
    // larger bit pattern, so one integer comparison covers large values, infinity and NaN. FLT_MAX
    // itself is 0x47efffffe0000000 as a double and stays below the limit.
    return (bits & 0x7fffffffffffffffull) >= 0x47effffff0000000ull;
};

// The number of values of a loaded feature array that are NaN or infinite
// once converted to float32, as the items and the statistics hold them
// (torch keeps the real part of a complex array).  One pass over its memory
// for float32 and float64 in native byte order; other floating and complex
// types through NumPy:
//     with np.errstate(over="ignore"):
//         feat.size - np.count_nonzero(np.isfinite(feat.real.astype(np.float32)))
// Arrays of any other kind hold none.
long long nonfinite_values(py::handle np, py::handle feat) {
    py::object kind = feat.attr("dtype").attr("kind");
    // Integer and boolean arrays leave here with a count of 0 before their buffer is requested.
    if (!equals(kind, "f") && !equals(kind, "c")) return 0;
    Py_buffer view;
    // The request asks for strides and the format string and accepts read-only memory, so neither
    // a sliced nor a read-only array is turned away for that reason.
    if (PyObject_GetBuffer(feat.ptr(), &view, PyBUF_RECORDS_RO) == 0) {
        // Marks "not counted yet". Zero cannot serve, since it is the valid result for an array
        // whose values are all finite.
        long long count = -1;
        if (view.format != nullptr && std::strcmp(view.format, "f") == 0 && view.itemsize == 4)
            count = count_nonfinite<uint32_t>(view, float32_nonfinite);
        else if (view.format != nullptr && std::strcmp(view.format, "d") == 0 && view.itemsize == 8)
            count = count_nonfinite<uint64_t>(view, float64_nonfinite_as_float32);
        // The buffer has to be released on both outcomes, counted or not, because an acquired view
        // keeps the array exported; hence the release comes before the return and before the NumPy
        // route.
        PyBuffer_Release(&view);
        if (count >= 0) return count;
    } else {
        // A refused buffer request leaves a Python exception set. It must be cleared before
        // further Python calls, and the count is then taken through NumPy.
        PyErr_Clear();
    }
    // Narrowing to float32 can overflow to infinity, which is what is being counted here, so
    // NumPy's overflow warning is silenced for the conversion.
    py::object finite = with(invoke({attr(np, "errstate"), kw("over", "ignore")}), [&](py::object) {
        py::object as_float32 = invoke({method(attr(feat, "real"), "astype"), attr(np, "float32")});
        return invoke({attr(np, "count_nonzero"), invoke({attr(np, "isfinite"), as_float32})});
    });
    return (py::int_(feat.attr("size")) - finite).cast<long long>();
}

// ---------------------------------------------------------------------------
// SpeechDataset

// The streaming statistics over all frames of the partition (float64).
struct FrameStats {
    // `count` is a Python int; `mean` and `M2` are tensors with one entry per feature row. M2
    // holds the sum of squared deviations from the current mean, not a variance; finish() does the
    // division. All three must be set before the first update().
    py::object count, mean, M2;

    // Adds a whole utterance in one step of Welford's method, so the statistics need no second
    // pass over the data. The result equals the statistics of all frames joined together, whatever
    // the lengths of the utterances.
    void update(py::handle torch, py::handle feat) {
        // x = torch.tensor(feat, dtype=torch.float32)             (F, T)
        py::object x = torch.attr("tensor")(feat, "dtype"_a = torch.attr("float32"));
        py::object frames = x.attr("shape")[py::int_(1)];
        // An utterance without frames adds nothing (and would divide 0 by 0).
        if (!truthy(frames)) return;
        // The count must include the new frames before the mean is moved, because the correction
        // below is divided by the new total.
        count = count + frames;
        // Deviation from the mean before this utterance. Subtracting the float64 mean promotes the
        // float32 values, so the sums are kept in double precision.
        py::object delta = x - mean.attr("unsqueeze")(1);            // (F, T) float64
        mean = mean + delta.attr("sum")("dim"_a = 1) / count;
        // Deviation from the mean after this utterance; the product of the old and the new
        // deviation is what makes M2 exact. Using the same deviation twice would give a wrong
        // spread.
        py::object delta2 = x - mean.attr("unsqueeze")(1);
        // For one feature with frames 1 and 3, the mean becomes 2 and M2 = 1 * (-1) + 3 * 1 = 2. A
        // second utterance with the frame 5 gives delta 3, mean 3, delta2 2 and M2 = 2 + 6 = 8, so
        // the variance is 8 / (3 - 1) = 4, as for 1, 3, 5 taken together.
        M2 = M2 + (delta * delta2).attr("sum")("dim"_a = 1);
    }

    // (mean, std): std = sqrt(M2 / (count - 1) + 1e-8), the variance taken as 0
    // when at most one frame was seen.
    std::pair<py::object, py::object> finish(py::handle torch) const {
        // With one frame the divisor count - 1 would be 0, and with none it would be -1.
        py::object variance = truthy(compare(count, py::int_(1), Py_GT))
                                  ? M2 / (count - py::int_(1))
                                  : torch.attr("zeros_like")(M2);
        // The added 1e-8 keeps the root above zero: a feature that is constant over the partition
        // gets a std of 1e-4.
        py::object std_ = torch.attr("sqrt")(variance + py::float_(1e-8)).attr("float")();
        // Both results go down to float32 after the accumulation is done. Left as float64 they
        // would promote each normalised item to float64.
        return {mean.attr("float")(), std_};
    }
};

const char *const init_doc = nullptr;

py::object SpeechDataset___init__(Call &call) {
    py::object self = call[0];
    py::object partition = call[1];
    bool isTrainPartition = as_bool(call[4]);
    py::object config = as_dict(call[2], "config");
    py::object tokenizer = call[3];
    py::object global_stats = as_tuple(call[5], "global_stats", true);
    py::object os = call.global("os");
    py::object torch = call.global("torch");
    py::object join = os.attr("path").attr("join");
    const bool test_clean = is_test_clean(partition);

    self.attr("config") = config;
    self.attr("partition") = partition;
    self.attr("isTrainPartition") = py::bool_(isTrainPartition);
    self.attr("tokenizer") = tokenizer;
    // The special ids are copied from the tokenizer once; collate_fn later pads with pad_token, so
    // it must be the padding id the consumer of the batches expects.
    self.attr("eos_token") = tokenizer.attr("eos_id");
    self.attr("sos_token") = tokenizer.attr("sos_id");
    self.attr("pad_token") = tokenizer.attr("pad_id");

    py::object root = key(config, "root");
    self.attr("fbank_dir") = join(root, partition, "fbank");
    py::object fbank_files = velmora_corpus::npy_files(call, self.attr("fbank_dir"));
    // The subset size is worked out from the feature files and reused for the transcripts. Since
    // both lists are sorted and cut to the same n, position i still refers to the same pair.
    py::object n = velmora_corpus::subset_count(fbank_files, config);
    if (!n.is_none()) fbank_files = velmora_corpus::first(fbank_files, n);
    self.attr("fbank_files") = fbank_files;
    self.attr("length") = py::int_(py::len(fbank_files));

    if (!test_clean) {
        self.attr("text_dir") = join(key(config, "root"), partition, "text");
        py::object text_files = velmora_corpus::npy_files(call, self.attr("text_dir"));
        if (!n.is_none()) text_files = velmora_corpus::first(text_files, n);
        self.attr("text_files") = text_files;
        // Files are paired by position, so unequal counts would leave some utterance without a
        // partner. The lists are compared after the subset cut and before any file is loaded.
        if (py::len(fbank_files) != py::len(text_files)) raise(PyExc_ValueError, kFileCountsDiffer);
    }

    // Parallel lists, one entry per utterance; __getitem__ uses the same index on all three. They
    // stay empty for the transcripts of "test-clean".
    self.attr("feats") = py::list();
    self.attr("transcripts_shifted") = py::list();
    self.attr("transcripts_golden") = py::list();
    for (const char *counter : {"total_chars", "total_tokens", "feat_max_len", "text_max_len"})
        self.attr(counter) = py::int_(0);

    // Statistics passed in take precedence, even on the training partition; the corpus is measured
    // when none were given.
    const bool compute_stats = is_global_mvn(config) && global_stats.is_none();
    // Its members are null objects until the block below fills them. That is sound because
    // update() and finish() are reached under the same condition as that block.
    FrameStats stats;
    if (compute_stats) {
        // Refused before the files are read, so a wrong call fails at once rather than after a
        // long load.
        if (!isTrainPartition) raise(PyExc_ValueError, kNeedGlobalStats);
        stats.count = py::int_(0);
        // mean = torch.zeros(self.config["num_feats"], dtype=torch.float64); M2 likewise
        stats.mean = invoke({attr(torch, "zeros"), key(config, "num_feats"), kw("dtype", attr(torch, "float64"))});
        stats.M2 = invoke({attr(torch, "zeros"), key(config, "num_feats"), kw("dtype", attr(torch, "float64"))});
    }

    call.print(py::str("Loading data for ") + py::str(partition) + py::str(" partition..."));

    TranscriptLoader loader(call);
    py::object range = call.global("range");
    // Refers to the same list object as self.feats, not to a copy, so the appends in the loop show
    // up on the dataset.
    py::list feats = self.attr("feats");
    for (py::handle i : call.global("tqdm")(range(self.attr("length")))) {
        // feat = np.load(self.fbank_files[i])[:num_feats, :], NumPy's refusal of
        // the file (empty, truncated, without NumPy's header) naming it
        py::object path = getitem(self.attr("fbank_files"), i);
        py::object loaded = naming_file(path, [&] { return invoke({attr(call.global("np"), "load"), path}); });
        // Selects the leading feature rows and all frames: with num_feats 80, a file of 128 rows
        // contributes rows 0 to 79. The check, the statistics and the items see the cut matrix, so
        // a NaN in a dropped row does not reject the file.
        py::object rows = py::slice(py::none(), key(config, "num_feats"), py::none());
        py::object feat = getitem(loaded, py::make_tuple(rows, py::slice(py::none(), py::none(), py::none())));
        // One NaN or infinity would make every statistic and every loss of the
        // run NaN: the file is refused here.
        long long nonfinite = nonfinite_values(call.global("np"), feat);
        // Raised before the matrix is appended or added to the statistics; the message names the
        // file and the number of bad values.
        if (nonfinite > 0) raise(PyExc_ValueError, str(path) + ": " + std::to_string(nonfinite) + kNonFinite);
        feats.append(feat);
        py::object frames = feat.attr("shape")[py::int_(1)];
        // Frames are the second axis. The maximum starts at 0 and is replaced on a strictly
        // greater length, so lengths 5, 9, 7 leave 9.
        if (truthy(compare(frames, self.attr("feat_max_len"), Py_GT))) self.attr("feat_max_len") = frames;
        if (compute_stats) stats.update(torch, feat);
        // Uses the same i as the features, which is what ties the transcript to its audio.
        if (!test_clean) velmora_corpus::add_transcript(self, getitem(self.attr("text_files"), i), loader);
    }

    // Placed after the loop because an average over the corpus needs the totals of all its
    // transcripts.
    velmora_corpus::set_chars_per_token(self);

    if (!test_clean) {
        // Later indexing relies on one shifted and one golden sequence for each feature matrix; a
        // difference in length would pair features with another utterance's text.
        size_t count = py::len(self.attr("feats"));
        if (count != py::len(self.attr("transcripts_shifted")) || count != py::len(self.attr("transcripts_golden")))
            raise(PyExc_ValueError, kMisaligned);
    }

    if (is_global_mvn(config)) {
        if (!global_stats.is_none()) {
            // The given pair is stored in the order (mean, std). Swapping the two raises no error
            // here but would normalise the items wrongly.
            auto pair = unpack(global_stats, 2);
            self.attr("global_mean") = pair[0];
            self.attr("global_std") = pair[1];
        } else {
            auto result = stats.finish(torch);
            self.attr("global_mean") = result.first;
            self.attr("global_std") = result.second;
        }
    }

    // self.time_mask = tat.TimeMasking(time_mask_param=config["specaug_conf"]["time_mask_width_range"], iid_masks=True)
    self.attr("time_mask") = invoke({attr(call.global("tat"), "TimeMasking"),
                                     kw("time_mask_param", key(key(config, "specaug_conf"), "time_mask_width_range")),
                                     kw("iid_masks", true)});
    // Both mask transforms are built for any partition, so specaug_conf and its two widths are
    // read even where collate_fn applies no masking. iid_masks asks for separately drawn masks for
    // the examples of a batch instead of one shared mask.
    self.attr("freq_mask") = invoke({attr(call.global("tat"), "FrequencyMasking"),
                                     kw("freq_mask_param", key(key(config, "specaug_conf"), "freq_mask_width_range")),
                                     kw("iid_masks", true)});
    return py::none();
}

const char *const get_avg_chars_per_token_doc =
    "Characters per token over the loaded transcripts.\n"
    "\n"
    "Returns:\n"
    "    float: total characters / total ids (start and end ids not counted), or the\n"
    "    int 0 when the corpus holds no id.\n";

const char *const len_doc = "Number of utterances.\n";

// Returns the count stored by the constructor after the subset cut; changing self.feats later does
// not alter it.
py::object SpeechDataset___len__(Call &call) {
    return call[0].attr("length");
}

const char *const getitem_doc =
    "One utterance.\n"
    "\n"
    "Args:\n"
    "    idx (int): position; negative counts from the end, 0-d integer tensors work.\n"
    "\n"
    "Returns:\n"
    "    torch.Tensor: float32 features, (num_feats, T), normalised as configured.\n"
    "    torch.Tensor: int64 shifted ids, (L + 1,); None for \"test-clean\".\n"
    "    torch.Tensor: int64 golden ids, (L + 1,); None for \"test-clean\".\n";

// Converts and normalises on access while the stored arrays stay raw, so repeated reads of an
// index start from the same values and do not normalise twice.
py::object SpeechDataset___getitem__(Call &call) {
    py::object self = call[0];
    py::object idx = call[1];
    py::object torch = call.global("torch");
    py::object config = self.attr("config");
    // feat = torch.tensor(self.feats[idx], dtype=torch.float32)     (F, T), a copy
    py::object feat = torch.attr("tensor")(getitem(self.attr("feats"), idx), "dtype"_a = torch.attr("float32"));
    py::object norm = key(config, "norm");
    if (equals(norm, "global_mvn")) {
        // Fails with a clear message if the statistics were reset to None, instead of failing
        // inside the tensor arithmetic below.
        check_assert(!self.attr("global_mean").is_none() && !self.attr("global_std").is_none(), kStatsMissing);
        // feat = (feat - self.global_mean.unsqueeze(1)) / (self.global_std.unsqueeze(1) + 1e-8)
        py::object centred = feat - self.attr("global_mean").attr("unsqueeze")(1);
        // unsqueeze(1) turns the (F,) statistics into (F, 1) so that they broadcast over the
        // frames. A value of 5 with mean 3 and std 2 becomes 1; the small constant guards the
        // division when the given std is 0.
        feat = centred / (self.attr("global_std").attr("unsqueeze")(1) + py::float_(1e-8));
    } else if (equals(norm, "cepstral")) {
        // feat = (feat - feat.mean(dim=1, keepdim=True)) / (feat.std(dim=1, keepdim=True) + 1e-8)
        py::object mean = feat.attr("mean")("dim"_a = 1, "keepdim"_a = true);   // (F, 1)
        // One frame has no unbiased spread: take it as 0, so the item is zeros.
        bool one_frame = py::int_(feat.attr("shape")[py::int_(1)]).cast<long long>() < 2;
        // The substitute has the (F, 1) shape that std would return with keepdim, so the division
        // below broadcasts the same way in both cases.
        py::object std_ = one_frame ? torch.attr("zeros_like")(mean)
                                    : feat.attr("std")("dim"_a = 1, "keepdim"_a = true);
        feat = (feat - mean) / (std_ + py::float_(1e-8));
    }
    // The tuple keeps three positions even without transcripts, so callers can index or unpack
    // items of any partition alike.
    if (is_test_clean(self.attr("partition"))) return py::make_tuple(feat, py::none(), py::none());
    py::object shifted = torch.attr("tensor")(getitem(self.attr("transcripts_shifted"), idx),
                                              "dtype"_a = torch.attr("long"));
    py::object golden = torch.attr("tensor")(getitem(self.attr("transcripts_golden"), idx),
                                             "dtype"_a = torch.attr("long"));
    return py::make_tuple(feat, shifted, golden);
}

const char *const collate_fn_doc =
    "Pad a list of items into one batch, with SpecAugment on training batches.\n"
    "\n"
    "Args:\n"
    "    batch (list): items as ``__getitem__`` returns them.\n"
    "\n"
    "Returns:\n"
    "    torch.Tensor: padded_feats, float32 (B, T_max, num_feats), padded with 0.0.\n"
    "    torch.Tensor: padded_shifted, int64 (B, L_max), padded with pad_token; None for \"test-clean\".\n"
    "    torch.Tensor: padded_golden, int64 (B, L_max), padded with pad_token; None for \"test-clean\".\n"
    "    torch.Tensor: feat_lengths, int64 (B,).\n"
    "    torch.Tensor: transcript_lengths, int64 (B,), the shifted lengths; None for \"test-clean\".\n";

// Takes items as __getitem__ yields them and returns batches with time before features. Lengths
// are recorded before padding, because afterwards real frames and padding can no longer be told
// apart by shape.
py::object SpeechDataset_collate_fn(Call &call) {
    py::object self = call[0];
    py::object batch = call[1];
    py::object torch = call.global("torch");
    py::object pad_sequence = call.global("pad_sequence");
    py::object long_ = torch.attr("long");

    // batch_feats = [item[0].transpose(0, 1) for item in batch]          each (T, F)
    py::list batch_feats, frame_counts;
    for (py::handle item : batch) {
        // pad_sequence pads along the first axis and needs the others to be equal, so time has to
        // come first.
        py::object feat = getitem(item, py::int_(0)).attr("transpose")(0, 1);
        frame_counts.append(feat.attr("shape")[py::int_(0)]);
        batch_feats.append(feat);
    }
    py::object feat_lengths = torch.attr("tensor")(frame_counts, "dtype"_a = long_);                  // (B,)
    // Utterances of 5 and 3 frames give a (2, 5, F) tensor whose second entry ends in two zero
    // frames, while feat_lengths stays [5, 3].
    py::object padded_feats = pad_sequence(batch_feats, "batch_first"_a = true, "padding_value"_a = 0.0);  // (B, T, F)
    py::object padded_shifted = py::none(), padded_golden = py::none(), transcript_lengths = py::none();

    if (!is_test_clean(self.attr("partition"))) {
        py::list batch_shifted, batch_golden, lengths;
        for (py::handle item : batch) {
            py::object shifted = getitem(item, py::int_(1));
            // Taken from the shifted ids alone; the consumer can use it for the golden ids as well
            // because both sequences of an item have the same length, L + 1.
            lengths.append(py::int_(py::len(shifted)));
            batch_shifted.append(shifted);
        }
        for (py::handle item : batch) batch_golden.append(getitem(item, py::int_(2)));
        transcript_lengths = torch.attr("tensor")(lengths, "dtype"_a = long_);
        // The same id fills both tensors. A loss over the golden ids has to ignore this id, or the
        // padding would count as targets.
        py::object pad_token = self.attr("pad_token");
        padded_shifted = pad_sequence(batch_shifted, "batch_first"_a = true, "padding_value"_a = pad_token);
        padded_golden = pad_sequence(batch_golden, "batch_first"_a = true, "padding_value"_a = pad_token);
    }

    py::object config = self.attr("config");
    // Both conditions are needed: the configuration may be shared by all partitions, and the
    // training flag keeps masking away from evaluation batches.
    if (truthy(key(config, "specaug")) && truthy(self.attr("isTrainPartition"))) {
        py::object range = call.global("range");
        py::object specaug_conf = key(config, "specaug_conf");
        // The torchaudio masks expect frequency as the second to last axis and time as the last.
        // Without this swap the frequency mask would blank frames and the time mask features.
        padded_feats = padded_feats.attr("permute")(0, 2, 1);  // (B, F, T)
        // Each pass draws a new mask over the result of the previous one, so masks may overlap and
        // num_freq_mask is an upper bound on separate bands. Masked cells are set to 0.0 by
        // default, the same value as the padding.
        if (truthy(key(specaug_conf, "apply_freq_mask")))
            for (py::handle _ : range(key(specaug_conf, "num_freq_mask")))
                padded_feats = self.attr("freq_mask")(padded_feats);
        // Time masks are drawn over the padded length T_max, so in a short utterance a mask may
        // fall partly or wholly on padding. feat_lengths is unaffected, since masking blanks
        // frames without removing them.
        if (truthy(key(specaug_conf, "apply_time_mask")))
            for (py::handle _ : range(key(specaug_conf, "num_time_mask")))
                padded_feats = self.attr("time_mask")(padded_feats);
        // Restores the layout of the unmasked path, so a batch has the same axis order whether or
        // not SpecAugment ran.
        padded_feats = padded_feats.attr("permute")(0, 2, 1);  // (B, T, F)
    }
    // Consumers unpack this by position, so the order is part of the interface; for "test-clean"
    // the second, third and fifth entries are None.
    return py::make_tuple(padded_feats, padded_shifted, padded_golden, feat_lengths, transcript_lengths);
}

const char *const kBatchReturns =
    "Tuple[torch.Tensor, Optional[torch.Tensor], Optional[torch.Tensor], torch.Tensor, Optional[torch.Tensor]]";

// The order of the parameters must match the indices the constructor reads: call[1] is the
// partition, call[2] the config, and so on to call[5] for global_stats. Inserting a parameter
// shifts those indices.
const FunctionSpec init_spec{"__init__",
                             {"self", Param("partition").ann("Literal['train-clean-100', 'dev-clean', 'test-clean']"),
                              Param("config").ann("dict"), Param("tokenizer").ann("Q7Tokenizer"),
                              Param("isTrainPartition").ann("bool"),
                              Param("global_stats", nullptr).ann("Optional[Tuple[torch.Tensor, torch.Tensor]]")},
                             init_doc, SpeechDataset___init__, Kind::Method};
const FunctionSpec chars_spec{"get_avg_chars_per_token", {"self"}, get_avg_chars_per_token_doc,
                              velmora_corpus::get_avg_chars_per_token, Kind::Method, "float"};
const FunctionSpec len_spec{"__len__", {"self"}, len_doc, SpeechDataset___len__, Kind::Method, "int"};
const FunctionSpec getitem_spec{"__getitem__", {"self", "idx"}, getitem_doc, SpeechDataset___getitem__, Kind::Method,
                                "Tuple[torch.Tensor, Optional[torch.Tensor], Optional[torch.Tensor]]"};
const FunctionSpec collate_spec{"collate_fn", {"self", "batch"}, collate_fn_doc, SpeechDataset_collate_fn,
                                Kind::Method, kBatchReturns};
// Holds the addresses of the specs above, which works because they are namespace-scope constants
// that outlive the module's setup. A new method needs its own spec and an entry in this list to
// appear on the class.
const ClassSpec SpeechDataset_spec{
    "SpeechDataset", SpeechDataset_doc, {&init_spec, &chars_spec, &len_spec, &getitem_spec, &collate_spec}};

const char *const module_doc =
    "The speech corpus.\n"
    "\n"
    "SpeechDataset holds one partition of <root>/<partition>/fbank/*.npy and\n"
    "text/*.npy in memory: per utterance a filter-bank matrix and, except for\n"
    "\"test-clean\", the transcript as shifted and golden id sequences.  Items come out\n"
    "normalised (\"global_mvn\" or \"cepstral\"); collate_fn pads them into batches,\n"
    "with SpecAugment on training batches when the configuration enables it.\n";

// The names bound here are the ones the methods fetch with call.global at run time, such as np,
// torch, tat, tqdm and pad_sequence; renaming an alias here breaks those lookups when the method
// runs, not at build time.
void init(py::module_ &m) {
    import_from(m, "typing", {"Literal", "Tuple", "Optional"});
    import(m, "os");
    import_as(m, "numpy", "np");
    import_from(m, "tqdm", {"tqdm"});
    import(m, "torch");
    import_from(m, "torch.utils.data", {"Dataset"});
    import_from(m, "torch.nn.utils.rnn", {"pad_sequence"});
    import_as(m, "torchaudio.transforms", "tat");
    import_from(m, "tokenizer", {"Q7Tokenizer"}, 1);
    // Comes last because the base class is read from the module, where the import of Dataset above
    // has to have placed it.
    make_class(m, SpeechDataset_spec, py::make_tuple(m.attr("Dataset")));
}

}  // namespace

BRIDGE_MODULE(speech_dataset, module_doc, init)
