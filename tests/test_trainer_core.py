import abc
import collections
import datetime
import enum
import errno
import fractions
import gc
import importlib
import io
import math
import os
import pickle
import re
import shutil
import signal
import stat
import struct
import subprocess
import sys
import warnings
import weakref
from collections import OrderedDict
from pathlib import Path, PurePosixPath

import matplotlib.pyplot as plt
import numpy as np
import pytest
import torch
from torch import nn

from velmora.data.tokenizer import Q7Tokenizer
from velmora.model import DecoderOnlyTransformer, EncoderDecoderTransformer
from velmora.utils import build_optimizer, create_scheduler

tc = importlib.import_module("velmora.trainers.trainer_core")

MESSAGE = "Argument '{name}' has incorrect type (expected {expected}, got {got})"
CONFIG_BYTES = b"training:\n  use_wandb: false\n# caf\xc3\xa9\n"


def tiny_lm(max_len=6):
    return DecoderOnlyTransformer(num_layers=1, d_model=8, num_heads=2, d_ff=16, dropout=0.0, max_len=max_len,
                                  num_classes=11)


ASR_SIZES = dict(input_dim=8, time_reduction=4, reduction_method="conv", num_encoder_blocks=1, num_encoder_heads=2,
                 d_ff_encoder=16, num_decoder_blocks=1, num_decoder_heads=2, d_ff_decoder=16, d_model=8, dropout=0.0,
                 max_len=300, num_classes=11)


def tiny_asr():
    return EncoderDecoderTransformer(**ASR_SIZES)


class Trainer(tc.TrainerCore):
    def _train_epoch(self, dataloader):
        return {}, {}

    def _validate_epoch(self, dataloader):
        return {}

    def train(self, train_dataloader, val_dataloader):
        return None

    def evaluate(self, dataloader):
        return {}


class FakeWandb:
    """Records the tracking calls the trainer makes."""

    def __init__(self, checkpoint_dir=None):
        self.calls = []

    def init(self, **kwargs):
        self.calls.append(("init", list(kwargs.items())))
        return "run-handle"

    def log(self, data, step=None):
        self.calls.append(("log", data, step))

    def save(self, path):
        self.calls.append(("save", path, os.path.exists(path)))

    def finish(self):
        self.calls.append(("finish",))

    def Image(self, path):
        return ("image", path)


@pytest.fixture
def workdir(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "cfg.yaml").write_bytes(CONFIG_BYTES)
    return tmp_path


@pytest.fixture
def fake_wandb(monkeypatch):
    fake = FakeWandb()
    monkeypatch.setattr(tc, "wandb", fake)
    return fake


def base_config(**training):
    return {"training": dict(training), "data": {"batch_size": 2, "num_feats": 8}}


@pytest.fixture
def make(workdir):
    def make(model=None, config=None, run_name="run", **kwargs):
        model = tiny_lm() if model is None else model
        config = base_config() if config is None else config
        return Trainer(model, Q7Tokenizer(), config, run_name, "cfg.yaml", **kwargs)

    return make


@pytest.fixture
def trainer(make, capsys):
    t = make(device="cpu")
    t.optimizer = torch.optim.SGD(t.model.parameters(), lr=0.05)
    capsys.readouterr()
    return t


def out_lines(capsys):
    return capsys.readouterr().out.split("\n")[:-1]


# ---------------------------------------------------------------------------
# Construction and the abstract interface

def test_imports_in_order_and_bound_names(import_calls):
    assert import_calls("velmora.trainers.trainer_core") == [
        ("wandb", None, 0), ("json", None, 0), ("pathlib", ("Path",), 0), ("torch", None, 0),
        ("matplotlib.pyplot", None, 0), ("seaborn", None, 0), ("torch.nn", None, 0),
        ("velmora.data.tokenizer", ("Q7Tokenizer",), 0), ("velmora.utils", ("build_optimizer",), 0),
        ("velmora.model", ("DecoderOnlyTransformer", "EncoderDecoderTransformer"), 0), ("os", None, 0),
        ("shutil", None, 0), ("abc", ("ABC", "abstractmethod"), 0), ("typing", ("Dict", "Any", "Optional", "Tuple"), 0),
        ("torchinfo", ("summary",), 0)]
    assert tc.plt is plt and tc.nn is nn and tc.Path is Path and tc.Q7Tokenizer is Q7Tokenizer
    assert tc.DecoderOnlyTransformer is DecoderOnlyTransformer and tc.sns.__name__ == "seaborn"


ABSTRACT = ["_train_epoch", "_validate_epoch", "train", "evaluate"]


@pytest.mark.parametrize("forgotten", ABSTRACT)
def test_subclass_missing_an_abstract_method_cannot_be_instantiated(workdir, forgotten):
    body = {name: (lambda self, *args: None) for name in ABSTRACT if name != forgotten}
    cls = type("Partial", (tc.TrainerCore,), body)
    with pytest.raises(TypeError):
        cls(tiny_lm(), None, base_config(), "run", "cfg.yaml")
    assert not (workdir / "expts").exists()


def test_core_is_an_abstract_base(workdir):
    assert type(tc.TrainerCore) is abc.ABCMeta and tc.TrainerCore.__bases__ == (abc.ABC,)
    assert tc.TrainerCore.__abstractmethods__ == frozenset(ABSTRACT)
    with pytest.raises(TypeError):
        tc.TrainerCore(tiny_lm(), None, base_config(), "run", "cfg.yaml")


def test_construction_state_and_experiment_folder(make, workdir, capsys):
    model = tiny_lm()
    config = base_config()
    t = make(model=model, config=config, run_name="group/run")
    assert out_lines(capsys)[0] == "Using device: cpu"

    assert list(vars(t))[:17] == [
        "device", "model", "tokenizer", "config", "optimizer", "scheduler", "scaler", "use_wandb",
        "expt_root", "checkpoint_dir", "attn_dir", "text_dir", "best_model_path", "last_model_path",
        "current_epoch", "best_metric", "training_history"]
    assert t.device == "cpu" and t.model is model and t.config is config
    assert t.optimizer is None and t.scheduler is None and t.use_wandb is False
    assert isinstance(t.scaler, torch.amp.GradScaler) and not hasattr(t, "wandb_run")
    assert t.current_epoch == 0 and t.best_metric == math.inf and type(t.best_metric) is float
    assert t.training_history == []

    root = workdir / "expts" / "group" / "run"
    assert t.expt_root == root
    assert (t.checkpoint_dir, t.attn_dir, t.text_dir) == (root / "checkpoints", root / "attn", root / "text")
    assert t.best_model_path == root / "checkpoints" / "checkpoint-best-metric-model.pth"
    assert t.last_model_path == root / "checkpoints" / "checkpoint-last-epoch-model.pth"
    assert sorted(p.name for p in root.iterdir()) == ["attn", "checkpoints", "config.yaml", "model_arch.txt", "text"]
    assert not any(t.checkpoint_dir.iterdir())
    assert (root / "config.yaml").read_bytes() == CONFIG_BYTES
    assert "Total params" in (root / "model_arch.txt").read_text()


def test_existing_run_folder_is_reused(make, workdir):
    first = make()
    (first.checkpoint_dir / "keep.pth").write_bytes(b"x")
    (workdir / "cfg.yaml").write_bytes(b"changed\n")
    second = make()
    assert (second.expt_root / "config.yaml").read_bytes() == b"changed\n"
    assert (second.checkpoint_dir / "keep.pth").read_bytes() == b"x"


def test_device_choice(make, monkeypatch, capsys):
    monkeypatch.setattr(torch.cuda, "is_available", lambda: False)
    assert make().device == "cpu"

    def no_query():
        raise AssertionError("CUDA queried although a device was given")

    monkeypatch.setattr(torch.cuda, "is_available", no_query)
    assert make(device="cpu").device == "cpu"
    capsys.readouterr()
    with pytest.raises(RuntimeError):
        make(device="")
    assert out_lines(capsys) == ["Using device: "]


class Dict(dict):
    pass


REFUSALS = [
    ({"config": Dict(base_config())}, "config", "dict", "Dict"),
    ({"config": [base_config()]}, "config", "dict", "list"),
    ({"run_name": Path("run")}, "run_name", "str", "PosixPath"),
    ({"config_file": None}, "config_file", "str", "NoneType"),
    ({"device": 0}, "device", "str", "int"),
]


@pytest.mark.parametrize("override, name, expected, got", REFUSALS)
def test_constructor_refuses_exact_types(workdir, capsys, override, name, expected, got):
    args = {"model": tiny_lm(), "tokenizer": None, "config": base_config(), "run_name": "run",
            "config_file": "cfg.yaml", "device": None}
    args.update(override)
    with pytest.raises(TypeError) as err:
        Trainer(**args)
    assert str(err.value) == MESSAGE.format(name=name, expected=expected, got=got)
    assert capsys.readouterr().out == ""
    assert not (workdir / "expts").exists()


def test_experiment_set_up_refuses_exact_types(trainer, workdir):
    for args, name, got in [((None, "cfg.yaml"), "run_name", "NoneType"), (("other", Path("cfg.yaml")), "config_file",
                                                                             "PosixPath")]:
        with pytest.raises(TypeError) as err:
            trainer._init_experiment(*args)
        assert str(err.value) == MESSAGE.format(name=name, expected="str", got=got)
    assert [p.name for p in (workdir / "expts").iterdir()] == ["run"]


def test_short_experiment_result_is_refused(make):
    class FiveTrainer(Trainer):
        def _init_experiment(self, run_name, config_file):
            self.ran = True
            return (1, 2, 3, 4, 5)

    with pytest.raises(ValueError):
        FiveTrainer(tiny_lm(), None, base_config(), "run", "cfg.yaml")


# ---------------------------------------------------------------------------
# Layer summary

@pytest.fixture
def summary_calls(monkeypatch):
    calls = []
    real = tc.summary

    def spy(model, **kwargs):
        calls.append(kwargs)
        return real(model, **kwargs)

    monkeypatch.setattr(tc, "summary", spy)
    return calls


@pytest.mark.parametrize("data, batch", [({"batch_size": 3}, 3), ({}, 8)])
def test_decoder_only_summary_inputs(make, summary_calls, data, batch):
    make(model=tiny_lm(max_len=7), config={"training": {}, "data": data})
    assert summary_calls == [{"input_size": [(batch, 7), (batch,)], "dtypes": [torch.int64, torch.int64],
                              "device": "cpu"}]


def test_recogniser_summary_inputs(make, summary_calls):
    model = tiny_asr()
    torch.manual_seed(0)
    t = make(model=model)
    after_first = torch.rand(1)
    (call,) = summary_calls
    assert list(call) == ["input_data", "dtypes"]
    assert call["dtypes"] == [torch.float32, torch.int64, torch.int64, torch.int64]
    feats, targets, src_len, tgt_len = call["input_data"]
    assert [tuple(x.shape) for x in call["input_data"]] == [(2, 1000, 8), (2, 100), (2,), (2,)]
    assert [x.dtype for x in call["input_data"]] == [torch.float32, torch.int64, torch.int64, torch.int64]
    assert 0 <= targets.min() and targets.max() < 11
    assert 500 <= src_len.min() and src_len.max() <= 999 and 50 <= tgt_len.min() and tgt_len.max() <= 99
    # The draws come from the global generator, in order.
    torch.manual_seed(0)
    assert torch.equal(torch.randn(2, 1000, 8), feats)
    torch.randint(0, 11, (2, 100)), torch.randint(500, 1000, (2,)), torch.randint(50, 100, (2,))
    assert torch.equal(torch.rand(1), after_first)
    assert "Total params" in (t.expt_root / "model_arch.txt").read_text()


SET_UP_FAILURES = [
    (lambda: nn.Linear(2, 2), base_config(), NotImplementedError, "Model architecture summary not implemented"),
    (tiny_lm, {"training": {}}, KeyError, "data"),
    (tiny_asr, {"training": {}, "data": {}}, KeyError, "num_feats"),
]


@pytest.mark.parametrize("model, config, error, text", SET_UP_FAILURES)
def test_set_up_failure_leaves_config_copy_and_empty_summary(make, workdir, fake_wandb, model, config, error, text):
    config["training"]["use_wandb"] = True
    with pytest.raises(error, match=text):
        make(model=model(), config=config)
    root = workdir / "expts" / "run"
    assert sorted(p.name for p in root.iterdir()) == ["config.yaml", "model_arch.txt"]
    assert (root / "model_arch.txt").read_text() == ""
    assert fake_wandb.calls == []


def test_missing_config_file(make, workdir):
    with pytest.raises(FileNotFoundError):
        Trainer(tiny_lm(), None, base_config(), "run", "absent.yaml")
    assert [p.name for p in (workdir / "expts" / "run").iterdir()] == []


# ---------------------------------------------------------------------------
# Tracking run

TRACKING = [
    ({}, [("project", "default-project"), ("config", "CONFIG"), ("name", "run")]),
    ({"wandb_run_id": None}, [("project", "default-project"), ("config", "CONFIG"), ("name", "run")]),
    ({"wandb_run_id": ""}, [("project", "default-project"), ("config", "CONFIG"), ("name", "run")]),
    ({"wandb_run_id": "NoNe", "wandb_project": "asr"}, [("project", "asr"), ("config", "CONFIG"), ("name", "run")]),
    ({"wandb_run_id": "AbC12", "wandb_project": "asr"},
     [("project", "asr"), ("id", "AbC12"), ("resume", "must"), ("config", "CONFIG")]),
]


