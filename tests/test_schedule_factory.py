import importlib
import types

import matplotlib
import matplotlib.pyplot as plt
import pytest
import torch
from torch import nn
from torch.optim import lr_scheduler

import velmora.utils

sf = importlib.import_module("velmora.utils.schedule_factory")

HEADER = ["", "📈 Configuring Learning Rate Scheduler:"]
PLATEAU_WARMUP = ("ReduceLROnPlateau scheduler cannot be combined with warmup. Please either disable warmup "
                  "or use a different scheduler (cosine, cosine_warm).")
SUPPORTED = ". Supported: ['reduce_lr', 'cosine', 'cosine_warm']"


@pytest.fixture(autouse=True)
def close_figures():
    yield
    plt.close("all")


def make_optimizer(kind="sgd", groups=1, lr=0.1):
    layers = [nn.Linear(2, 2) for _ in range(groups)]
    param_groups = [{"params": layer.parameters(), "lr": lr} for layer in layers]
    if kind == "adam":
        return torch.optim.Adam(param_groups)
    return torch.optim.SGD(param_groups, momentum=0.9)


def lines(capsys):
    return capsys.readouterr().out.split("\n")[:-1]


def lrs(optimizer):
    return [g["lr"] for g in optimizer.param_groups]


# ---------------------------------------------------------------------------
# _epochs_to_steps

@pytest.mark.parametrize("epochs, batches, accumulation, steps", [
    (3, 10, 1, 30),
    (2.9, 10, 3, 6),  # 2 whole epochs of 3 steps
    (True, 10, 1, 10),
    (3, 10, 20, 0),  # more accumulation than batches
    (4, 10, -3, -16),  # floor division of Python
])
def test_epochs_to_steps(epochs, batches, accumulation, steps):
    assert sf._epochs_to_steps(epochs, range(batches), accumulation) == steps
    assert sf._epochs_to_steps(epochs=epochs, train_loader=range(batches), gradient_accumulation_steps=accumulation) == steps


def test_epochs_to_steps_failures():
    assert sf._epochs_to_steps(2, range(5)) == 10
    with pytest.raises(TypeError):
        sf._epochs_to_steps(2, object())
    with pytest.raises(ZeroDivisionError):
        sf._epochs_to_steps(2, range(5), 0)


# The argument rules of every callable that declares int or dict parameters.
def scheduler_args():
    opt = make_optimizer()
    base = lr_scheduler.CosineAnnealingLR(opt, T_max=10)
    return {
        "_epochs_to_steps": (sf._epochs_to_steps, {"epochs": 1, "train_loader": range(4),
                                                   "gradient_accumulation_steps": 1}),
        "create_scheduler": (sf.create_scheduler, {"optimizer": opt, "scheduler_config": {"name": "cosine", "cosine": {}},
                                                   "train_loader": range(4), "gradient_accumulation_steps": 1}),
        "create_warmup_scheduler": (sf.create_warmup_scheduler, {"optimizer": opt, "base_scheduler": base,
                                                                 "warmup_config": {}, "train_loader": range(4),
                                                                 "gradient_accumulation_steps": 1}),
        "plot_lr_schedule": (sf.plot_lr_schedule, {"scheduler": base, "num_epochs": 1, "train_loader": range(4),
                                                   "gradient_accumulation_steps": 1, "max_groups": 5}),
    }


DECLARED = {
    "_epochs_to_steps": {"epochs": "int", "gradient_accumulation_steps": "int"},
    "create_scheduler": {"scheduler_config": "dict", "gradient_accumulation_steps": "int"},
    "create_warmup_scheduler": {"warmup_config": "dict", "gradient_accumulation_steps": "int"},
    "plot_lr_schedule": {"num_epochs": "int", "gradient_accumulation_steps": "int", "max_groups": "int"},
}


class DictSub(dict):
    pass


@pytest.mark.parametrize("function", DECLARED)
def test_declared_argument_types(function, capsys):
    fn, good = scheduler_args()[function]
    refused = {"int": ["3", None, [1]], "dict": [[], None, DictSub(name="cosine", cosine={}),
                                                types.MappingProxyType({})]}
    declared = DECLARED[function]
    for name, expected in declared.items():
        for value in refused[expected]:
            with pytest.raises(TypeError) as info:
                fn(**dict(good, **{name: value}))
            assert str(info.value) == (f"Argument '{name}' has incorrect type "
                                       f"(expected {expected}, got {type(value).__name__})")
    # all refused at once: the first declared argument is named
    bad = {name: refused[expected][0] for name, expected in declared.items()}
    with pytest.raises(TypeError, match=f"Argument '{next(iter(declared))}'"):
        fn(**dict(good, **bad))
    assert capsys.readouterr().out == ""
    with pytest.raises(TypeError):
        fn(*good.values(), 1)
    with pytest.raises(TypeError):
        fn(**good, extra=1)


