import importlib
import types

import pytest
import torch
from torch import nn

import velmora.utils

bo = importlib.import_module("velmora.utils.build_optimizer")
build_optimizer = bo.build_optimizer

HEADER = ["", "🔧 Configuring Optimizer:"]
SGD = {"momentum": 0.9, "nesterov": True, "dampening": 0}
ADAM = {"betas": (0.9, 0.98), "eps": 1e-08, "amsgrad": False}


class Tiny(nn.Module):
    """Parameter names of depth 2 and 1, two of them sharing the prefix "enc"."""

    def __init__(self):
        super().__init__()
        self.enc_layers = nn.Sequential(nn.Linear(2, 2))  # enc_layers.0.weight / .bias
        self.encoder_norm = nn.LayerNorm(2)  # encoder_norm.weight / .bias
        self.final_linear = nn.Linear(2, 2)  # final_linear.weight / .bias


NAMES = ["enc_layers.0.weight", "enc_layers.0.bias", "encoder_norm.weight", "encoder_norm.bias",
         "final_linear.weight", "final_linear.bias"]


@pytest.fixture
def model():
    return Tiny()


def lines(capsys):
    return capsys.readouterr().out.split("\n")[:-1]


def sgd_block():
    return ["└── SGD Specific:", "    ├── Momentum: 0.9", "    ├── Nesterov: True", "    └── Dampening: 0"]


def adam_block(title="Adam"):
    return [f"└── {title} Specific:", "    ├── Betas: (0.9, 0.98)", "    ├── Epsilon: 1e-08",
            "    └── AMSGrad: False"]


def head(kind, lr, wd):
    return HEADER + [f"├── Type: {kind}", f"├── Base LR: {lr}", f"├── Weight Decay: {wd}"]