@pytest.mark.parametrize("training, expected", TRACKING)
def test_tracking_run_start_or_resume(make, fake_wandb, training, expected):
    config = base_config(use_wandb="yes", **training)
    t = make(config=config)
    expected = [(k, config if v == "CONFIG" else v) for k, v in expected]
    assert fake_wandb.calls == [("init", expected)]
    assert dict(fake_wandb.calls[0][1])["config"] is config
    assert t.wandb_run == "run-handle"
    t.cleanup()
    t.cleanup()
    assert fake_wandb.calls[1:] == [("finish",), ("finish",)]


def test_tracking_off_touches_no_run(make, fake_wandb, capsys):
    t = make(config=base_config(use_wandb=False))
    t.optimizer = torch.optim.SGD(t.model.parameters(), lr=0.1)
    t._log_metrics({"train": {"ce_loss": 1.0}}, 1)
    t._save_generated_text([], "x")
    t.save_checkpoint("c.pth")
    t.cleanup()
    assert fake_wandb.calls == [] and not hasattr(t, "wandb_run")


# ---------------------------------------------------------------------------
# Metric logging

SPEECH_METRICS = {
    "train": {"ce_loss": 2.5, "ctc_loss": 3.0, "joint_loss": 3.25, "perplexity_token": 12.18249,
              "perplexity_char": 1.5},
    "val": {"word_dist": 4.0, "wer": 50.0, "cer": 25.123456},
}


def test_metric_tree_history_and_tracking(trainer, fake_wandb, capsys):
    trainer.use_wandb = True
    trainer._log_metrics(SPEECH_METRICS, 3.7)
    assert out_lines(capsys) == [
        "",
        "📊 Metrics (Epoch 3):",
        "├── TRAIN:",
        "│   ├── ce_loss: 2.5000",
        "│   ├── ctc_loss: 3.0000",
        "│   ├── joint_loss: 3.2500",
        "│   ├── perplexity_char: 1.5000",
        "│   └── perplexity_token: 12.1825",
        "└── VAL:",
        "    ├── cer: 25.1235",
        "    ├── wer: 50.0000",
        "    └── word_dist: 4.0000",
        "└── TRAINING:",
        "    └── learning_rate: 0.050000",
    ]
    (record,) = trainer.training_history
    assert list(record.items()) == [("epoch", 3), ("train", SPEECH_METRICS["train"]),
                                    ("val", SPEECH_METRICS["val"]), ("lr", 0.05)]
    assert record["train"] is SPEECH_METRICS["train"]
    (call,) = fake_wandb.calls
    assert call[0] == "log" and call[2] == 3
    assert list(call[1].items()) == [
        ("train/ce_loss", 2.5), ("train/ctc_loss", 3.0), ("train/joint_loss", 3.25),
        ("train/perplexity_token", 12.18249), ("train/perplexity_char", 1.5),
        ("val/word_dist", 4.0), ("val/wer", 50.0), ("val/cer", 25.123456), ("learning_rate", 0.05)]


def test_metric_tree_edge_shapes(trainer, capsys):
    trainer._log_metrics({}, 0)
    assert out_lines(capsys) == ["", "📊 Metrics (Epoch 0):", "└── TRAINING:", "    └── learning_rate: 0.050000"]
    trainer._log_metrics({"val": {}, "Z": {"b": 1, "a": 2}, "epoch": {}}, 1)
    assert out_lines(capsys)[2:] == [
        "├── Z:", "│   ├── a: 2.0000", "│   └── b: 1.0000", "├── EPOCH:", "└── VAL:",
        "└── TRAINING:", "    └── learning_rate: 0.050000"]
    assert trainer.training_history[0] == {"epoch": 0, "lr": 0.05}
    assert list(trainer.training_history[1]) == ["epoch", "val", "Z", "lr"]
    assert trainer.training_history[1]["epoch"] == {}


def test_log_metrics_refusals_and_missing_optimizer(trainer, capsys):
    with pytest.raises(TypeError, match=re.escape(MESSAGE.format(name="step", expected="int", got="str"))):
        trainer._log_metrics([], "1")
    with pytest.raises(TypeError) as err:
        trainer._log_metrics(Dict(), 1)
    assert str(err.value) == MESSAGE.format(name="metrics", expected="dict", got="Dict")
    trainer.optimizer = None
    with pytest.raises(AttributeError):
        trainer._log_metrics(SPEECH_METRICS, 1)
    assert trainer.training_history == [] and capsys.readouterr().out == ""


# ---------------------------------------------------------------------------
# Attention plots and generated-text files

def test_attention_plot_file_tracking_and_figure_closed(trainer, fake_wandb):
    trainer.use_wandb = True
    weights = torch.rand(3, 5, requires_grad=True)
    trainer._save_attention_plot(weights, 4.9, "decoder_cross")
    trainer._save_attention_plot(np.eye(2), 2)
    path = os.path.join(trainer.attn_dir, "decoder_cross_attention_epoch4.png")
    assert Path(path).read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert sorted(os.listdir(trainer.attn_dir)) == ["decoder_cross_attention_epoch4.png",
                                                    "self_attention_epoch2.png"]
    assert plt.get_fignums() == []
    assert fake_wandb.calls == [
        ("log", {"decoder_cross_attention": ("image", path)}, 4),
        ("log", {"self_attention": ("image", os.path.join(trainer.attn_dir, "self_attention_epoch2.png"))}, 2)]


def test_attention_plot_refusals(trainer):
    with pytest.raises(TypeError, match=re.escape(MESSAGE.format(name="epoch", expected="int", got="str"))):
        trainer._save_attention_plot(np.eye(2), "1", 5)
    with pytest.raises(TypeError, match=re.escape(MESSAGE.format(name="attn_type", expected="str", got="int"))):
        trainer._save_attention_plot(np.eye(2), 1, 5)
    assert os.listdir(trainer.attn_dir) == [] and plt.get_fignums() == []


def failing_savefig(*args, **kwargs):
    raise OSError(errno.ENOSPC, "No space left on device")


PLOT_FAILURES = [
    ("savefig fails", np.eye(2), lambda t, patch: patch.setattr(plt, "savefig", failing_savefig), OSError),
    ("attn folder removed", np.eye(2), lambda t, patch: shutil.rmtree(t.attn_dir), FileNotFoundError),
    ("not a matrix", np.ones((2, 2, 2)), lambda t, patch: None, ValueError),
]


@pytest.mark.parametrize("case, weights, prepare, error", PLOT_FAILURES, ids=[p[0] for p in PLOT_FAILURES])
def test_failed_attention_plot_closes_its_figure(trainer, fake_wandb, monkeypatch, case, weights, prepare, error):
    trainer.use_wandb = True
    theirs = plt.figure()
    prepare(trainer, monkeypatch)
    try:
        with pytest.raises(error):
            trainer._save_attention_plot(weights, 1)
        # Only the plot's own figure is closed.
        assert plt.get_fignums() == [theirs.number]
    finally:
        plt.close(theirs)
    assert fake_wandb.calls == []


TEXTS = [
    ([], "[]"),
    ({}, "{}"),
    ([{"target": "caf\u00e9", "generated": "x", "score": -1.0}],
     '[\n    {\n        "target": "caf\\u00e9",\n        "generated": "x",\n        "score": -1.0\n    }\n]'),
    ({"b": [1, None], "a": True}, '{\n    "b": [\n        1,\n        null\n    ],\n    "a": true\n}'),
]


@pytest.mark.parametrize("text, content", TEXTS)
def test_generated_text_file(trainer, fake_wandb, text, content):
    trainer.use_wandb = True
    trainer._save_generated_text(text, "val_epoch_3")
    path = os.path.join(trainer.text_dir, "text_val_epoch_3.json")
    assert Path(path).read_bytes() == content.encode("ascii")
    assert fake_wandb.calls == [("save", path, True)]


class Records(list):
    pass


@pytest.mark.parametrize("text, suffix, name, expected, got", [
    (Records(), "s", "text", "dict or list", "Records"),
    ((), "s", "text", "dict or list", "tuple"),
    ([], 3, "suffix", "str", "int"),
])
def test_generated_text_refusals(trainer, text, suffix, name, expected, got):
    with pytest.raises(TypeError) as err:
        trainer._save_generated_text(text, suffix)
    assert str(err.value) == MESSAGE.format(name=name, expected=expected, got=got)
    assert os.listdir(trainer.text_dir) == []


# ---------------------------------------------------------------------------
# Checkpoints

KEYS = ["epoch", "model_state_dict", "optimizer_state_dict", "scheduler_state_dict", "scaler_state_dict",
        "best_metric", "training_history", "config"]


def trained(t, epoch=3):
    """A trainer with a scheduler, a history and a best metric, as after some epochs."""
    t.scheduler = torch.optim.lr_scheduler.StepLR(t.optimizer, step_size=1, gamma=0.5)
    t.optimizer.step()
    t.scheduler.step()
    # Metric values as trainers compute them: floats, NumPy scalars, tensors.
    t.training_history.append({"epoch": 0, "train": {"ce_loss": np.float32(1.5), "ppl": torch.tensor(2.0)},
                               "val": {"cer": np.float64(3.0)}, "lr": 0.025})
    t.best_metric = np.float64(3.0)
    t.current_epoch = epoch
    return t


def test_checkpoint_round_trip_loads_weights_only(trainer, make, capsys):
    trained(trainer)
    trainer.config["data"]["betas"] = (0.9, 0.98)
    trainer.save_checkpoint("checkpoint-last-epoch-model.pth")
    assert capsys.readouterr().out == ""
    assert os.listdir(trainer.checkpoint_dir) == ["checkpoint-last-epoch-model.pth"]

    stored = torch.load(trainer.last_model_path, weights_only=True)
    assert list(stored) == KEYS
    assert stored["epoch"] == 3 and stored["best_metric"] == 3.0 and stored["config"] == trainer.config
    assert stored["scheduler_state_dict"]["last_epoch"] == 1
    assert stored["training_history"][0]["train"]["ce_loss"] == 1.5
    # What a recogniser reads when it starts from this language model's decoder.
    assert {name.split(".")[0] for name in stored["model_state_dict"]} >= {
        "target_embedding", "final_linear", "norm", "dec_layers"}

    other = make(device="cpu")
    other.optimizer = torch.optim.SGD(other.model.parameters(), lr=0.05)
    other.scheduler = torch.optim.lr_scheduler.StepLR(other.optimizer, step_size=1, gamma=0.5)
    capsys.readouterr()
    other.load_checkpoint("checkpoint-last-epoch-model.pth")
    assert out_lines(capsys) == ["Checkpoint loaded from epoch 3",
                                 "Successfully loaded: model, optimizer, scheduler, scaler, training_state"]
    for a, b in zip(trainer.model.state_dict().values(), other.model.state_dict().values()):
        assert torch.equal(a, b)
    assert other.optimizer.param_groups[0]["lr"] == 0.025 and other.scheduler.last_epoch == 1
    assert (other.current_epoch, other.best_metric) == (3, 3.0)
    assert other.training_history == stored["training_history"]


def test_language_model_checkpoint_starts_a_recogniser_decoder(trainer):
    trained(trainer)
    trainer.save_checkpoint("checkpoint-best-metric-model.pth")
    model, info = EncoderDecoderTransformer.from_pretrained_decoder(str(trainer.best_model_path), dict(ASR_SIZES))
    lm = trainer.model
    assert torch.equal(model.target_embedding.weight, lm.target_embedding.weight)
    assert torch.equal(model.decoder_norm.weight, lm.norm.weight)
    for ours, theirs in zip(model.dec_layers[0].ffn.state_dict().values(), lm.dec_layers[0].ffn.state_dict().values()):
        assert torch.equal(ours, theirs)


class ExtraState(nn.Module):
    """A layer whose extra state holds a NumPy number, as a normaliser's running statistic may."""

    def __init__(self):
        super().__init__()
        self.scale = np.float32(0.5)

    def get_extra_state(self):
        return {"scale": self.scale}

    def set_extra_state(self, state):
        self.scale = state["scale"]


def sweep_run(make):
    """A trainer whose optimizer and scheduler come from a configuration holding NumPy numbers, as a sweep writes."""
    config = base_config()
    config["optimizer"] = {"name": "adamw", "lr": np.logspace(-4, -2, 3)[0], "weight_decay": 0.0,
                           "adamw": {"betas": (0.9, 0.98), "eps": 1e-8, "amsgrad": False}}
    config["scheduler"] = {"name": "cosine", "cosine": {"T_max": 2, "eta_min": np.float64(1e-6)},
                           "warmup": {"enabled": True, "epochs": 1, "start_factor": np.float32(0.1)}}
    t = make(device="cpu", config=config)
    t.model.extra = ExtraState()
    t.optimizer = build_optimizer(t.model, config["optimizer"])
    t.scheduler = create_scheduler(t.optimizer, config["scheduler"], range(2))
    return t