# ---------------------------------------------------------------------------
# create_scheduler

def plateau_lines(mode="min", factor="0.1", patience="10", threshold="0.0001", threshold_mode="rel",
                  cooldown="0", min_lr="1e-05"):
    return ["├── Type: REDUCE_LR", "├── ReduceLROnPlateau Settings:", f"│   ├── Mode: {mode}",
            f"│   ├── Factor: {factor}", f"│   ├── Patience: {patience} epochs", f"│   ├── Threshold: {threshold}",
            f"│   ├── Threshold Mode: {threshold_mode}", f"│   ├── Cooldown: {cooldown} epochs",
            f"│   └── Min LR: {min_lr}"]


def warmup_lines(epochs, steps, start="0.1", end="1.0"):
    return ["├── Warmup Settings:", f"│   ├── Duration: {epochs} epochs ({steps} steps)",
            f"│   ├── Start Factor: {start}", f"│   └── End Factor: {end}"]


SCHEDULER_CASES = {
    "cosine with warm-up, defaults, 1000 batches by 4": (
        {"name": "cosine", "cosine": {}, "warmup": {"enabled": True}}, 1000, 4,
        ["├── Type: COSINE", "├── Cosine Annealing Settings:", "│   ├── T_max: 60 epochs (15000 steps)",
         "│   └── Min LR: 0.0001"] + warmup_lines(5, 1250),
        lr_scheduler.SequentialLR,
        {"milestones": [1250], "base": lr_scheduler.CosineAnnealingLR, "T_max": 15000, "eta_min": 1e-4,
         "total_iters": 1250, "start_factor": 0.1, "end_factor": 1.0},
        0.1 * 0.1,
    ),
    "Cosine, fractional T_max, no warm-up section": (
        {"name": "Cosine", "cosine": {"T_max": 2.5, "eta_min": 0.001, "last_epoch": -1}}, 10, 1,
        ["├── Type: COSINE", "├── Cosine Annealing Settings:", "│   ├── T_max: 2.5 epochs (20 steps)",
         "│   └── Min LR: 0.001", "└── Warmup: Disabled"],
        lr_scheduler.CosineAnnealingLR, {"T_max": 20, "eta_min": 0.001}, 0.1,
    ),
    "COSINE with more accumulation than batches, warm-up without enabled": (
        {"name": "COSINE", "cosine": {"T_max": 3}, "warmup": {"epochs": 2}}, 10, 20,
        ["├── Type: COSINE", "├── Cosine Annealing Settings:", "│   ├── T_max: 3 epochs (0 steps)",
         "│   └── Min LR: 0.0001", "└── Warmup: Disabled"],
        lr_scheduler.CosineAnnealingLR, {"T_max": 0}, 0.1,
    ),
    "cosine_warm defaults, accumulation 3": (
        {"name": "cosine_warm", "cosine_warm": {}}, 10, 3,
        ["├── Type: COSINE_WARM", "├── Cosine Annealing Warm Restarts Settings:",
         "│   ├── T_0: 10 epochs (30 steps)", "│   ├── T_mult: 2", "│   └── Min LR: 0.0001",
         "└── Warmup: Disabled"],
        lr_scheduler.CosineAnnealingWarmRestarts, {"T_0": 30, "T_mult": 2, "eta_min": 1e-4}, 0.1,
    ),
    "cosine_warm with a fractional warm-up": (
        {"name": "cosine_warm", "cosine_warm": {"T_0": 1, "T_mult": 1, "eta_min": 0.0},
         "warmup": {"enabled": 1, "epochs": 2.5, "start_factor": 0.5, "end_factor": 0.9}}, 100, 1,
        ["├── Type: COSINE_WARM", "├── Cosine Annealing Warm Restarts Settings:",
         "│   ├── T_0: 1 epochs (100 steps)", "│   ├── T_mult: 1", "│   └── Min LR: 0.0"]
        + warmup_lines(2.5, 250.0, "0.5", "0.9"),
        lr_scheduler.SequentialLR,
        {"milestones": [250.0], "base": lr_scheduler.CosineAnnealingWarmRestarts, "T_0": 100, "T_mult": 1,
         "total_iters": 250.0, "start_factor": 0.5, "end_factor": 0.9},
        0.1 * 0.5,
    ),
    "reduce_lr defaults, warm-up disabled": (
        {"name": "reduce_lr", "reduce_lr": {}, "warmup": {"enabled": False}}, 10, 1,
        plateau_lines(),
        lr_scheduler.ReduceLROnPlateau,
        {"mode": "min", "factor": 0.1, "patience": 10, "threshold": 1e-4, "threshold_mode": "rel",
         "cooldown": 0, "min_lrs": [1e-5], "eps": 1e-8},
        0.1,
    ),
    "Reduce_LR with every value set": (
        {"name": "Reduce_LR", "reduce_lr": {"mode": "max", "factor": 0.5, "patience": 3, "threshold": 0.01,
                                            "threshold_mode": "abs", "cooldown": 2, "min_lr": 0.001,
                                            "eps": 1e-6}}, 10, 1,
        plateau_lines("max", "0.5", "3", "0.01", "abs", "2", "0.001"),
        lr_scheduler.ReduceLROnPlateau,
        {"mode": "max", "factor": 0.5, "patience": 3, "threshold": 0.01, "threshold_mode": "abs",
         "cooldown": 2, "min_lrs": [0.001], "eps": 1e-6},
        0.1,
    ),
}


