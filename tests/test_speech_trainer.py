import json
import math
import os

import numpy as np
import pytest
import torch
from torch.utils.data import DataLoader

from velmora.data.speech_dataset import SpeechDataset
from velmora.data.tokenizer import Q7Tokenizer
from velmora.model import EncoderDecoderTransformer
from velmora.trainers import speech_trainer as st

NUM_FEATS = 8


# ---------------------------------------------------------------------------
# Fixtures


class Dataset:
    def __init__(self, text_max_len=8, chars_per_token=1.0):
        self.text_max_len = text_max_len
        self.chars_per_token = chars_per_token

    def get_avg_chars_per_token(self):
        return self.chars_per_token


class Loader:
    """A loader over fixed batches with a dataset carrying the corpus attributes."""

    def __init__(self, batches, **dataset):
        self.batches = list(batches)
        self.dataset = Dataset(**dataset)

    def __iter__(self):
        return iter(self.batches)

    def __len__(self):
        return len(self.batches)


def make_batch(tok, texts, frames=12, with_targets=True, seed=0):
    g = torch.Generator().manual_seed(seed)
    B = len(texts)
    feats = torch.randn(B, frames, NUM_FEATS, generator=g)
    feat_lengths = torch.full((B,), frames, dtype=torch.long)
    if not with_targets:
        return feats, None, None, feat_lengths, None
    ids = [tok.encode(t) for t in texts]
    L = max(len(i) for i in ids) + 1
    shifted = torch.full((B, L), tok.pad_id, dtype=torch.long)
    golden = torch.full((B, L), tok.pad_id, dtype=torch.long)
    for r, i in enumerate(ids):
        shifted[r, : len(i) + 1] = torch.tensor([tok.sos_id] + i)
        golden[r, : len(i) + 1] = torch.tensor(i + [tok.eos_id])
    lengths = torch.tensor([len(i) + 1 for i in ids], dtype=torch.long)
    return feats, shifted, golden, feat_lengths, lengths


@pytest.fixture
def tok():
    return Q7Tokenizer("AB ")


@pytest.fixture
def workdir(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "config.yaml").write_text("training: {}\n")
    return tmp_path


def base_config(**training):
    return {
        "training": {"gradient_accumulation_steps": 1, "use_wandb": False, **training},
        "loss": {"label_smoothing": 0.0, "ctc_weight": 0.0},
        "data": {"batch_size": 2, "num_feats": NUM_FEATS, "NUM_WORKERS": 0},
    }


def tiny_recogniser(num_classes, **kwargs):
    sizes = dict(input_dim=NUM_FEATS, time_reduction=2, reduction_method="conv", num_encoder_blocks=1,
                 num_encoder_heads=2, d_ff_encoder=16, num_decoder_blocks=2, num_decoder_heads=2, d_ff_decoder=16,
                 d_model=8, dropout=0.0, max_len=128, num_classes=num_classes)
    sizes.update(kwargs)
    return EncoderDecoderTransformer(**sizes)


@pytest.fixture
def make_trainer(workdir, tok):
    def make(config=None, model=None, optimizer=True, scheduler=True):
        torch.manual_seed(0)
        model = model if model is not None else tiny_recogniser(tok.vocab_size)
        trainer = st.SpeechTrainer(model, tok, config or base_config(), "run", "config.yaml", "cpu")
        if optimizer:
            trainer.optimizer = torch.optim.SGD(trainer.model.parameters(), lr=0.1)
        if scheduler:
            trainer.scheduler = torch.optim.lr_scheduler.LambdaLR(trainer.optimizer, lambda s: 1.0)
        return trainer

    return make


class Bar:
    """Records what the trainer does with its progress bars."""

    made = []

    def __init__(self, *args, **kwargs):
        self.kwargs = kwargs
        self.postfixes = []
        self.updates = 0
        self.closed = False
        self.inference_at_close = None
        Bar.made.append(self)

    def set_postfix(self, **kwargs):
        self.postfixes.append(kwargs)

    def update(self, n=1):
        self.updates += 1

    def close(self):
        self.closed = True
        self.inference_at_close = torch.is_inference_mode_enabled()


@pytest.fixture
def bars(monkeypatch):
    Bar.made = []
    monkeypatch.setattr(st, "tqdm", Bar)
    return Bar.made


def count_steps(trainer):
    """Counts optimizer.step and scheduler.step calls."""
    counts = {"optimizer": 0, "scheduler": 0}
    sched_step = trainer.scheduler.step

    def counted(*a, **k):
        counts["optimizer"] += 1

    def s(*a, **k):
        counts["scheduler"] += 1
        return sched_step(*a, **k)

    trainer.optimizer.register_step_post_hook(counted)
    trainer.scheduler.step = s
    return counts


# ---------------------------------------------------------------------------
# Module and construction


def test_imports_in_order(import_calls):
    assert import_calls("velmora.trainers.speech_trainer") == [
        ("trainer_core", ("TrainerCore",), 1), ("typing", ("Dict", "Any", "Optional", "List", "Tuple", "Union"), 0),
        ("torch", None, 0), ("torch.nn", None, 0), ("tqdm", ("tqdm",), 0), ("torch.nn.functional", None, 0),
        ("decoding.sequence_generator", ("SequenceGenerator",), 2),
        ("utils", ("create_scheduler", "build_optimizer"), 2), ("model", ("DecoderOnlyTransformer",), 2),
        ("torchaudio.functional", None, 0), ("json", None, 0), ("torchmetrics.text", None, 0),
        ("torch.utils.data", ("Subset",), 0), ("pandas", None, 0)]


