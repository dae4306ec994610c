// velmora.trainers.trainer_core: the abstract base of every trainer.
//
// TrainerCore holds what all trainers share: the device, the model moved
// there, the tokenizer and configuration, the optimizer and scheduler slots
// that the caller fills, the mixed-precision gradient scaler, the experiment
// folder expts/<run_name>/ with its layer summary, the optional wandb run,
// the metric history, attention heat maps, generated-text files and
// checkpoints with a tolerant, component-by-component restore.
#include "bridge.h"
#include "checkpoint_file.h"

#include <cerrno>
#include <functional>
#include <limits>
#include <vector>

namespace {

using namespace bridge;
using namespace velmora_checkpoint;

const char *const kSummaryNotImplemented = "Model architecture summary not implemented";
const char *const kNoCheckpoint = "No checkpoint found at ";
const char *const kUnreadableCheckpoint = "Failed to load checkpoint file: ";
const char *const kNothingRestored = "Failed to load any checkpoint components";

const char *const TrainerCore_doc =
    "Abstract base of the trainers.\n"
    "\n"
    "Construction picks the device, moves the model there, creates the gradient\n"
    "scaler, the experiment folder ``expts/<run_name>/`` under the working directory\n"
    "(configuration copy, layer summary, ``checkpoints``, ``attn`` and ``text``) and,\n"
    "when ``training.use_wandb`` is set, starts or resumes the wandb run.  The caller\n"
    "assigns ``optimizer`` and ``scheduler``.  A configuration value that no\n"
    "checkpoint could hold (see ``save_checkpoint``) raises TypeError before any of\n"
    "this (RecursionError for one nested too deep or holding itself).\n"
    "\n"
    "Subclasses implement ``_train_epoch``, ``_validate_epoch``, ``train`` and\n"
    "``evaluate``.\n"
    "\n"
    "Args:\n"
    "    model (nn.Module): a DecoderOnlyTransformer or EncoderDecoderTransformer.\n"
    "    tokenizer (Q7Tokenizer): kept for the subclasses.\n"
    "    config (dict): the whole configuration; sections ``training`` and ``data``.\n"
    "    run_name (str): folder name under ``expts/``; separators make nested folders.\n"
    "    config_file (str): the configuration file, copied as ``config.yaml``.\n"
    "    device (str, optional): \"cuda\" or \"cpu\". Default: \"cuda\" when available.\n"
    "\n"
    "Attributes:\n"
    "    device (str): the device the model was moved to.\n"
    "    optimizer, scheduler: None until the caller assigns them.\n"
    "    expt_root (Path): the run folder ``expts/<run_name>/``; ``checkpoint_dir``,\n"
    "        ``attn_dir`` and ``text_dir`` are its ``checkpoints``, ``attn`` and ``text``.\n"
    "    best_model_path (Path): ``checkpoint_dir / \"checkpoint-best-metric-model.pth\"``,\n"
    "        where the epoch loop saves a checkpoint whenever validation improves.\n"
    "    last_model_path (Path): ``checkpoint_dir / \"checkpoint-last-epoch-model.pth\"``,\n"
    "        saved after every epoch.  ``load_checkpoint`` takes such a file name\n"
    "        (``best_model_path.name``), looked up in ``checkpoint_dir``.\n"
    "    current_epoch (int): the number of the next epoch; 0 at first, advanced by\n"
    "        each finished epoch and restored by ``load_checkpoint``.\n"
    "    best_metric (float): the validation metric of the latest best checkpoint;\n"
    "        +inf at first.\n"
    "    training_history (list): one record per logged epoch,\n"
    "        ``{\"epoch\": n, <split>: {metric: value}, ..., \"lr\": lr}``; every\n"
    "        checkpoint carries it.\n";

const char *const train_epoch_doc =
    "Train for one epoch.\n"
    "\n"
    "Returns:\n"
    "    dict: metric name to value.\n"
    "    dict: attention-map name to weights tensor.\n";

const char *const validate_epoch_doc =
    "Validate for one epoch.\n"
    "\n"
    "Returns:\n"
    "    dict: metric name to value.\n";

const char *const train_doc = "Run the training loop over both loaders.\n";

const char *const evaluate_doc =
    "Evaluate over one loader.\n"
    "\n"
    "Returns:\n"
    "    dict: metric name to value.\n";

const char *const init_experiment_doc =
    "Create the experiment folder and, when tracking is on, the wandb run.\n"
    "\n"
    "Writes ``config.yaml`` (a copy of ``config_file``) and ``model_arch.txt`` (the\n"
    "layer summary of one forward pass on random inputs), and creates\n"
    "``checkpoints``, ``attn`` and ``text``.\n"
    "\n"
    "Args:\n"
    "    run_name (str): folder name under ``expts/``.\n"
    "    config_file (str): the configuration file to copy.\n"
    "\n"
    "Returns:\n"
    "    tuple: expt_root, checkpoint_dir, attn_dir, text_dir, best_model_path,\n"
    "    last_model_path (Path objects).\n";

const char *const log_metrics_doc =
    "Record, track and print the metrics of one epoch.\n"
    "\n"
    "Appends ``{'epoch': step, **metrics, 'lr': lr}`` to ``training_history``, logs\n"
    "``<split>/<name>`` and ``learning_rate`` to wandb when tracking is on, and prints\n"
    "the metric tree.\n"
    "\n"
    "Args:\n"
    "    metrics (dict): split name to a dict of metric name to number.\n"
    "    step (int): the epoch.\n";

const char *const save_attention_plot_doc =
    "Save one attention map as a heat map ``attn/<attn_type>_attention_epoch<epoch>.png``.\n"
    "\n"
    "Args:\n"
    "    attn_weights (torch.Tensor or array): weights, (T_q, T_k).\n"
    "    epoch (int): epoch of the title, the file name and the wandb step.\n"
    "    attn_type (str, optional): prefix of the file and the wandb key. Default: \"self\".\n";

const char *const save_generated_text_doc =
    "Write records as JSON (indent 4) to ``text/text_<suffix>.json``.\n"
    "\n"
    "Args:\n"
    "    text (list or dict): the records.\n"
    "    suffix (str): the file-name suffix.\n";

const char *const save_checkpoint_doc =
    "Save the training state to ``checkpoints/<filename>``.\n"
    "\n"
    "The file is written beside the target, synced, checked to load with\n"
    "``torch.load(weights_only=True)`` (each storage record measured against the\n"
    "size its pickle gives it, then from the pickle when that proves it, else by\n"
    "reading it back, mapped) and moved onto the target only then, so a failed\n"
    "save leaves an earlier checkpoint of that name as it was.\n"
    "The folder is synced after the move, and temporary files that an interrupted\n"
    "save of that name left behind are removed.\n"
    "\n"
    "Where the file system cannot sync a file or a folder (fsync, or for a folder\n"
    "its opening, fails with EINVAL, ENOTSUP, EOPNOTSUPP or ENOSYS: VirtualBox\n"
    "shared folders, some network and FUSE mounts), that sync is left out, as\n"
    "torch.save leaves it out; any other error fails the save.  No other thread may\n"
    "change or free a tensor of the checkpoint while a save runs: torch.save itself\n"
    "would write a torn value.\n"
    "\n"
    "Everything in the checkpoint, the state dicts included, is what\n"
    "``torch.load(weights_only=True)`` restores: None, bool, int (from -2**2039 to\n"
    "2**2039 - 1), float, complex, str, bytes (not empty), bytearray, tensors, torch\n"
    "dtypes and devices, and lists, tuples, sets, dicts and OrderedDicts of these.\n"
    "NumPy scalars become Python numbers, NumPy arrays tensors (in native byte\n"
    "order, copied where torch takes no view of one, as of a structured array's\n"
    "field, or where the checkpoint views its memory as another dtype) and\n"
    "``os.PathLike`` values str, in the checkpoint only (an optimizer built from a\n"
    "NumPy learning rate keeps it).  Tensors that share a storage view it as one\n"
    "dtype (torch.save cannot write two), a tensor's storage holds a whole number\n"
    "of its elements, and its dtype is one torch.save writes (not torch.uint4 and\n"
    "the like).  In the history and the\n"
    "configuration, dict, list and tuple subclasses become plain ones; the state\n"
    "dicts keep their containers.  Dict keys and set elements are stored as they\n"
    "are.  Values nest at most 1000 levels deep, and no deeper than torch.save\n"
    "could pickle them within the interpreter's recursion limit (with room for a\n"
    "save some 50 frames deeper than the check).\n"
    "\n"
    "Args:\n"
    "    filename (str): file name inside ``checkpoint_dir``.\n"
    "\n"
    "Raises:\n"
    "    TypeError: a value that a weights-only load would refuse (a tensor whose\n"
    "        storage is smaller than its view, or holds no whole number of its\n"
    "        elements, among them), or a tensor viewing a storage as another dtype\n"
    "        than a tensor before it or of a dtype torch.save cannot write; the\n"
    "        message names its place and type (and the earlier tensor's place),\n"
    "        and nothing is written.  Or the written file does not load back (a\n"
    "        storage record of another size than its pickle gives it among\n"
    "        them): the message names the checkpoint and why, with torch's error\n"
    "        where torch found it, and the earlier checkpoint stays.\n"
    "    RecursionError: a value nested deeper than 1000 levels (or than\n"
    "        torch.save could pickle within the interpreter's recursion limit) or\n"
    "        holding itself; the message names its place, and nothing is written.\n"
    "    OSError: the file cannot be written (a full disk), synced, read back or\n"
    "        moved; the error names the checkpoint, and the earlier checkpoint\n"
    "        stays.  Or, after the move, the folder cannot be opened (the error\n"
    "        names the folder) or synced (it names the checkpoint): the new\n"
    "        checkpoint is then in place already.\n"
    "    KeyboardInterrupt: Ctrl-C during the save, which leaves the earlier\n"
    "        checkpoint as it was and no temporary file; after the move (as the\n"
    "        folder is synced, or the file handed to wandb) it leaves the new\n"
    "        checkpoint in place, and that loads.  An error that a signal handler\n"
    "        raises (SystemExit, TimeoutError) leaves the same way, as it was\n"
    "        raised.  Of two (Ctrl-C pressed twice, the second as torch closes\n"
    "        its writer) the second leaves, the first as its ``__context__``.\n";

const char *const load_checkpoint_doc =
    "Restore a checkpoint component by component.\n"
    "\n"
    "Model, optimizer, scheduler, scaler and training state are restored each on\n"
    "its own; one that fails is reported in a warning line and skipped.\n"
    "\n"
    "Args:\n"
    "    filename (str): file name inside ``checkpoint_dir``.\n"
    "\n"
    "Raises:\n"
    "    FileNotFoundError: no such file.\n"
    "    RuntimeError: the file cannot be read, or no component was restored.\n";

const char *const cleanup_doc = "Finish the wandb run when tracking is on.\n";

// ===========================================================================
// _WriterFile

const char *const WriterFile_doc =
    "The file that torch.save writes a checkpoint through, until released.\n"
    "\n"
    "torch's zip writer keeps the object it writes to until the writer is freed,\n"
    "and a writer freed unfinished still writes its closing records then.  An\n"
    "interrupt as torch opens or closes the writer leaves the writer in the\n"
    "traceback's frames, freed only once the caller's handler ends, long after the\n"
    "file closed; a raise inside the writer's destructor aborts the process.  So\n"
    "the writer never sees a write fail: the first error of the file's write or\n"
    "seek (a full disk, Ctrl-C inside a write) is kept in ``error`` and releases\n"
    "the object, and the save raises it once torch.save is done.  Released, which\n"
    "the save also does as soon as torch.save returns or raises, the object takes\n"
    "what it is given and drops it.  Until then its other attributes are the\n"
    "file's (``tell``, ``fileno``, ``name``).\n"
    "\n"
    "Args:\n"
    "    file (file object): the file open for writing; ``file`` is None once released.\n";

// self.file = file
// self.error = None
py::object WriterFile___init__(Call &call) {
    call[0].attr("file") = call[1];
    call[0].attr("error") = py::none();
    return py::none();
}

// The file's other attributes while not released:
//     try: file = object.__getattribute__(self, "file")
//     except AttributeError: file = None
//     if file is None: raise AttributeError(f"'{type(self).__name__}' object has no attribute '{name}'")
//     return getattr(file, name)
// So an object made without __init__ (as copy makes one) looks up nothing
// through itself.
py::object WriterFile___getattr__(Call &call) {
    PyObject *found = PyObject_GenericGetAttr(call[0].ptr(), intern("file").ptr());
    if (found == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) rethrow();
        PyErr_Clear();
    }
    py::object file = found ? py::reinterpret_steal<py::object>(found) : py::none();
    if (file.is_none()) {
        PyErr_Format(PyExc_AttributeError, "'%.100s' object has no attribute '%S'", Py_TYPE(call[0].ptr())->tp_name,
                     call[1].ptr());
        throw py::error_already_set();
    }
    return recursive_call(" while getting an attribute of the file", [&] {
        PyObject *value = PyObject_GetAttr(file.ptr(), call[1].ptr());
        if (value == nullptr) rethrow();
        return py::reinterpret_steal<py::object>(value);
    });
}