@pytest.mark.parametrize("config, batches, accumulation, expected_lines, cls, attrs, lr_now",
                         SCHEDULER_CASES.values(), ids=SCHEDULER_CASES.keys())
def test_create_scheduler(capsys, config, batches, accumulation, expected_lines, cls, attrs, lr_now):
    opt = make_optimizer()
    scheduler = sf.create_scheduler(opt, config, range(batches), accumulation)
    assert lines(capsys) == HEADER + expected_lines
    assert type(scheduler) is cls and scheduler.optimizer is opt
    attrs = dict(attrs)
    if cls is lr_scheduler.SequentialLR:
        warmup, base = scheduler._schedulers
        assert type(warmup) is lr_scheduler.LinearLR and type(base) is attrs.pop("base")
        assert scheduler._milestones == attrs.pop("milestones")
        for name in ("total_iters", "start_factor", "end_factor"):
            assert getattr(warmup, name) == attrs.pop(name)
    else:
        base = scheduler
    for name, value in attrs.items():
        assert getattr(base, name) == value, name
    assert lrs(opt) == pytest.approx([lr_now])


class LoggedSection(dict):
    """A kind section that logs every `get` among the printed lines."""

    def __init__(self, log, values=()):
        super().__init__(values)
        self.log = log

    def get(self, key, default=None):
        self.log.append(key)
        return super().get(key, default)


@pytest.mark.parametrize("name, reads", [
    ("reduce_lr", ["patience", "cooldown", "├── ReduceLROnPlateau Settings:", "mode", "│   ├── Mode: min",
                   "factor", "│   ├── Factor: 0.1", "│   ├── Patience: 10 epochs", "threshold",
                   "│   ├── Threshold: 0.0001", "threshold_mode", "│   ├── Threshold Mode: rel",
                   "│   ├── Cooldown: 0 epochs", "min_lr", "│   └── Min LR: 1e-05",
                   "mode", "factor", "threshold", "threshold_mode", "min_lr", "eps"]),
    ("cosine", ["T_max", "├── Cosine Annealing Settings:", "│   ├── T_max: 60 epochs (240 steps)", "eta_min",
                "│   └── Min LR: 0.0001", "eta_min", "last_epoch", "└── Warmup: Disabled"]),
    ("cosine_warm", ["T_0", "├── Cosine Annealing Warm Restarts Settings:", "│   ├── T_0: 10 epochs (40 steps)",
                     "T_mult", "│   ├── T_mult: 2", "eta_min", "│   └── Min LR: 0.0001",
                     "T_mult", "eta_min", "last_epoch", "└── Warmup: Disabled"]),
])
def test_section_reads_in_order(monkeypatch, name, reads):
    log = []
    monkeypatch.setattr(sf, "print", log.append, raising=False)
    sf.create_scheduler(make_optimizer(), {"name": name, name: LoggedSection(log)}, range(4))
    assert log[2:] == reads  # after the header and the Type line