def test_module_surface():
    assert st.SpeechTrainer.__module__ == "velmora.trainers.speech_trainer"
    assert issubclass(st.SpeechTrainer, st.TrainerCore)
    assert st.SequenceGenerator.__module__ == "velmora.decoding.sequence_generator"
    assert st.pd.__name__ == "pandas" and st.tmt.__name__ == "torchmetrics.text"
    names = [n for n in vars(st.SpeechTrainer) if not n.startswith("__") or n == "__init__"]
    assert names[:8] == [
        "__init__",
        "_train_epoch",
        "_validate_epoch",
        "train",
        "evaluate",
        "recognize",
        "_get_evaluation_recognition_configs",
        "_calculate_asr_metrics",
    ]
    assert st.SpeechTrainer._get_evaluation_recognition_configs.__annotations__["lm_model"] == (
        st.Optional[st.DecoderOnlyTransformer]
    )


@pytest.mark.parametrize(
    "loss, smoothing, ctc",
    [
        ({}, 0.0, None),
        ({"ctc_weight": 0}, 0.0, None),
        ({"ctc_weight": -0.5, "label_smoothing": 0.1}, 0.1, None),
        ({"ctc_weight": 0.5}, 0.0, 0.5),
    ],
)
def test_criteria(make_trainer, tok, loss, smoothing, ctc):
    config = base_config()
    config["loss"] = loss
    trainer = make_trainer(config)
    assert isinstance(trainer.ce_criterion, torch.nn.CrossEntropyLoss)
    assert trainer.ce_criterion.ignore_index == tok.pad_id
    assert trainer.ce_criterion.label_smoothing == smoothing
    assert trainer.ctc_weight == loss.get("ctc_weight", 0.0)
    if ctc is None:
        assert trainer.ctc_criterion is None
    else:
        assert isinstance(trainer.ctc_criterion, torch.nn.CTCLoss)
        assert trainer.ctc_criterion.blank == tok.pad_id and trainer.ctc_criterion.zero_infinity


def test_missing_loss_section_fails_after_the_core(make_trainer, workdir):
    config = base_config()
    del config["loss"]
    with pytest.raises(KeyError, match="loss"):
        make_trainer(config)
    assert (workdir / "expts" / "run" / "checkpoints").is_dir()


# ---------------------------------------------------------------------------
# Training epoch


@pytest.mark.parametrize(
    "steps, batches, expected",
    [(1, 3, 3), (4, 10, 3), (4, 8, 2), (4, 3, 1), (3, 1, 1)],
)
def test_optimizer_and_scheduler_steps(make_trainer, tok, bars, steps, batches, expected):
    trainer = make_trainer(base_config(gradient_accumulation_steps=steps))
    counts = count_steps(trainer)
    loader = Loader([make_batch(tok, ["AB", "A"], seed=i) for i in range(batches)])
    trainer._train_epoch(loader)
    assert counts == {"optimizer": expected, "scheduler": expected}
    # A finished epoch leaves no gradient behind.
    assert all(p.grad is None or not p.grad.any() for p in trainer.model.parameters())
    acc = [p["acc_step"] for p in bars[0].postfixes]
    assert acc == [f"{i % steps + 1}/{steps}" for i in range(batches)]
    assert bars[0].kwargs == {
        "total": batches, "dynamic_ncols": True, "leave": False, "position": 0, "desc": "[Training ASR]"
    }
    assert bars[0].updates == batches and bars[0].closed


def test_plateau_scheduler_is_not_stepped_by_the_epoch(make_trainer, tok, bars):
    trainer = make_trainer(base_config(gradient_accumulation_steps=2))
    trainer.scheduler = torch.optim.lr_scheduler.ReduceLROnPlateau(trainer.optimizer)
    counts = count_steps(trainer)
    trainer._train_epoch(Loader([make_batch(tok, ["AB"], seed=i) for i in range(3)]))
    assert counts == {"optimizer": 2, "scheduler": 0}


class FixedLoss(torch.nn.Module):
    """A criterion that returns the next of ``values`` (with a gradient path)."""

    def __init__(self, values):
        super().__init__()
        self.values = list(values)

    def forward(self, inputs, *rest):
        return inputs.float().sum() * 0 + self.values.pop(0)


def test_token_weighted_metrics(make_trainer, tok, bars):
    config = base_config(gradient_accumulation_steps=2)
    config["loss"]["ctc_weight"] = 0.5
    trainer = make_trainer(config)
    trainer.ce_criterion = FixedLoss([1.0, 2.0])
    trainer.ctc_criterion = FixedLoss([4.0, 0.0])
    # Token counts 10 and 30.
    b1 = make_batch(tok, ["AAAAABBBB"])
    b2 = make_batch(tok, ["AB AB ABA", "ABABABABA", "BBBBBBBBB"])
    assert int(b1[4].sum()) == 10 and int(b2[4].sum()) == 30
    metrics, att = trainer._train_epoch(Loader([b1, b2], chars_per_token=4.0))
    assert list(metrics) == ["ce_loss", "ctc_loss", "joint_loss", "perplexity_token", "perplexity_char"]
    assert all(type(v) is float for v in metrics.values())
    assert metrics["ce_loss"] == pytest.approx(1.75)
    assert metrics["ctc_loss"] == pytest.approx(1.0)
    # Joint losses 3.0 and 2.0, weighted by tokens and not divided by the accumulation count.
    assert metrics["joint_loss"] == pytest.approx((10 * 3.0 + 30 * 2.0) / 40)
    assert metrics["perplexity_token"] == torch.exp(torch.tensor(1.75)).item()
    assert metrics["perplexity_char"] == pytest.approx(math.exp(1.75 / 4.0), rel=1e-6)
    assert [p["ce_loss"] for p in bars[0].postfixes] == ["1.0000", "1.7500"]
    assert bars[0].postfixes[0]["ctc_loss"] == "4.0000"
    assert set(att) == {"layer1_enc_self", "layer1_dec_self", "layer1_dec_cross", "layer2_dec_self",
                        "layer2_dec_cross"}
    assert att["layer1_dec_cross"].shape[0] == 3  # the last batch's


