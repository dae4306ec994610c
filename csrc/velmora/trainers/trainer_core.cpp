// velmora.trainers.trainer_core: the abstract base of every trainer.
//
// TrainerCore holds what all trainers share: the device, the model moved
// there, the tokenizer and configuration, the optimizer and scheduler slots
// that the caller fills, the mixed-precision gradient scaler, the experiment
// folder expts/<run_name>/ with its layer summary, the optional wandb run,
// the metric history, attention heat maps, generated-text files and
// checkpoints with a tolerant, component-by-component restore.
#include "bridge.h"

#include <cstdint>
#include <functional>
#include <limits>
#include <string_view>
#include <vector>

namespace {

using namespace bridge;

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
    "this.\n"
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
    "``torch.load(weights_only=True)`` (from its pickle when that proves it, else\n"
    "by reading it back, mapped) and moved onto the target only then, so a failed\n"
    "save leaves an earlier checkpoint of that name as it was.\n"
    "The folder is synced after the move, and temporary files that an interrupted\n"
    "save of that name left behind are removed.\n"
    "\n"
    "Everything in the checkpoint, the state dicts included, is what\n"
    "``torch.load(weights_only=True)`` restores: None, bool, int (from -2**2039 to\n"
    "2**2039 - 1), float, complex, str, bytes (not empty), bytearray, tensors, torch\n"
    "dtypes and devices, and lists, tuples, sets, dicts and OrderedDicts of these.\n"
    "NumPy scalars become Python numbers, NumPy arrays tensors and ``os.PathLike``\n"
    "values str, in the checkpoint only (an optimizer built from a NumPy learning\n"
    "rate keeps it).  In the history and the configuration, dict, list and tuple\n"
    "subclasses become plain ones; the state dicts keep their containers.  Dict\n"
    "keys and set elements are stored as they are.\n"
    "\n"
    "Args:\n"
    "    filename (str): file name inside ``checkpoint_dir``.\n"
    "\n"
    "Raises:\n"
    "    TypeError: a value that a weights-only load would refuse; the message names\n"
    "        its place and type, and nothing is written.  Or the written file does\n"
    "        not load back: the message names the checkpoint and carries torch's\n"
    "        error, and the earlier checkpoint stays.\n"
    "    OSError: the file cannot be written, synced, read back or moved; the\n"
    "        error names the checkpoint.\n";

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
// TrainerCore

void check_checkpoint_config(const Call &call, py::handle config);  // Checkpoints, below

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
                wandb_metrics[py::str(str(split[0]) + "/" + str(metric[0]))] = metric[1];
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

// Where a value sits in the checkpoint, one step from its container:
// config['notes']['started'], training_history[2]['lr'], ....  Written out
// only for the message that refuses it.
struct Place {
    enum Step { Entry, Key, Index, Attribute } step;
    const Place *parent;
    py::handle key;    // Key, Attribute
    Py_ssize_t index;  // Index
    const char *entry; // Entry

    static Place of_entry(const char *name) { return {Entry, nullptr, py::handle(), 0, name}; }
    Place at_key(py::handle k) const { return {Key, this, k, 0, nullptr}; }
    Place at_index(Py_ssize_t i) const { return {Index, this, py::handle(), i, nullptr}; }
    Place at_attribute(py::handle name) const { return {Attribute, this, name, 0, nullptr}; }