GROUPING_CASES = {
    "one group": (
        {"name": "sgd", "lr": 0.1, "weight_decay": 0.0, "sgd": SGD},
        None,
        head("SGD", 0.1, 0.0) + ["├── Layer-wise Decay: Disabled"] + sgd_block(),
        [("model", 0.1)],
    ),
    "empty param_groups falls back to layer_decay": (
        {"name": "Adam", "lr": 0.01, "weight_decay": 0.1, "param_groups": [],
         "layer_decay": {"enabled": True, "decay_rate": 0.5}, "adam": ADAM},
        None,
        head("ADAM", 0.01, 0.1)
        + ["├── Layer-wise Decay: Enabled", "│   └── Decay Rate: 0.5", "├── Layer Learning Rates (sample):",
           "│   ├── enc_layers.0.weight: 0.002500", "│   ├── enc_layers.0.bias: 0.002500",
           "│   ├── encoder_norm.weight: 0.005000", "│   └── ... (3 more layers)"]
        + adam_block(),
        [("model." + n, 0.01 * 0.5 ** n.count(".")) for n in NAMES],
    ),
    "layer decay with three trainable parameters: no closing line": (
        {"name": "ADAMW", "lr": 1.0, "weight_decay": 0.0, "layer_decay": {"enabled": 1, "decay_rate": 0.1},
         "adamw": ADAM},
        ["enc_layers.0.bias", "encoder_norm.bias", "final_linear.weight"],
        head("ADAMW", 1.0, 0.0)
        + ["├── Layer-wise Decay: Enabled", "│   └── Decay Rate: 0.1", "├── Layer Learning Rates (sample):",
           "│   ├── enc_layers.0.bias: 0.010000", "│   ├── encoder_norm.bias: 0.100000",
           "│   ├── final_linear.weight: 0.100000"]
        + adam_block("AdamW"),
        [("model.enc_layers.0.bias", 1.0 * 0.1 ** 2), ("model.encoder_norm.bias", 0.1),
         ("model.final_linear.weight", 0.1)],
    ),
    "layer decay disabled explicitly": (
        {"name": "sgd", "lr": 0.1, "weight_decay": 0.0, "layer_decay": {"enabled": False, "decay_rate": 0.5},
         "sgd": SGD},
        None,
        head("SGD", 0.1, 0.0) + ["├── Layer-wise Decay: Disabled"] + sgd_block(),
        [("model", 0.1)],
    ),
    "explicit groups: substring patterns, first entry wins, default group": (
        {"name": "sgd", "lr": 0.1, "weight_decay": 0.01, "sgd": SGD,
         "layer_decay": {"enabled": True, "decay_rate": 0.5},  # ignored beside explicit groups
         "param_groups": [
             {"name": "encoder", "patterns": ["enc"], "lr": 0.01,
              "layer_decay": {"enabled": True, "decay_rate": 0.5}},
             {"name": "norms", "patterns": ["norm", "bias"], "lr": 0.2},
         ]},
        None,
        head("SGD", 0.1, 0.01)
        + ["├── Parameter Groups:",
           "│   ├── Group: encoder", "│   │   ├── LR: 0.01", "│   │   └── Patterns: ['enc']",
           "│   ├── Group: norms", "│   │   ├── LR: 0.2", "│   │   └── Patterns: ['norm', 'bias']",
           "│   └── Default Group (unmatched parameters)"]
        + sgd_block(),
        [("enc_layers.0.weight", 0.0025), ("enc_layers.0.bias", 0.0025), ("encoder_norm.weight", 0.005),
         ("encoder_norm.bias", 0.005), ("final_linear.bias", 0.2), ("final_linear.weight", 0.1)],
    ),
    "explicit groups: all matched, decay enabled without a rate, frozen skipped": (
        {"name": "sgd", "lr": 0.1, "weight_decay": 0.0, "sgd": SGD,
         "param_groups": [{"name": "all", "patterns": ["."], "layer_decay": {"enabled": True}}]},
        ["enc_layers.0.weight", "final_linear.bias"],
        head("SGD", 0.1, 0.0)
        + ["├── Parameter Groups:", "│   ├── Group: all", "│   │   ├── LR: 0.1", "│   │   └── Patterns: ['.']"]
        + sgd_block(),
        [("enc_layers.0.weight", 0.1), ("final_linear.bias", 0.1)],
    ),
    "explicit groups: a bare text acts as its characters, nothing else matched": (
        {"name": "sgd", "lr": 0.1, "weight_decay": 0.0, "sgd": SGD,
         "param_groups": [{"name": "chars", "patterns": "fl", "lr": 0.3}, {"name": "none", "patterns": ["xyz"]}]},
        None,
        head("SGD", 0.1, 0.0)
        + ["├── Parameter Groups:", "│   ├── Group: chars", "│   │   ├── LR: 0.3", "│   │   └── Patterns: fl",
           "│   ├── Group: none", "│   │   ├── LR: 0.1", "│   │   └── Patterns: ['xyz']",
           "│   └── Default Group (unmatched parameters)"]
        + sgd_block(),
        [("enc_layers.0.weight", 0.3), ("enc_layers.0.bias", 0.3), ("final_linear.weight", 0.3),
         ("final_linear.bias", 0.3), ("encoder_norm.weight", 0.1), ("encoder_norm.bias", 0.1)],
    ),
}


@pytest.mark.parametrize("config, trainable, expected_lines, expected_groups", GROUPING_CASES.values(),
                         ids=GROUPING_CASES.keys())
def test_groups_and_echo(model, capsys, config, trainable, expected_lines, expected_groups):
    if trainable is not None:
        for name, p in model.named_parameters():
            p.requires_grad_(name in trainable)
    params = dict(model.named_parameters())
    opt = build_optimizer(model, config)
    assert lines(capsys) == expected_lines
    kind = {"sgd": torch.optim.SGD, "adam": torch.optim.Adam, "adamw": torch.optim.AdamW}[config["name"].lower()]
    assert type(opt) is kind
    assert [g["name"] for g in opt.param_groups] == [name for name, _ in expected_groups]
    assert [g["lr"] for g in opt.param_groups] == pytest.approx([lr for _, lr in expected_groups])
    for g in opt.param_groups:
        assert list(g)[:3] == ["params", "lr", "name"]
        assert g["weight_decay"] == config["weight_decay"]
        if g["name"] == "model":
            # the one group holds every parameter, frozen ones included
            assert [id(p) for p in g["params"]] == [id(p) for p in model.parameters()]
        else:
            assert g["params"] == [params[g["name"].removeprefix("model.")]]