def test_ctc_off_reports_zero(make_trainer, tok, bars):
    trainer = make_trainer()
    metrics, _ = trainer._train_epoch(Loader([make_batch(tok, ["AB", "BA"])]))
    assert metrics["ctc_loss"] == 0.0
    assert metrics["joint_loss"] == metrics["ce_loss"]
    assert bars[0].postfixes[0]["ctc_loss"] == "0.0000"


def grads_of(trainer):
    return [p.grad for p in trainer.model.parameters()]


@pytest.mark.parametrize(
    "value, error",
    [
        (0, ZeroDivisionError),
        (0.0, ZeroDivisionError),
        (False, ZeroDivisionError),
        (-1, ValueError),
        (-3, ValueError),
        (float("nan"), ValueError),  # would never step the optimizer while the flush steps the scheduler
        (np.float64("nan"), ValueError),
        (2.5, ValueError),
        (0.5, ValueError),
        (float("inf"), ValueError),
        (-float("inf"), ValueError),
        ("2", TypeError),  # not a number: the comparison's own error, as before
        (None, TypeError),
    ],
)
def test_accumulation_steps_must_be_a_whole_number_of_at_least_one(make_trainer, tok, bars, value, error):
    trainer = make_trainer(base_config(gradient_accumulation_steps=value))
    before = [p.detach().clone() for p in trainer.model.parameters()]
    with pytest.raises(error) as info:
        trainer._train_epoch(Loader([make_batch(tok, ["AB"])]))
    if error is not TypeError:
        assert str(info.value) == "training.gradient_accumulation_steps must be a positive integer"
    # Refused before the backward pass: no gradient, no update.
    assert all(g is None for g in grads_of(trainer))
    assert all(torch.equal(a, b) for a, b in zip(before, trainer.model.parameters()))


@pytest.mark.parametrize("value, expected", [(2.0, 2), (np.int64(2), 2), (True, 3)])
def test_accumulation_steps_equal_to_an_integer_count_as_that_integer(make_trainer, tok, bars, value, expected):
    trainer = make_trainer(base_config(gradient_accumulation_steps=value))
    counts = count_steps(trainer)
    trainer._train_epoch(Loader([make_batch(tok, ["AB"], seed=i) for i in range(3)]))
    assert counts == {"optimizer": expected, "scheduler": expected}


@pytest.mark.parametrize("missing", ["gradient_accumulation_steps", "training"])
def test_missing_accumulation_count_fails_after_the_forward_pass(make_trainer, tok, bars, monkeypatch, missing):
    trainer = make_trainer()
    # The trainer core reads the section at construction; a caller may still change the configuration later.
    if missing == "training":
        del trainer.config["training"]
    else:
        del trainer.config["training"][missing]
    calls = []
    forward = trainer.model.forward
    monkeypatch.setattr(trainer.model, "forward", lambda *a: calls.append(1) or forward(*a))
    with pytest.raises(KeyError, match=missing):
        trainer._train_epoch(Loader([make_batch(tok, ["AB"])]))
    assert calls == [1]
    assert bars[0].postfixes == [] and all(g is None for g in grads_of(trainer))


def test_empty_loader(make_trainer, bars):
    trainer = make_trainer()
    counts = count_steps(trainer)
    with pytest.raises(ZeroDivisionError):
        trainer._train_epoch(Loader([]))
    assert counts == {"optimizer": 0, "scheduler": 0}


@pytest.mark.parametrize(
    "batch, error",
    [
        (lambda b: b[:4], ValueError),  # four entries
        (lambda b: (b[0], None, None, b[3], None), ValueError),  # no transcripts: the model refuses
    ],
)
def test_unusable_batches(make_trainer, tok, bars, batch, error):
    trainer = make_trainer()
    with pytest.raises(error):
        trainer._train_epoch(Loader([batch(make_batch(tok, ["AB"]))]))


@pytest.mark.parametrize("setting, autocast", [(None, True), (True, True), (False, False)])
def test_mixed_precision_switch(make_trainer, tok, bars, monkeypatch, setting, autocast):
    config = base_config() if setting is None else base_config(mixed_precision=setting)
    trainer = make_trainer(config)
    seen = []
    forward = trainer.model.forward

    def spy(*args):
        seen.append(torch.is_autocast_enabled("cpu"))
        out = forward(*args)
        seen.append(out[0].dtype)
        return out

    monkeypatch.setattr(trainer.model, "forward", spy)
    before = [p.detach().clone() for p in trainer.model.parameters()]
    metrics, _ = trainer._train_epoch(Loader([make_batch(tok, ["AB", "B"])]))
    assert seen[0] is autocast
    assert seen[1] == (torch.float16 if autocast else torch.float32)
    assert math.isfinite(metrics["ce_loss"])
    assert any(not torch.equal(a, b) for a, b in zip(before, trainer.model.parameters()))