// try: return use(self.file)
// except BaseException as e: self.error, self.file = e, None
// A null object when released or failed.  A file that leads back to this
// object (through itself or other wrappers) ends in RecursionError, kept as
// any other.
py::object pass_to_file(py::handle self, const std::function<py::object(py::handle)> &use) {
    py::object file = attr(self, "file");
    if (file.is_none()) return py::object();
    try {
        return recursive_call(" while writing through the file", [&] { return use(file); });
    } catch (py::error_already_set &error) {
        py::object value = error.value();
        if (error.trace() && !error.trace().is_none()) PyException_SetTraceback(value.ptr(), error.trace().ptr());
        self.attr("error") = value;
        self.attr("file") = py::none();
        return py::object();
    }
}

// return self.file.write(data), or len(data) once released
// Released, it runs no Python code and never raises: the writer's destructor
// calls it.
py::object WriterFile_write(Call &call) {
    py::object written =
        pass_to_file(call[0], [&](py::handle file) { return invoke({method(file, "write"), call[1]}); });
    if (written) return written;
    Py_ssize_t size = PyObject_Size(call[1].ptr());
    if (size < 0) {
        PyErr_Clear();
        return py::none();
    }
    return py::int_(size);
}

// if self.file is not None: self.file.flush()
// torch flushes once its writer has finished: an error here leaves torch.save
// as itself.
py::object WriterFile_flush(Call &call) {
    py::object file = attr(call[0], "file");
    if (!file.is_none())
        recursive_call(" while flushing the file", [&] { return invoke({method(file, "flush")}); });
    return py::none();
}