def test_warmup_chain_hands_over_to_the_base_scheduler():
    opt = make_optimizer()
    scheduler = sf.create_scheduler(opt, {"name": "cosine", "cosine": {"T_max": 2, "eta_min": 0.0},
                                          "warmup": {"enabled": True, "epochs": 1}}, range(4), 1)
    seen = []
    for _ in range(12):
        seen.append(lrs(opt)[0])
        opt.step()
        scheduler.step()
    # 4 warm-up steps from 0.01 to 0.1, then the cosine from its own start over 8 steps
    assert seen[:5] == pytest.approx([0.01, 0.0325, 0.055, 0.0775, 0.1])
    assert seen[4:9] == pytest.approx([0.1 * (1 + torch.cos(torch.tensor(k * torch.pi / 8)).item()) / 2
                                       for k in range(5)])


def test_create_warmup_scheduler_prints_nothing(capsys):
    opt = make_optimizer()
    base = lr_scheduler.CosineAnnealingLR(opt, T_max=50)
    chained = sf.create_warmup_scheduler(opt, base, {"epochs": 3}, range(10), gradient_accumulation_steps=4)
    assert capsys.readouterr().out == ""
    assert type(chained) is lr_scheduler.SequentialLR
    assert chained._milestones == [6] and chained._schedulers[0].total_iters == 6
    assert chained._schedulers[1] is base


FAILURE_CASES = {
    "missing name": ({"cosine": {}}, range(4), 1, KeyError, "'name'", 0),
    "loader without a length": ({"name": "cosine", "cosine": {}}, object(), 1, TypeError, None, 0),
    "zero accumulation": ({"name": "cosine", "cosine": {}}, range(4), 0, ZeroDivisionError, None, 0),
    "plateau with warm-up, section missing": ({"name": "reduce_lr", "warmup": {"enabled": True}}, range(4), 1,
                                              ValueError, PLATEAU_WARMUP, 2),
    "unknown": ({"name": "unknown"}, range(4), 1, ValueError, "Unsupported scheduler: unknown" + SUPPORTED, 2),
    "leading blank": ({"name": " Cosine", "cosine": {}}, range(4), 1, ValueError,
                      "Unsupported scheduler:  cosine" + SUPPORTED, 2),
    "missing cosine section": ({"name": "cosine"}, range(4), 1, KeyError, "'cosine'", 2),
    "missing reduce_lr section": ({"name": "reduce_lr"}, range(4), 1, KeyError, "'reduce_lr'", 2),
    "T_max as text": ({"name": "cosine", "cosine": {"T_max": "10"}}, range(4), 1, TypeError,
                      "Argument 'epochs' has incorrect type (expected int, got str)", 2),
    "section without get": ({"name": "cosine_warm", "cosine_warm": None}, range(4), 1, AttributeError, None, 2),
    "enabled warm-up not an exact dict": (
        {"name": "cosine", "cosine": {}, "warmup": types.MappingProxyType({"enabled": True})}, range(4), 1,
        TypeError, "Argument 'warmup_config' has incorrect type (expected dict, got mappingproxy)", 9),
}


@pytest.mark.parametrize("config, loader, accumulation, exc, message, printed", FAILURE_CASES.values(),
                         ids=FAILURE_CASES.keys())
def test_create_scheduler_failures(capsys, config, loader, accumulation, exc, message, printed):
    opt = make_optimizer()
    with pytest.raises(exc) as info:
        sf.create_scheduler(opt, config, loader, accumulation)
    if message is not None:
        assert str(info.value) == message
    out = capsys.readouterr().out
    # the header's leading newline is one print
    assert out.count("\n") == printed + (printed > 0)
    if printed:
        assert out.split("\n")[:2] == HEADER


# ---------------------------------------------------------------------------
# plot_lr_schedule

def build(kind, groups=2, batches=4, accumulation=1):
    """A stepped-in optimizer with state and the scheduler of `kind` on it."""
    opt = make_optimizer("adam", groups=groups)
    for g in opt.param_groups:
        for p in g["params"]:
            p.grad = torch.ones_like(p)
    opt.step()
    configs = {
        "warmup": {"name": "cosine", "cosine": {"T_max": 2, "eta_min": 1e-3}, "warmup": {"enabled": True, "epochs": 1}},
        "cosine_warm": {"name": "cosine_warm", "cosine_warm": {"T_0": 1, "T_mult": 2}},
        "plateau": {"name": "reduce_lr", "reduce_lr": {"mode": "max", "patience": 0, "factor": 0.5}},
    }
    scheduler = sf.create_scheduler(opt, configs[kind], range(batches), accumulation)
    for _ in range(3):  # somewhere inside the warm-up / the schedule
        opt.step()
        scheduler.step(*([0.5] if kind == "plateau" else []))
    return opt, scheduler