def test_numpy_learning_rate_run_saves_what_loads(make, capsys):
    t = sweep_run(make)
    for _ in range(3):
        sum(p.sum() for p in t.model.parameters()).backward()
        t.optimizer.step()
        t.scheduler.step()
    assert isinstance(t.optimizer.param_groups[0]["lr"], np.float64)
    t.save_checkpoint("c.pth")

    stored = torch.load(t.checkpoint_dir / "c.pth", weights_only=True)
    group = stored["optimizer_state_dict"]["param_groups"][0]
    warmup, cosine = stored["scheduler_state_dict"]["_schedulers"]
    for number in (group["lr"], group["initial_lr"], warmup["start_factor"], *warmup["base_lrs"], cosine["eta_min"],
                   *stored["scheduler_state_dict"]["_last_lr"]):
        assert type(number) is float
    assert group["lr"] == t.optimizer.param_groups[0]["lr"]
    assert type(stored["model_state_dict"]["extra._extra_state"]["scale"]) is float
    # The model's state dict stays an OrderedDict with the _metadata that load_state_dict reads.
    assert type(stored["model_state_dict"]) is OrderedDict
    assert stored["model_state_dict"]._metadata == t.model.state_dict()._metadata
    # Converted in the checkpoint only: a scheduler's state dict holds its live lists.
    assert isinstance(t.optimizer.param_groups[0]["lr"], np.float64)
    assert isinstance(t.scheduler._schedulers[0].base_lrs[0], np.float64)
    assert isinstance(t.scheduler._schedulers[1].eta_min, np.float64)
    assert isinstance(t.model.extra.scale, np.float32)

    fresh = sweep_run(make)
    capsys.readouterr()
    fresh.load_checkpoint("c.pth")
    assert out_lines(capsys)[-1] == "Successfully loaded: model, optimizer, scheduler, scaler, training_state"
    assert fresh.optimizer.param_groups[0]["lr"] == t.optimizer.param_groups[0]["lr"]
    assert fresh.scheduler.last_epoch == 3 and fresh.model.extra.scale == 0.5
    for a, b in zip(t.model.state_dict().values(), fresh.model.state_dict().values()):
        assert not isinstance(a, torch.Tensor) or torch.equal(a, b)


def test_state_dicts_needing_no_conversion_are_saved_as_they_are(trainer, monkeypatch):
    trained(trainer)
    saved, given = [], {}
    real_save = torch.save
    monkeypatch.setattr(torch, "save", lambda obj, f: (saved.append(obj), real_save(obj, f)))
    for name in ("model", "optimizer", "scheduler", "scaler"):
        cls = type(getattr(trainer, name))
        monkeypatch.setattr(cls, "state_dict", lambda self, real=cls.state_dict, name=name: given.setdefault(
            name, real(self)))
    trainer.save_checkpoint("c.pth")
    for name in ("model", "optimizer", "scheduler", "scaler"):
        assert saved[0][name + "_state_dict"] is given[name]


def rewrite(path, change):
    checkpoint = torch.load(path, weights_only=True)
    change(checkpoint)
    torch.save(checkpoint, path)


def wrong_model(c):
    c["model_state_dict"] = {"dec_layers.0.weight": torch.zeros(1)}


PARTIAL = [
    ("scheduler saved as None", lambda c: c.update(scheduler_state_dict=None), lambda t: None, [],
     ["Checkpoint loaded from epoch 3", "Successfully loaded: model, optimizer, scaler, training_state"]),
    ("trainer without scheduler", lambda c: None, lambda t: setattr(t, "scheduler", None), [],
     ["Checkpoint loaded from epoch 3", "Successfully loaded: model, optimizer, scaler, training_state"]),
    ("no best_metric", lambda c: c.pop("best_metric"), lambda t: None,
     ["Warning: Failed to load training state: 'best_metric'"],
     ["Checkpoint loaded from epoch 3", "Successfully loaded: model, optimizer, scheduler, scaler",
      "Failed to load: training_state"]),
    ("no epoch", lambda c: c.pop("epoch"), lambda t: None,
     ["Warning: Failed to load training state: 'epoch'"],
     ["Checkpoint loaded from epoch unknown", "Successfully loaded: model, optimizer, scheduler, scaler",
      "Failed to load: training_state"]),
    ("no optimizer yet", lambda c: None, lambda t: setattr(t, "optimizer", None),
     ["Warning: Failed to load optimizer state: 'NoneType' object has no attribute 'load_state_dict'"],
     ["Checkpoint loaded from epoch 3", "Successfully loaded: model, scheduler, scaler, training_state",
      "Failed to load: optimizer"]),
    # The method is looked up before its argument is read, as in Python.
    ("no optimizer, no optimizer state", lambda c: c.pop("optimizer_state_dict"),
     lambda t: setattr(t, "optimizer", None),
     ["Warning: Failed to load optimizer state: 'NoneType' object has no attribute 'load_state_dict'"],
     ["Checkpoint loaded from epoch 3", "Successfully loaded: model, scheduler, scaler, training_state",
      "Failed to load: optimizer"]),
    ("other layers", wrong_model, lambda t: None,
     ["Warning: Failed to load model state: Error(s) in loading state_dict for DecoderOnlyTransformer:\n\t"],
     ["Checkpoint loaded from epoch 3", "Successfully loaded: optimizer, scheduler, scaler, training_state",
      "Failed to load: model"]),
]


@pytest.mark.parametrize("case, change, prepare, warnings, summary", PARTIAL, ids=[p[0] for p in PARTIAL])
def test_restore_reports_components_that_fail(trainer, make, capsys, case, change, prepare, warnings, summary):
    trained(trainer)
    trainer.save_checkpoint("c.pth")
    rewrite(trainer.checkpoint_dir / "c.pth", change)
    fresh = make(device="cpu")
    fresh.optimizer = torch.optim.SGD(fresh.model.parameters(), lr=0.05)
    fresh.scheduler = torch.optim.lr_scheduler.StepLR(fresh.optimizer, step_size=1)
    prepare(fresh)
    capsys.readouterr()
    fresh.load_checkpoint("c.pth")
    lines = out_lines(capsys)
    assert lines[-len(summary):] == summary
    warned = "\n".join(lines[:-len(summary)])
    # The strict model load lists its mismatches on further lines.
    assert warned == "\n".join(warnings) or case == "other layers" and warned.startswith(warnings[0])
    if case == "no best_metric":
        assert fresh.current_epoch == 3 and fresh.best_metric == math.inf and fresh.training_history == []


def test_restore_errors(trainer, capsys):
    with pytest.raises(FileNotFoundError) as err:
        trainer.load_checkpoint("absent.pth")
    assert str(err.value) == f"No checkpoint found at {trainer.checkpoint_dir / 'absent.pth'}"

    (trainer.checkpoint_dir / "junk.pth").write_bytes(b"not a checkpoint")
    with pytest.raises(RuntimeError, match="^Failed to load checkpoint file: ") as err:
        trainer.load_checkpoint("junk.pth")
    assert str(err.value) == "Failed to load checkpoint file: " + str(err.value.__context__)

    torch.save({"unrelated": 1}, trainer.checkpoint_dir / "other.pth")
    with pytest.raises(RuntimeError, match="^Failed to load any checkpoint components$"):
        trainer.load_checkpoint("other.pth")
    assert [line.split(":")[0] for line in out_lines(capsys)] == [
        "Warning", "Warning", "Warning", "Warning"]
    assert trainer.current_epoch == 0

    for call in (trainer.save_checkpoint, trainer.load_checkpoint):
        with pytest.raises(TypeError, match=re.escape(MESSAGE.format(name="filename", expected="str", got="PosixPath"))):
            call(Path("c.pth"))


def partial_save(obj, f):
    f.write(b"partial")
    raise OSError(28, "No space left on device")


@pytest.mark.parametrize("fail, error", [("unpicklable", TypeError), ("disk full", OSError)])
def test_failed_save_keeps_previous_checkpoint(trainer, fake_wandb, monkeypatch, fail, error):
    trainer.use_wandb = True
    trainer.current_epoch = 1
    trainer.save_checkpoint("checkpoint-best-metric-model.pth")
    assert fake_wandb.calls == [("save", str(trainer.best_model_path), True)]
    trainer.current_epoch = 2
    with monkeypatch.context() as patch:
        if fail == "disk full":
            patch.setattr(torch, "save", partial_save)
        else:
            trainer.config["hook"] = lambda: None
        with pytest.raises(error):
            trainer.save_checkpoint("checkpoint-best-metric-model.pth")
    assert os.listdir(trainer.checkpoint_dir) == ["checkpoint-best-metric-model.pth"]
    assert torch.load(trainer.best_model_path, weights_only=True)["epoch"] == 1
    assert len(fake_wandb.calls) == 1

    trainer.config.pop("hook", None)
    trainer.save_checkpoint("checkpoint-best-metric-model.pth")
    assert os.listdir(trainer.checkpoint_dir) == ["checkpoint-best-metric-model.pth"]
    assert torch.load(trainer.best_model_path, weights_only=True)["epoch"] == 2


def with_unloadable_entry(obj, f):
    # A value the rules know nothing of: the file no longer loads weights-only.
    real_save({**obj, "started": datetime.date(2024, 5, 1)}, f)


real_save = torch.save


def test_save_that_does_not_load_back_keeps_previous_checkpoint(trainer, fake_wandb, monkeypatch):
    trainer.use_wandb = True
    trainer.save_checkpoint("c.pth")
    before = (trainer.checkpoint_dir / "c.pth").read_bytes()
    trainer.current_epoch = 1
    monkeypatch.setattr(torch, "save", with_unloadable_entry)
    with pytest.raises(TypeError) as err:
        trainer.save_checkpoint("c.pth")
    assert str(err.value).startswith(f"Checkpoint {trainer.checkpoint_dir / 'c.pth'} not saved: the file written "
                                     "does not load with torch.load(weights_only=True): Weights only load failed.")
    assert isinstance(err.value.__cause__, pickle.UnpicklingError) and str(err.value.__cause__) in str(err.value)
    assert os.listdir(trainer.checkpoint_dir) == ["c.pth"]
    assert (trainer.checkpoint_dir / "c.pth").read_bytes() == before
    assert len(fake_wandb.calls) == 1


@pytest.mark.parametrize("use", [lambda f: f.tell(), lambda f: os.fstat(f.fileno()), lambda f: f.name],
                         ids=["tell", "fileno", "name"])
def test_replaced_torch_save_uses_the_file(trainer, monkeypatch, use):
    kept = []

    def save(obj, f):
        kept.append(f)
        use(f)
        real_save(obj, f)

    monkeypatch.setattr(torch, "save", save)
    trainer.current_epoch = 1
    trainer.save_checkpoint("c.pth")
    assert torch.load(trainer.checkpoint_dir / "c.pth", weights_only=True)["epoch"] == 1
    # released once torch.save is done
    with pytest.raises(AttributeError):
        use(kept[0])


def test_save_without_optimizer_writes_nothing(make):
    t = make()
    with pytest.raises(AttributeError):
        t.save_checkpoint("c.pth")
    assert os.listdir(t.checkpoint_dir) == []


# ---------------------------------------------------------------------------
# What a checkpoint can hold: exactly what a weights-only load restores

class Colour(enum.Enum):
    RED = 1


class Level(enum.IntEnum):
    LOW = 1


class Tagged(torch.Tensor):
    pass


Point = collections.namedtuple("Point", "x y")


class FsPath:
    """An os.PathLike of one's own; its path may be bytes."""

    def __init__(self, path):
        self.path = path

    def __fspath__(self):
        return self.path


def with_attribute(tensor, **attributes):
    for name, value in attributes.items():
        setattr(tensor, name, value)
    return tensor


def shrunk(tensor, index=(), nbytes=0):
    """tensor[index] once the storage is resized to `nbytes`, as offloading code frees one (never print it)."""
    view = tensor[index]
    tensor.untyped_storage().resize_(nbytes)
    return view


class FreeingPath(os.PathLike):
    """A path whose os.fspath frees the storage of `tensor`, as offloading code could between two checks."""

    def __init__(self, tensor):
        self.tensor = tensor

    def __fspath__(self):
        self.tensor.untyped_storage().resize_(0)
        return "freed"


class Later:
    """A value made when the test runs, for one that cannot be printed (a tensor of a freed storage, whose printing
    reads memory it lacks; a deep nesting): a failing test prints its arguments."""

    def __init__(self, make):
        self.make = make

    def __repr__(self):
        return "Later(...)"


def ragged(dtype, elements=2, nbytes=10):
    """`elements` of `dtype` viewing the start of a storage of `nbytes` bytes."""
    return torch.arange(nbytes, dtype=torch.uint8)[:elements * dtype.itemsize].view(dtype)


def sparse_of(values):
    indices = torch.zeros(1, len(values), dtype=torch.long)
    return torch.sparse_coo_tensor(indices, values, (3,), check_invariants=True)


def same(a, b):
    """Equal values of equal types, tensors compared by content."""
    if isinstance(a, torch.Tensor) and a.is_quantized:
        return type(a) is type(b) and a.dtype == b.dtype and torch.equal(a.int_repr(), b.int_repr())
    if isinstance(a, torch.Tensor):
        return type(a) is type(b) and torch.equal(a.to_dense(), b.to_dense()) and vars(a) == vars(b)
    if isinstance(a, (list, tuple)):
        return type(a) is type(b) and len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict):
        return type(a) is type(b) and list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    return type(a) is type(b) and (a == b or a != a and b != b)


def weights_only_round_trip(value):
    buffer = io.BytesIO()
    torch.save({"v": value}, buffer)
    buffer.seek(0)
    return torch.load(buffer, weights_only=True)["v"]


SAME = object()
RECORDS = np.array([(1.5, 2), (2.5, 3), (3.5, 4)], dtype=[("x", "<f4"), ("y", "<i2")])  # fields of stride 6

# (case, value, what the checkpoint stores: SAME for the value itself)
COMMON_DTYPES = [torch.float32, torch.float64, torch.float16, torch.bfloat16, torch.int64, torch.int32, torch.int16,
                 torch.int8, torch.uint8, torch.bool, torch.complex64, torch.complex128]