def test_full_precision_trains_the_recurrent_front_end_on_the_cpu(make_trainer, tok, bars):
    # The CPU's LSTM kernels have no float16 form, so this front end trains there only without autocast.
    trainer = make_trainer(base_config(mixed_precision=False), model=tiny_recogniser(tok.vocab_size,
                                                                                    reduction_method="lstm"))
    metrics, _ = trainer._train_epoch(Loader([make_batch(tok, ["AB", "B"])]))
    assert math.isfinite(metrics["ce_loss"])


class RecordingCTC(torch.nn.Module):
    """The trainer's own CTC criterion, recording what it was given and what it returned."""

    def __init__(self, ctc):
        super().__init__()
        self.ctc = ctc
        self.calls = []

    def forward(self, log_probs, targets, input_lengths, target_lengths):
        loss = self.ctc(log_probs, targets, input_lengths, target_lengths)
        self.calls.append((log_probs.detach(), targets, input_lengths, target_lengths, loss.detach()))
        return loss


@pytest.mark.parametrize("method", ["conv", "lstm", "both"])
@pytest.mark.parametrize("reduction", [2, 4, 8])
@pytest.mark.parametrize("frames", [[40, 30], [40, 1], [40, 2], [40, 5], [40, 8], [1], [5, 2]],
                         ids=lambda f: "-".join(map(str, f)))
def test_training_step_with_the_real_ctc_loss(make_trainer, tok, bars, method, reduction, frames):
    # The shortest utterances (a clipped file) train with the rest of the batch, also when the whole batch
    # is shorter than the front end's windows.  The recurrent front ends in float32: the CPU's LSTM kernels
    # have no float16 form.
    config = base_config(mixed_precision=method == "conv")
    config["loss"]["ctc_weight"] = 0.5
    trainer = make_trainer(config, model=tiny_recogniser(tok.vocab_size, time_reduction=reduction,
                                                         reduction_method=method))
    trainer.ctc_criterion = RecordingCTC(trainer.ctc_criterion)
    grads = []
    trainer.optimizer.register_step_pre_hook(
        lambda opt, args, kwargs: grads.append([p.grad.clone() for p in trainer.model.parameters()
                                                if p.grad is not None]))
    feats, shifted, golden, _, transcript_lengths = make_batch(tok, ["AB A", "B", "BA"][:len(frames)],
                                                               frames=max(frames))
    feat_lengths = torch.tensor(frames)
    feats = feats * (torch.arange(max(frames)) < feat_lengths[:, None])[..., None]  # zero padding, as collated
    metrics, _ = trainer._train_epoch(Loader([(feats, shifted, golden, feat_lengths, transcript_lengths)]))

    assert all(math.isfinite(metrics[k]) for k in ("ce_loss", "ctc_loss", "joint_loss"))
    assert len(grads) == 1 and grads[0] and all(torch.isfinite(g).all() for g in grads[0])
    [(log_probs, targets, input_lengths, target_lengths, loss)] = trainer.ctc_criterion.calls
    assert torch.isfinite(loss)
    # The CTC inputs carry the front end's lengths, never negative and within the padded time axis.
    assert torch.equal(input_lengths, trainer.model.source_embedding.calculate_downsampled_length(feat_lengths))
    assert 0 <= int(input_lengths.min()) and int(input_lengths.max()) <= log_probs.size(0)
    # An utterance left without frames adds nothing to the loss.
    each = torch.nn.functional.ctc_loss(log_probs.float(), targets, input_lengths, target_lengths, blank=tok.pad_id,
                                        reduction="none", zero_infinity=True)
    assert torch.equal(each[input_lengths == 0], torch.zeros(int((input_lengths == 0).sum())))
    assert loss == pytest.approx(float((each / target_lengths).mean()))


# ---------------------------------------------------------------------------
# Recognition


class SpyRecogniser(EncoderDecoderTransformer):
    """A tiny recogniser that scores every prefix with given logits and records each call."""

    def __init__(self, logits, num_classes=7):
        super().__init__(NUM_FEATS, 2, "conv", 1, 2, 16, 1, 2, 16, 8, 0.0, 128, num_classes)
        self.logits = logits
        self.calls = []

    def encode(self, feats, lengths):
        B, T = feats.shape[:2]
        return torch.zeros(B, T, 8), torch.zeros(B, T, dtype=torch.bool), {}, {}

    def score(self, x, encoder_output, pad_mask_src):
        if self.training:
            raise ValueError("score method is not supported during training")
        self.calls.append((x.clone(), torch.is_inference_mode_enabled()))
        return self.logits(x) if callable(self.logits) else self.logits.expand(x.size(0), -1).clone()


class SpyLM(torch.nn.Module):
    """A language model whose next-token logits are fixed; records each call."""

    def __init__(self, logits):
        super().__init__()
        self.weight = torch.nn.Parameter(torch.zeros(1))
        self.logits = logits
        self.calls = []

    def score(self, x):
        if self.training:
            raise ValueError("score method is not supported during training, use forward method instead")
        self.calls.append(x.clone())
        return self.logits.expand(x.size(0), -1).clone()


def spell(tok, text, eos_after=True):
    """Logits (as a function of the prefix) that spell ``text`` and then end."""
    ids = tok.encode(text) + [tok.eos_id]

    def logits(x):
        out = torch.full((x.size(0), tok.vocab_size), -5.0)
        step = x.size(1) - 1
        out[:, ids[min(step, len(ids) - 1)]] = 5.0
        return out

    return logits