def snapshot(opt, scheduler):
    state = opt.state_dict()
    buffers = {k: {n: v.clone() if torch.is_tensor(v) else v for n, v in s.items()} for k, s in state["state"].items()}
    sched = ({k: v for k, v in scheduler.__dict__.items() if k != "optimizer"}
             if isinstance(scheduler, lr_scheduler.ReduceLROnPlateau) else scheduler.state_dict())
    params = [p.detach().clone() for g in opt.param_groups for p in g["params"]]
    return lrs(opt), str(sched), buffers, params, getattr(scheduler, "last_epoch", None)


def assert_same(before, after):
    assert before[0] == after[0]  # learning rates
    assert before[1] == after[1]  # scheduler state
    assert before[2].keys() == after[2].keys()
    for k in before[2]:
        for n, v in before[2][k].items():
            assert torch.equal(torch.as_tensor(v), torch.as_tensor(after[2][k][n])), n
    assert all(torch.equal(a, b) for a, b in zip(before[3], after[3]))  # parameters
    assert before[4] == after[4]  # last_epoch


@pytest.mark.parametrize("kind", ["warmup", "cosine_warm", "plateau"])
def test_preview_restores_optimizer_and_scheduler(kind, capsys):
    opt, scheduler = build(kind)
    twin_opt, twin = build(kind)
    before = snapshot(opt, scheduler)
    sf.plot_lr_schedule(scheduler, 5, range(4))
    assert_same(before, snapshot(opt, scheduler))
    assert scheduler.optimizer is opt
    # the schedule goes on exactly as an untouched twin's
    for _ in range(6):
        for o, s in ((opt, scheduler), (twin_opt, twin)):
            o.step()
            s.step(*([0.5] if kind == "plateau" else []))
        assert lrs(opt) == lrs(twin_opt)
    # the preview did simulate: the drawn rates move
    ys = plt.gcf().axes[0].lines[0].get_ydata()
    assert len(ys) == 20 and len(set(ys)) > 1
    assert capsys.readouterr().out.count("Warning") == 0


def test_preview_of_a_warmup_chain_draws_ramp_then_cosine():
    opt = make_optimizer(groups=1)
    scheduler = sf.create_scheduler(opt, {"name": "cosine", "cosine": {"T_max": 2, "eta_min": 0.0},
                                          "warmup": {"enabled": True, "epochs": 1}}, range(8), 2)
    sf.plot_lr_schedule(scheduler, 3.7, range(8), 2.0)  # 3 epochs of 4 steps
    fig = plt.gcf()
    ax, ax2 = fig.axes
    (line,) = ax.lines
    ys = line.get_ydata()
    assert list(ys[:5]) == pytest.approx([0.01, 0.0325, 0.055, 0.0775, 0.1])
    assert list(ys[4:]) == pytest.approx([0.1 * (1 + torch.cos(torch.tensor(k * torch.pi / 8)).item()) / 2
                                          for k in range(8)])
    assert list(line.get_xdata()) == pytest.approx(torch.linspace(0, 3, 12).tolist())
    assert (line.get_label(), line.get_color(), line.get_linestyle(), line.get_linewidth()) == \
        ("Group 0", "#1f77b4", "-", 2)
    assert tuple(fig.get_size_inches()) == (12, 4)
    assert (ax.get_xlabel(), ax.get_ylabel(), ax.get_title(), ax.get_yscale()) == \
        ("Epoch", "Learning Rate", "Learning Rate Schedule", "log")
    assert ax.xaxis.label.get_fontsize() == 12 and ax.title.get_fontsize() == 14
    assert (ax2.get_xlabel(), ax2.get_xlim()) == ("Steps", (0, 12))
    assert [t.get_text() for t in ax.get_legend().get_texts()] == ["Group 0"]


def test_preview_of_a_plateau_feeds_the_metric_pattern(capsys):
    fed = []

    class Recording(lr_scheduler.ReduceLROnPlateau):
        def step(self, metrics, epoch=None):
            fed.append(metrics)
            super().step(metrics)

    opt = make_optimizer()
    scheduler = Recording(opt, patience=2)
    sf.plot_lr_schedule(scheduler, 7, range(6), 3)
    assert fed == [0.0, 1.0, 1.0, 0.0, 1.0, 1.0, 0.0]
    (line,) = plt.gcf().axes[0].lines
    assert len(line.get_ydata()) == 14 and line.get_xdata()[-1] == 7