// torch skips a record's bytes by seeking past them (torch.serialization.skip_data).
// return self.file.seek(offset, whence), or None once released
py::object WriterFile_seek(Call &call) {
    py::object position =
        pass_to_file(call[0], [&](py::handle file) { return invoke({method(file, "seek"), call[1], call[2]}); });
    return position ? position : py::none();
}

// The error that the file's write kept, raised as itself (a full disk, Ctrl-C).
void raise_kept_error(py::handle through) {
    py::object error = attr(through, "error");
    if (error.is_none()) return;
    through.attr("error") = py::none();
    raise_object(error);
}

// When torch.save raised too (a second interrupt as it closes its writer),
// the kept error, which came first, becomes the __context__ of the error that
// leaves, unless that has one already or the kept error's chain leads to it.
// The wrapper keeps nothing: torch's unfinished writer holds the wrapper, and
// the kept error's traceback (its frames) holds the writer, a cycle that the
// garbage collector cannot see through the writer.
void drop_kept_error(py::handle through, py::handle leaving) {
    py::object kept = attr(through, "error");
    through.attr("error") = py::none();
    if (!kept.is_none() && leaving) chain_context(leaving, kept);
}

const FunctionSpec writer_init_spec{"__init__", {"self", "file"}, nullptr, WriterFile___init__, Kind::Method};
const FunctionSpec writer_getattr_spec{"__getattr__", {"self", "name"}, nullptr, WriterFile___getattr__,
                                       Kind::Method};
const FunctionSpec writer_write_spec{"write", {"self", "data"}, nullptr, WriterFile_write, Kind::Method};
const FunctionSpec writer_flush_spec{"flush", {"self"}, nullptr, WriterFile_flush, Kind::Method};
const FunctionSpec writer_seek_spec{"seek", {"self", "offset", {"whence", 0}}, nullptr, WriterFile_seek,
                                    Kind::Method};

const ClassSpec WriterFile_spec{"_WriterFile",
                                WriterFile_doc,
                                {&writer_init_spec, &writer_getattr_spec, &writer_write_spec, &writer_flush_spec,
                                 &writer_seek_spec}};