@pytest.fixture
def recogniser_trainer(make_trainer, tok):
    def make(logits=None):
        model = SpyRecogniser(logits if logits is not None else spell(tok, "AB"))
        trainer = make_trainer(model=model)
        trainer.text_max_len = 8
        return trainer

    return make


def test_records(recogniser_trainer, tok, bars):
    trainer = recogniser_trainer()
    loader = Loader([make_batch(tok, ["AB", "BA A"]), make_batch(tok, ["B"])])
    records = trainer.recognize(loader)
    assert [list(r) for r in records] == [["target", "generated", "score"]] * 3
    assert [r["target"] for r in records] == ["AB", "BA A", "B"]
    assert [r["generated"] for r in records] == ["AB"] * 3
    assert all(type(r["score"]) is float and r["score"] < 0 for r in records)
    assert not trainer.model.training
    assert bars[0].kwargs["desc"] == "[Recognizing ASR] : greedy" and bars[0].kwargs["total"] == 2
    assert bars[0].closed and bars[0].inference_at_close
    # Every scoring call ran under inference mode, on B rows that begin with the start id.
    assert all(inference and (x[:, 0] == tok.sos_id).all() for x, inference in trainer.model.calls)


def test_records_without_transcripts(recogniser_trainer, tok, bars):
    records = recogniser_trainer().recognize(Loader([make_batch(tok, ["AB", "B"], with_targets=False)]))
    assert [list(r) for r in records] == [["generated", "score"]] * 2


class FakeGenerator:
    """Stands in for the sequence generator and records how it is used."""

    made = []

    def __init__(self, **kwargs):
        self.kwargs = kwargs
        self.calls = []
        FakeGenerator.made.append(self)

    def generate_greedy(self, prompts, **kwargs):
        self.calls.append(("greedy", prompts, kwargs))
        B = prompts.size(0)
        return torch.tensor([[1, 4, 2]] * B), torch.full((B,), -1.0)

    def generate_beam(self, prompts, **kwargs):
        self.calls.append(("beam", prompts, kwargs))
        B, W = prompts.size(0), kwargs["beam_width"]
        beams = torch.tensor([[[1, 5, 2]] + [[1, 4, 2]] * (W - 1)] * B)
        return beams, torch.tensor([[-0.5] + [-2.0] * (W - 1)] * B)

    post_process_sequence = staticmethod(st.SequenceGenerator.post_process_sequence)


@pytest.fixture
def fake_generator(monkeypatch):
    FakeGenerator.made = []
    monkeypatch.setattr(st, "SequenceGenerator", FakeGenerator)
    return FakeGenerator.made


def config_of(**kwargs):
    config = {"num_batches": None, "beam_width": 1, "temperature": 1.0, "repeat_penalty": 1.0,
              "lm_weight": 0.0, "lm_model": None}
    config.update(kwargs)
    return config


@pytest.mark.parametrize(
    "beam_width, search, text, score",
    [(0, "greedy", "A", -1.0), (1, "greedy", "A", -1.0), (2, "beam", "B", -0.5), (10, "beam", "B", -0.5)],
)
def test_search_choice_keeps_the_best_beam(recogniser_trainer, tok, bars, fake_generator,
                                           beam_width, search, text, score):
    trainer = recogniser_trainer()
    config = config_of(beam_width=beam_width, temperature=0.7, repeat_penalty=1.3)
    records = trainer.recognize(Loader([make_batch(tok, ["AB", "B"])]), config, "cfg")
    assert [r["generated"] for r in records] == [text, text]
    assert [r["score"] for r in records] == [score, score]
    gen = fake_generator[0]
    assert gen.kwargs == {"score_fn": None, "tokenizer": tok, "max_length": 8, "device": "cpu"}
    kind, prompts, kwargs = gen.calls[0]
    assert kind == search
    assert prompts.tolist() == [[tok.sos_id]] * 2 and prompts.dtype == torch.long
    expected = {"temperature": 0.7} if search == "greedy" else {
        "beam_width": beam_width, "temperature": 0.7, "repeat_penalty": 1.3}
    assert kwargs == expected
    assert bars[0].kwargs["desc"] == "[Recognizing ASR] : cfg"


@pytest.mark.parametrize(
    "given, built",
    [(None, 8), (40, 40), (0, 0), (50.7, 50)],
)
def test_max_length(recogniser_trainer, tok, bars, fake_generator, given, built):
    recogniser_trainer().recognize(Loader([make_batch(tok, ["A"])]), max_length=given)
    assert fake_generator[0].kwargs["max_length"] == built
    assert type(fake_generator[0].kwargs["max_length"]) is int


@pytest.mark.parametrize(
    "num_batches, recognised",
    [(5, 3), (3, 3), (2, 2), (1, 1), (0, 1), (-2, 1), (None, 3)],
)
def test_num_batches(recogniser_trainer, tok, bars, num_batches, recognised):
    trainer = recogniser_trainer()
    loader = Loader([make_batch(tok, ["A"], seed=i) for i in range(3)])
    records = trainer.recognize(loader, config_of(num_batches=num_batches))
    assert len(records) == recognised
    assert bars[0].kwargs["desc"] == "[Recognizing ASR] : None" and bars[0].kwargs["total"] == 3