HELD = [
    ("none", None, SAME), ("bool", True, SAME), ("big int", 2 ** 70, SAME), ("float", -0.0, SAME),
    ("nan", math.nan, SAME), ("infinity", math.inf, SAME), ("complex", 1 - 2j, SAME),
    ("str", "caf\u00e9 \U0001f600", SAME), ("bytes", b"\x00\xff", SAME), ("bytearray", bytearray(b"ab"), SAME),
    ("list", [1, [2.5, None]], SAME), ("tuple", (1, ("a",)), SAME),
    ("dict keys", {1: "a", 2.5: "b", None: "c", False: "d", (1, "x"): "e", b"k": "f"}, SAME),
    ("set", {1, "a", (2, 3), None}, SAME),
    ("torch dtype", torch.bfloat16, SAME), ("torch device", torch.device("cpu"), SAME),
    ("torch layout", torch.sparse_coo, SAME), ("torch qscheme", torch.per_channel_affine, SAME),
    ("dtype key", {torch.float16: 1}, SAME),
    ("tensor", torch.arange(6).reshape(2, 3).t(), SAME), ("0-d tensor", torch.tensor(2.5), SAME),
    ("parameter", nn.Parameter(torch.ones(2)), SAME), ("sparse tensor", torch.eye(2).to_sparse(), SAME),
    ("tensor with an attribute", with_attribute(torch.ones(1), step=3), SAME),
    # Converted on the way in, as before.
    ("torch.Size", torch.Size([2, 3]), (2, 3)),
    ("NumPy scalars", [np.float32(1.5), np.int64(7), np.bool_(True), np.str_("x")], [1.5, 7, True, "x"]),
    ("NumPy array", np.arange(3), torch.arange(3)),
    ("dict subclasses", OrderedDict(b=collections.Counter("aa")), {"b": {"a": 2}}),
    ("tuple and list subclasses", (Point(1, 2), Records([3])), ((1, 2), [3])),
    # Pickle protocol 2 writes ints as LONG1 up to 255 bytes of two's complement.
    ("ints at the LONG1 bounds", [2 ** 2039 - 1, -2 ** 2039], SAME),
    ("empty values", ["", bytearray(), (), [], {}, set(), b"x"], SAME),
    ("paths", [Path("data/wav"), PurePosixPath("/corpus"), FsPath("a/b"), FsPath(b"caf\xc3\xa9")],
     ["data/wav", "/corpus", "a/b", "caf\u00e9"]),
    ("reversed NumPy array", np.arange(6).reshape(2, 3)[::-1, ::2], torch.tensor([[3, 5], [0, 2]])),
    ("0-d NumPy array", np.array(2.5), torch.tensor(2.5, dtype=torch.float64)),
    ("every common dtype", [[torch.zeros(1, dtype=d), d] for d in COMMON_DTYPES], SAME),
    # Two and four elements to a byte: 5 elements take 3 and 2 bytes of their storage.
    ("4-bit and 2-bit quantized tensors",
     [torch.quantize_per_tensor(torch.linspace(0, 1, n), 0.1, 0, dtype) for n in (5, 8)
      for dtype in (torch.quint4x2, torch.quint2x4)], SAME),
    ("no elements on a freed storage",
     [shrunk(torch.ones(4), slice(3, 3)), shrunk(torch.ones(3, 4), (slice(1, None), slice(0, 0)))], SAME),
    ("big-endian NumPy arrays",
     [np.arange(3, dtype=">i4"), np.array(2.5, dtype=">f8"), np.arange(4, dtype=">i2")[::-2]],
     [torch.arange(3, dtype=torch.int32), torch.tensor(2.5, dtype=torch.float64),
      torch.tensor([3, 1], dtype=torch.int16)]),
    # Strides that are no multiple of the item size (torch.as_tensor refuses them) are copied; a field of a
    # multiple is taken as it is.
    ("fields of a structured array",
     [RECORDS["x"], RECORDS["x"][::-1], RECORDS.reshape(1, 3)["x"], RECORDS["y"],
      np.lib.stride_tricks.as_strided(np.arange(8, dtype="<i2"), (3,), (3,))],
     [torch.tensor([1.5, 2.5, 3.5]), torch.tensor([3.5, 2.5, 1.5]), torch.tensor([[1.5, 2.5, 3.5]]),
      torch.tensor([2, 3, 4], dtype=torch.int16), torch.tensor([0, 512, 3], dtype=torch.int16)]),
    ("views of one storage as one dtype", (lambda x: [x, x[1:], x.view(2, 2)])(torch.arange(4.0)), SAME),
    ("unallocated storages in two dtypes", [torch.ones(0), torch.ones(0, dtype=torch.int32),
                                            shrunk(torch.ones(2), slice(0, 0)), shrunk(torch.ones(2), slice(0, 0))],
     SAME),
    # torch.save writes uint16 and the like on an untyped storage, as uint8.
    ("uint16 and uint8 views of one storage",
     (lambda x: [x, x.view(torch.uint8)])(torch.tensor([1, 2], dtype=torch.uint16)), SAME),
    # No load restores the sharing of a NumPy array's memory: an array on memory viewed as another dtype elsewhere
    # is stored as a copy, either order.
    ("NumPy views of one memory as two dtypes", (lambda a: [a, a.view(np.int32)])(np.ones(2, np.float32)),
     [torch.ones(2), torch.ones(2).view(torch.int32)]),
    ("a NumPy array and a tensor viewing it as another dtype",
     (lambda a: [a, torch.from_numpy(a).view(torch.int32), a])(np.ones(2, np.float32)),
     [torch.ones(2), torch.ones(2).view(torch.int32), torch.ones(2)]),
    # Written untyped, as bytes, or of a whole number of elements: each loads.
    ("storages of whole elements or of bytes", [ragged(torch.float16), ragged(torch.uint16, 4, 9), ragged(torch.uint8)],
     SAME),
    ("OrderedDict as a tensor attribute",
     with_attribute(torch.ones(1), state=with_attribute(OrderedDict(step=1, scale=torch.ones(1)), version=2)), SAME),
]


@pytest.mark.parametrize("case, value, stored", HELD, ids=[h[0] for h in HELD])
def test_checkpoint_holds_what_loads_weights_only(trainer, case, value, stored):
    stored = value if stored is SAME else stored
    # What the checkpoint stores does load weights-only, as itself.
    assert same(weights_only_round_trip(stored), stored)
    trainer.config["notes"] = {"value": value}
    trainer.training_history.append({"epoch": 0, "val": {"value": value}})
    trainer.save_checkpoint("c.pth")
    loaded = torch.load(trainer.checkpoint_dir / "c.pth", weights_only=True)
    assert same(loaded["config"]["notes"]["value"], stored)
    assert same(loaded["training_history"][0]["val"]["value"], stored)


@pytest.mark.parametrize(
    "value, read_back",
    [
        (None, False),
        ([torch.ones(2), {1, 2}, 1 - 2j, b"x", bytearray(b"y"), torch.device("cpu"), torch.int8], False),
        # no pickle of these is proved loadable without torch reading it back
        (with_attribute(torch.ones(1), step=3), True),
        (torch.eye(2).to_sparse(), True),
    ],
    ids=["plain", "every kind proved by its pickle", "tensor with an attribute", "sparse tensor"],
)
def test_written_file_is_checked_before_the_replace(trainer, monkeypatch, value, read_back):
    loads, held = [], []
    real_load, real_replace = torch.load, os.replace

    def load(path, **kwargs):
        loads.append((os.path.basename(path), kwargs))
        checkpoint = real_load(path, **kwargs)
        held.append(weakref.ref(next(iter(checkpoint["model_state_dict"].values()))))
        return checkpoint

    def replace(src, dst):
        # A mapped file cannot be replaced on Windows: nothing loaded is alive any more.
        assert all(ref() is None for ref in held)
        real_replace(src, dst)

    monkeypatch.setattr(torch, "load", load)
    monkeypatch.setattr(os, "replace", replace)
    trainer.config["notes"] = {"value": value}
    trainer.save_checkpoint("c.pth")
    if read_back:
        ((name, kwargs),) = loads
        assert re.fullmatch(r"\.c\.pth\.[0-9a-f]{16}\.tmp", name)
        assert kwargs == {"map_location": "cpu", "weights_only": True, "mmap": True}
    else:
        assert loads == []
    assert same(real_load(trainer.checkpoint_dir / "c.pth", weights_only=True)["config"]["notes"]["value"], value)


# (case, value, the refusal after "config['notes']['started']")
REFUSED = [
    ("YAML date", datetime.date(2024, 5, 1), " has type datetime.date"),
    ("empty bytes", b"", " is empty bytes"),
    ("NumPy empty bytes", np.bytes_(b""), " is empty bytes"),
    ("int of 2**2039", 2 ** 2039, " is an int outside [-2**2039, 2**2039)"),
    ("int below -2**2039", -2 ** 2039 - 1, " is an int outside [-2**2039, 2**2039)"),
    ("enum member", Colour.RED, " has type test_trainer_core.Colour"),
    ("int enum member", Level.LOW, " has type test_trainer_core.Level"),
    ("NumPy dtype", np.dtype("float32"), " has type numpy.dtypes.Float32DType"),
    ("NumPy datetime", np.datetime64("2024-05-01T00:00:00.000000000"), " has type numpy.datetime64"),
    ("NumPy timedelta", np.timedelta64(3, "s"), " has type numpy.timedelta64"),
    ("NumPy long double", np.longdouble(1.5), " has type numpy.longdouble"),
    ("NumPy string array", np.array(["ab"]), " has type numpy.ndarray of dtype <U2"),
    ("fraction", fractions.Fraction(1, 3), " has type fractions.Fraction"),
    ("frozenset", frozenset({1}), " has type frozenset"),
    ("range", range(3), " has type range"),
    ("datetime in a list", [1, datetime.datetime(2024, 5, 1)], "[1] has type datetime.datetime"),
    ("tensor subclass", torch.ones(1).as_subclass(Tagged), " has type test_trainer_core.Tagged"),
    ("tensor attribute", with_attribute(torch.ones(1), source=Path("a")), ".source has type pathlib.PosixPath"),
    ("NumPy tensor attribute", with_attribute(torch.ones(1), mean=np.float32(1)), ".mean has type numpy.float32"),
    # A refused key is shown by its type: its repr could run any code, and be of any size.
    ("path key", {Path("a"): 1}, " has a key <pathlib.PosixPath object> of type pathlib.PosixPath"),
    ("empty bytes key", {b"": 1}, " has a key b'' (empty bytes)"),
    ("big int in a tuple key", {(1, 2 ** 2039): 1},
     f" has a key (1, {str(2 ** 2039)[:73]}... holding an int outside [-2**2039, 2**2039)"),
    ("NumPy key", {np.int64(1): 1}, " has a key <numpy.int64 object> of type numpy.int64"),
    ("tuple key", {(1, frozenset()): 1}, " has a key (1, <frozenset object>) holding a frozenset"),
    ("set element", {1, frozenset()}, " has an element <frozenset object> of type frozenset"),
    # Attributes of a key are pickled with it, as of any tensor.
    ("attribute of a tensor key", {with_attribute(torch.ones(1), mean=np.float32(1)): 1},
     " has a key tensor of shape (1,) and dtype torch.float32 whose attribute mean has type numpy.float32"),
    ("attribute of a tensor in a tuple key", {(1, with_attribute(torch.ones(1), when=[datetime.date(2024, 5, 1)])): 1},
     " has a key (1, tensor of shape (1,) and dtype torch.float32) holding a tensor whose attribute when[0] has type "
     "datetime.date"),
    ("attribute of a tensor element", {with_attribute(torch.ones(1), root=Path("a"))},
     " has an element tensor of shape (1,) and dtype torch.float32 whose attribute root has type pathlib.PosixPath"),
    # A storage smaller than its view: written without complaint, never loaded.
    ("freed storage", Later(lambda: shrunk(torch.ones(4))),
     " is a tensor whose storage holds 0 of the 16 bytes its view needs"),
    ("view of a shrunk storage", Later(lambda: shrunk(torch.ones(8), slice(2, None))),
     " is a tensor whose storage holds 0 of the 32 bytes its view needs"),
    ("strided view of a shrunk storage",
     Later(lambda: shrunk(torch.ones(4, 4), (slice(1, None), slice(None, None, 2)), 32)),
     " is a tensor whose storage holds 32 of the 60 bytes its view needs"),
    ("freed storage as an attribute", with_attribute(torch.ones(1), cache=shrunk(torch.ones(2))),
     ".cache is a tensor whose storage holds 0 of the 8 bytes its view needs"),
    ("freed storage as a key", Later(lambda: {shrunk(torch.ones(2)): 1}),
     " has a key that is a tensor whose storage holds 0 of the 8 bytes its view needs"),
    # The key is not shown: printing such a tensor reads memory it does not have.
    ("freed storage in a tuple key", Later(lambda: {(frozenset(), shrunk(torch.ones(2))): 1}),
     " has a key holding a tensor whose storage holds 0 of the 8 bytes its view needs"),
    ("freed storage as an element", Later(lambda: {1, shrunk(torch.ones(2, dtype=torch.float64))}),
     " has an element that is a tensor whose storage holds 0 of the 16 bytes its view needs"),
    # Freed by code the walk runs after it checked the tensor, before torch.save writes it.
    ("storage freed later in the walk", Later(lambda: (lambda w: {"w": w, "p": FreeingPath(w)})(torch.ones(4))),
     "['w'] is a tensor whose storage holds 0 of the 16 bytes its view needs"),
    # A storage of no whole number of elements: torch.save writes all its bytes and the whole elements they hold,
    # a record the load refuses, however few elements the view has.
    ("storage of no whole number of elements", ragged(torch.float32),
     " is a tensor of dtype torch.float32 on a storage of 10 bytes, no whole number of its 4-byte elements"),
    ("no elements on such a storage", ragged(torch.float32, 0),
     " is a tensor of dtype torch.float32 on a storage of 10 bytes, no whole number of its 4-byte elements"),
    ("2-byte elements on 9 bytes", ragged(torch.float16, 4, 9),
     " is a tensor of dtype torch.float16 on a storage of 9 bytes, no whole number of its 2-byte elements"),
    ("such a storage as a key", {ragged(torch.float32): 1},
     " has a key that is a tensor of dtype torch.float32 on a storage of 10 bytes, no whole number of its 4-byte "
     "elements"),
    ("such a storage in a tuple key", {(1, ragged(torch.int64, 1, 12)): 1},
     " has a key holding a tensor of dtype torch.int64 on a storage of 12 bytes, no whole number of its 8-byte "
     "elements"),
    ("such a storage as an element", {ragged(torch.complex64, 1)},
     " has an element that is a tensor of dtype torch.complex64 on a storage of 10 bytes, no whole number of its "
     "8-byte elements"),
    ("such a storage as an attribute", with_attribute(torch.ones(1), cache=ragged(torch.float32)),
     ".cache is a tensor of dtype torch.float32 on a storage of 10 bytes, no whole number of its 4-byte elements"),
    ("the values of a sparse tensor on such a storage", sparse_of(ragged(torch.float32)),
     " is a tensor whose values are of dtype torch.float32 on a storage of 10 bytes, no whole number of its 4-byte "
     "elements"),
]


