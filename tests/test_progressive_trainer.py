"""ProgressiveTrainer: stage configuration, data subsets, progressive and full training."""
import math

import numpy as np
import pytest
import torch
from torch import nn
from torch.utils.data import Dataset

from velmora.data.speech_dataset import SpeechDataset
from velmora.data.tokenizer import Q7Tokenizer
from velmora.model import EncoderDecoderTransformer
from velmora.trainers import speech_trainer as st
from velmora.trainers import trainer_core

# Subset loaders pin memory, which warns on a machine without an accelerator.
pytestmark = pytest.mark.filterwarnings("ignore:'pin_memory' argument is set as true")


ALPHABET = "AB "


def tiny_recogniser(num_classes):
    # 4 encoder and 2 decoder layers of width 16, a few thousand parameters each
    return EncoderDecoderTransformer(input_dim=8, time_reduction=2, reduction_method="conv",
                                     num_encoder_blocks=4, num_encoder_heads=2, d_ff_encoder=32,
                                     num_decoder_blocks=2, num_decoder_heads=2, d_ff_decoder=32,
                                     d_model=16, dropout=0.3, max_len=600, num_classes=num_classes)


def base_config():
    return {"training": {"use_wandb": False, "gradient_accumulation_steps": 1},
            "loss": {"label_smoothing": 0.2},
            "data": {"batch_size": 8, "NUM_WORKERS": 0, "num_feats": 8}}