@pytest.mark.parametrize("kind, section, expected", [
    ("sgd", SGD, {"momentum": 0.9, "nesterov": True, "dampening": 0}),
    ("adam", ADAM, {"betas": (0.9, 0.98), "eps": 1e-08, "amsgrad": False}),
    ("AdamW", {"betas": (0.5, 0.6), "eps": 1e-6, "amsgrad": True}, {"betas": (0.5, 0.6), "eps": 1e-6, "amsgrad": True}),
])
def test_kind_keywords_reach_the_optimizer(model, kind, section, expected):
    config = {"name": kind, "lr": 0.1, "weight_decay": 0.25, kind.lower(): section}
    opt = build_optimizer(opt_config=types.MappingProxyType(config), model=model)  # any mapping with get
    assert {k: opt.defaults[k] for k in expected} == expected
    assert opt.defaults["weight_decay"] == 0.25
    assert opt.defaults["lr"] == 1e-3  # no lr keyword: the class default


def full_sgd():
    return {"name": "sgd", "lr": 0.1, "weight_decay": 0.0, "sgd": dict(SGD)}


def without(path):
    config = full_sgd()
    *parents, leaf = path
    target = config
    for p in parents:
        target = target[p]
    del target[leaf]
    return config


KEYERROR_CASES = {
    "name": (without(["name"]), "name", None),
    "lr": (without(["lr"]), "lr", None),
    "weight_decay": (without(["weight_decay"]), "weight_decay", "├── Base LR: 0.1"),
    "entry patterns": (dict(full_sgd(), param_groups=[{"name": "g"}]), "patterns", "├── Parameter Groups:"),
    "entry name": (dict(full_sgd(), param_groups=[{"patterns": ["enc"]}]), "name", "├── Parameter Groups:"),
    "second entry name": (dict(full_sgd(), param_groups=[{"name": "a", "patterns": ["enc"]},
                                                         {"patterns": ["x"]}]),
                          "name", "│   │   └── Patterns: ['enc']"),
    "decay_rate": (dict(full_sgd(), layer_decay={"enabled": True}), "decay_rate", "├── Weight Decay: 0.0"),
    "sgd section": (without(["sgd"]), "sgd", "└── SGD Specific:"),
    "momentum": (without(["sgd", "momentum"]), "momentum", "└── SGD Specific:"),
    "dampening": (without(["sgd", "dampening"]), "dampening", "    ├── Nesterov: True"),
    "adam amsgrad": ({"name": "adam", "lr": 0.1, "weight_decay": 0.0,
                      "adam": {"betas": (0.9, 0.99), "eps": 1e-8}}, "amsgrad", "    ├── Epsilon: 1e-08"),
}


@pytest.mark.parametrize("config, missing, last_line", KEYERROR_CASES.values(), ids=KEYERROR_CASES.keys())
def test_missing_key_raises_after_the_lines_before_its_read(model, capsys, config, missing, last_line):
    with pytest.raises(KeyError) as info:
        build_optimizer(model, config)
    assert info.value.args == (missing,)
    out = lines(capsys)
    if last_line is None:
        assert out == []
    else:
        assert out[:2] == HEADER and out[-1] == last_line


def test_unsupported_kind_after_grouping(model, capsys):
    with pytest.raises(ValueError) as info:
        build_optimizer(model, {"name": "RMSprop", "lr": 0.1, "weight_decay": 0.0})
    assert str(info.value) == "Unsupported optimizer: rmsprop"
    assert lines(capsys) == head("RMSPROP", 0.1, 0.0) + ["├── Layer-wise Decay: Disabled"]


def test_failures_of_the_host_and_the_constructor(model, capsys):
    with pytest.raises(AttributeError):
        build_optimizer(model, {"name": 3, "lr": 0.1})
    assert capsys.readouterr().out == ""
    for p in model.parameters():
        p.requires_grad_(False)
    with pytest.raises(ValueError):  # the constructor refuses an empty group list
        build_optimizer(model, dict(full_sgd(), param_groups=[{"name": "g", "patterns": ["enc"]}]))
    with pytest.raises(TypeError):
        build_optimizer(model)
    with pytest.raises(TypeError):
        build_optimizer(model, full_sgd(), extra=1)


def test_package_reexport():
    assert velmora.utils.build_optimizer is build_optimizer
    assert build_optimizer.__module__ == "velmora.utils.build_optimizer"