def in_optimizer_group(t, value):
    t.optimizer.param_groups[0]["notes"] = {"started": value}


def in_config(t, value):
    t.config["notes"] = {"started": value}


@pytest.mark.parametrize("where, place", [
    (in_config, "config['notes']['started']"),
    (in_optimizer_group, "optimizer_state_dict['param_groups'][0]['notes']['started']"),
], ids=["config", "optimizer state"])
@pytest.mark.parametrize("case, value, refusal", REFUSED, ids=[r[0] for r in REFUSED])
def test_save_refuses_what_does_not_load_weights_only(trainer, fake_wandb, case, value, refusal, where, place):
    held = value.make() if isinstance(value, Later) else value
    # Saved as it is, the value makes the whole file unreadable weights-only.
    with pytest.raises((pickle.UnpicklingError, RuntimeError)):
        weights_only_round_trip({"notes": {"started": held}})
    trainer.use_wandb = True
    trainer.save_checkpoint("checkpoint-last-epoch-model.pth")
    before = trainer.last_model_path.read_bytes()
    trainer.current_epoch = 1
    where(trainer, held)
    with pytest.raises(TypeError) as err:
        trainer.save_checkpoint("checkpoint-last-epoch-model.pth")
    assert str(err.value).startswith(place + refusal + ", which torch.load(weights_only=True) cannot restore; ")
    # Refused before anything was written: the previous checkpoint stays, and loads.
    assert os.listdir(trainer.checkpoint_dir) == ["checkpoint-last-epoch-model.pth"]
    assert trainer.last_model_path.read_bytes() == before
    assert len(fake_wandb.calls) == 1
    trainer.load_checkpoint("checkpoint-last-epoch-model.pth")
    assert trainer.current_epoch == 0


LONG_KEY = ("x" * 10 ** 5,) * 30
SHOWN_KEY = "('" + "x" * 75 + "..."
# (case, value in config['notes'], error, the message up to its first ", ")
LONG_TEXTS = [
    ("value under a long key", {LONG_KEY: datetime.date(2024, 5, 1)}, TypeError,
     f"config['notes'][{SHOWN_KEY}] has type datetime.date"),
    ("refused long key", {LONG_KEY + (datetime.date(2024, 5, 1),): 1}, TypeError,
     f"config['notes'] has a key {SHOWN_KEY} holding a datetime.date"),
    ("deep value under a long key", Later(lambda: {LONG_KEY: nested(5000)}), RecursionError,
     f"config['notes'][{SHOWN_KEY}][0][0][0][0][0][0]...[0][0] is nested "),
    ("long key of a value holding itself", Later(lambda: holding_itself({}, LONG_KEY)), RecursionError,
     f"config['notes'][{SHOWN_KEY}] is config['notes'] itself: a checkpoint cannot hold a value that contains itself"),
    # its repr would take 5,001 digits, past the interpreter's limit for an int's str
    ("key of a huge int", {(10 ** 5000, frozenset()): 1}, TypeError,
     "config['notes'] has a key (<int of 16610 bits>, <frozenset object>) holding an int outside [-2**2039, 2**2039)"),
    ("long attribute name", with_attribute(torch.ones(1), **{"a" * 10 ** 5: datetime.date(2024, 5, 1)}), TypeError,
     "config['notes']." + "a" * 77 + "... has type datetime.date"),
    # a nested tensor has no single shape to show
    ("key of a nested tensor", Later(lambda: {(nested_tensor(), frozenset()): 1}), TypeError,
     "config['notes'] has a key (nested tensor and dtype torch.float32, <frozenset object>) holding a frozenset"),
]


def nested_tensor():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)  # nested tensors are a prototype
        return torch.nested.nested_tensor([torch.ones(2)])


@pytest.mark.parametrize("case, value, error, message", LONG_TEXTS, ids=[c[0] for c in LONG_TEXTS])
def test_refusal_shows_each_key_within_a_bound(trainer, case, value, error, message):
    trainer.config["notes"] = value.make() if isinstance(value, Later) else value
    with pytest.raises(error) as err:
        trainer.save_checkpoint("c.pth")
    assert str(err.value).startswith(message) and len(str(err.value)) < 1000


def test_a_big_int_key_is_shown_within_the_lowest_digit_limit(trainer):
    # the interpreter refuses str() of ints longer than its limit, which may be set as low as 640 digits
    limit = sys.get_int_max_str_digits()
    sys.set_int_max_str_digits(640)
    try:
        trainer.config["notes"] = {(2 ** 3000, frozenset()): 1}
        shown = r"^config\['notes'\] has a key \(<int of 3001 bits>, <frozenset object>\)"
        with pytest.raises(TypeError, match=shown):
            trainer.save_checkpoint("c.pth")
    finally:
        sys.set_int_max_str_digits(limit)


SHADOWED = """
import os, torch
torch.set_num_threads(2)
from test_trainer_core import Trainer, tiny_lm, base_config, shrunk
trainer = Trainer(tiny_lm(), None, base_config(), "run", "cfg.yaml", device="cpu")
trainer.optimizer = torch.optim.SGD(trainer.model.parameters(), lr=0.1)
def once(view, name, value):
    # gone once called, so torch.save itself finds the real method
    def stand_in():
        del view.__dict__[name]
        return value
    setattr(view, name, stand_in)
    return view
for name, value in [("untyped_storage", torch.ones(64).untyped_storage()), ("stride", (0, 0)),
                    ("storage_offset", -10), ("is_contiguous", True)]:
    view = shrunk(torch.ones(4, 4), (slice(1, None), slice(None, None, 2)), 32)
    trainer.training_history = [once(view, name, value)]
    try:
        trainer.save_checkpoint("c.pth")
        print(name, "saved")
    except TypeError as error:
        print(name, str(error).split(", which")[0])
print(os.listdir("expts/run/checkpoints"))
"""


def test_methods_shadowed_by_attributes_do_not_measure_a_storage(workdir, run_python):
    child = run_python(in_this_folder(SHADOWED))
    assert child.returncode == 0, child.stderr
    refusal = " training_history[0] is a tensor whose storage holds 32 of the 60 bytes its view needs"
    names = ["untyped_storage", "stride", "storage_offset", "is_contiguous"]
    assert child.stdout.splitlines()[-5:] == [name + refusal for name in names] + ["[]"]


def test_history_value_refused_by_its_place(trainer):
    trainer.training_history.extend([{"epoch": 0}, {"epoch": 1, "val": {"when": datetime.date(2024, 5, 1)}}])
    with pytest.raises(TypeError, match=re.escape("training_history[1]['val']['when'] has type datetime.date")):
        trainer.save_checkpoint("c.pth")
    trainer.best_metric = np.datetime64("2024-05-01")
    trainer.training_history.clear()
    with pytest.raises(TypeError, match=re.escape("best_metric has type numpy.datetime64")):
        trainer.save_checkpoint("c.pth")
    assert os.listdir(trainer.checkpoint_dir) == []


def int32_view_of(tensor):
    return tensor.detach().view(torch.int32)


# (case, config['notes'] made from the trainer, the refusal after "config['notes']")
TWO_DTYPES = [
    ("two values", lambda t: (lambda x: [x, int32_view_of(x)])(torch.ones(2)),
     "[1] is a tensor of dtype torch.int32 on a storage viewed as torch.float32 by config['notes'][0]"),
    ("a view of no elements", lambda t: (lambda x: [x, int32_view_of(x[:0])])(torch.ones(2)),
     "[1] is a tensor of dtype torch.int32 on a storage viewed as torch.float32 by config['notes'][0]"),
    ("a parameter of the model", lambda t: int32_view_of(t.model.norm.weight),
     " is a tensor of dtype torch.int32 on a storage viewed as torch.float32 by model_state_dict['norm.weight']"),
    ("a key first", lambda t: (lambda x: {int32_view_of(x): 1, "x": x})(torch.ones(2)),
     "['x'] is a tensor of dtype torch.float32 on a storage viewed as torch.int32 by a key of config['notes']"),
    ("a tensor in a key", lambda t: (lambda x: [x, {(1, int32_view_of(x)): 1}])(torch.ones(2)),
     "[1] has a key holding a tensor of dtype torch.int32 on a storage viewed as torch.float32 by "
     "config['notes'][0]"),
    ("an element", lambda t: (lambda x: [x, {int32_view_of(x)}])(torch.ones(2)),
     "[1] has an element that is a tensor of dtype torch.int32 on a storage viewed as torch.float32 by "
     "config['notes'][0]"),
    ("attributes", lambda t: (lambda x: with_attribute(torch.ones(1), x=x, y=int32_view_of(x)))(torch.ones(2)),
     ".y is a tensor of dtype torch.int32 on a storage viewed as torch.float32 by config['notes'].x"),
    ("the values of a sparse tensor", lambda t: (lambda s: [s, int32_view_of(s._values())])(torch.eye(2).to_sparse()),
     "[1] is a tensor of dtype torch.int32 on a storage viewed as torch.float32 by the values of config['notes'][0]"),
    ("a sparse tensor second", lambda t: (lambda s: [int32_view_of(s._values()), s])(torch.eye(2).to_sparse()),
     "[1] is a tensor whose values are of dtype torch.float32 on a storage viewed as torch.int32 by "
     "config['notes'][0]"),
    # uint16 is written on an untyped storage, as uint8
    ("uint16 and int16", lambda t: (lambda x: [x, x.view(torch.int16)])(torch.ones(2, dtype=torch.uint16)),
     "[1] is a tensor of dtype torch.int16 on a storage viewed as torch.uint16 by config['notes'][0]"),
]


@pytest.mark.parametrize("case, notes, refusal", TWO_DTYPES, ids=[c[0] for c in TWO_DTYPES])
def test_views_of_one_storage_as_two_dtypes_are_refused_by_both_places(trainer, case, notes, refusal):
    trainer.save_checkpoint("c.pth")
    before = (trainer.checkpoint_dir / "c.pth").read_bytes()
    trainer.config["notes"] = notes(trainer)
    # torch.save itself refuses them, naming no place
    with pytest.raises(RuntimeError, match="view the same data as different types"):
        torch.save({"model": trainer.model.state_dict(), "notes": trainer.config["notes"]}, io.BytesIO())
    with pytest.raises(TypeError) as err:
        trainer.save_checkpoint("c.pth")
    assert str(err.value).startswith("config['notes']" + refusal + ", which torch.save cannot write; tensors that "
                                     "share a storage must view it as one dtype")
    assert os.listdir(trainer.checkpoint_dir) == ["c.pth"]
    assert (trainer.checkpoint_dir / "c.pth").read_bytes() == before


ALL_DTYPES = sorted({v for v in vars(torch).values() if isinstance(v, torch.dtype)}, key=str)


@pytest.mark.parametrize("dtype", ALL_DTYPES, ids=str)
def test_save_stores_each_dtype_torch_save_writes_and_refuses_any_other(trainer, dtype):
    value = torch.zeros(16, dtype=torch.uint8).view(dtype)
    trainer.save_checkpoint("c.pth")
    before = (trainer.checkpoint_dir / "c.pth").read_bytes()
    trainer.config["notes"] = value
    try:
        weights_only_round_trip(value)
    except KeyError:  # torch.save's "dtype torch.uint4 is not recognized", naming no place
        with pytest.raises(TypeError) as err:
            trainer.save_checkpoint("c.pth")
        assert str(err.value).startswith(f"config['notes'] is a tensor of dtype {dtype}, which torch.save cannot "
                                         "write; ")
        assert os.listdir(trainer.checkpoint_dir) == ["c.pth"]
        assert (trainer.checkpoint_dir / "c.pth").read_bytes() == before
    else:
        trainer.save_checkpoint("c.pth")
        stored = torch.load(trainer.checkpoint_dir / "c.pth", weights_only=True)["config"]["notes"]
        # compared as bytes: a view as a quantized dtype has no quantizer to compare or print by
        assert stored.dtype == dtype and bytes(stored.untyped_storage()) == bytes(16)


def sub_byte(dtype):
    return torch.zeros(2, dtype=torch.uint8).view(dtype)