// ===========================================================================
// TrainerCore

py::object TrainerCore___init__(Call &call) {
    py::object self = call[0];
    const py::object &model = call[1];
    const py::object &tokenizer = call[2];
    py::object config = as_dict(call[3], "config");
    py::object run_name = as_str(call[4], "run_name");
    py::object config_file = as_str(call[5], "config_file");
    py::object device = as_str(call[6], "device", true);
    // Every checkpoint holds the configuration: a value it could not hold
    // fails the run here rather than at its first save.
    check_checkpoint_config(call, config);

    // device = device or ("cuda" if torch.cuda.is_available() else "cpu"), None only
    if (is_none(device)) {
        bool cuda = truthy(call.global("torch").attr("cuda").attr("is_available")());
        device = py::str(cuda ? "cuda" : "cpu");
    }
    call.print(py::str("Using device: ") + device);
    self.attr("device") = device;

    self.attr("model") = invoke({attr(model, "to"), attr(self, "device")});
    self.attr("tokenizer") = tokenizer;
    self.attr("config") = config;
    self.attr("optimizer") = py::none();
    self.attr("scheduler") = py::none();
    // self.scaler = torch.amp.GradScaler(device=self.device)
    self.attr("scaler") = invoke({attr(attr(call.global("torch"), "amp"), "GradScaler"), kw("device", attr(self, "device"))});
    self.attr("use_wandb") = get(key(config, "training"), "use_wandb", py::bool_(false));

    auto paths = unpack(self.attr("_init_experiment")(run_name, config_file), 6);
    const char *names[] = {"expt_root", "checkpoint_dir", "attn_dir", "text_dir", "best_model_path",
                           "last_model_path"};
    for (size_t i = 0; i < 6; ++i) self.attr(names[i]) = paths[i];

    self.attr("current_epoch") = py::int_(0);
    self.attr("best_metric") = py::float_(std::numeric_limits<double>::infinity());
    self.attr("training_history") = py::list();
    return py::none();
}

// The four operations a concrete trainer provides; the core never calls them.
py::object TrainerCore_abstract(Call &) { return py::none(); }

// ---------------------------------------------------------------------------
// Experiment folder and tracking run

// The layer summary of one forward pass, chosen by the model's class.
py::object model_summary(Call &call, const py::object &self) {
    // isinstance(self.model, DecoderOnlyTransformer), then EncoderDecoderTransformer
    if (truthy(invoke({call.global("isinstance"), attr(self, "model"), call.global("DecoderOnlyTransformer")}))) {
        py::object batch_size = get(key(self.attr("config"), "data"), "batch_size", py::int_(8));
        // summary(self.model, input_size=[(B, self.model.max_len), (B,)], dtypes=[torch.long, torch.long],
        //         device=self.device): the lengths are (B,), and the summary runs where the model already is.
        return invoke({call.global("summary"), attr(self, "model"),
                       kw("input_size", list_of({tuple_of({batch_size, attr(attr(self, "model"), "max_len")}),
                                                 tuple_of({batch_size})})),
                       kw("dtypes", list_of({attr(call.global("torch"), "long"), attr(call.global("torch"), "long")})),
                       kw("device", attr(self, "device"))});
    }
    if (truthy(invoke({call.global("isinstance"), attr(self, "model"), call.global("EncoderDecoderTransformer")}))) {
        py::object batch_size = get(key(self.attr("config"), "data"), "batch_size", py::int_(8));
        py::int_ max_len(1000);
        py::object num_feats = key(key(self.attr("config"), "data"), "num_feats");
        // Drawn in this order from the global generator, each moved before the next is drawn.
        // features = torch.randn(B, F, num_feats).to(self.device)                        # (B, F, num_feats)
        py::object features = invoke({attr(invoke({attr(call.global("torch"), "randn"), batch_size, max_len, num_feats}),
                                           "to"),
                                      attr(self, "device")});
        // targets = torch.randint(0, self.model.num_classes, (B, F // 10)).to(self.device)  # (B, F // 10)
        py::object targets = invoke({attr(invoke({attr(call.global("torch"), "randint"), 0,
                                                  attr(attr(self, "model"), "num_classes"),
                                                  tuple_of({batch_size, floordiv(max_len, py::int_(10))})}),
                                          "to"),
                                     attr(self, "device")});
        // source_lengths = torch.randint(F // 2, F, (B,)).to(self.device)                 # (B,)
        py::object source_lengths = invoke({attr(invoke({attr(call.global("torch"), "randint"),
                                                         floordiv(max_len, py::int_(2)), max_len,
                                                         tuple_of({batch_size})}),
                                                 "to"),
                                            attr(self, "device")});
        // target_lengths = torch.randint(F // 20, F // 10, (B,)).to(self.device)          # (B,)
        py::object target_lengths = invoke({attr(invoke({attr(call.global("torch"), "randint"),
                                                         floordiv(max_len, py::int_(20)),
                                                         floordiv(max_len, py::int_(10)), tuple_of({batch_size})}),
                                                 "to"),
                                            attr(self, "device")});
        return invoke({call.global("summary"), attr(self, "model"),
                       kw("input_data", list_of({features, targets, source_lengths, target_lengths})),
                       kw("dtypes", list_of({attr(call.global("torch"), "float32"), attr(call.global("torch"), "long"),
                                             attr(call.global("torch"), "long"), attr(call.global("torch"), "long")}))});
    }
    raise(PyExc_NotImplementedError, kSummaryNotImplemented);
}