@pytest.fixture
def trainer(tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    # the layer summary of the experiment folder is not under test here
    monkeypatch.setattr(trainer_core, "summary", lambda *args, **kwargs: "summary")
    (tmp_path / "cfg.yaml").write_text("run: prog\n")
    tokenizer = Q7Tokenizer(ALPHABET)
    t = st.ProgressiveTrainer(tiny_recogniser(len(tokenizer)), tokenizer, base_config(), "prog", "cfg.yaml",
                              device="cpu")
    capsys.readouterr()
    return t


def numel(module):
    return sum(p.numel() for p in module.parameters())


def stage(**overrides):
    s = {"name": "warmup", "epochs": 2, "data_subset": 0.125, "dropout": 0.05, "label_smoothing": 0.1,
         "encoder_active_layers": [3, 0], "encoder_freeze": [1, 0], "decoder_active_layers": [1, 1]}
    s.update(overrides)
    return s


# ---------------------------------------------------------------------------
# Construction and stage configuration

def test_construction_keeps_the_full_layer_lists(trainer):
    model = trainer.model
    assert trainer.current_stage == 0
    assert type(trainer.all_encoder_blocks) is list and type(trainer.all_decoder_blocks) is list
    assert [id(m) for m in trainer.all_encoder_blocks] == [id(m) for m in model.enc_layers]
    assert [id(m) for m in trainer.all_decoder_blocks] == [id(m) for m in model.dec_layers]


def test_configure_stage_console_text(trainer, capsys):
    enc, dec = trainer.all_encoder_blocks, trainer.all_decoder_blocks
    trainer.configure_stage(stage())
    frozen = numel(enc[3])
    trainable = numel(enc[0]) + 2 * numel(dec[1])
    title = "Starting Stage: warmup"
    assert capsys.readouterr().out == (
        "\n" + "=" * 80 + "\n"
        + " " * 29 + title + " " * 29 + "\n"
        + "=" * 80 + "\n"
        "\nConfiguration Details:\n"
        "├── Data Subset: 12.5% of training data\n"
        "├── Training Epochs: 2\n"
        "├── Dropout: 0.05\n"
        "├── Label Smoothing: 0.1\n"
        "├── Encoder Layers:\n"
        "│   ├── Layer 3: Frozen\n"
        "│   ├── Layer 0: Trainable\n"
        "├── Decoder Layers:\n"
        "│   ├── Layer 1: Trainable\n"
        "│   ├── Layer 1: Trainable\n"
        f"├── Frozen Parameters: {frozen:,}\n"
        f"└── Trainable Parameters: {trainable:,}\n")
    assert frozen >= 1000  # the separator shows


@pytest.mark.parametrize("name, line", [
    ("abc", " " * 30 + "Starting Stage: abc" + " " * 31),  # odd fill: the right side gets the extra space
    ("n" * 64, "Starting Stage: " + "n" * 64),              # 80 columns: no fill
    (7, " " * 31 + "Starting Stage: 7" + " " * 32),
])
def test_banner_centres_the_stage_name(trainer, capsys, name, line):
    trainer.configure_stage(stage(name=name))
    assert capsys.readouterr().out.split("\n")[2] == line


def test_configure_stage_installs_the_active_layers(trainer):
    model = trainer.model
    enc, dec = trainer.all_encoder_blocks, trainer.all_decoder_blocks
    trainer.configure_stage(stage())

    assert type(model.enc_layers) is nn.ModuleList and type(model.dec_layers) is nn.ModuleList
    assert [id(m) for m in model.enc_layers] == [id(enc[3]), id(enc[0])]
    assert [id(m) for m in model.dec_layers] == [id(dec[1]), id(dec[1])]
    assert (model.num_encoder_blocks, model.num_decoder_blocks) == (2, 2)
    # the full lists are untouched
    assert len(trainer.all_encoder_blocks) == 4 and trainer.all_encoder_blocks[1] is enc[1]

    # the state holds the active layers by position, with the original tensors
    state = model.state_dict()
    enc_keys = sorted({k.split(".")[1] for k in state if k.startswith("enc_layers.")})
    assert enc_keys == ["0", "1"]
    for name, tensor in enc[3].state_dict().items():
        assert state["enc_layers.0." + name].data_ptr() == tensor.data_ptr()
    for name, tensor in enc[0].state_dict().items():
        assert state["enc_layers.1." + name].data_ptr() == tensor.data_ptr()

    # freezing per position; left-out layers keep their flags
    assert all(not p.requires_grad for p in enc[3].parameters())
    assert all(p.requires_grad for m in (enc[0], enc[1], enc[2], dec[1]) for p in m.parameters())
    assert all(p.requires_grad for p in model.source_embedding.parameters())

    assert model.dropout.p == 0.05
    assert trainer.ce_criterion.label_smoothing == 0.1 and trainer.ce_criterion.ignore_index == trainer.tokenizer.pad_id


def test_a_later_stage_starts_from_the_full_lists(trainer, capsys):
    enc = trainer.all_encoder_blocks
    trainer.configure_stage(stage())
    trainer.configure_stage(stage(encoder_active_layers=range(4), encoder_freeze=[], decoder_freeze=[0, 1]))
    assert [id(m) for m in trainer.model.enc_layers] == [id(m) for m in enc]
    # an empty freeze list: every active layer trainable again, the earlier frozen one included
    assert all(p.requires_grad for m in enc for p in m.parameters())
    assert "│   ├── Layer 3: Trainable" in capsys.readouterr().out


def test_empty_active_list(trainer, capsys):
    trainer.configure_stage(stage(decoder_active_layers=[]))
    out = capsys.readouterr().out
    assert len(trainer.model.dec_layers) == 0 and trainer.model.num_decoder_blocks == 0
    assert "├── Decoder Layers:\n├── Frozen Parameters: " in out


@pytest.mark.parametrize("changes, error, message, installed", [
    (dict(encoder_freeze=[True]), ValueError,
     "Encoder freeze list length (1) must match number of active encoder layers (2)", ()),
    (dict(decoder_freeze=[1, 0, 1]), ValueError,
     "Decoder freeze list length (3) must match number of active decoder layers (2)", ("enc",)),
    (dict(decoder_active_layers=[], decoder_freeze=[1]), ValueError,
     "Decoder freeze list length (1) must match number of active decoder layers (0)", ("enc",)),
    (dict(encoder_active_layers=[0, 4]), IndexError, None, ()),
    (dict(decoder_active_layers=[2]), IndexError, None, ("enc",)),
    (dict(decoder_active_layers=None), KeyError, "decoder_active_layers", ("enc",)),
])
def test_stage_errors_keep_the_earlier_steps(trainer, changes, error, message, installed):
    model = trainer.model
    before_enc, before_dec = model.enc_layers, model.dec_layers
    s = stage(**changes)
    if s["decoder_active_layers"] is None:
        del s["decoder_active_layers"]
    with pytest.raises(error) as info:
        trainer.configure_stage(s)
    if message is not None:
        assert info.value.args[0] == message
    # dropout and criterion were already changed
    assert model.dropout.p == 0.05 and trainer.ce_criterion.label_smoothing == 0.1
    assert (model.enc_layers is not before_enc) == ("enc" in installed)
    assert model.dec_layers is before_dec and model.num_decoder_blocks == 2
    # nothing was frozen yet
    assert all(p.requires_grad for p in model.parameters())


# ---------------------------------------------------------------------------
# Data subsets

class Corpus(Dataset):
    def __init__(self, n):
        self.n = n
        self.text_max_len = 57
        self.feat_max_len = 99

    def __len__(self):
        return self.n

    def __getitem__(self, idx):
        return int(idx)

    def get_avg_chars_per_token(self):
        return 3.5

    def collate_fn(self, batch):
        return torch.tensor(batch)


def loader_of(n):
    return torch.utils.data.DataLoader(Corpus(n), batch_size=3, num_workers=0)


@pytest.mark.parametrize("n, fraction, size", [(10, 0.25, 2), (1000, 0.2, 200), (10, 1, 10), (10, 1.5, 10)])
def test_subset_size_and_draw(trainer, n, fraction, size):
    torch.manual_seed(3)
    subset_loader = trainer.get_subset_dataloader(loader_of(n), fraction)
    torch.manual_seed(3)
    expected = torch.randperm(n)[:size]
    assert torch.equal(subset_loader.dataset.indices, expected)


def test_subset_loader_settings(trainer):
    dataloader = loader_of(20)
    subset_loader = trainer.get_subset_dataloader(dataloader, 1)
    subset, full = subset_loader.dataset, dataloader.dataset
    assert type(subset) is torch.utils.data.Subset and subset.dataset is full
    assert (subset.text_max_len, subset.feat_max_len) == (57, 99)
    assert subset.get_avg_chars_per_token() == 3.5 and subset.get_avg_chars_per_token.__self__ is full
    assert subset_loader.collate_fn == full.collate_fn
    assert (subset_loader.batch_size, subset_loader.num_workers, subset_loader.pin_memory) == (8, 0, True)
    assert type(subset_loader.sampler) is torch.utils.data.RandomSampler
    batches = list(subset_loader)
    assert [len(b) for b in batches] == [8, 8, 4]
    assert sorted(torch.cat(batches).tolist()) == list(range(20))


def test_subset_loader_keywords(trainer, monkeypatch):
    dataloader = loader_of(6)
    built = []
    monkeypatch.setattr(torch.utils.data, "DataLoader", lambda *args, **kwargs: built.append((args, kwargs)))
    trainer.get_subset_dataloader(dataloader, 0.5)
    [(args, kwargs)] = built
    assert len(args) == 1 and type(args[0]) is torch.utils.data.Subset
    assert kwargs == {"batch_size": 8, "shuffle": True, "num_workers": 0,
                      "collate_fn": dataloader.dataset.collate_fn, "pin_memory": True}


@pytest.mark.parametrize("key", ["batch_size", "NUM_WORKERS"])
def test_subset_loader_requires_the_data_keys(trainer, key):
    del trainer.config["data"][key]
    with pytest.raises(KeyError, match=key):
        trainer.get_subset_dataloader(loader_of(4), 0.5)


def test_negative_subset_fraction_is_refused_before_drawing(trainer):
    state = torch.get_rng_state()
    with pytest.raises(ValueError, match="must not be negative"):
        trainer.get_subset_dataloader(loader_of(10), -0.25)
    assert torch.equal(torch.get_rng_state(), state)


# ---------------------------------------------------------------------------
# Progressive and full training (the epoch loop replaced by a recorder)

@pytest.fixture
def loop_calls(monkeypatch):
    calls = []

    def train(self, train_dataloader, val_dataloader, epochs):
        calls.append(dict(stage=self.current_stage, loader=train_dataloader, val=val_dataloader, epochs=epochs,
                          enc=[id(m) for m in self.model.enc_layers], best=self.best_metric,
                          smoothing=self.ce_criterion.label_smoothing))

    monkeypatch.setattr(st.SpeechTrainer, "train", train)
    return calls


@pytest.mark.parametrize("stages", [(), None, type("Stages", (list,), {})()])
def test_stages_must_be_a_list(trainer, loop_calls, capsys, stages):
    with pytest.raises(TypeError, match=r"Argument 'stages' has incorrect type \(expected list"):
        trainer.progressive_train(loader_of(4), loader_of(4), stages)
    assert capsys.readouterr().out == "" and loop_calls == []


def test_progressive_train_runs_the_speech_loop_per_stage(trainer, loop_calls, capsys):
    enc = trainer.all_encoder_blocks
    val = loader_of(4)
    trainer.current_stage = 5
    trainer.progressive_train(loader_of(16), val, [])
    assert trainer.current_stage == 5 and capsys.readouterr().out == "" and loop_calls == []

    stages = [stage(data_subset=0.5, epochs=1, encoder_active_layers=[0], encoder_freeze=[]), stage(data_subset=0.25, epochs=3)]
    trainer.progressive_train(loader_of(16), val, stages)
    assert [(c["stage"], len(c["loader"].dataset), c["epochs"]) for c in loop_calls] == [(0, 8, 1), (1, 4, 3)]
    assert all(c["val"] is val for c in loop_calls)
    assert loop_calls[0]["enc"] == [id(enc[0])] and loop_calls[1]["enc"] == [id(enc[3]), id(enc[0])]
    assert trainer.current_stage == 1
    # the model stays in the last stage's configuration
    assert len(trainer.model.enc_layers) == 2


def test_a_negative_stage_subset_stops_before_training(trainer, loop_calls):
    with pytest.raises(ValueError):
        trainer.progressive_train(loader_of(16), loader_of(4), [stage(data_subset=-0.25)])
    assert loop_calls == [] and trainer.current_stage == 0


def test_train_transitions_to_full_training(trainer, loop_calls, capsys):
    model = trainer.model
    enc, dec = trainer.all_encoder_blocks, trainer.all_decoder_blocks
    trainer.configure_stage(stage())
    trainer.best_metric = 12.5
    capsys.readouterr()
    train_loader, val_loader = loader_of(4), loader_of(4)

    trainer.train(train_loader, val_loader, 2)

    assert capsys.readouterr().out == (
        "\n=== Transitioning to Full Training ===\n"
        f"├── Total Unfrozen Parameters: {numel(model):,}\n")
    assert [id(m) for m in model.enc_layers] == [id(m) for m in enc]
    assert [id(m) for m in model.dec_layers] == [id(m) for m in dec]
    assert (model.num_encoder_blocks, model.num_decoder_blocks) == (4, 2)
    assert all(p.requires_grad for p in model.parameters())
    assert model.dropout.p == 0.05  # the last stage's dropout stays
    assert trainer.ce_criterion.label_smoothing == 0.2 and trainer.ce_criterion.ignore_index == trainer.tokenizer.pad_id
    [call] = loop_calls
    assert call["loader"] is train_loader and call["val"] is val_loader and call["epochs"] == 2
    assert call["best"] == math.inf


def test_transition_without_configured_label_smoothing(trainer):
    model = trainer.model
    trainer.configure_stage(stage())
    trainer.best_metric = 3.0
    criterion = trainer.ce_criterion
    del trainer.config["loss"]["label_smoothing"]
    with pytest.raises(KeyError, match="label_smoothing"):
        trainer.transition_to_full_training()
    assert len(model.enc_layers) == 4 and model.num_encoder_blocks == 4
    assert trainer.ce_criterion is criterion and trainer.best_metric == 3.0
    assert not all(p.requires_grad for p in model.parameters())


# ---------------------------------------------------------------------------
# Two stages, then full training, on a tiny corpus

@pytest.fixture
def corpus(tmp_path):
    """Dataset configuration of 12 training and 4 validation utterances of 8 features."""
    rng = np.random.default_rng(0)
    for partition, count in [("train-clean-100", 12), ("dev-clean", 4)]:
        for folder in ("fbank", "text"):
            (tmp_path / "corpus" / partition / folder).mkdir(parents=True)
        for i in range(count):
            feats = rng.standard_normal((8, 12 + i)).astype(np.float32)
            np.save(tmp_path / "corpus" / partition / "fbank" / f"{i:02d}.npy", feats)
            pieces = np.array(["AB", " BA"[: 1 + i % 3]], dtype=object)
            np.save(tmp_path / "corpus" / partition / "text" / f"{i:02d}.npy", pieces)
    return {"root": str(tmp_path / "corpus"), "num_feats": 8, "norm": "none", "specaug": False,
            "specaug_conf": {"time_mask_width_range": 2, "freq_mask_width_range": 2}}


def layer_positions(state):
    """{"enc_layers": {0, 1, ...}, "dec_layers": {...}} of a state dict."""
    positions = {"enc_layers": set(), "dec_layers": set()}
    for name in state:
        side, _, rest = name.partition(".")
        if side in positions:
            positions[side].add(int(rest.split(".")[0]))
    return positions


def test_two_stages_then_full_training(tmp_path, monkeypatch, capsys, corpus):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "cfg.yaml").write_text("run: prog\n")
    torch.manual_seed(0)
    tokenizer = Q7Tokenizer(ALPHABET)
    model = tiny_recogniser(len(tokenizer))
    trainer = st.ProgressiveTrainer(model, tokenizer, base_config(), "prog", "cfg.yaml", device="cpu")
    trainer.optimizer = torch.optim.AdamW(model.parameters(), lr=1e-3)
    trainer.scheduler = torch.optim.lr_scheduler.ReduceLROnPlateau(trainer.optimizer)
    train_set = SpeechDataset("train-clean-100", corpus, tokenizer, True)
    val_set = SpeechDataset("dev-clean", corpus, tokenizer, False)
    train_loader = torch.utils.data.DataLoader(train_set, batch_size=5, collate_fn=train_set.collate_fn)
    val_loader = torch.utils.data.DataLoader(val_set, batch_size=2, collate_fn=val_set.collate_fn)

    runs = []
    speech_train = st.SpeechTrainer.train

    def recording_train(self, train_dataloader, val_dataloader, epochs):
        entry = dict(stage=self.current_stage, items=len(train_dataloader.dataset), epochs=epochs,
                     first_epoch=self.current_epoch, best=self.best_metric, val=val_dataloader)
        speech_train(self, train_dataloader, val_dataloader, epochs)
        checkpoint = torch.load(self.last_model_path, map_location="cpu", weights_only=False)
        entry.update(saved_epoch=checkpoint["epoch"], layers=layer_positions(checkpoint["model_state_dict"]))
        runs.append(entry)

    monkeypatch.setattr(st.SpeechTrainer, "train", recording_train)
    stages = [
        {"name": "small", "epochs": 1, "data_subset": 0.5, "dropout": 0.1, "label_smoothing": 0.0,
         "encoder_active_layers": [0, 1], "encoder_freeze": [True, False], "decoder_active_layers": [0]},
        {"name": "grow", "epochs": 1, "data_subset": 0.25, "dropout": 0.2, "label_smoothing": 0.05,
         "encoder_active_layers": [0, 1, 2], "decoder_active_layers": [0, 1]},
    ]
    trainer.progressive_train(train_loader, val_loader, stages)
    capsys.readouterr()
    trainer.train(train_loader, val_loader, 1)
    out = capsys.readouterr().out

    summary = [(r["stage"], r["items"], r["epochs"], r["first_epoch"], r["saved_epoch"]) for r in runs]
    assert summary == [(0, 6, 1, 0, 0), (1, 3, 1, 1, 1), (1, 12, 1, 2, 2)]
    assert all(r["val"] is val_loader for r in runs)
    assert runs[2]["best"] == math.inf
    # a stage's checkpoints hold its active layers by position, full training's all of them
    assert [r["layers"] for r in runs] == [
        {"enc_layers": {0, 1}, "dec_layers": {0}},
        {"enc_layers": {0, 1, 2}, "dec_layers": {0, 1}},
        {"enc_layers": {0, 1, 2, 3}, "dec_layers": {0, 1}},
    ]
    assert sorted(p.name for p in (tmp_path / "expts" / "prog" / "text").iterdir()) == [
        f"text_val_epoch_{n}.json" for n in range(3)]

    assert out.startswith("\n=== Transitioning to Full Training ===\n"
                          f"├── Total Unfrozen Parameters: {numel(model):,}\n")
    assert trainer.current_epoch == 3 and trainer.current_stage == 1
    assert all(p.requires_grad for p in model.parameters())
    assert model.dropout.p == 0.2 and trainer.ce_criterion.label_smoothing == 0.2

    best = torch.load(trainer.best_model_path, map_location="cpu", weights_only=False)
    fresh = tiny_recogniser(len(tokenizer))
    fresh.load_state_dict(best["model_state_dict"])