# (case, config['notes'], the refusal after "config['notes']") of a dtype torch.save has no storage type for
UNWRITABLE_DTYPES = [
    ("a value", [1, sub_byte(torch.uint4)], "[1] is a tensor of dtype torch.uint4"),
    ("a key", {sub_byte(torch.int1): 1}, " has a key that is a tensor of dtype torch.int1"),
    ("a tensor in a key", {(1, sub_byte(torch.uint7)): 1}, " has a key holding a tensor of dtype torch.uint7"),
    ("an element", {sub_byte(torch.int7)}, " has an element that is a tensor of dtype torch.int7"),
    ("an attribute", with_attribute(torch.ones(1), bits=sub_byte(torch.uint1)),
     ".bits is a tensor of dtype torch.uint1"),
    ("the values of a sparse tensor", sparse_of(sub_byte(torch.int4)),
     " is a tensor whose values are of dtype torch.int4"),
]


@pytest.mark.parametrize("case, notes, refusal", UNWRITABLE_DTYPES, ids=[c[0] for c in UNWRITABLE_DTYPES])
@pytest.mark.parametrize("where, place", [
    (lambda t, notes: t.config.update(notes=notes), "config['notes']"),
    (lambda t, notes: t.optimizer.param_groups[0].update(notes=notes),
     "optimizer_state_dict['param_groups'][0]['notes']"),
], ids=["config", "optimizer state"])
def test_save_refuses_a_dtype_torch_save_cannot_write_by_its_place(trainer, case, notes, refusal, where, place):
    with pytest.raises(KeyError, match="is not recognized"):
        torch.save({"notes": notes}, io.BytesIO())
    trainer.save_checkpoint("c.pth")
    before = (trainer.checkpoint_dir / "c.pth").read_bytes()
    where(trainer, notes)
    with pytest.raises(TypeError) as err:
        trainer.save_checkpoint("c.pth")
    assert str(err.value).startswith(place + refusal + ", which torch.save cannot write; a checkpoint holds tensors "
                                     "of the dtypes torch.save writes")
    assert os.listdir(trainer.checkpoint_dir) == ["c.pth"]
    assert (trainer.checkpoint_dir / "c.pth").read_bytes() == before


def test_construction_names_both_views_of_one_storage(workdir):
    config = base_config()
    config["notes"] = (lambda x: {"mean": x, "bits": int32_view_of(x)})(torch.ones(2))
    with pytest.raises(TypeError, match=re.escape("config['notes']['bits'] is a tensor of dtype torch.int32 on a "
                                                  "storage viewed as torch.float32 by config['notes']['mean'], ")):
        Trainer(tiny_lm(), None, config, "run", "cfg.yaml")


def test_construction_refuses_a_config_no_checkpoint_could_hold(workdir, fake_wandb, capsys):
    config = base_config(use_wandb=True)
    config["notes"] = {"started": datetime.date(2024, 5, 1)}
    with pytest.raises(TypeError) as err:
        Trainer(tiny_lm(), None, config, "run", "cfg.yaml")
    assert str(err.value).startswith("config['notes']['started'] has type datetime.date, which ")
    # In the run's first second: nothing printed, no folder, no tracking run.
    assert capsys.readouterr().out == "" and not (workdir / "expts").exists() and fake_wandb.calls == []
    # What saving converts is fine from the start.
    config["notes"] = {"started": "2024-05-01", "scale": np.float32(0.5), "sizes": (1, 2), "mean": np.zeros(2),
                       "root": Path("data"), "window": np.hanning(4)[::-1]}
    Trainer(tiny_lm(), None, config, "run", "cfg.yaml")


def test_offloaded_parameter_never_replaces_a_good_checkpoint(trainer):
    trainer.save_checkpoint("c.pth")
    before = (trainer.checkpoint_dir / "c.pth").read_bytes()
    storage = trainer.model.norm.weight.untyped_storage()
    storage.resize_(0)
    with pytest.raises(TypeError) as err:
        trainer.save_checkpoint("c.pth")
    assert str(err.value).startswith("model_state_dict['norm.weight'] is a tensor whose storage holds 0 of the 32 "
                                     "bytes its view needs, which torch.load(weights_only=True) cannot restore; ")
    assert os.listdir(trainer.checkpoint_dir) == ["c.pth"]
    assert (trainer.checkpoint_dir / "c.pth").read_bytes() == before
    # Brought back, as offloading does before the next step.
    storage.resize_(32)
    trainer.save_checkpoint("c.pth")
    stored = torch.load(trainer.checkpoint_dir / "c.pth", weights_only=True)
    assert stored["model_state_dict"]["norm.weight"].shape == (8,)


def test_state_dict_array_of_another_byte_order_is_stored_in_native_order(trainer):
    window = np.hanning(4).astype(">f8")
    trainer.optimizer.param_groups[0]["window"] = window
    trainer.save_checkpoint("c.pth")
    stored = torch.load(trainer.checkpoint_dir / "c.pth", weights_only=True)["optimizer_state_dict"]
    assert same(stored["param_groups"][0]["window"], torch.tensor(np.hanning(4)))
    assert trainer.optimizer.param_groups[0]["window"] is window


def test_tensor_keys_keep_the_attributes_that_load(trainer):
    key = with_attribute(torch.ones(1), step=3, note=[1, "a"])
    trainer.config["notes"] = {key: 1, (2, key): 2}
    trainer.save_checkpoint("c.pth")
    first, second = torch.load(trainer.checkpoint_dir / "c.pth", weights_only=True)["config"]["notes"]
    assert vars(first) == {"step": 3, "note": [1, "a"]} and second[1] is first


UNDER_A_PATH = """
import datetime, os, sys, torch
torch.set_num_threads(2)
from test_trainer_core import Trainer, tiny_lm, base_config, FreeingPath
trainer = Trainer(tiny_lm(), None, base_config(), "run", "cfg.yaml", device="cpu")
trainer.optimizer = torch.optim.SGD(trainer.model.parameters(), lr=0.1)
reused = []
class Emptying(os.PathLike):
    # os.fspath empties the dict that holds it and reuses the memory of its key
    def __fspath__(self):
        self.holder.clear()
        reused.extend(bytearray(8) for _ in range(2000))
        return "p"
def emptied():
    path = Emptying()
    path.holder = {("k", 10 ** 40 + os.getpid()): path}
    return path.holder
def history(value):
    trainer.training_history = [value]
def optimizer_state(value):
    trainer.optimizer.param_groups[0]["notes"] = value
key = torch.ones(1000)
for name, value, put, stored in [
    ("history", emptied(), history, lambda c: c["training_history"][0]),
    ("optimizer state", emptied(), optimizer_state, lambda c: c["optimizer_state_dict"]["param_groups"][0]["notes"]),
    # the refusal names the key, whose storage is gone by then
    ("freed key", {key: [FreeingPath(key), datetime.date(2024, 5, 1)]}, history, None),
]:
    put(value)
    try:
        trainer.save_checkpoint("c.pth")
        print(name, list(stored(torch.load("expts/run/checkpoints/c.pth", weights_only=True)).values()))
    except TypeError as error:
        print(name, str(error).split(", which")[0])
"""


def in_this_folder(code):
    """`code` for run_python, importing from this test module."""
    return f"import sys\nsys.path.insert(0, {str(Path(__file__).parent)!r})\n" + code


def test_dict_emptied_by_a_path_it_holds(workdir, run_python):
    child = run_python(in_this_folder(UNDER_A_PATH))
    assert child.returncode == 0, child.stderr
    assert child.stdout.splitlines()[-3:] == [
        "history ['p']",
        "optimizer state ['p']",
        "freed key training_history[0][tensor of shape (1000,) and dtype torch.float32][1] has type datetime.date",
    ]


def nested(depth, wrap=lambda v: [v], value=0):
    for _ in range(depth):
        value = wrap(value)
    return value


def holding_itself(container, key, wrap=lambda v: v):
    container[key] = wrap(container)
    return container


HOLDS_ITSELF = ": a checkpoint cannot hold a value that contains itself"
NESTED = " levels deep; a checkpoint holds values nested at most 1000 levels deep"
# (case, value in config['notes'], the RecursionError's message as a regular expression)
TOO_DEEP = [
    ("list holding itself", lambda: holding_itself([1], 0),
     re.escape("config['notes'][0] is config['notes'] itself" + HOLDS_ITSELF)),
    ("dict holding itself", lambda: holding_itself({}, "up", lambda v: [v]),
     re.escape("config['notes']['up'][0] is config['notes'] itself" + HOLDS_ITSELF)),
    ("tensor attribute holding its tensor", lambda: (lambda t: with_attribute(t, me=[t]))(torch.ones(1)),
     re.escape("config['notes'].me[0] is config['notes'] itself" + HOLDS_ITSELF)),
    ("past the recursion limit", lambda: nested(5000),
     re.escape("config['notes'][0][0][0][0][0][0][0]...[0][0] is nested ") + r"\d+" + re.escape(NESTED)),
    ("key past the recursion limit", lambda: {nested(5000, lambda v: (v,)): 1},
     re.escape("config['notes'] has a key of tuples nested ") + r"\d+" + re.escape(NESTED)),
]


@pytest.mark.parametrize("case, make_value, message", TOO_DEEP, ids=[c[0] for c in TOO_DEEP])
def test_values_nested_too_deep_are_refused_by_their_place(trainer, workdir, case, make_value, message):
    trainer.save_checkpoint("c.pth")
    before = (trainer.checkpoint_dir / "c.pth").read_bytes()
    trainer.config["notes"] = make_value()
    with pytest.raises(RecursionError, match="^" + message):
        trainer.save_checkpoint("c.pth")
    assert os.listdir(trainer.checkpoint_dir) == ["c.pth"]
    assert (trainer.checkpoint_dir / "c.pth").read_bytes() == before
    with pytest.raises(RecursionError, match="^" + message):
        Trainer(tiny_lm(), None, trainer.config, "other", "cfg.yaml")
    assert not (workdir / "expts" / "other").exists()


def torch_saves(value, frames=0):
    """Whether torch.save stores `value` when called `frames` frames deeper than its caller."""
    if frames:
        return torch_saves(value, frames - 1)
    try:
        torch.save(value, io.BytesIO())
        return True
    except RecursionError:
        return False


def largest(holds, most=1100):
    """The largest n in [0, most] for which holds(n), holds being true up to some n and false beyond."""
    low, high = 0, most
    while low < high:
        middle = (low + high + 1) // 2
        low, high = (middle, high) if holds(middle) else (low, middle - 1)
    return low


# where a value goes: how it is put there, the place a refusal names, the same nesting for torch.save alone
IN_CONFIG = (in_config, "config['notes']['started']", lambda v: {"epoch": 0, "config": {"notes": {"started": v}}})
IN_OPTIMIZER = (in_optimizer_group, "optimizer_state_dict['param_groups'][0]['notes']['started']",
                lambda v: {"epoch": 0, "optimizer_state_dict": {"param_groups": [{"notes": {"started": v}}]}})
# (case, the value n levels deep, where it goes)
NESTINGS = [
    ("lists", lambda n: nested(n), IN_CONFIG),
    ("dicts", lambda n: nested(n, lambda v: {"k": v}), IN_CONFIG),
    ("tuples", lambda n: nested(n, lambda v: (v,)), IN_CONFIG),
    ("tensor attributes", lambda n: nested(n, lambda v: with_attribute(torch.ones(1), a=v)), IN_CONFIG),
    ("parameter attributes", lambda n: nested(n, lambda v: with_attribute(nn.Parameter(torch.ones(1)), a=v)),
     IN_CONFIG),
    ("lists of a sparse tensor", lambda n: nested(n, value=torch.eye(2).to_sparse()), IN_CONFIG),
    ("tuples of a bytearray", lambda n: nested(n, lambda v: (v,), bytearray(b"a")), IN_CONFIG),
    ("tuple key", lambda n: {nested(n, lambda v: (v,)): 1}, IN_CONFIG),
    ("set element", lambda n: {nested(n, lambda v: (v,))}, IN_CONFIG),
    ("state dict lists", lambda n: nested(n), IN_OPTIMIZER),
    ("state dict OrderedDict attributes", lambda n: nested(n, lambda v: with_attribute(OrderedDict(), a=v)),
     IN_OPTIMIZER),
    ("state dict OrderedDict items", lambda n: nested(n, lambda v: OrderedDict(k=v)), IN_OPTIMIZER),
]


@pytest.mark.parametrize("case, build, where", NESTINGS, ids=[c[0] for c in NESTINGS])
def test_nesting_is_bounded_by_what_torch_save_stores(trainer, workdir, case, build, where):
    put, place, as_saved = where
    # The deepest values torch.save stores from here, and from 60 frames deeper.
    most = largest(lambda n: torch_saves(as_saved(build(n))))
    under = largest(lambda n: torch_saves(as_saved(build(n)), frames=60))
    assert under < most < 1000
    put(trainer, build(under))
    trainer.save_checkpoint("c.pth")
    assert torch.load(trainer.checkpoint_dir / "c.pth", weights_only=True)["epoch"] == 0
    # Deeper, up to past what torch.save stores: saved, or refused by the place; never torch's bare refusal.
    for n in range(under + 1, most + 2):
        put(trainer, build(n))
        try:
            trainer.save_checkpoint("c.pth")
        except RecursionError as error:
            assert str(error).startswith(place), str(error)[:200]
    put(trainer, build(most + 1))
    with pytest.raises(RecursionError, match="^" + re.escape(place)):
        trainer.save_checkpoint("c.pth")
    if where is IN_CONFIG:
        with pytest.raises(RecursionError, match="^" + re.escape(place)):
            Trainer(tiny_lm(), None, trainer.config, "other", "cfg.yaml")
    assert sorted(os.listdir(trainer.checkpoint_dir)) == ["c.pth"]