py::object TrainerCore__init_experiment(Call &call) {
    py::object self = call[0];
    py::object run_name = as_str(call[1], "run_name");
    py::object config_file = as_str(call[2], "config_file");

    // expt_root = Path(os.getcwd()) / "expts" / run_name
    py::object expt_root = invoke({call.global("Path"), invoke({attr(call.global("os"), "getcwd")})});
    expt_root = expt_root / py::str("expts");
    expt_root = expt_root / run_name;
    expt_root.attr("mkdir")("parents"_a = true, "exist_ok"_a = true);
    invoke({attr(call.global("shutil"), "copy2"), config_file, expt_root / py::str("config.yaml")});

    // with open(expt_root / "model_arch.txt", "w") as f: f.write(str(summary(...)))
    py::object arch_file = invoke({call.global("open"), expt_root / py::str("model_arch.txt"), "w"});
    with(arch_file, [&](py::object f) {
        py::object result = model_summary(call, self);
        f.attr("write")(py::str(result));
        return py::none();
    });

    py::object checkpoint_dir = expt_root / py::str("checkpoints");
    py::object attn_dir = expt_root / py::str("attn");
    py::object text_dir = expt_root / py::str("text");
    for (const py::object &dir : {checkpoint_dir, attn_dir, text_dir}) dir.attr("mkdir")("exist_ok"_a = true);
    py::object best_model_path = checkpoint_dir / py::str("checkpoint-best-metric-model.pth");
    py::object last_model_path = checkpoint_dir / py::str("checkpoint-last-epoch-model.pth");

    if (truthy(self.attr("use_wandb"))) {
        py::object run_id = get(key(self.attr("config"), "training"), "wandb_run_id", py::none());
        // if run_id and run_id.lower() != "none": resume that run, else start one named run_name
        bool resume = truthy(run_id) && truthy(compare(run_id.attr("lower")(), py::str("none"), Py_NE));
        auto project = [&] {
            return get(key(self.attr("config"), "training"), "wandb_project", py::str("default-project"));
        };
        if (resume) {
            self.attr("wandb_run") = invoke({attr(call.global("wandb"), "init"), kw("project", project()),
                                             kw("id", run_id), kw("resume", "must"),
                                             kw("config", attr(self, "config"))});
        } else {
            self.attr("wandb_run") = invoke({attr(call.global("wandb"), "init"), kw("project", project()),
                                             kw("config", attr(self, "config")), kw("name", run_name)});
        }
    }
    return py::make_tuple(expt_root, checkpoint_dir, attn_dir, text_dir, best_model_path, last_model_path);
}

// ---------------------------------------------------------------------------
// Metric logging

py::object TrainerCore__log_metrics(Call &call) {
    py::object self = call[0];
    py::object step = as_int(call[2], "step");
    py::object metrics = as_dict(call[1], "metrics");

    auto current_lr = [&] {
        // self.optimizer.param_groups[0]["lr"]
        return getitem(getitem(self.attr("optimizer").attr("param_groups"), py::int_(0)), py::str("lr"));
    };
    // self.training_history.append({"epoch": step, **metrics, "lr": self.optimizer.param_groups[0]["lr"]})
    invoke({attr(attr(self, "training_history"), "append"), [&] {
                py::dict record;
                record["epoch"] = step;
                if (PyDict_Update(record.ptr(), metrics.ptr()) < 0) rethrow();
                record["lr"] = current_lr();
                return record;
            }()});

    if (truthy(self.attr("use_wandb"))) {
        py::dict wandb_metrics;
        for (py::handle split_entry : py::iter(metrics.attr("items")())) {
            auto split = unpack(split_entry, 2);
            for (py::handle metric_entry : py::iter(split[1].attr("items")())) {
                auto metric = unpack(metric_entry, 2);
                wandb_metrics[text(str(split[0]) + "/" + str(metric[0]))] = metric[1];
            }
        }
        wandb_metrics["learning_rate"] = current_lr();
        invoke({attr(call.global("wandb"), "log"), wandb_metrics, kw("step", step)});
    }

    Tree tree(call);
    tree.header("\n📊 Metrics (Epoch " + str(step) + "):");
    py::object sorted = call.global("sorted");
    py::list splits = sorted(metrics.attr("items")());
    const size_t n_splits = py::len(splits);
    for (size_t i = 0; i < n_splits; ++i) {
        auto split = unpack(splits[i], 2);
        tree.item(1, str(split[0].attr("upper")()) + ":", i == n_splits - 1);
        py::list entries = sorted(split[1].attr("items")());
        const size_t n_entries = py::len(entries);
        for (size_t j = 0; j < n_entries; ++j) {
            auto metric = unpack(entries[j], 2);
            tree.item(2, str(metric[0]) + ": " + fixed(metric[1], 4), j == n_entries - 1);
        }
    }
    tree.last(1, "TRAINING:");
    tree.last(2, "learning_rate: " + fixed(current_lr(), 6));
    return py::none();
}

// ---------------------------------------------------------------------------
// Attention plots and generated-text files

