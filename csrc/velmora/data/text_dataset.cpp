// velmora.data.text_dataset: the text-only corpus, for language models.
//
// Every transcript file of one partition, tokenised into shifted and golden
// id sequences and held in memory; items as id tensors, padded batches, and
// prompts drawn reproducibly from the interpreter's random generator.
#include "corpus.h"

namespace {

using namespace bridge;
using velmora_corpus::TranscriptLoader;

// Covers only the number of transcripts in the two lists, which the constructor compares after
// loading; it is not raised for a pair whose id counts differ.
const char *const kMisaligned = "Shifted and golden transcripts are misaligned";

const char *const TextDataset_doc =
    "Text corpus of one partition: every transcript of ``<root>/<partition>/*.npy``,\n"
    "tokenised into shifted and golden id sequences.\n"
    "\n"
    "Args:\n"
    "    partition (str): partition folder.\n"
    "    config (dict): ``root`` and optionally ``subset_size`` / ``subset``, read from\n"
    "        its ``dataset`` entry when it has one, else from the dictionary itself.\n"
    "    tokenizer (Q7Tokenizer): turns transcripts into ids.\n"
    "\n"
    "Attributes:\n"
    "    text_files (list): full paths of the transcript files, sorted by name and cut\n"
    "        to the subset; item i comes from ``text_files[i]``.\n"
    "    text_max_len (int): the longest transcript's id count plus one.\n";

// Loads the whole partition eagerly, so construction time and memory grow with the number of
// transcripts kept. The steps are ordered: the tokenizer's ids, the empty lists and the zero
// counters go onto self before the loading loop, and the average and the length are derived after
// it.
py::object TextDataset___init__(Call &call) {
    py::object self = call[0];
    py::object partition = as_str(call[1], "partition");
    py::object config = as_dict(call[2], "config");
    py::object tokenizer = call[3];

    // data_config = config["dataset"] if "dataset" in config else config
    py::object data_config = config;
    // With {"dataset": {"root": "data"}} the inner dictionary supplies root and the subset
    // settings; with {"root": "data"} the outer one does. Only data_config changes here.
    if (PyDict_Contains(config.ptr(), py::str("dataset").ptr()) == 1) data_config = key(config, "dataset");

    // Keeps the dictionary as it was passed in, including a "dataset" entry, not the narrowed
    // data_config.
    self.attr("config") = config;
    self.attr("partition") = partition;
    self.attr("tokenizer") = tokenizer;
    // The three special ids are read once, so a later change to the tokenizer's attributes does
    // not reach this object. collate_fn pads with the pad_token saved here.
    self.attr("eos_token") = tokenizer.attr("eos_id");
    self.attr("sos_token") = tokenizer.attr("sos_id");
    self.attr("pad_token") = tokenizer.attr("pad_id");

    py::object os = call.global("os");
    // A root of "data" and a partition of "train" give data/train. os.path.join drops the root if
    // the partition is itself an absolute path.
    self.attr("text_dir") = os.attr("path").attr("join")(key(data_config, "root"), partition);
    py::object text_files = velmora_corpus::npy_files(call, self.attr("text_dir"));
    // A count of None means no cut, and the full file list is kept. The cut comes before the
    // loading loop, so files outside the subset are never handed to add_transcript.
    py::object n = velmora_corpus::subset_count(text_files, data_config);
    if (!n.is_none()) text_files = velmora_corpus::first(text_files, n);
    self.attr("text_files") = text_files;

    // The two lists run in parallel: one index must refer to the same transcript in both, because
    // __getitem__ uses a single idx for the pair.
    self.attr("transcripts_shifted") = py::list();
    self.attr("transcripts_golden") = py::list();
    // These start as plain integers on self because add_transcript is handed only self, a path and
    // the loader, so totals that span files need a place on the object.
    for (const char *counter : {"total_chars", "total_tokens", "text_max_len"}) self.attr(counter) = py::int_(0);

    call.print(py::str("Loading transcripts for ") + partition + py::str(" partition..."));

    // One loader is built outside the loop and reused for every file. The loop follows text_files
    // in order, which is what ties item i to text_files[i].
    TranscriptLoader loader(call);
    for (py::handle path : call.global("tqdm")(self.attr("text_files")))
        velmora_corpus::add_transcript(self, path, loader);

    // Has to come after the loop, since a ratio of corpus totals is only right once the last
    // transcript has been counted.
    velmora_corpus::set_chars_per_token(self);

    // Three shifted and two golden sequences would raise ValueError here, at construction, instead
    // of surfacing later as a failed lookup of item 2.
    if (py::len(self.attr("transcripts_shifted")) != py::len(self.attr("transcripts_golden")))
        raise(PyExc_ValueError, kMisaligned);
    // A snapshot of the count. __len__ returns this value, so adding to the lists afterwards would
    // not change the reported length.
    self.attr("length") = py::int_(py::len(self.attr("transcripts_shifted")));
    return py::none();
}

const char *const get_avg_chars_per_token_doc =
    "Characters per token over the corpus.\n"
    "\n"
    "Returns:\n"
    "    float: total characters / total ids (start and end ids not counted), or the\n"
    "    int 0 when the corpus holds no id.\n";

const char *const len_doc = "Number of transcripts.\n";

py::object TextDataset___len__(Call &call) {
    return call[0].attr("length");
}

const char *const getitem_doc =
    "One transcript.\n"
    "\n"
    "Args:\n"
    "    idx (int): position; negative counts from the end.\n"
    "\n"
    "Returns:\n"
    "    torch.Tensor: int64 shifted ids, (L + 1,), start id first.\n"
    "    torch.Tensor: int64 golden ids, (L + 1,), end id last.\n";

// Stored sequences become new tensors on every call. torch.tensor copies its input, so a caller
// may modify an item in place without altering the corpus.
py::object TextDataset___getitem__(Call &call) {
    py::object self = call[0];
    py::object idx = as_int(call[1], "idx");
    py::object torch = call.global("torch");
    // The type is named explicitly because torch.tensor would otherwise infer it from the data,
    // and an empty list would come out as float.
    py::object long_ = torch.attr("long");
    py::object shifted = torch.attr("tensor")(getitem(self.attr("transcripts_shifted"), idx), "dtype"_a = long_);
    py::object golden = torch.attr("tensor")(getitem(self.attr("transcripts_golden"), idx), "dtype"_a = long_);
    return py::make_tuple(shifted, golden);
}

const char *const collate_fn_doc =
    "Pad a list of (shifted, golden) items into one batch.\n"
    "\n"
    "Args:\n"
    "    batch (list): items as ``__getitem__`` returns them.\n"
    "\n"
    "Returns:\n"
    "    torch.Tensor: padded_shifted, int64 (B, L_max), padded with pad_token.\n"
    "    torch.Tensor: padded_golden, int64 (B, L_max), padded with pad_token.\n"
    "    torch.Tensor: lengths, int64 (B,), the shifted lengths.\n";

// Turns a list of pairs into two groups, records the unpadded lengths, then pads each group on its
// own. Rows keep the order of the batch, so row b of all three results belongs to item b.
py::object TextDataset_collate_fn(Call &call) {
    py::object self = call[0];
    py::object batch = as_list(call[1], "batch");
    py::object torch = call.global("torch");
    py::object pad_sequence = call.global("pad_sequence");
    // batch_shifted, batch_golden = zip(*batch)
    py::object zip = call.global("zip");
    // Converting the list to an argument tuple is what spreads it, as the star does in Python:
    // [(s0, g0), (s1, g1)] becomes (s0, s1) and (g0, g1).
    PyObject *zipped = PyObject_Call(zip.ptr(), py::tuple(batch).ptr(), nullptr);
    if (zipped == nullptr) rethrow();
    // PyObject_Call returns a new reference, so it is stolen, not borrowed; borrowing would leak
    // the zip object. Exactly two groups are expected, which an empty batch cannot supply.
    auto groups = unpack(py::reinterpret_steal<py::object>(zipped), 2);
    py::list counts;
    // Counted before padding, since afterwards every row has the same width. Sequences of 5 and 3
    // ids give lengths [5, 3], and the second row ends in two pad ids.
    for (py::handle seq : groups[0]) counts.append(py::int_(py::len(seq)));
    py::object lengths = torch.attr("tensor")(counts, "dtype"_a = torch.attr("long"));  // (B,)
    py::object pad_token = self.attr("pad_token");
    // Without batch_first, pad_sequence would put time on the first axis and return (L_max, B).
    py::object padded_shifted = pad_sequence(groups[0], "batch_first"_a = true, "padding_value"_a = pad_token);
    py::object padded_golden = pad_sequence(groups[1], "batch_first"_a = true, "padding_value"_a = pad_token);
    return py::make_tuple(padded_shifted, padded_golden, lengths);
}

const char *const sample_prompts_doc =
    "Draw prompts from transcripts longer than ``prompt_length``.\n"
    "\n"
    "Reseeds the interpreter's global random generator with ``seed``, then draws\n"
    "min(num_samples, candidates) distinct transcripts with ``random.sample``.\n"
    "\n"
    "Args:\n"
    "    num_samples (int): prompts wanted.\n"
    "    prompt_length (int): ids per prompt, the start id first.\n"
    "    seed (int, optional): seed of the draw. Default: 42917.\n"
    "\n"
    "Returns:\n"
    "    torch.Tensor: prompts, int64 (k, prompt_length).\n"
    "    list: the k full shifted sequences, int64 tensors, in the order drawn.\n";

// Works in two passes: first collect the positions of long enough transcripts, then draw among
// those positions and build tensors only for the ones drawn. The same seed and arguments on the
// same corpus repeat the draw.
py::object TextDataset_sample_prompts(Call &call) {
    py::object self = call[0];
    py::object num_samples = as_int(call[1], "num_samples");
    py::object prompt_length = as_int(call[2], "prompt_length");
    py::object seed = as_int(call[3], "seed");
    py::object random = call.global("random");
    py::object torch = call.global("torch");
    random.attr("seed")(seed);

    // candidates = [i for i, seq in enumerate(self.transcripts_shifted) if len(seq) > prompt_length]
    py::list candidates;
    py::object transcripts = self.attr("transcripts_shifted");
    long long i = 0;
    for (py::handle seq : transcripts) {
        // The comparison is strict. For a prompt_length of 8, a sequence of 8 ids is left out and
        // one of 9 is kept, so at least one id always remains after the prompt.
        if (truthy(compare(py::int_(py::len(seq)), prompt_length, Py_GT))) candidates.append(py::int_(i));
        // Advances for rejected sequences too, so the candidates are positions in the full list
        // and can index transcripts directly.
        ++i;
    }
    // random.sample raises ValueError when asked for more than it has, so a request for 10 with 4
    // candidates is lowered to 4.
    py::object k = call.global("min")(num_samples, py::int_(py::len(candidates)));
    py::object selected = random.attr("sample")(candidates, k);

    py::list prompts, originals;
    // The equivalent of [:prompt_length], built once and applied to every drawn sequence.
    py::object prompt_slice = py::slice(py::none(), prompt_length, py::none());
    for (py::handle idx : selected) {
        py::object seq = torch.attr("tensor")(getitem(transcripts, idx), "dtype"_a = torch.attr("long"));
        originals.append(seq);
        // Slicing gives a view on the full tensor in originals; the stack below copies it, so the
        // returned prompts share no memory with the originals.
        prompts.append(getitem(seq, prompt_slice));
    }
    // Stacking needs equal shapes, which the length filter above guarantees: every candidate is
    // long enough to fill prompt_length ids.
    py::object prompts_tensor = torch.attr("stack")(prompts);  // (k, prompt_length)
    return py::make_tuple(prompts_tensor, originals);
}

// The order of parameters here is the order in which the function reads its call slots: self is 0,
// partition 1, config 2, tokenizer 3. Reordering one side alone would mix up the arguments.
const FunctionSpec init_spec{"__init__",
                             {"self", Param("partition").ann("str"), Param("config").ann("dict"),
                              Param("tokenizer").ann("Q7Tokenizer")},
                             nullptr, TextDataset___init__, Kind::Method};
// Bound straight to the shared corpus function, with no wrapper in this namespace.
const FunctionSpec chars_spec{"get_avg_chars_per_token", {"self"}, get_avg_chars_per_token_doc,
                              velmora_corpus::get_avg_chars_per_token, Kind::Method, "float"};
const FunctionSpec len_spec{"__len__", {"self"}, len_doc, TextDataset___len__, Kind::Method, "int"};
const FunctionSpec getitem_spec{"__getitem__", {"self", Param("idx").ann("int")}, getitem_doc,
                                TextDataset___getitem__, Kind::Method, "Tuple[torch.Tensor, torch.Tensor]"};
const FunctionSpec collate_spec{"collate_fn",
                                {"self", Param("batch").ann("List[Tuple[torch.Tensor, torch.Tensor]]")},
                                collate_fn_doc, TextDataset_collate_fn, Kind::Method,
                                "Tuple[torch.Tensor, torch.Tensor, torch.Tensor]"};
const FunctionSpec sample_spec{"sample_prompts",
                               {"self", Param("num_samples").ann("int"), Param("prompt_length").ann("int"),
                                Param("seed", 42917).ann("int")},
                               sample_prompts_doc, TextDataset_sample_prompts, Kind::Method,
                               "Tuple[torch.Tensor, List[torch.Tensor]]"};
const ClassSpec TextDataset_spec{
    "TextDataset", TextDataset_doc,
    {&init_spec, &chars_spec, &len_spec, &getitem_spec, &collate_spec, &sample_spec}};

const char *const module_doc =
    "The text corpus, for language models.\n"
    "\n"
    "TextDataset holds every transcript of <root>/<partition>/*.npy in memory,\n"
    "tokenised into shifted and golden id sequences; collate_fn pads items into\n"
    "batches and sample_prompts draws reproducible prompts for generation.\n";

// The imports put names such as Dataset, pad_sequence and random into the module, and the methods
// above look up their globals by those same names.
void init(py::module_ &m) {
    import_from(m, "typing", {"Tuple", "List"});
    import(m, "os");
    import_as(m, "numpy", "np");
    import_from(m, "tqdm", {"tqdm"});
    import(m, "torch");
    import_from(m, "torch.utils.data", {"Dataset"});
    import_from(m, "torch.nn.utils.rnn", {"pad_sequence"});
    import_from(m, "tokenizer", {"Q7Tokenizer"}, 1);
    import(m, "random");
    // Must follow the torch.utils.data import, because the base class is read back from the
    // module's own attributes.
    make_class(m, TextDataset_spec, py::make_tuple(m.attr("Dataset")));
}

}  // namespace

BRIDGE_MODULE(text_dataset, module_doc, init)