CHILD_ENV = dict(os.environ, MPLBACKEND="Agg", WANDB_MODE="disabled")
# A child interpreter's trainer: argv[1] is the tests folder, argv[2] the working folder.
CHILD_TRAINER = """
import os, sys, torch
sys.path.insert(0, sys.argv[1])
os.chdir(sys.argv[2])
torch.set_num_threads(2)
from test_trainer_core import Trainer, tiny_lm, base_config
trainer = Trainer(tiny_lm(), None, base_config(), "run", "cfg.yaml", device="cpu")
trainer.optimizer = torch.optim.SGD(trainer.model.parameters(), lr=0.1)
"""
DEEP_VALUES = """
import contextlib, io, os, sys, threading, torch
sys.path.insert(0, sys.argv[1])
os.chdir(sys.argv[2])
torch.set_num_threads(2)
from test_trainer_core import Trainer, tiny_lm, base_config, nested
sys.setrecursionlimit(10 ** 6)
with contextlib.redirect_stdout(io.StringIO()):
    trainer = Trainer(tiny_lm(), None, base_config(), "run", "cfg.yaml", device="cpu")
trainer.optimizer = torch.optim.SGD(trainer.model.parameters(), lr=0.1)
def save(config):
    trainer.config = config
    trainer.save_checkpoint("c.pth")
for value in (nested(20000), {nested(20000, lambda v: (v,)): 1}):
    config = base_config()
    config["deep"] = value
    for attempt in (lambda: Trainer(tiny_lm(), None, config, "run", "cfg.yaml"), lambda: save(config)):
        try:
            attempt()
        except RecursionError as error:
            print(error)
# At the bound, in a thread of a 2 MB stack: stored, and loaded back.
def save_at_the_bound():
    trainer.config = base_config(deep=nested(998))
    trainer.save_checkpoint("c.pth")
    value = torch.load("expts/run/checkpoints/c.pth", weights_only=True)["config"]["training"]["deep"]
    depth = 0
    while isinstance(value, list):
        value, depth = value[0], depth + 1
    print(depth)
threading.stack_size(2 * 1024 * 1024)
thread = threading.Thread(target=save_at_the_bound)
thread.start()
thread.join()
"""


def test_deep_values_with_a_raised_recursion_limit_are_refused(workdir):
    child = subprocess.run([sys.executable, "-c", DEEP_VALUES, str(Path(__file__).parent), str(workdir)],
                           capture_output=True, text=True, env=CHILD_ENV)
    assert child.returncode == 0, child.stderr
    limit = NESTED + " (and within the interpreter's recursion limit)"
    deep_list = "config['deep'][0][0][0][0][0][0][0]...[0][0] is nested 1001" + limit
    deep_key = "config['deep'] has a key of tuples nested 1001" + limit
    lines = child.stdout.splitlines()
    assert lines[:4] == [deep_list, deep_list, deep_key, deep_key]
    assert lines[4:] == ["998"]


# ---------------------------------------------------------------------------
# Temporary files, the folder sync and the errors of a failed save

KILLED_SAVE = CHILD_TRAINER + """
import signal
real_save = torch.save
def killed_inside(obj, f):
    real_save(obj, f)
    f.flush()
    os.kill(os.getpid(), signal.SIGKILL)
torch.save = killed_inside
trainer.save_checkpoint("checkpoint-last-epoch-model.pth")
"""


def test_next_save_removes_what_a_killed_save_left(make, workdir):
    t = make(device="cpu")
    t.optimizer = torch.optim.SGD(t.model.parameters(), lr=0.1)
    child = subprocess.run([sys.executable, "-c", KILLED_SAVE, str(Path(__file__).parent), str(workdir)],
                           capture_output=True, env=dict(os.environ, MPLBACKEND="Agg", WANDB_MODE="disabled"))
    assert child.returncode == -signal.SIGKILL, child.stderr.decode()
    (stale,) = os.listdir(t.checkpoint_dir)
    assert re.fullmatch(r"\.checkpoint-last-epoch-model\.pth\.[0-9a-f]{16}\.tmp", stale)
    # Other names, other patterns and other files are never touched.
    others = [".checkpoint-best-metric-model.pth.0123456789abcdef.tmp", ".checkpoint-last-epoch-model.pth.0123.tmp",
              ".checkpoint-last-epoch-model.pth.0123456789ABCDEF.tmp", "checkpoint-last-epoch-model.pth.0123456789abcdef.tmp",
              ".checkpoint-last-epoch-model.pth.0123456789abcdef.tmp.keep", "notes.txt"]
    for name in others:
        (t.checkpoint_dir / name).write_bytes(b"x")
    t.save_checkpoint("checkpoint-last-epoch-model.pth")
    assert sorted(os.listdir(t.checkpoint_dir)) == sorted(others + ["checkpoint-last-epoch-model.pth"])
    assert torch.load(t.last_model_path, weights_only=True)["epoch"] == 0


def test_folder_synced_after_the_replace(trainer, monkeypatch):
    events = []
    real_fsync, real_replace, real_close = os.fsync, os.replace, os.close

    def fsync(fd):
        info = os.fstat(fd)
        events.append(("fsync", "folder" if stat.S_ISDIR(info.st_mode) else "file", info.st_ino, fd))
        real_fsync(fd)

    def replace(src, dst):
        events.append(("replace",))
        real_replace(src, dst)

    def close(fd):
        events.append(("close", fd))
        real_close(fd)

    monkeypatch.setattr(os, "fsync", fsync)
    monkeypatch.setattr(os, "replace", replace)
    monkeypatch.setattr(os, "close", close)
    trainer.save_checkpoint("c.pth")
    assert [e[0] for e in events] == ["fsync", "replace", "fsync", "close"]
    assert events[0][1] == "file" and events[2][1] == "folder"
    assert events[2][2] == os.stat(trainer.checkpoint_dir).st_ino and events[3][1] == events[2][3]


def test_no_folder_sync_where_folders_cannot_be_opened(trainer, monkeypatch):
    class WindowsOs:
        name = "nt"

        def __getattr__(self, name):
            return getattr(os, name)

        def open(self, *args):
            raise AssertionError("a folder opened on Windows")

    monkeypatch.setattr(tc, "os", WindowsOs())
    trainer.save_checkpoint("c.pth")
    assert torch.load(trainer.checkpoint_dir / "c.pth", weights_only=True)["epoch"] == 0


def fail_fsync(fd):
    raise OSError(errno.EIO, "Input/output error")


def remove_folder(t, patch):
    shutil.rmtree(t.checkpoint_dir)


def folder_in_the_way(t, patch):
    (t.checkpoint_dir / "c.pth").mkdir()


def failing_read_back(t, patch):
    def open_(path, mode="r", *args, **kwargs):
        if mode == "rb":
            fail_fsync(0)
        return open(path, mode, *args, **kwargs)

    patch.setattr(tc, "open", open_, raising=False)


SAVE_ERRORS = [
    ("folder removed", remove_folder, FileNotFoundError),
    ("a folder of that name", folder_in_the_way, IsADirectoryError),
    ("disk full", lambda t, patch: patch.setattr(torch, "save", partial_save), OSError),
    ("failed sync", lambda t, patch: patch.setattr(os, "fsync", fail_fsync), OSError),
    # The disk failing while the file is read back is no refusal of what it holds.
    ("failed read-back", failing_read_back, OSError),
]


@pytest.mark.parametrize("case, prepare, error", SAVE_ERRORS, ids=[s[0] for s in SAVE_ERRORS])
def test_failed_save_names_the_checkpoint(trainer, monkeypatch, case, prepare, error):
    target = str(trainer.checkpoint_dir / "c.pth")
    prepare(trainer, monkeypatch)
    with pytest.raises(error) as err:
        trainer.save_checkpoint("c.pth")
    assert err.value.filename == target and err.value.filename2 is None
    assert str(err.value).endswith(": " + repr(target)) and ".tmp" not in str(err.value)
    if trainer.checkpoint_dir.exists():
        assert not [name for name in os.listdir(trainer.checkpoint_dir) if name.endswith(".tmp")]


FULL_DISK = CHILD_TRAINER + """
import errno, resource, signal
trainer.save_checkpoint("c.pth")
# Past this size every write fails with EFBIG, as on a full disk (the signal would kill the process).
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
limit = os.path.getsize(trainer.last_model_path.with_name("c.pth")) + 4096
resource.setrlimit(resource.RLIMIT_FSIZE, (limit, resource.getrlimit(resource.RLIMIT_FSIZE)[1]))
trainer.config["notes"] = torch.ones(100000)
try:
    trainer.save_checkpoint("c.pth")
except OSError as error:
    print(error.errno == errno.EFBIG, error.filename)
"""


def test_full_disk_in_the_writer_names_the_checkpoint(make, workdir):
    t = make(device="cpu")
    child = subprocess.run([sys.executable, "-c", FULL_DISK, str(Path(__file__).parent), str(workdir)],
                           capture_output=True, text=True, env=CHILD_ENV)
    assert child.returncode == 0, child.stderr
    assert child.stdout.splitlines()[-1] == f"True {t.checkpoint_dir / 'c.pth'}"
    assert os.listdir(t.checkpoint_dir) == ["c.pth"]
    assert "notes" not in torch.load(t.checkpoint_dir / "c.pth", weights_only=True)["config"]


def ctrl_c():
    raise KeyboardInterrupt


def hidden_disk_error():
    # the OSError is suppressed: the interpreter shows only the ValueError
    try:
        raise OSError(errno.ENOSPC, "No space left on device")
    except OSError:
        raise ValueError("write refused") from None


class InterruptedFile:
    """A file open for writing whose write calls `fail` past `after` bytes (Ctrl-C inside a save, for one)."""

    def __init__(self, f, after, fail):
        self.f, self.after, self.fail = f, after, fail

    def __getattr__(self, name):
        return getattr(self.f, name)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return self.f.__exit__(*exc)

    def write(self, data):
        self.after -= len(data)
        if self.after < 0:
            self.fail()
        return self.f.write(data)


def raising(error, *args):
    """A fail for InterruptedFile or refusing: raises error(*args)."""

    def fail(*handle):
        raise error(*args)

    return fail


class UnreadableErrno(OSError):
    @property
    def errno(self):
        raise LookupError("errno")


class UnreadableFilename(OSError):
    @property
    def filename(self):
        raise LookupError("filename")


class InterruptedErrno(OSError):
    @property
    def errno(self):
        raise KeyboardInterrupt


class InterruptedFilename2(OSError):
    def __delattr__(self, name):
        if name == "filename2":
            raise KeyboardInterrupt
        super().__delattr__(name)


class UncomparableName(str):
    def __eq__(self, other):
        raise LookupError("==")

    __hash__ = str.__hash__


@pytest.mark.parametrize("after, fail, error", [
    (0, ctrl_c, KeyboardInterrupt), (2000, ctrl_c, KeyboardInterrupt),
    # the write's own error, not the one it suppressed
    (2000, hidden_disk_error, ValueError),
    # an error the checkpoint's name cannot be put in leaves as it was raised
    (2000, raising(UnreadableErrno, errno.EIO, "Input/output error"), UnreadableErrno),
    (2000, raising(UnreadableFilename, errno.EIO, "Input/output error"), UnreadableFilename),
    (2000, raising(OSError, errno.EIO, "Input/output error", UncomparableName("elsewhere")), OSError),
    # but Ctrl-C meanwhile is not lost
    (2000, raising(InterruptedErrno, errno.EIO, "Input/output error"), KeyboardInterrupt),
    (2000, raising(InterruptedFilename2, errno.EIO, "Input/output error"), KeyboardInterrupt),
], ids=["Ctrl-C at the start", "Ctrl-C later", "suppressed disk error", "errno unreadable",
        "filename unreadable", "filename uncomparable", "Ctrl-C as the errno is read",
        "Ctrl-C as the second file name is dropped"])
def test_errors_inside_the_writer_leave_as_themselves(trainer, monkeypatch, after, fail, error):
    trainer.save_checkpoint("c.pth")
    before = (trainer.checkpoint_dir / "c.pth").read_bytes()
    trainer.current_epoch = 1

    def open_(path, mode="r", *args, **kwargs):
        f = open(path, mode, *args, **kwargs)
        return InterruptedFile(f, after, fail) if "x" in mode else f

    monkeypatch.setattr(tc, "open", open_, raising=False)
    with pytest.raises(error) as err:
        trainer.save_checkpoint("c.pth")
    assert type(err.value) is error
    assert os.listdir(trainer.checkpoint_dir) == ["c.pth"]
    assert (trainer.checkpoint_dir / "c.pth").read_bytes() == before


def test_second_interrupt_as_the_writer_closes_frees_the_save(trainer, monkeypatch):
    # Ctrl-C inside a write is kept, then a second one lands as torch closes its writer: the wrapper, the
    # writer and the checkpoint are freed with the error that leaves, not held in a cycle through the writer.
    trainer.save_checkpoint("c.pth")
    held = []

    def recording_save(obj, f):
        held.extend([weakref.ref(f), weakref.ref(next(iter(obj["model_state_dict"].values())))])
        real_save(obj, f)

    def second(self, *exc):
        raise KeyboardInterrupt("second")

    def open_(path, mode="r"):
        return InterruptedFile(open(path, mode), 2000, raising(KeyboardInterrupt, "first")) if "x" in mode \
            else open(path, mode)

    monkeypatch.setattr(torch, "save", recording_save)
    monkeypatch.setattr(torch.serialization._open_zipfile_writer_buffer, "__exit__", second)
    monkeypatch.setattr(tc, "open", open_, raising=False)
    try:
        trainer.save_checkpoint("c.pth")
    except KeyboardInterrupt as error:
        left = [str(error), str(error.__context__)]
    assert left == ["second", "first"]
    gc.collect()
    assert [ref() for ref in held] == [None, None]
    assert os.listdir(trainer.checkpoint_dir) == ["c.pth"]