    std::string text() const {
        switch (step) {
            case Entry: return entry;
            case Key: return parent->text() + "[" + str(py::repr(key)) + "]";
            case Index: return parent->text() + "[" + std::to_string(index) + "]";
            case Attribute: return parent->text() + "." + str(key);
        }
        return "";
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

// The part of a dict key or set element that a weights-only load refuses,
// or a null handle.  Keys and elements are stored as they are (nothing of
// them is converted): a plain scalar, a tensor, or a tuple of such.
py::handle unplain_key(py::handle key, const PlainTypes &types) {
    if (is_plain_scalar(key, types) || is_exact(key, types.tensor) || is_exact(key, types.parameter))
        return py::handle();
    if (!PyTuple_CheckExact(key.ptr()) && !is_exact(key, types.size)) return key;
    if (Py_EnterRecursiveCall(" while preparing a checkpoint") != 0) rethrow();
    py::handle found;
    for (py::handle item : key) {
        found = unplain_key(item, types);
        if (found) break;
    }
    Py_LeaveRecursiveCall();
    return found;
}

// "config['notes'] has a key PosixPath('a') of type pathlib.PosixPath", or
// for an item of a tuple "... has a key (1, PosixPath('a')) holding a
// pathlib.PosixPath"; "... has a key b'' (empty bytes)", "... holding empty bytes".
void check_key(py::handle key, const char *role, const Place &place, const PlainTypes &types) {
    py::handle bad = unplain_key(key, types);
    if (!bad) return;
    std::string shown = str(py::repr(key));
    if (shown.size() > 80) shown = shown.substr(0, 77) + "...";
    const char *form = unloadable_form(bad);
    std::string why = bad.is(key) ? (form ? std::string(" (") + form + ")" : " of type " + qualified_name(bad))
                                  : " holding " + (form ? std::string(form) : "a " + qualified_name(bad));
    refuse(place.text() + " has " + role + " " + shown + why, kPlainKeys);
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
        py::object plain = plain_data(item.second, place.at_key(item.first), types, Convert::State);
        if (!plain.is(item.second)) changed.emplace_back(item.first, std::move(plain));
    }
    // An OrderedDict pickles its __dict__ with it (the weights-only load restores it).
    py::object fields;
    std::vector<std::pair<py::handle, py::object>> changed_fields;
    if (ordered) {
        fields = attr(value, "__dict__");
        for (auto item : py::reinterpret_borrow<py::dict>(fields)) {
            py::object plain = plain_data(item.second, place.at_attribute(item.first), types, Convert::State);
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

// A NumPy array as a tensor; one with a negative stride (a reversed view),
// which torch.as_tensor refuses, is copied first (copy() keeps a 0-d array 0-d).
py::object array_as_tensor(py::handle value, const Place &place, const PlainTypes &types) {
    py::object array = py::reinterpret_borrow<py::object>(value);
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
        // Attributes set on a tensor are pickled with it.
        py::object fields = attr(value, "__dict__");
        if (PyDict_Check(fields.ptr()))
            for (auto item : py::reinterpret_borrow<py::dict>(fields))
                plain_data(item.second, place.at_attribute(item.first), types, Convert::Keep);
        return py::reinterpret_borrow<py::object>(value);
    }

    const bool keep = convert == Convert::Keep;
    if (convert == Convert::State && (PyDict_CheckExact(ptr) || is_exact(value, types.ordered_dict)))
        return state_mapping(value, place, types, !PyDict_CheckExact(ptr));
    if (keep ? PyDict_CheckExact(ptr) : PyDict_Check(ptr)) {
        py::dict out;
        for (auto item : py::reinterpret_borrow<py::dict>(value)) {
            check_key(item.first, "a key", place, types);
            py::object plain = plain_data(item.second, place.at_key(item.first), types, convert);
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
            py::object plain = plain_data(item, place.at_index(i), types, convert);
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

py::object plain_data(py::handle value, const Place &place, const PlainTypes &types, Convert convert) {
    // A container that holds itself ends in RecursionError, as pickling it would.
    if (Py_EnterRecursiveCall(" while preparing a checkpoint") != 0) rethrow();
    py::object out;
    try {
        out = plain_value(value, place, types, convert);
    } catch (...) {
        Py_LeaveRecursiveCall();
        throw;
    }
    Py_LeaveRecursiveCall();
    return out;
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
// first entry, stored uncompressed.
py::object checkpoint_pickle(py::handle f) {
    auto read_at = [&](long long offset, int whence, size_t n) -> std::string {
        invoke({method(f, "seek"), py::int_(offset), py::int_(whence)});
        py::bytes chunk = invoke({method(f, "read"), py::int_(n)});
        return std::string(chunk);
    };
    auto u16 = [](const std::string &b, size_t at) { return static_cast<uint32_t>(little_endian(&b[at], 2)); };
    auto u32 = [](const std::string &b, size_t at) { return static_cast<uint32_t>(little_endian(&b[at], 4)); };
    // end of central directory: signature, ..., directory size, directory offset
    std::string end = read_at(-22, 2, 22);
    if (end.size() != 22 || u32(end, 0) != 0x06054b50u) return py::none();
    uint32_t directory = u32(end, 16);
    if (directory == 0xffffffffu) return py::none();
    // its first entry: signature, compression, sizes, name, local header offset
    std::string entry = read_at(directory, 0, 46);
    if (entry.size() != 46 || u32(entry, 0) != 0x02014b50u || u16(entry, 10) != 0) return py::none();
    uint32_t length = u32(entry, 20), name_length = u16(entry, 28), local = u32(entry, 42);
    if (length != u32(entry, 24) || length == 0xffffffffu || local == 0xffffffffu) return py::none();
    std::string name = read_at(directory + 46, 0, name_length);
    const std::string suffix = "/data.pkl";
    if (name.size() <= suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0 ||
        name.find('/') != name.size() - suffix.size())
        return py::none();
    // the local header: signature, ..., name and extra field lengths, then the data
    std::string header = read_at(local, 0, 30);
    if (header.size() != 30 || u32(header, 0) != 0x04034b50u) return py::none();
    long long start = static_cast<long long>(local) + 30 + u16(header, 26) + u16(header, 28);
    invoke({method(f, "seek"), py::int_(start)});
    py::bytes pickled = invoke({method(f, "read"), py::int_(length)});
    if (static_cast<size_t>(PyBytes_GET_SIZE(pickled.ptr())) != length) return py::none();
    return std::move(pickled);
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
    for (const auto &[name, convert] : parts)
        checkpoint[name] = plain_data(checkpoint[name], Place::of_entry(name), types, convert);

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
    py::str tmp_name("." + name + "." + str(os.attr("urandom")(8).attr("hex")()) + ".tmp");
    py::object tmp_path = folder / tmp_name;
    try {
        with(call.global("open")(tmp_path, "xb"), [&](py::object f) {
            torch.attr("save")(checkpoint, f);
            f.attr("flush")();
            os.attr("fsync")(f.attr("fileno")());
            return py::none();
        });
        verify_checkpoint(call, checkpoint_path, tmp_path);
        os.attr("replace")(tmp_path, checkpoint_path);
        // The new name survives a power cut once the folder is synced too.
        // Windows cannot open a folder with os.open; there the rename is left
        // to the file system, as is usual.
        if (!equals(attr(os, "name"), "nt")) {
            py::object fd = invoke({attr(os, "open"), folder, attr(os, "O_RDONLY")});
            try {
                invoke({attr(os, "fsync"), fd});
            } catch (...) {
                try {
                    invoke({attr(os, "close"), fd});
                } catch (py::error_already_set &) {
                }
                throw;
            }
            invoke({attr(os, "close"), fd});
        }
    } catch (...) {
        // The error raised is the one that leaves; a temporary file that was
        // never made, or cannot be removed, is no further error.
        try {
            os.attr("unlink")(tmp_path);
        } catch (py::error_already_set &) {
        }
        name_checkpoint_in_error(checkpoint_path, tmp_path);
        throw;
    }

    if (truthy(self.attr("use_wandb"))) call.global("wandb").attr("save")(py::str(checkpoint_path));
    return py::none();
}

// The configuration as every checkpoint stores it, checked and thrown away.
void check_checkpoint_config(const Call &call, py::handle config) {
    plain_data(config, Place::of_entry("config"), plain_types(call), Convert::Plain);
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
        if (error) call.print(py::str(std::string("Warning: Failed to load ") + words + " state: " + str(error)));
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

    call.print(py::str("Checkpoint loaded from epoch " + str(get(checkpoint, "epoch", py::str("unknown")))));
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
    make_class(m, TrainerCore_spec, py::make_tuple(m.attr("ABC")), abc_meta());
}

}  // namespace

BRIDGE_MODULE(trainer_core, module_doc, init)
