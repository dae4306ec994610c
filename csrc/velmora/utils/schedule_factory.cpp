// velmora.utils.schedule_factory: learning-rate schedulers and their preview.
//
// Schedules count optimizer steps: a length configured in epochs becomes
// epochs * (len(train_loader) // gradient_accumulation_steps) steps.  The
// plateau scheduler's patience and cooldown stay in epochs, and it never gets
// a warm-up.
#include "bridge.h"

namespace {

using namespace bridge;

const char *const epochs_to_steps_doc =
    "Convert a number of epochs into optimizer steps.\n"
    "\n"
    "Args:\n"
    "    epochs (int): epochs; a fractional count is cut to whole epochs.\n"
    "    train_loader (DataLoader): the training loader; only its length is used.\n"
    "    gradient_accumulation_steps (int, optional): batches per optimizer step. Default: 1.\n"
    "\n"
    "Returns:\n"
    "    int: epochs * (len(train_loader) // gradient_accumulation_steps).\n";

const char *const create_scheduler_doc =
    "Build the learning-rate scheduler described by a configuration.\n"
    "\n"
    "Args:\n"
    "    optimizer (torch.optim.Optimizer): the optimizer to schedule.\n"
    "    scheduler_config (dict): `name` (\"reduce_lr\", \"cosine\" or \"cosine_warm\", any\n"
    "        case), the kind's section of the same name and an optional `warmup`\n"
    "        section; every key in a section is optional, with the default shown:\n"
    "        `reduce_lr`: `mode` (\"min\"), `factor` (0.1), `patience` (10 epochs),\n"
    "            `threshold` (1e-4), `threshold_mode` (\"rel\"), `cooldown` (0 epochs),\n"
    "            `min_lr` (1e-5), `eps` (1e-8).\n"
    "        `cosine`: `T_max` (60 epochs), `eta_min` (1e-4), `last_epoch` (-1).\n"
    "        `cosine_warm`: `T_0` (10 epochs), `T_mult` (2), `eta_min` (1e-4),\n"
    "            `last_epoch` (-1).\n"
    "        `warmup` (enabling it with \"reduce_lr\" is refused): `enabled` (False),\n"
    "            `epochs` (5), `start_factor` (0.1), `end_factor` (1.0).\n"
    "        `T_max`, `T_0` and the warm-up length are converted to optimizer steps;\n"
    "        `patience` and `cooldown` count epochs.\n"
    "    train_loader (DataLoader): the training loader; only its length is used.\n"
    "    gradient_accumulation_steps (int, optional): batches per optimizer step. Default: 1.\n"
    "\n"
    "Returns:\n"
    "    torch.optim.lr_scheduler.LRScheduler: ReduceLROnPlateau, CosineAnnealingLR,\n"
    "    CosineAnnealingWarmRestarts, or a SequentialLR of a LinearLR warm-up and\n"
    "    one of the cosine schedulers.\n";

const char *const create_warmup_scheduler_doc =
    "Chain a linear warm-up in front of a scheduler.\n"
    "\n"
    "Args:\n"
    "    optimizer (torch.optim.Optimizer): the optimizer both schedulers drive.\n"
    "    base_scheduler (LRScheduler): the scheduler that takes over after the warm-up.\n"
    "    warmup_config (dict): `epochs` (default 5), `start_factor` (default 0.1) and\n"
    "        `end_factor` (default 1.0).\n"
    "    train_loader (DataLoader): the training loader; only its length is used.\n"
    "    gradient_accumulation_steps (int, optional): batches per optimizer step. Default: 1.\n"
    "\n"
    "Returns:\n"
    "    torch.optim.lr_scheduler.SequentialLR: the warm-up for its length in steps,\n"
    "    then the base scheduler.\n";

const char *const plot_lr_schedule_doc =
    "Plot the learning rates a scheduler will produce.\n"
    "\n"
    "Runs the schedule forward on the scheduler and its optimizer, puts both\n"
    "back as they were, and shows one line per parameter group on a log scale.\n"
    "\n"
    "Args:\n"
    "    scheduler (LRScheduler): the scheduler to preview.\n"
    "    num_epochs (int): epochs to preview.\n"
    "    train_loader (DataLoader): the training loader; only its length is used.\n"
    "    gradient_accumulation_steps (int, optional): batches per optimizer step. Default: 1.\n"
    "    max_groups (int, optional): the most parameter groups drawn. Default: 5.\n";

const char *const plateau_with_warmup =
    "ReduceLROnPlateau scheduler cannot be combined with warmup. Please either disable warmup or use a "
    "different scheduler (cosine, cosine_warm).";
const char *const supported_schedulers = ". Supported: ['reduce_lr', 'cosine', 'cosine_warm']";

// Both arrays are indexed with idx % 5 when the curves are drawn, so they need to keep five
// entries each or the modulus must change with them.
const char *const colors[] = {"#1f77b4", "#ff7f0e", "#2ca02c", "#d62728", "#9467bd"};
const char *const line_styles[] = {"-", "--", "-.", ":", "-"};

// ---------------------------------------------------------------------------
// Helpers

// len(train_loader) // gradient_accumulation_steps
py::object steps_per_epoch_of(py::handle train_loader, py::handle gradient_accumulation_steps) {
    // Floor division drops an incomplete last accumulation window: 103 batches with 4 per step
    // give 25 steps. A loader shorter than one window gives 0. A negative length is the C API's
    // sign of a pending Python error, for instance from a loader that has no length.
    Py_ssize_t n = PyObject_Length(train_loader.ptr());
    if (n < 0) rethrow();
    return floordiv(py::int_(n), gradient_accumulation_steps);
}

// scheduler_config.get('warmup', {}).get('enabled', False)
bool warmup_enabled(py::handle scheduler_config) {
    // Both lookups have defaults, so a missing warmup section, or one without `enabled`, means no
    // warm-up.
    return truthy(get(get(scheduler_config, "warmup", py::dict()), "enabled", py::bool_(false)));
}

// torch.optim.lr_scheduler.<name>, looked up now.
py::object lr_scheduler(const Call &call, const char *name) {
    return attr(attr(attr(call.global("torch"), "optim"), "lr_scheduler"), name);
}

bool is_plateau(const Call &call, py::handle scheduler) {
    py::object plateau = lr_scheduler(call, "ReduceLROnPlateau");
    // Subclasses of ReduceLROnPlateau count as plateau schedulers too. A result of -1 is a Python
    // error and is passed on instead of being taken as a match.
    int r = PyObject_IsInstance(scheduler.ptr(), plateau.ptr());
    if (r < 0) rethrow();
    return r == 1;
}

// ---------------------------------------------------------------------------
// _epochs_to_steps

py::object epochs_to_steps_impl(Call &call) {
    py::object epochs = as_int(call[0], "epochs");
    py::object gradient_accumulation_steps = as_int(call[2], "gradient_accumulation_steps");
    // The division is done per epoch and multiplied afterwards, so the leftover batches are
    // dropped in each epoch. For 60 epochs of 103 batches with 4 per step this gives 60 * 25 =
    // 1500 steps, not 6180 // 4 = 1545.
    return epochs * steps_per_epoch_of(call[1], gradient_accumulation_steps);
}

// create_scheduler and plot_lr_schedule look this function up by its registered name through
// call.global, so renaming it here means changing those calls as well.
const FunctionSpec epochs_to_steps_spec{"_epochs_to_steps",
                                        {Param("epochs").ann("int"), "train_loader",
                                         Param("gradient_accumulation_steps", 1).ann("int")},
                                        epochs_to_steps_doc,
                                        epochs_to_steps_impl,
                                        Kind::Function,
                                        "int"};

// ---------------------------------------------------------------------------
// create_scheduler

py::object create_scheduler_impl(Call &call) {
    // A base scheduler is chosen by name and, for the cosine kinds, optionally wrapped by
    // create_warmup_scheduler. The plateau branch returns directly and never reaches the warm-up
    // code at the end.
    const py::object &optimizer = call[0];
    py::object scheduler_config = as_dict(call[1], "scheduler_config");
    const py::object &train_loader = call[2];
    py::object gradient_accumulation_steps = as_int(call[3], "gradient_accumulation_steps");

    py::object scheduler_name = key(scheduler_config, "name").attr("lower")();
    // Computed before anything is printed and for every kind, so a loader without a length stops
    // the call even for "reduce_lr", which does not use the value.
    py::object steps_per_epoch = steps_per_epoch_of(train_loader, gradient_accumulation_steps);

    Tree tree(call);
    tree.header("\n📈 Configuring Learning Rate Scheduler:");
    tree.item(1, "Type: " + str(scheduler_name.attr("upper")()));

    auto is = [&](const char *kind) { return equals(scheduler_name, kind); };
    // The conflict is rejected before any scheduler is constructed. That matters because torch
    // schedulers may change the optimizer's rates as soon as they are built.
    if (is("reduce_lr") && warmup_enabled(scheduler_config)) raise(PyExc_ValueError, plateau_with_warmup);

    py::object base_scheduler;
    if (is("reduce_lr")) {
        // The section itself has no default here, while each setting inside it does, so an empty
        // section is enough to get a scheduler with default settings.
        py::object reduce_config = key(scheduler_config, "reduce_lr");
        py::object patience_epochs = get(reduce_config, "patience", py::int_(10));
        py::object cooldown_epochs = get(reduce_config, "cooldown", py::int_(0));
        // These lambdas read the configuration at each use, once for the printed line and once for
        // the constructor. Keeping the default in one place means the printed value and the one
        // passed on cannot drift apart.
        auto mode = [&] { return get(reduce_config, "mode", py::str("min")); };
        auto factor = [&] { return get(reduce_config, "factor", py::float_(0.1)); };
        auto threshold = [&] { return get(reduce_config, "threshold", py::float_(1e-4)); };
        auto threshold_mode = [&] { return get(reduce_config, "threshold_mode", py::str("rel")); };
        auto min_lr = [&] { return get(reduce_config, "min_lr", py::float_(1e-5)); };
        tree.item(1, "ReduceLROnPlateau Settings:");
        tree.item(2, "Mode: " + str(mode()));
        tree.item(2, "Factor: " + str(factor()));
        tree.item(2, "Patience: " + str(patience_epochs) + " epochs");
        tree.item(2, "Threshold: " + str(threshold()));
        tree.item(2, "Threshold Mode: " + str(threshold_mode()));
        tree.item(2, "Cooldown: " + str(cooldown_epochs) + " epochs");
        tree.last(2, "Min LR: " + str(min_lr()));
        // Stepped once per epoch on the validation metric: no warm-up.
        return invoke({lr_scheduler(call, "ReduceLROnPlateau"), optimizer, kw("mode", mode()), kw("factor", factor()),
                       kw("patience", patience_epochs), kw("threshold", threshold()),
                       kw("threshold_mode", threshold_mode()), kw("cooldown", cooldown_epochs),
                       kw("min_lr", min_lr()), kw("eps", get(reduce_config, "eps", py::float_(1e-8)))});
    } else if (is("cosine")) {
        py::object cosine_config = key(scheduler_config, "cosine");
        py::object T_max_epochs = get(cosine_config, "T_max", py::int_(60));
        // The scheduler counts optimizer steps, so the configured epochs are converted first. With
        // the default 60 epochs and 25 steps per epoch T_max becomes 1500. The epoch value is kept
        // as well, for the printout.
        py::object T_max_steps = call.global("_epochs_to_steps")(T_max_epochs, train_loader,
                                                                  gradient_accumulation_steps);
        auto eta_min = [&] { return get(cosine_config, "eta_min", py::float_(1e-4)); };
        tree.item(1, "Cosine Annealing Settings:");
        tree.item(2, "T_max: " + str(T_max_epochs) + " epochs (" + str(T_max_steps) + " steps)");
        tree.last(2, "Min LR: " + str(eta_min()));
        // With T_max in steps, the training loop has to call step() once per optimizer step;
        // stepping once per epoch would stretch the curve by the number of steps per epoch.
        // eta_min is an absolute rate shared by all parameter groups, not a fraction of each
        // group's own rate.
        base_scheduler = invoke({lr_scheduler(call, "CosineAnnealingLR"), optimizer, kw("T_max", T_max_steps),
                                 kw("eta_min", eta_min()),
                                 kw("last_epoch", get(cosine_config, "last_epoch", py::int_(-1)))});
    } else if (is("cosine_warm")) {
        py::object warm_config = key(scheduler_config, "cosine_warm");
        py::object T_0_epochs = get(warm_config, "T_0", py::int_(10));
        // T_0 is converted to steps, but T_mult is a bare factor and is passed as it stands. With
        // 25 steps per epoch, T_0 of 10 epochs becomes 250 steps. T_mult 2 then gives cycles of
        // 250, 500 and 1000 steps, with restarts at steps 250, 750 and 1750.
        py::object T_0_steps = call.global("_epochs_to_steps")(T_0_epochs, train_loader,
                                                                gradient_accumulation_steps);
        auto T_mult = [&] { return get(warm_config, "T_mult", py::int_(2)); };
        auto eta_min = [&] { return get(warm_config, "eta_min", py::float_(1e-4)); };
        tree.item(1, "Cosine Annealing Warm Restarts Settings:");
        tree.item(2, "T_0: " + str(T_0_epochs) + " epochs (" + str(T_0_steps) + " steps)");
        tree.item(2, "T_mult: " + str(T_mult()));
        tree.last(2, "Min LR: " + str(eta_min()));
        base_scheduler = invoke({lr_scheduler(call, "CosineAnnealingWarmRestarts"), optimizer, kw("T_0", T_0_steps),
                                 kw("T_mult", T_mult()), kw("eta_min", eta_min()),
                                 kw("last_epoch", get(warm_config, "last_epoch", py::int_(-1)))});
    } else {
        raise(PyExc_ValueError, "Unsupported scheduler: " + str(scheduler_name) + supported_schedulers);
    }

    if (warmup_enabled(scheduler_config)) {
        py::object warmup_config = key(scheduler_config, "warmup");
        py::object warmup_epochs = get(warmup_config, "epochs", py::int_(5));
        // This product feeds the printed line alone. create_warmup_scheduler works out the length
        // again from the same configuration and loader, so a change to one formula or its default
        // of 5 epochs must be made in both places.
        py::object warmup_steps = warmup_epochs * steps_per_epoch;
        tree.item(1, "Warmup Settings:");
        tree.item(2, "Duration: " + str(warmup_epochs) + " epochs (" + str(warmup_steps) + " steps)");
        tree.item(2, "Start Factor: " + str(get(warmup_config, "start_factor", py::float_(0.1))));
        tree.last(2, "End Factor: " + str(get(warmup_config, "end_factor", py::float_(1.0))));
        // The base scheduler already exists at this point and is handed over with the same
        // optimizer. The call goes through the module's global name, with arguments in the order
        // that create_warmup_scheduler_spec declares.
        return invoke({call.global("create_warmup_scheduler"), optimizer, base_scheduler, warmup_config, train_loader,
                       gradient_accumulation_steps});
    }
    tree.last(1, "Warmup: Disabled");
    return base_scheduler;
}

const FunctionSpec create_scheduler_spec{
    "create_scheduler",
    {Param("optimizer").ann("torch.optim.Optimizer"), Param("scheduler_config").ann("dict"),
     Param("train_loader").ann("torch.utils.data.DataLoader"), Param("gradient_accumulation_steps", 1).ann("int")},
    create_scheduler_doc,
    create_scheduler_impl,
    Kind::Function,
    "torch.optim.lr_scheduler._LRScheduler"};

// ---------------------------------------------------------------------------
// create_warmup_scheduler

py::object create_warmup_scheduler_impl(Call &call) {
    // Both schedulers must drive the same optimizer, because SequentialLR rejects a base_scheduler
    // that belongs to another one.
    const py::object &optimizer = call[0];
    const py::object &base_scheduler = call[1];
    py::object warmup_config = as_dict(call[2], "warmup_config");
    const py::object &train_loader = call[3];
    py::object gradient_accumulation_steps = as_int(call[4], "gradient_accumulation_steps");

    // These three defaults repeat the ones create_scheduler prints, so they have to be changed
    // together or the printout will no longer describe the warm-up that runs.
    py::object warmup_epochs = get(warmup_config, "epochs", py::int_(5));
    py::object start_factor = get(warmup_config, "start_factor", py::float_(0.1));
    py::object end_factor = get(warmup_config, "end_factor", py::float_(1.0));
    // warmup_steps = (len(train_loader) // gradient_accumulation_steps) * warmup_epochs
    py::object warmup_steps = steps_per_epoch_of(train_loader, gradient_accumulation_steps) * warmup_epochs;
    // LinearLR scales each group's rate by a factor that moves from start_factor to end_factor
    // over total_iters steps. With 5 epochs of 25 steps that is 125 steps; at step 50 the factor
    // is 0.1 + 0.9 * 50 / 125 = 0.46, so a rate of 0.01 stands at 0.0046. The same warmup_steps is
    // the milestone below, so the ramp ends exactly where the base scheduler takes over.
    py::object warmup_scheduler = invoke({lr_scheduler(call, "LinearLR"), optimizer, kw("start_factor", start_factor),
                                          kw("end_factor", end_factor), kw("total_iters", warmup_steps)});
    // The base scheduler takes over after warmup_steps steps, counting from its own start.
    return invoke({lr_scheduler(call, "SequentialLR"), optimizer,
                   kw("schedulers", list_of({warmup_scheduler, base_scheduler})),
                   kw("milestones", list_of({warmup_steps}))});
}

const FunctionSpec create_warmup_scheduler_spec{
    "create_warmup_scheduler",
    {"optimizer", "base_scheduler", Param("warmup_config").ann("dict"), "train_loader",
     Param("gradient_accumulation_steps", 1).ann("int")},
    create_warmup_scheduler_doc,
    create_warmup_scheduler_impl,
    Kind::Function,
    "torch.optim.lr_scheduler.SequentialLR"};

// ---------------------------------------------------------------------------
// plot_lr_schedule

py::object plot_lr_schedule_impl(Call &call) {
    // The preview runs on the live objects in a fixed order: save the state, simulate and record,
    // restore, then draw. Anything the simulation changes has to be covered by both the save and
    // the restore.
    const py::object &scheduler = call[0];
    py::object num_epochs = as_int(call[1], "num_epochs");
    const py::object &train_loader = call[2];
    py::object gradient_accumulation_steps = as_int(call[3], "gradient_accumulation_steps");
    py::object max_groups = as_int(call[4], "max_groups");
    auto deepcopy = [&] { return attr(call.global("copy"), "deepcopy"); };
    const bool plateau = is_plateau(call, scheduler);

    // A plateau scheduler has no state_dict of its own worth loading back:
    // keep its attributes, all but the optimizer it drives.
    py::object scheduler_state;
    if (plateau) {
        // Leaving out the optimizer keeps the deep copy from duplicating it along with the
        // parameters it refers to. It also means the restore does not replace the scheduler's link
        // to the live optimizer.
        py::dict attributes;
        for (auto item : py::reinterpret_borrow<py::dict>(scheduler.attr("__dict__")))
            if (!equals(item.first, "optimizer")) attributes[item.first] = item.second;
        scheduler_state = invoke({deepcopy(), attributes});
    } else {
        scheduler_state = invoke({deepcopy(), invoke({method(scheduler, "state_dict")})});
    }
    py::object optimizer = attr(scheduler, "optimizer");
    // state_dict() refers to the optimizer's live state tensors, such as momentum buffers, which
    // the simulated steps update in place. Without the deep copy the saved state would change
    // along with them.
    py::object optimizer_state = invoke({deepcopy(), invoke({method(optimizer, "state_dict")})});

    py::object num_groups = py::int_(py::len(optimizer.attr("param_groups")));
    // groups_to_plot = min(num_groups, max_groups); a negative max_groups plots nothing.
    bool capped = truthy(compare(num_groups, max_groups, Py_GT));
    // With 8 groups and max_groups 5, five curves are drawn and the warning is printed; with 3
    // groups all three are drawn. A max_groups of -1 is clamped to 0, which keeps the vector size
    // below valid.
    long long groups_to_plot = std::max(0LL, (capped ? max_groups : num_groups).cast<long long>());
    if (capped)
        call.print(py::str("Warning: Only showing " + str(max_groups) + " out of " + str(num_groups)
                           + " parameter groups for clarity"));

    std::vector<py::list> lrs(groups_to_plot);
    // The rate is fetched from param_groups at each call rather than cached, since the scheduler
    // changes the `lr` entry between calls.
    auto group_lr = [&](long long idx) {
        return getitem(getitem(optimizer.attr("param_groups"), py::int_(idx)), py::str("lr"));
    };

    // The values of parameters that hold a gradient: each simulated
    // optimizer step moves them, and a preview must not train the model.
    std::vector<std::pair<py::object, py::object>> touched;  // (parameter, saved value)

    py::object x;
    if (plateau) {
        // The rate is constant within an epoch here, so each epoch's value is repeated once per
        // optimizer step. That gives the curves the same one-point-per-step layout as the other
        // branch: 3 epochs of 25 steps yield 75 points per group.
        py::object steps_per_epoch = steps_per_epoch_of(train_loader, gradient_accumulation_steps);
        long long epochs = num_epochs.cast<long long>();
        for (long long epoch = 0; epoch < epochs; ++epoch) {
            for (long long idx = 0; idx < groups_to_plot; ++idx) {
                // lrs[idx].extend([lr] * steps_per_epoch)
                py::object repeated = py::list(py::make_tuple(group_lr(idx))) * steps_per_epoch;
                lrs[idx].attr("extend")(repeated);
            }
            // Improve every (patience + 1)-th epoch, starting with the first.
            py::object period = py::object(scheduler.attr("patience")) + py::int_(1);
            // With patience 2 the period is 3, so epochs 0, 3 and 6 pass 0.0 to step() and the
            // others pass 1.0. The optimizer itself is not stepped in this branch, so no parameter
            // values need saving.
            bool improve = !truthy(mod(py::int_(epoch), period));
            scheduler.attr("step")(py::float_(improve ? 0.0 : 1.0));
        }
        // The number of points must equal the length of the recorded lists, or matplotlib refuses
        // to plot them. linspace includes both ends, so the axis runs from 0 to num_epochs.
        x = invoke({method(call.global("np"), "linspace"), 0, num_epochs, num_epochs * steps_per_epoch});
    } else {
        py::object total_steps = call.global("_epochs_to_steps")(num_epochs, train_loader,
                                                                  gradient_accumulation_steps);
        // Parameters without a gradient are skipped by torch optimizers, so saving the others is
        // enough and spares memory. Cloning under no_grad keeps the copies out of the autograd
        // graph.
        with(invoke({method(call.global("torch"), "no_grad")}), [&](py::object) {
            for (py::handle group : optimizer.attr("param_groups"))
                // for param in group.get("params", []): a group may hold only "lr"
                for (py::handle param : get(group, "params", py::list()))
                    if (!param.attr("grad").is_none())
                        touched.emplace_back(py::reinterpret_borrow<py::object>(param), param.attr("clone")());
            return py::none();
        });
        // for step in range(total_steps):
        for (py::handle step : call.global("range")(total_steps)) {
            (void)step;
            // The rate is recorded before stepping, so the first point is the scheduler's current
            // rate and the last step's result is not plotted.
            for (long long idx = 0; idx < groups_to_plot; ++idx) lrs[idx].append(group_lr(idx));
            // PyTorch expects the optimizer to step before the scheduler and warns about the
            // reverse order. These are real optimizer steps, so the time a preview takes grows
            // with the model and with total_steps.
            optimizer.attr("step")();
            scheduler.attr("step")();
        }
        x = invoke({method(call.global("np"), "linspace"), 0, num_epochs, total_steps});
    }

    // Put the optimizer, the parameters and the scheduler back.
    optimizer.attr("load_state_dict")(optimizer_state);
    if (!touched.empty()) {
        with(invoke({method(call.global("torch"), "no_grad")}), [&](py::object) {
            // copy_ writes into the existing tensors, so the model and the optimizer keep sharing
            // the same parameter objects. It has to run under no_grad, because autograd rejects
            // in-place writes to leaf tensors that require gradients.
            for (auto &saved : touched) saved.first.attr("copy_")(saved.second);
            return py::none();
        });
    }
    if (plateau) {
        py::object attributes = scheduler.attr("__dict__");
        // The saved attributes are written straight into the scheduler's __dict__. The `optimizer`
        // entry is not among them and stays as it was.
        for (auto item : py::reinterpret_borrow<py::dict>(scheduler_state)) attributes[item.first] = item.second;
    } else {
        scheduler.attr("load_state_dict")(scheduler_state);
    }

    // plt.<name>, with `plt` looked up at each use
    auto plt = [&](const char *name) { return attr(call.global("plt"), name); };
    // Drawing starts after the restore, so an error raised by matplotlib cannot leave the
    // simulated state in the optimizer or scheduler.
    invoke({plt("figure"), kw("figsize", tuple_of({12, 4}))});
    for (long long idx = 0; idx < groups_to_plot; ++idx) {
        // Colours and styles repeat after five curves, so group 5 looks like group 0. Styles 0 and
        // 4 are both solid and differ by colour.
        invoke({plt("plot"), x, lrs[idx], kw("label", "Group " + std::to_string(idx)), kw("color", colors[idx % 5]),
                kw("linestyle", line_styles[idx % 5]), kw("linewidth", 2)});
    }
    invoke({plt("xlabel"), "Epoch", kw("fontsize", 12)});
    invoke({plt("ylabel"), "Learning Rate", kw("fontsize", 12)});
    invoke({plt("title"), "Learning Rate Schedule", kw("fontsize", 14), kw("pad", 20)});
    invoke({plt("grid"), true, kw("alpha", 0.3)});
    invoke({plt("legend"), kw("bbox_to_anchor", tuple_of({1.05, 1})), kw("loc", "upper left")});
    invoke({plt("yscale"), "log"});
    // ax2 = plt.gca().twiny()
    py::object ax2 = invoke({method(invoke({plt("gca")}), "twiny")});
    // The top axis counts optimizer steps against the epochs below. Since x has one point per
    // step, 3 epochs of 25 steps make it run from 0 to 75.
    invoke({method(ax2, "set_xlim"), 0, py::int_(py::len(x))});
    invoke({method(ax2, "set_xlabel"), "Steps", kw("fontsize", 12)});
    invoke({plt("tight_layout")});
    invoke({plt("show")});
    return py::none();
}

// The implementation reads its arguments by position, call[0] to call[4], so this order must match
// the indices used there.
const FunctionSpec plot_lr_schedule_spec{
    "plot_lr_schedule",
    {Param("scheduler").ann("torch.optim.lr_scheduler._LRScheduler"), Param("num_epochs").ann("int"), "train_loader",
     Param("gradient_accumulation_steps", 1).ann("int"), Param("max_groups", 5).ann("int")},
    plot_lr_schedule_doc,
    plot_lr_schedule_impl,
    Kind::Function,
    "None"};

const char *const module_doc =
    "Learning-rate schedulers built from a configuration, and their preview.\n"
    "\n"
    "create_scheduler builds ReduceLROnPlateau (\"reduce_lr\"), CosineAnnealingLR\n"
    "(\"cosine\") or CosineAnnealingWarmRestarts (\"cosine_warm\"), the cosine kinds\n"
    "optionally after a linear warm-up (create_warmup_scheduler); plot_lr_schedule\n"
    "draws the rates a scheduler will produce.  Lengths given in epochs become\n"
    "optimizer steps, len(train_loader) // gradient_accumulation_steps per epoch;\n"
    "the plateau scheduler's patience and cooldown stay in epochs.\n";

void init(py::module_ &m) {
    import(m, "copy");
    // The aliases matter: the preview looks these modules up as `np` and `plt` through
    // call.global.
    import_as(m, "numpy", "np");
    import_as(m, "matplotlib.pyplot", "plt");
    import(m, "torch");
    def(m, epochs_to_steps_spec);
    def(m, create_scheduler_spec);
    def(m, create_warmup_scheduler_spec);
    def(m, plot_lr_schedule_spec);
}

}  // namespace

BRIDGE_MODULE(schedule_factory, module_doc, init)