# A file that leads back to its wrapper, itself or through a long chain of wrappers.
WRITER_LOOPS = """
import io
from velmora.trainers.trainer_core import _WriterFile
looped = _WriterFile(io.BytesIO())
looped.file = looped
print(looped.write(b"x"), type(looped.error).__name__)
looped.file = looped
for use in (looped.flush, lambda: looped.tell()):
    try:
        use()
    except RecursionError:
        print("RecursionError")
chain = io.BytesIO()
for _ in range(100000):
    chain = _WriterFile(chain)
print(chain.write(b"x"))
"""


def test_writer_file_leading_back_to_itself_is_a_recursion_error(run_python):
    child = run_python(WRITER_LOOPS)
    assert child.returncode == 0, child.stderr
    assert child.stdout.splitlines() == ["1 RecursionError", "RecursionError", "RecursionError", "1"]


# An error a signal handler raises as torch opens or closes its zip writer: the writer, unfinished, stays in
# the traceback until the handler ends, and writes its closing records when freed (also after a write failed).
INTERRUPTED_WRITER = CHILD_TRAINER + """
import atexit, errno
import velmora.trainers.trainer_core as tc
from test_trainer_core import InterruptedFile
writer = torch.serialization._open_zipfile_writer_buffer
path = trainer.checkpoint_dir / "c.pth"
trainer.save_checkpoint("c.pth")
before = path.read_bytes()
atexit.register(print, "exit handlers ran")
def disk_full():
    raise OSError(errno.ENOSPC, "No space left on device")
def filling(path, mode="r"):
    return InterruptedFile(open(path, mode), 0, disk_full) if "x" in mode else open(path, mode)
for place, after_failed_write in (("__enter__", False), ("__exit__", False), ("__exit__", True)):
    for error in (KeyboardInterrupt, SystemExit, TimeoutError):
        real = getattr(writer, place)
        def interrupted(*args, real=real, place=place, error=error):
            setattr(writer, place, real)
            raise error
        setattr(writer, place, interrupted)
        tc.open = filling if after_failed_write else open
        trainer.current_epoch += 1
        ran = []
        try:
            try:
                trainer.save_checkpoint("c.pth")
            finally:
                ran.append("finally")
        except BaseException as caught:
            left = f"{type(caught).__name__} {getattr(caught, 'filename', None)}"
        print(place, error.__name__, left, ran, os.listdir(path.parent), path.read_bytes() == before)
"""


def test_interrupt_as_torch_opens_or_closes_its_writer_leaves_as_itself(workdir):
    child = subprocess.run([sys.executable, "-c", INTERRUPTED_WRITER, str(Path(__file__).parent), str(workdir)],
                           capture_output=True, text=True, env=CHILD_ENV)
    assert child.returncode == 0, child.stderr
    assert child.stdout.splitlines()[-10:] == [
        f"{place} {error} {error} None ['finally'] ['c.pth'] True"
        for place in ("__enter__", "__exit__", "__exit__")
        for error in ("KeyboardInterrupt", "SystemExit", "TimeoutError")
    ] + ["exit handlers ran"]


UNSUPPORTED_SYNC = ["EINVAL", "ENOTSUP", "EOPNOTSUPP", "ENOSYS"]  # equal on some systems


def refusing(call, target, fail):
    """A stand-in for os.fsync or os.open that calls `fail` for a file or a folder (`target`), else the real one."""
    real = getattr(os, call)

    def stand_in(handle, *args):
        info = os.fstat(handle) if call == "fsync" else os.stat(handle)
        if stat.S_ISDIR(info.st_mode) == (target == "folder"):
            fail(handle)
        return real(handle, *args)

    return stand_in


def os_error(code):
    def fail(handle):
        # os.open names the path it could not open, os.fsync nothing
        raise OSError(code, os.strerror(code), *([] if isinstance(handle, int) else [handle]))

    return fail


def interrupt(handle):
    raise KeyboardInterrupt


@pytest.mark.parametrize("call, target, code", [
    *[("fsync", target, code) for target in ("file", "folder") for code in UNSUPPORTED_SYNC],
    ("open", "folder", "EINVAL"),
])
def test_file_system_that_cannot_sync_saves(trainer, monkeypatch, call, target, code):
    trainer.save_checkpoint("c.pth")
    trainer.current_epoch = 1
    monkeypatch.setattr(os, call, refusing(call, target, os_error(getattr(errno, code))))
    trainer.save_checkpoint("c.pth")
    assert os.listdir(trainer.checkpoint_dir) == ["c.pth"]
    assert torch.load(trainer.checkpoint_dir / "c.pth", weights_only=True)["epoch"] == 1


@pytest.mark.parametrize("call, target, fail, error, named, kept", [
    # before the move: the earlier checkpoint stays
    ("fsync", "file", os_error(errno.EIO), OSError, "checkpoint", True),
    ("fsync", "file", interrupt, KeyboardInterrupt, None, True),
    # after it: the new checkpoint is in place
    ("fsync", "folder", os_error(errno.EIO), OSError, "checkpoint", False),
    ("fsync", "folder", interrupt, KeyboardInterrupt, None, False),
    ("open", "folder", os_error(errno.EACCES), PermissionError, "folder", False),
    ("fsync", "folder", raising(UnreadableErrno, errno.EINVAL, "Invalid argument"), UnreadableErrno, None, False),
], ids=["file EIO", "file Ctrl-C", "folder EIO", "folder Ctrl-C", "folder not opened", "folder errno unreadable"])
def test_failed_sync_leaves_as_documented(trainer, monkeypatch, call, target, fail, error, named, kept):
    trainer.save_checkpoint("c.pth")
    before = (trainer.checkpoint_dir / "c.pth").read_bytes()
    trainer.current_epoch = 1
    monkeypatch.setattr(os, call, refusing(call, target, fail))
    with pytest.raises(error) as err:
        trainer.save_checkpoint("c.pth")
    monkeypatch.undo()
    places = {"checkpoint": trainer.checkpoint_dir / "c.pth", "folder": trainer.checkpoint_dir}
    if named is not None:
        assert err.value.filename == str(places[named])
    assert os.listdir(trainer.checkpoint_dir) == ["c.pth"]
    if kept:
        assert (trainer.checkpoint_dir / "c.pth").read_bytes() == before
    else:
        assert torch.load(trainer.checkpoint_dir / "c.pth", weights_only=True)["epoch"] == 1


def zip_file(length=None, name_length=None, local=0, extra=0, directory=None):
    """A zip of one stored record archive/data.pkl, with the sizes and offsets given in place of the true ones."""
    name, data = b"archive/data.pkl", b"\x80\x02K\x01."
    length = len(data) if length is None else length
    entry = struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0, 0, 0, 0, 0, length, length, len(name), extra) + name + data
    central = struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, 20, 0, 0, 0, 0, 0, length, length,
                          len(name) if name_length is None else name_length, 0, 0, 0, 0, 0, local) + name
    directory = len(entry) if directory is None else directory
    return entry + central + struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 1, 1, len(central), directory, 0)


CRAFTED_ZIPS = [
    ("empty", b""),
    ("shorter than an end record", b"PK\x05\x06" + bytes(6)),
    ("directory past the end", zip_file(directory=0xFFFFFF00)),
    ("record of 4 GiB", zip_file(length=0xFFFFFFFE)),
    ("name past the end", zip_file(name_length=0xFFFF)),
    ("local header past the end", zip_file(local=0xFFFFFF00)),
    ("extra field past the end", zip_file(extra=0xFFFF)),
    # a pickle that loads, in a zip that torch's reader refuses
    ("no version record", zip_file()),
]


class ReadSpy:
    """A file open for reading that records where each read starts and how much it asks for."""

    def __init__(self, f, reads):
        self.f, self.reads = f, reads

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return self.f.__exit__(*exc)

    def seek(self, offset, whence=0):
        assert whence != 0 or offset >= 0
        return self.f.seek(offset, whence)

    def tell(self):
        return self.f.tell()

    def read(self, n=-1):
        self.reads.append((self.f.tell(), n))
        return self.f.read(n)


@pytest.mark.parametrize("case, written", CRAFTED_ZIPS, ids=[c[0] for c in CRAFTED_ZIPS])
def test_damaged_file_is_read_within_its_size(trainer, monkeypatch, case, written):
    trainer.save_checkpoint("c.pth")
    before = (trainer.checkpoint_dir / "c.pth").read_bytes()
    reads = []

    def open_(path, mode="r", *args, **kwargs):
        f = open(path, mode, *args, **kwargs)
        return ReadSpy(f, reads) if mode == "rb" else f

    monkeypatch.setattr(tc, "open", open_, raising=False)
    monkeypatch.setattr(torch, "save", lambda obj, f: f.write(written))
    with pytest.raises(TypeError, match=re.escape(f"Checkpoint {trainer.checkpoint_dir / 'c.pth'} not saved: ")):
        trainer.save_checkpoint("c.pth")
    assert all(0 <= n and start + n <= len(written) for start, n in reads)
    assert os.listdir(trainer.checkpoint_dir) == ["c.pth"]
    assert (trainer.checkpoint_dir / "c.pth").read_bytes() == before


def record_resized(data, record, size):
    """The zip `data` with the sizes of `record` set to size(its size) in the central directory and its data
    descriptor (torch's writer leaves those of the local header 0), its bytes where they were."""
    data = bytearray(data)
    count, _, entry = struct.unpack_from("<HII", data, len(data) - 12)
    for _ in range(count):
        name_length, extra, comment = struct.unpack_from("<HHH", data, entry + 28)
        if data[entry + 46:entry + 46 + name_length].endswith(b"/" + record):
            (held,), (local,) = struct.unpack_from("<I", data, entry + 24), struct.unpack_from("<I", data, entry + 42)
            start = local + 30 + sum(struct.unpack_from("<HH", data, local + 26))
            assert data[start + held:start + held + 4] == b"PK\x07\x08"
            for at in (entry + 20, start + held + 8):
                struct.pack_into("<II", data, at, size(held), size(held))
        entry += 46 + name_length + extra + comment
    return bytes(data)


# (case, the new size of the record data/0, what config['notes'] holds, torch.save's pickle protocol)
RESIZED_RECORDS = [
    ("shorter", lambda n: n - 4, None, 2),
    ("longer", lambda n: n + 4, None, 2),
    ("empty", lambda n: 0, None, 2),
    # a tensor with an attribute: the file is read back, mapped
    ("shorter, read back mapped", lambda n: n - 4, with_attribute(torch.ones(1), step=3), 2),
    # a pickle the check does not read: the file is read back whole, and torch measures each record
    ("shorter, read back whole", lambda n: n - 4, None, 3),
]


@pytest.mark.filterwarnings("ignore:Detected pickle protocol 3")
@pytest.mark.parametrize("case, size, notes, protocol", RESIZED_RECORDS, ids=[c[0] for c in RESIZED_RECORDS])
def test_storage_record_of_another_size_than_its_storage_is_refused(trainer, monkeypatch, case, size, notes, protocol):
    trainer.save_checkpoint("c.pth")
    before = (trainer.checkpoint_dir / "c.pth").read_bytes()
    trainer.config["notes"] = notes

    def save(obj, f):
        buffer = io.BytesIO()
        real_save(obj, buffer, pickle_protocol=protocol)
        f.write(record_resized(buffer.getvalue(), b"data/0", size))

    # Such a file loads mapped, and not as load_checkpoint reads it.
    buffer = io.BytesIO()
    save({"w": torch.ones(4), "notes": notes}, buffer)
    damaged = trainer.checkpoint_dir.parent / "damaged.pth"
    damaged.write_bytes(buffer.getvalue())
    torch.load(damaged, weights_only=True, mmap=True)
    with pytest.raises(RuntimeError, match=r"record size \(\d+ bytes\) does not match expected size"):
        torch.load(damaged, weights_only=True)

    monkeypatch.setattr(torch, "save", save)
    with pytest.raises(TypeError) as err:
        trainer.save_checkpoint("c.pth")
    shown = str(err.value)
    assert shown.startswith(f"Checkpoint {trainer.checkpoint_dir / 'c.pth'} not saved: the file written does not "
                            "load with torch.load(weights_only=True): ")
    if protocol == 2:
        held, takes = map(int, re.fullmatch(r".*: its record data/0 holds (\d+) bytes where its storage takes (\d+)",
                                            shown).groups())
        assert held == size(takes)
    else:
        assert "record size" in shown and isinstance(err.value.__cause__, RuntimeError)
    assert os.listdir(trainer.checkpoint_dir) == ["c.pth"]
    assert (trainer.checkpoint_dir / "c.pth").read_bytes() == before



def test_checkpoint_name_that_is_not_utf_8_saves(trainer, make, capsys):
    # a surrogate, as os.fsdecode gives an undecodable byte
    name = "c\udcff.pth"
    trained(trainer).save_checkpoint(name)
    assert os.listdir(trainer.checkpoint_dir) == [name]
    fresh = make(device="cpu")
    fresh.optimizer = torch.optim.SGD(fresh.model.parameters(), lr=0.05)
    capsys.readouterr()
    fresh.load_checkpoint(name)
    assert out_lines(capsys)[0] == "Checkpoint loaded from epoch 3"
    # a failed save in a run folder of such a name names the checkpoint, not the temporary file
    odd = make(run_name="r\udcff", device="cpu")
    odd.optimizer = fresh.optimizer
    shutil.rmtree(odd.checkpoint_dir)
    with pytest.raises(FileNotFoundError) as error:
        odd.save_checkpoint(name)
    assert error.value.filename == str(odd.checkpoint_dir / name)