py::object TrainerCore__save_attention_plot(Call &call) {
    py::object self = call[0];
    py::object attn_weights = call[1];
    py::object epoch = as_int(call[2], "epoch");
    py::object attn_type = as_str(call[3], "attn_type");

    // if isinstance(attn_weights, torch.Tensor): attn_weights = attn_weights.cpu().detach().numpy()
    if (truthy(invoke({call.global("isinstance"), attn_weights, attr(call.global("torch"), "Tensor")})))
        attn_weights = attn_weights.attr("cpu")().attr("detach")().attr("numpy")();  // (T_q, T_k)

    py::object figure = invoke({attr(call.global("plt"), "figure"), kw("figsize", tuple_of({10, 8}))});
    py::object plot_path;
    try {
        invoke({attr(call.global("sns"), "heatmap"), attn_weights, kw("cmap", "viridis"), kw("cbar", true)});
        invoke({attr(call.global("plt"), "title"), "Attention Weights - Epoch " + str(epoch)});
        invoke({attr(call.global("plt"), "xlabel"), "Source Sequence"});
        invoke({attr(call.global("plt"), "ylabel"), "Target Sequence"});

        // plot_path = os.path.join(self.attn_dir, f"{attn_type}_attention_epoch{epoch}.png")
        plot_path = invoke({attr(attr(call.global("os"), "path"), "join"), attr(self, "attn_dir"),
                            str(attn_type) + "_attention_epoch" + str(epoch) + ".png"});
        invoke({attr(call.global("plt"), "savefig"), plot_path});
    } catch (...) {
        // except: plt.close(figure); raise -- a failed plot leaves no figure
        // open; the error raised is the one that leaves.
        try {
            invoke({attr(call.global("plt"), "close"), figure});
        } catch (py::error_already_set &) {
        }
        throw;
    }
    invoke({attr(call.global("plt"), "close")});

    if (truthy(self.attr("use_wandb"))) {
        // wandb.log({f"{attn_type}_attention": wandb.Image(plot_path)}, step=epoch)
        invoke({attr(call.global("wandb"), "log"), [&] {
                    py::dict entry;
                    py::str name(str(attn_type) + "_attention");
                    entry[name] = invoke({attr(call.global("wandb"), "Image"), plot_path});
                    return entry;
                }(),
                kw("step", epoch)});
    }
    return py::none();
}

py::object TrainerCore__save_generated_text(Call &call) {
    py::object self = call[0];
    const py::object &text = call[1];
    if (!PyDict_CheckExact(text.ptr()) && !PyList_CheckExact(text.ptr()))
        raise_arg_type("text", "dict or list", text);
    py::object suffix = as_str(call[2], "suffix");

    // text_path = os.path.join(self.text_dir, f"text_{suffix}.json")
    py::object text_path = invoke({attr(attr(call.global("os"), "path"), "join"), attr(self, "text_dir"),
                                   "text_" + str(suffix) + ".json"});
    with(invoke({call.global("open"), text_path, "w"}), [&](py::object f) {
        invoke({attr(call.global("json"), "dump"), text, f, kw("indent", 4)});
        return py::none();
    });
    if (truthy(self.attr("use_wandb"))) invoke({attr(call.global("wandb"), "save"), text_path});
    return py::none();
}

// ---------------------------------------------------------------------------
// Checkpoints