def test_shallow_fusion_adds_weighted_raw_logits(recogniser_trainer, tok, bars, monkeypatch):
    asr = torch.randn(1, tok.vocab_size)
    lm = SpyLM(torch.randn(1, tok.vocab_size))
    lm.train()
    trainer = recogniser_trainer(asr)
    fused = []
    real = st.SequenceGenerator

    class Recording(real):
        def __init__(self, **kwargs):
            super().__init__(**kwargs)

        def _scores(self, prefixes, *args):
            fused.append(self.score_fn(prefixes))
            return super()._scores(prefixes, *args)

    monkeypatch.setattr(st, "SequenceGenerator", Recording)
    trainer.recognize(Loader([make_batch(tok, ["AB", "A"])]), config_of(lm_model=lm, lm_weight=0.3, beam_width=3))
    assert not lm.training
    assert len(lm.calls) == 2 * len(fused) == len(trainer.model.calls)  # one call each per scoring call
    for out in fused:
        assert torch.allclose(out, asr + 0.3 * lm.logits)
    for (x, _), y in zip(trainer.model.calls, lm.calls):
        assert torch.equal(x, y)


def test_fusion_configuration_edges(recogniser_trainer, tok, bars):
    trainer = recogniser_trainer()
    lm = SpyLM(torch.zeros(1, tok.vocab_size))
    # No language model: its weight is ignored.
    trainer.recognize(Loader([make_batch(tok, ["A"])]), config_of(lm_weight=0.5))
    # A language model without a weight fails at the first scoring call.
    config = config_of(lm_model=lm)
    del config["lm_weight"]
    with pytest.raises(KeyError, match="lm_weight"):
        trainer.recognize(Loader([make_batch(tok, ["A"])]), config)
    assert len(lm.calls) == 1


def test_missing_beam_width_fails_after_encoding(recogniser_trainer, tok, bars):
    config = config_of()
    del config["beam_width"]
    trainer = recogniser_trainer()
    with pytest.raises(KeyError, match="beam_width"):
        trainer.recognize(Loader([make_batch(tok, ["A"])]), config)
    assert trainer.model.calls == []


def test_no_length_known(make_trainer, tok, bars):
    trainer = make_trainer(model=SpyRecogniser(spell(tok, "A")))
    lm = SpyLM(torch.zeros(1, tok.vocab_size))
    lm.train()
    with pytest.raises(ValueError, match="^text_max_len is not set. Please run training loop first or provide "
                                         "a max_length$"):
        trainer.recognize(Loader([make_batch(tok, ["A"])]), config_of(lm_model=lm))
    assert lm.training and bars == []


@pytest.mark.parametrize(
    "args, message",
    [
        (([],), "Argument 'recognition_config' has incorrect type (expected dict, got list)"),
        ((None, 3), "Argument 'config_name' has incorrect type (expected str, got int)"),
        (([], 3, "x"), "Argument 'max_length' has incorrect type (expected int, got str)"),
    ],
)
def test_recognize_argument_types(recogniser_trainer, tok, bars, args, message):
    with pytest.raises(TypeError) as info:
        recogniser_trainer().recognize(Loader([make_batch(tok, ["A"])]), *args)
    assert str(info.value) == message
    assert bars == []


def test_inference_mode_left_after_an_error(recogniser_trainer, tok, bars):
    def boom(x):
        raise RuntimeError("scoring failed")

    trainer = recogniser_trainer(boom)
    with pytest.raises(RuntimeError, match="scoring failed"):
        trainer.recognize(Loader([make_batch(tok, ["A"])]))
    assert not torch.is_inference_mode_enabled()
    assert not trainer.model.training


# ---------------------------------------------------------------------------
# Validation and the epoch loop


@pytest.mark.parametrize(
    "references, hypotheses, wer, cer",
    [(["a b c"], ["a b"], 100 / 3, 40.0), (["a b"], ["a b c"], 50.0, 200 / 3)],
)
def test_asr_metrics(make_trainer, references, hypotheses, wer, cer):
    metrics = make_trainer()._calculate_asr_metrics(references, hypotheses)
    assert list(metrics) == ["word_dist", "wer", "cer"]
    assert all(type(v) is float for v in metrics.values())
    assert metrics["word_dist"] == 2.0
    assert metrics["wer"] == pytest.approx(wer, rel=1e-5)
    assert metrics["cer"] == pytest.approx(cer, rel=1e-5)


@pytest.mark.parametrize(
    "epochs, scheduler, optimizer, error, message",
    [
        ("3", False, False, TypeError, "Argument 'epochs' has incorrect type (expected int, got str)"),
        (None, True, True, TypeError, "Argument 'epochs' has incorrect type (expected int, got NoneType)"),
        (1, False, False, ValueError, "Scheduler is not initialized, initialize it first!"),
        (1, False, True, ValueError, "Scheduler is not initialized, initialize it first!"),
        (1, True, False, ValueError, "Optimizer is not initialized, initialize it first!"),
    ],
)
def test_train_refusals(make_trainer, tok, epochs, scheduler, optimizer, error, message):
    trainer = make_trainer()
    if not scheduler:
        trainer.scheduler = None
    if not optimizer:
        trainer.optimizer = None
    loader = Loader([make_batch(tok, ["A"])])
    with pytest.raises(error) as info:
        trainer.train(loader, loader, epochs)
    assert str(info.value) == message
    assert not hasattr(trainer, "text_max_len") and trainer.current_epoch == 0