@pytest.mark.filterwarnings("ignore:No artists with labels found:UserWarning")
@pytest.mark.parametrize("groups, max_groups, warning, labels", [
    (3, 2, "Warning: Only showing 2 out of 3 parameter groups for clarity\n", ["Group 0", "Group 1"]),
    (2, 5, "", ["Group 0", "Group 1"]),
    (3, 0, "Warning: Only showing 0 out of 3 parameter groups for clarity\n", []),
    (3, -1, "Warning: Only showing -1 out of 3 parameter groups for clarity\n", []),
])
def test_preview_group_selection(capsys, groups, max_groups, warning, labels):
    opt = make_optimizer(groups=groups)
    scheduler = lr_scheduler.CosineAnnealingLR(opt, T_max=4)
    sf.plot_lr_schedule(scheduler, 2, range(2), max_groups=max_groups)
    assert capsys.readouterr().out == warning
    ax = plt.gcf().axes[0]
    assert [line.get_label() for line in ax.lines] == labels
    assert [t.get_text() for t in ax.get_legend().get_texts()] == labels


def test_preview_styles_cycle_after_five_groups():
    opt = make_optimizer(groups=6)
    scheduler = lr_scheduler.CosineAnnealingLR(opt, T_max=4)
    sf.plot_lr_schedule(scheduler, 1, range(2), 1, 6)
    styles = [(line.get_color(), line.get_linestyle()) for line in plt.gcf().axes[0].lines]
    assert styles == [("#1f77b4", "-"), ("#ff7f0e", "--"), ("#2ca02c", "-."), ("#d62728", ":"),
                      ("#9467bd", "-"), ("#1f77b4", "-")]


@pytest.mark.filterwarnings("ignore:Attempting to set identical low and high xlims:UserWarning")
def test_preview_edge_and_failures():
    opt = make_optimizer()
    scheduler = lr_scheduler.CosineAnnealingLR(opt, T_max=4)
    sf.plot_lr_schedule(scheduler, 0, range(4))
    (line,) = plt.gcf().axes[0].lines
    assert len(line.get_ydata()) == 0
    with pytest.raises(ZeroDivisionError):
        sf.plot_lr_schedule(scheduler, 2, range(4), 0)
    with pytest.raises(TypeError):
        sf.plot_lr_schedule(scheduler, 2, object())
    with pytest.raises(AttributeError):
        sf.plot_lr_schedule(object(), 2, range(4))
    assert scheduler.last_epoch == 0 and lrs(opt) == [0.1]


def test_preview_of_groups_that_hold_only_a_rate():
    class Optimizer:  # groups without "params"
        def __init__(self):
            self.param_groups = [{"lr": 1.0}]

        def state_dict(self):
            return {"param_groups": [dict(g) for g in self.param_groups]}

        def load_state_dict(self, state):
            self.param_groups = [dict(g) for g in state["param_groups"]]

        def step(self):
            pass

    class Halving:
        def __init__(self, optimizer):
            self.optimizer, self.steps = optimizer, 0

        def state_dict(self):
            return {"steps": self.steps}

        def load_state_dict(self, state):
            self.steps = state["steps"]

        def step(self):
            self.steps += 1
            self.optimizer.param_groups[0]["lr"] /= 2

    scheduler = Halving(Optimizer())
    sf.plot_lr_schedule(scheduler, 2, range(2))
    assert list(plt.gcf().axes[0].lines[0].get_ydata()) == [1.0, 0.5, 0.25, 0.125]
    assert scheduler.steps == 0 and scheduler.optimizer.param_groups == [{"lr": 1.0}]


def test_preview_error_under_no_grad_passes_out_and_leaves_grad_on():
    opt = make_optimizer()
    scheduler = lr_scheduler.CosineAnnealingLR(opt, T_max=4)
    opt.param_groups[0]["params"].append(object())  # no .grad: fails inside the no_grad block
    with pytest.raises(AttributeError):
        sf.plot_lr_schedule(scheduler, 2, range(4))
    assert torch.is_grad_enabled()


def test_package_reexport_and_backend():
    assert velmora.utils.create_scheduler is sf.create_scheduler
    assert sf.plt is plt and matplotlib.get_backend().lower() == "agg"