// Whether `error` says that the file system cannot sync a file of this kind
// (VirtualBox shared folders, some network and FUSE mounts refuse it for a
// folder): an OSError with errno EINVAL, ENOTSUP, EOPNOTSUPP or ENOSYS.  One
// whose errno cannot be read (a subclass whose property raises) is not.
bool unsupported_sync(const py::error_already_set &error) {
    if (!error.matches(PyExc_OSError)) return false;
    py::object code;
    catch_error(PyExc_Exception, [&] { code = attr(error.value(), "errno"); });
    if (!code || !PyLong_Check(code.ptr())) return false;
    long value = PyLong_AsLong(code.ptr());
    if (value == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    return value == EINVAL || value == ENOTSUP || value == EOPNOTSUPP || value == ENOSYS;
}

// os.fsync(fd), where a file system that cannot sync it is no error: what
// was written has reached the system, which is all such a file system does.
// Any other error passes on.
void fsync_where_supported(py::handle os, py::handle fd) {
    try {
        invoke({attr(os, "fsync"), fd});
    } catch (py::error_already_set &error) {
        if (!unsupported_sync(error)) throw;
    }
}

py::object TrainerCore_save_checkpoint(Call &call) {
    py::object self = call[0];
    py::object filename = as_str(call[1], "filename");
    py::object torch = call.global("torch");
    py::object os = call.global("os");

    py::object checkpoint_path = py::object(self.attr("checkpoint_dir")) / filename;
    py::dict checkpoint;
    checkpoint["epoch"] = self.attr("current_epoch");
    checkpoint["model_state_dict"] = self.attr("model").attr("state_dict")();
    checkpoint["optimizer_state_dict"] = self.attr("optimizer").attr("state_dict")();
    checkpoint["scheduler_state_dict"] =
        truthy(self.attr("scheduler")) ? self.attr("scheduler").attr("state_dict")() : py::none();
    checkpoint["scaler_state_dict"] = self.attr("scaler").attr("state_dict")();
    checkpoint["best_metric"] = self.attr("best_metric");
    checkpoint["training_history"] = self.attr("training_history");
    checkpoint["config"] = self.attr("config");

    // Everything as data that loads weights-only, or TypeError before anything
    // is written.  The state dicts keep their containers and are copied only
    // where a value in them is converted (an optimizer built from a NumPy
    // learning rate holds NumPy numbers); the live objects are not touched.
    StorageExtents extents = store_as_plain_data(call, checkpoint);

    py::object folder = checkpoint_path.attr("parent");
    std::string name = str(checkpoint_path.attr("name"));
    // Temporary files of this name that a killed save left go first, so a
    // disk they filled has room for this one.  Only that name's pattern is
    // touched.  The sweep never fails a save: a file that cannot be removed
    // stays, and a folder that cannot be listed fails the write below, with
    // the error that names the checkpoint.
    py::object entries;
    catch_error(PyExc_OSError, [&] { entries = invoke({attr(os, "listdir"), folder}); });
    if (entries) {
        for (py::handle entry : entries) {
            if (!PyUnicode_Check(entry.ptr()) || !is_temporary_of(str(entry), name)) continue;
            catch_error(PyExc_OSError, [&] { invoke({attr(os, "unlink"), folder / entry}); });
        }
    }

    // Written to a fresh file, synced, then moved onto the target.
    // Beside the target (same folder, same file system), so the move replaces it whole.
    py::str tmp_name = text("." + name + "." + str(os.attr("urandom")(8).attr("hex")()) + ".tmp");
    py::object tmp_path = folder / tmp_name;
    // The os calls take the paths as str: a Path's __fspath__ is Python code,
    // where a pending signal's handler would raise, and the handler's unlink
    // below must run.
    py::object tmp_file = invoke({attr(os, "fspath"), tmp_path});
    py::object target_file = invoke({attr(os, "fspath"), checkpoint_path});
    py::object folder_file = invoke({attr(os, "fspath"), folder});
    try {
        with(call.global("open")(tmp_file, "xb"), [&](py::object f) {
            py::object through = invoke({call.global("_WriterFile"), f});
            try {
                // A storage freed since the walk (by code it ran) is refused here.
                check_storages_hold(call, extents, checkpoint);
                torch.attr("save")(checkpoint, through);
            } catch (...) {
                // Released before the file closes: a writer that an interrupt
                // left unfinished writes nothing into it later.
                through.attr("file") = py::none();
                try {
                    throw;
                } catch (py::error_already_set &error) {
                    // An error torch.save raised leaves as itself (or as the
                    // one its writer hid in the chain of its RuntimeError).
                    try {
                        raise_write_error(error);
                    } catch (py::error_already_set &hidden) {
                        drop_kept_error(through, hidden.value());
                        throw;
                    }
                    drop_kept_error(through, error.value());
                    throw;
                } catch (...) {
                    drop_kept_error(through, py::handle());
                    throw;
                }
            }
            through.attr("file") = py::none();
            // A full disk or Ctrl-C inside a write leaves as itself.
            raise_kept_error(through);
            f.attr("flush")();
            fsync_where_supported(os, f.attr("fileno")());
            return py::none();
        });
        verify_checkpoint(call, checkpoint_path, tmp_file);
        // A signal that came while the file was synced or checked is handled
        // here, where the Python statements would have: its handler's error
        // (Ctrl-C) leaves the earlier checkpoint as it was.
        if (PyErr_CheckSignals() < 0) rethrow();
        os.attr("replace")(tmp_file, target_file);
        // The new name survives a power cut once the folder is synced too.
        // Windows cannot open a folder with os.open; there the rename is left
        // to the file system, as is usual.  So is it where the folder cannot
        // be opened or synced (unsupported_sync).
        if (!equals(attr(os, "name"), "nt")) {
            py::object fd;
            try {
                fd = invoke({attr(os, "open"), folder_file, attr(os, "O_RDONLY")});
            } catch (py::error_already_set &error) {
                if (!unsupported_sync(error)) throw;
            }
            if (fd) {
                try {
                    fsync_where_supported(os, fd);
                } catch (...) {
                    try {
                        invoke({attr(os, "close"), fd});
                    } catch (py::error_already_set &) {
                    }
                    throw;
                }
                invoke({attr(os, "close"), fd});
            }
        }
        // And one that came after the move leaves the save as itself, the
        // new checkpoint in place.
        if (PyErr_CheckSignals() < 0) rethrow();
    } catch (...) {
        // The error raised is the one that leaves; a temporary file that was
        // never made, was moved, or cannot be removed, is no further error.
        try {
            os.attr("unlink")(tmp_file);
        } catch (py::error_already_set &) {
        }
        name_checkpoint_in_error(target_file, tmp_file);
        throw;
    }

    if (truthy(self.attr("use_wandb"))) call.global("wandb").attr("save")(py::str(checkpoint_path));
    return py::none();
}

py::object TrainerCore_load_checkpoint(Call &call) {
    py::object self = call[0];
    py::object filename = as_str(call[1], "filename");

    py::object checkpoint_path = py::object(self.attr("checkpoint_dir")) / filename;
    if (!truthy(checkpoint_path.attr("exists")()))
        raise(PyExc_FileNotFoundError, kNoCheckpoint + str(checkpoint_path));

    py::object checkpoint;
    py::object read_error = catch_error(PyExc_Exception, [&] {
        checkpoint = invoke({attr(call.global("torch"), "load"), checkpoint_path,
                             kw("map_location", attr(self, "device")), kw("weights_only", true)});
    });
    if (read_error) raise_while_handling(PyExc_RuntimeError, kUnreadableCheckpoint + str(read_error), read_error);

    // Component name -> restored, in restore order.
    std::vector<std::pair<const char *, bool>> load_status;
    auto restore = [&](const char *component, const char *words, const std::function<void()> &body) {
        py::object error = catch_error(PyExc_Exception, body);
        if (error) call.print(text(std::string("Warning: Failed to load ") + words + " state: " + str(error)));
        load_status.emplace_back(component, !error);
    };

    // self.<component>.load_state_dict(checkpoint[key]): the method is looked up first
    auto load_state = [&](const char *component, const char *state_key) {
        invoke({attr(attr(self, component), "load_state_dict"), getitem(checkpoint, py::str(state_key))});
    };
    restore("model", "model", [&] { load_state("model", "model_state_dict"); });
    restore("optimizer", "optimizer", [&] { load_state("optimizer", "optimizer_state_dict"); });
    if (truthy(get(checkpoint, "scheduler_state_dict", py::none())) && truthy(self.attr("scheduler"))) {
        restore("scheduler", "scheduler", [&] { load_state("scheduler", "scheduler_state_dict"); });
    }
    restore("scaler", "scaler", [&] { load_state("scaler", "scaler_state_dict"); });
    restore("training_state", "training", [&] {
        self.attr("current_epoch") = getitem(checkpoint, py::str("epoch"));
        self.attr("best_metric") = getitem(checkpoint, py::str("best_metric"));
        self.attr("training_history") = getitem(checkpoint, py::str("training_history"));
    });

    std::string successful, failed;
    for (const auto &[component, ok] : load_status) {
        std::string &names = ok ? successful : failed;
        names += (names.empty() ? "" : ", ") + std::string(component);
    }
    if (successful.empty()) raise(PyExc_RuntimeError, kNothingRestored);

    call.print(text("Checkpoint loaded from epoch " + str(get(checkpoint, "epoch", py::str("unknown")))));
    call.print(py::str("Successfully loaded: " + successful));
    if (!failed.empty()) call.print(py::str("Failed to load: " + failed));
    return py::none();
}

py::object TrainerCore_cleanup(Call &call) {
    py::object self = call[0];
    if (truthy(self.attr("use_wandb")) && truthy(self.attr("wandb_run"))) call.global("wandb").attr("finish")();
    return py::none();
}

const FunctionSpec init_spec{"__init__",
                             {"self", Param("model").ann("nn.Module"), Param("tokenizer").ann("Q7Tokenizer"),
                              Param("config").ann("dict"), Param("run_name").ann("str"),
                              Param("config_file").ann("str"), Param("device", nullptr).ann("Optional[str]")},
                             nullptr,
                             TrainerCore___init__,
                             Kind::Method};
const FunctionSpec train_epoch_spec{"_train_epoch", {"self", "dataloader"}, train_epoch_doc, TrainerCore_abstract,
                                    Kind::Method, "Tuple[Dict[str, float], Dict[str, torch.Tensor]]", true};
const FunctionSpec validate_epoch_spec{"_validate_epoch", {"self", "dataloader"}, validate_epoch_doc,
                                       TrainerCore_abstract, Kind::Method, "Dict[str, float]", true};
const FunctionSpec train_spec{"train", {"self", "train_dataloader", "val_dataloader"}, train_doc,
                              TrainerCore_abstract, Kind::Method, nullptr, true};
const FunctionSpec evaluate_spec{"evaluate", {"self", "dataloader"}, evaluate_doc, TrainerCore_abstract,
                                 Kind::Method, "Dict[str, float]", true};
const FunctionSpec init_experiment_spec{"_init_experiment", {"self", "run_name", "config_file"},
                                        init_experiment_doc, TrainerCore__init_experiment, Kind::Method};
const FunctionSpec log_metrics_spec{"_log_metrics", {"self", "metrics", "step"}, log_metrics_doc,
                                    TrainerCore__log_metrics, Kind::Method};
const FunctionSpec save_attention_plot_spec{"_save_attention_plot",
                                            {"self", "attn_weights", "epoch", {"attn_type", "self"}},
                                            save_attention_plot_doc, TrainerCore__save_attention_plot, Kind::Method};
const FunctionSpec save_generated_text_spec{"_save_generated_text", {"self", "text", "suffix"},
                                            save_generated_text_doc, TrainerCore__save_generated_text, Kind::Method};
const FunctionSpec save_checkpoint_spec{"save_checkpoint", {"self", "filename"}, save_checkpoint_doc,
                                        TrainerCore_save_checkpoint, Kind::Method};
const FunctionSpec load_checkpoint_spec{"load_checkpoint", {"self", "filename"}, load_checkpoint_doc,
                                        TrainerCore_load_checkpoint, Kind::Method};
const FunctionSpec cleanup_spec{"cleanup", {"self"}, cleanup_doc, TrainerCore_cleanup, Kind::Method};

const ClassSpec TrainerCore_spec{"TrainerCore",
                                 TrainerCore_doc,
                                 {&init_spec, &train_epoch_spec, &validate_epoch_spec, &train_spec, &evaluate_spec,
                                  &init_experiment_spec, &log_metrics_spec, &save_attention_plot_spec,
                                  &save_generated_text_spec, &save_checkpoint_spec, &load_checkpoint_spec,
                                  &cleanup_spec}};

const char *const module_doc =
    "The abstract base of the trainers.\n"
    "\n"
    "TrainerCore holds what every trainer shares: the device and the model moved\n"
    "there, the optimizer and scheduler slots that the caller fills, the\n"
    "mixed-precision gradient scaler, the experiment folder expts/<run_name>/\n"
    "(configuration copy, layer summary, checkpoints, attention maps, generated\n"
    "texts), the optional wandb run, metric logging and history, and checkpoints\n"
    "with a tolerant, component-by-component restore.\n";

void init(py::module_ &m) {
    import(m, "wandb");
    import(m, "json");
    import_from(m, "pathlib", {"Path"});
    import(m, "torch");
    import_as(m, "matplotlib.pyplot", "plt");
    import_as(m, "seaborn", "sns");
    import_as(m, "torch.nn", "nn");
    import_from(m, "velmora.data.tokenizer", {"Q7Tokenizer"});
    import_from(m, "velmora.utils", {"build_optimizer"});
    import_from(m, "velmora.model", {"DecoderOnlyTransformer", "EncoderDecoderTransformer"});
    import(m, "os");
    import(m, "shutil");
    import_from(m, "abc", {"ABC", "abstractmethod"});
    import_from(m, "typing", {"Dict", "Any", "Optional", "Tuple"});
    import_from(m, "torchinfo", {"summary"});
    make_class(m, WriterFile_spec, py::tuple());
    make_class(m, TrainerCore_spec, py::make_tuple(m.attr("ABC")), abc_meta());
}

}  // namespace

BRIDGE_MODULE(trainer_core, module_doc, init)