class ScriptedTrainer:
    """Replaces the epoch's parts with scripted results and records the loop's calls."""

    def __init__(self, trainer, cers, attention):
        self.calls = []
        cers = list(cers)
        trainer._train_epoch = lambda loader: ({"ce_loss": 1.0}, attention)
        trainer._validate_epoch = lambda loader: ({"word_dist": 0.0, "wer": 0.0, "cer": cers.pop(0)},
                                                  [{"generated": "x", "score": 0.0}])
        trainer._log_metrics = lambda metrics, epoch: self.calls.append(("log", epoch, list(metrics)))
        trainer._save_attention_plot = lambda w, epoch, kind: self.calls.append(("plot", epoch, kind, w))
        trainer._save_generated_text = lambda text, suffix: self.calls.append(("text", suffix))
        trainer.save_checkpoint = lambda name: self.calls.append(("ckpt", name, trainer.best_metric))


def test_epoch_loop_order_and_best_checkpoint(make_trainer, tok):
    trainer = make_trainer()
    trainer.current_epoch = 4
    att = {"layer1_enc_self": torch.zeros(1, 2, 2), "layer1_dec_self": torch.full((1, 2, 2), 1.0),
           "layer1_dec_cross": torch.full((1, 2, 3), 2.0), "layer2_dec_self": torch.full((1, 2, 2), 3.0),
           "layer2_dec_cross": torch.full((1, 2, 3), 4.0)}
    script = ScriptedTrainer(trainer, [30.0, 25.0, 25.0, 27.0], att)
    trainer.train(Loader([], text_max_len=57), Loader([], text_max_len=80), 3.9)
    assert trainer.text_max_len == 80 and trainer.current_epoch == 7 and trainer.best_metric == 25.0
    epoch4 = script.calls[:7]
    assert [c[:3] for c in epoch4] == [
        ("log", 4, ["train", "val"]),
        ("plot", 4, "decoder_self"),
        ("plot", 4, "decoder_cross"),
        ("text", "val_epoch_4"),
        ("ckpt", "checkpoint-last-epoch-model.pth", float("inf")),
        ("ckpt", "checkpoint-best-metric-model.pth", 30.0),
    ] + [c[:3] for c in epoch4[6:]]
    # The first decoder self-attention and the last cross-attention, batch item 0.
    assert torch.equal(epoch4[1][3], att["layer1_dec_self"][0])
    assert torch.equal(epoch4[2][3], att["layer2_dec_cross"][0])
    best = [c for c in script.calls if c[:2] == ("ckpt", "checkpoint-best-metric-model.pth")]
    assert [c[2] for c in best] == [30.0, 25.0]  # equal is not better
    assert [c[1] for c in script.calls if c[0] == "text"] == ["val_epoch_4", "val_epoch_5", "val_epoch_6"]


def test_best_cer_restarts_each_call_and_nan_never_wins(make_trainer):
    trainer = make_trainer()
    script = ScriptedTrainer(trainer, [25.0, 40.0, float("nan")], {})
    trainer.train(Loader([]), Loader([]), 1)
    trainer.train(Loader([]), Loader([]), 2)
    best = [c[2] for c in script.calls if c[:2] == ("ckpt", "checkpoint-best-metric-model.pth")]
    assert best == [25.0, 40.0]
    assert [c[0] for c in script.calls].count("plot") == 0  # no attention entries, no images


@pytest.mark.parametrize("epochs", [0, -2])
def test_no_epochs(make_trainer, epochs):
    trainer = make_trainer()
    script = ScriptedTrainer(trainer, [], {})
    trainer.train(Loader([], text_max_len=3), Loader([], text_max_len=2), epochs)
    assert trainer.text_max_len == 3 and script.calls == [] and trainer.current_epoch == 0


def test_plateau_steps_once_per_epoch_with_the_cer(make_trainer):
    trainer = make_trainer()
    trainer.scheduler = torch.optim.lr_scheduler.ReduceLROnPlateau(trainer.optimizer)
    seen = []
    trainer.scheduler.step = lambda *args: seen.append(args)
    ScriptedTrainer(trainer, [12.5, 11.0], {})
    trainer.train(Loader([]), Loader([]), 2)
    assert seen == [(12.5,), (11.0,)]


def write_corpus(root, partition, texts, seed):
    rng = np.random.default_rng(seed)
    os.makedirs(root / partition / "fbank")
    os.makedirs(root / partition / "text")
    for i, text in enumerate(texts):
        np.save(root / partition / "fbank" / f"u{i}.npy", rng.standard_normal((NUM_FEATS, 12 + i)).astype(np.float32))
        np.save(root / partition / "text" / f"u{i}.npy", np.array(list(text)))


def test_two_epochs_on_a_tiny_corpus(make_trainer, tok, workdir, bars):
    write_corpus(workdir / "corpus", "train-clean-100", ["AB", "BA B", "A", "BB A", "AAB"], seed=0)
    write_corpus(workdir / "corpus", "dev-clean", ["AB A", "B"], seed=1)
    data = {"root": str(workdir / "corpus"), "num_feats": NUM_FEATS, "norm": "none", "specaug": False,
            "specaug_conf": {"time_mask_width_range": 2, "freq_mask_width_range": 2, "apply_freq_mask": False,
                             "num_freq_mask": 1, "apply_time_mask": False, "num_time_mask": 1}}
    train_set = SpeechDataset("train-clean-100", data, tok, True)
    val_set = SpeechDataset("dev-clean", data, tok, False)
    train_loader = DataLoader(train_set, batch_size=2, collate_fn=train_set.collate_fn)
    val_loader = DataLoader(val_set, batch_size=2, collate_fn=val_set.collate_fn)
    trainer = make_trainer(base_config(gradient_accumulation_steps=2))
    trainer.train(train_loader, val_loader, 2)

    assert trainer.text_max_len == 5  # "BA B" and "BB A": four ids and the end
    root = workdir / "expts" / "run"
    assert sorted(os.listdir(root / "text")) == ["text_val_epoch_0.json", "text_val_epoch_1.json"]
    assert sorted(os.listdir(root / "attn")) == sorted(
        f"decoder_{kind}_attention_epoch{e}.png" for e in (0, 1) for kind in ("cross", "self")
    )
    records = json.loads((root / "text" / "text_val_epoch_1.json").read_text())
    assert [r["target"] for r in records] == ["AB A", "B"]
    assert [list(r) for r in records] == [["target", "generated", "score"]] * 2
    assert trainer.current_epoch == 2 and [r["epoch"] for r in trainer.training_history] == [0, 1]
    ckpt = torch.load(root / "checkpoints" / "checkpoint-last-epoch-model.pth", weights_only=True)
    assert ckpt["epoch"] == 1 and len(ckpt["training_history"]) == 2
    assert all(type(v) is float for rec in ckpt["training_history"] for split in ("train", "val")
               for v in rec[split].values())
    best = torch.load(root / "checkpoints" / "checkpoint-best-metric-model.pth", weights_only=True)
    cers = [r["val"]["cer"] for r in trainer.training_history]
    assert best["best_metric"] == trainer.best_metric == min(cers)
    assert best["epoch"] == (1 if cers[1] < cers[0] else 0)


# ---------------------------------------------------------------------------
# Evaluation


def test_evaluation_configs(make_trainer):
    lm = object()
    configs = make_trainer()._get_evaluation_recognition_configs(lm, 1)
    assert list(configs) == ["greedy", "beam_10", "beam_20"]
    for name, width in zip(configs, (1, 10, 20)):
        assert list(configs[name]) == ["num_batches", "temperature", "repeat_penalty", "lm_weight", "lm_model",
                                       "beam_width"]
        assert configs[name]["beam_width"] == width and configs[name]["lm_model"] is lm
        assert type(configs[name]["lm_weight"]) is float and configs[name]["lm_weight"] == 1.0
    configs["greedy"]["temperature"] = 3.0
    assert configs["beam_10"]["temperature"] == 1.0


def test_evaluate(recogniser_trainer, tok, bars, workdir, capsys):
    trainer = recogniser_trainer()
    loader = Loader([make_batch(tok, ["AB", "B"], with_targets=False), make_batch(tok, ["A"], with_targets=False)])
    capsys.readouterr()
    tables = trainer.evaluate(loader, 60.9)
    assert list(tables) == ["greedy", "beam_10", "beam_20"]
    for table in tables.values():
        assert list(table.columns) == ["id", "transcription"]
        assert table["id"].tolist() == [0, 1, 2] and table["transcription"].tolist() == ["AB"] * 3
    text = workdir / "expts" / "run" / "text"
    for name in tables:
        records = json.loads((text / f"text_test_{name}_results.json").read_text())
        assert [list(r) for r in records] == [["generated", "score"]] * 3
    assert capsys.readouterr().out.splitlines() == [
        "Evaluating with greedy config", "Evaluating with beam_10 config", "Evaluating with beam_20 config"]


def test_evaluate_reports_a_failing_configuration(recogniser_trainer, tok, bars, capsys, monkeypatch):
    trainer = recogniser_trainer()
    real = trainer.recognize
    seen = []

    def recognize(loader, config, name, max_length):
        seen.append(max_length)
        if name == "beam_10":
            raise RuntimeError("out of beams")
        return real(loader, config, name, max_length)

    trainer.recognize = recognize
    capsys.readouterr()
    tables = trainer.evaluate(Loader([make_batch(tok, ["A"])]))
    assert list(tables) == ["greedy", "beam_20"] and seen == [None] * 3
    assert capsys.readouterr().out.splitlines() == [
        "Evaluating with greedy config",
        "Evaluating with beam_10 config",
        "Error evaluating with beam_10 config: out of beams",
        "Evaluating with beam_20 config",
    ]


def test_evaluate_without_a_length(make_trainer, tok, bars, capsys, workdir):
    trainer = make_trainer(model=SpyRecogniser(spell(tok, "A")))
    capsys.readouterr()
    assert trainer.evaluate(Loader([make_batch(tok, ["A"])])) == {}
    lines = capsys.readouterr().out.splitlines()
    assert lines[:2] == [
        "Evaluating with greedy config",
        "Error evaluating with greedy config: text_max_len is not set. Please run training loop first or "
        "provide a max_length",
    ] and len(lines) == 6
    assert os.listdir(workdir / "expts" / "run" / "text") == []
    with pytest.raises(TypeError, match=r"^Argument 'max_length' has incorrect type \(expected int, got str\)$"):
        trainer.evaluate(Loader([]), "x")


def test_evaluate_an_empty_loader(recogniser_trainer, bars, workdir):
    tables = recogniser_trainer().evaluate(Loader([]))
    assert list(tables) == ["greedy", "beam_10", "beam_20"]
    assert all(list(t.columns) == ["id", "transcription"] and len(t) == 0 for t in tables.values())
    assert (workdir / "expts" / "run" / "text" / "text_test_beam_20_results.json").read_text() == "[]"
