"""Tests of velmora.model.transformers: the language model, the recogniser,
the start from a pretrained decoder, the parameter report and the demonstrations;
and of the positional encoding they share."""
import copy
import math
import pickle
import random
import typing
import warnings

import pytest
import torch
import torch.nn as nn

import velmora.model
from velmora.model import decoder_blocks, encoder_blocks, masks, speech_frontend
from velmora.model import transformers as tr
from velmora.model.positional_encoding import PositionalEncoding
from velmora.model.transformers import DecoderOnlyTransformer, EncoderDecoderTransformer

TARGETS_REQUIRED = "target_lengths must be provided during training"
SOURCES_REQUIRED = "source_lengths must be provided during training"
LM_SCORE = "score method is not supported during training, use forward method instead"
ASR_SCORE = "score method is not supported during training"
NO_TARGET_MASK = (
    "pad_mask_tgt is None, unless you are using the decoder as a standalone model or doing inference, "
    "you should provide target_lengths"
)

C = 11  # vocabulary of the small models


def arg_type(name, expected, got):
    return f"Argument '{name}' has incorrect type (expected {expected}, got {got})"


def own_attrs(module):
    """Plain attributes and children, in the order the constructor set them."""
    names = [k for k in vars(module) if not k.startswith("_") and k != "training"]
    return names + list(module._modules)


def small_lm(**kwargs):
    args = dict(num_layers=2, d_model=16, num_heads=4, d_ff=32, dropout=0.0, max_len=20, num_classes=C)
    args.update(kwargs)
    return DecoderOnlyTransformer(**args)


ASR_ARGS = dict(
    input_dim=20, time_reduction=4, reduction_method="conv", num_encoder_blocks=2, num_encoder_heads=4,
    d_ff_encoder=32, num_decoder_blocks=2, num_decoder_heads=4, d_ff_decoder=32, d_model=16, dropout=0.0,
    max_len=50, num_classes=C,
)


def small_asr(**kwargs):
    return EncoderDecoderTransformer(**{**ASR_ARGS, **kwargs})


def speech_batch():
    torch.manual_seed(0)
    feats = torch.randn(3, 40, 20)
    feat_lengths = torch.tensor([40, 30, 12])
    targets = torch.randint(0, C, (3, 6))
    target_lengths = torch.tensor([6, 4, 1])
    return feats, targets, feat_lengths, target_lengths


class Draws:
    """Stands in for random.random: returns the queued values, counts the draws."""

    def __init__(self, values):
        self.values = list(values)
        self.count = 0

    def __call__(self):
        self.count += 1
        return self.values.pop(0)


@pytest.fixture
def draws(monkeypatch):
    def install(values=()):
        d = Draws(values)
        monkeypatch.setattr(random, "random", d)
        return d

    return install


class SpyLayer(nn.Module):
    """A layer that records its calls and returns its input with `n` weight maps."""

    def __init__(self, log, n):
        super().__init__()
        self.log, self.n = log, n

    def forward(self, x, *args, **kwargs):
        self.log.append((args, kwargs))
        weights = tuple(torch.full((x.size(0), x.size(1), 1), float(len(self.log))) for _ in range(self.n))
        return (x,) + weights


# ---------------------------------------------------------------------------
# Module


def test_module_attributes_in_load_order():
    names = [k for k in vars(tr) if not k.startswith("__")]
    assert names == [
        "nn", "torch", "random", "Tuple", "Optional", "Literal", "PadMask", "CausalMask", "PositionalEncoding",
        "SelfAttentionDecoderLayer", "CrossAttentionDecoderLayer", "SelfAttentionEncoderLayer", "SpeechFrontend",
        "warnings", "summary", "DecoderOnlyTransformer", "EncoderDecoderTransformer",
        "get_decoder_only_inputs", "get_encoder_decoder_inputs", "test_decoder_only",
    ]
    assert tr.nn is nn and tr.torch is torch and tr.random is random and tr.warnings is warnings
    assert (tr.Tuple, tr.Optional, tr.Literal) == (typing.Tuple, typing.Optional, typing.Literal)
    assert tr.PadMask is masks.PadMask and tr.CausalMask is masks.CausalMask
    assert tr.PositionalEncoding is PositionalEncoding
    assert tr.SelfAttentionDecoderLayer is decoder_blocks.SelfAttentionDecoderLayer
    assert tr.CrossAttentionDecoderLayer is decoder_blocks.CrossAttentionDecoderLayer
    assert tr.SelfAttentionEncoderLayer is encoder_blocks.SelfAttentionEncoderLayer
    assert tr.SpeechFrontend is speech_frontend.SpeechFrontend
    assert tr.summary.__module__.startswith("torchinfo")
    for cls in (DecoderOnlyTransformer, EncoderDecoderTransformer):
        assert cls.__module__ == "velmora.model.transformers" and cls.__bases__ == (nn.Module,)


def test_package_reexports_the_models(run_python):
    assert velmora.model.DecoderOnlyTransformer is DecoderOnlyTransformer
    assert velmora.model.EncoderDecoderTransformer is EncoderDecoderTransformer
    # Either way in, in a fresh interpreter: no import cycle.
    for first in ("from velmora.model import EncoderDecoderTransformer as E",
                  "from velmora.model.transformers import EncoderDecoderTransformer as E"):
        result = run_python(
            f"{first}\n"
            "import velmora.model, velmora.model.transformers as t\n"
            "assert velmora.model.EncoderDecoderTransformer is E is t.EncoderDecoderTransformer\n"
            "assert velmora.model.DecoderOnlyTransformer is t.DecoderOnlyTransformer\n"
        )
        assert result.returncode == 0, result.stderr


def test_package_namespace_holds_the_models_and_submodules_only():
    for name in dir(velmora.model):
        if not name.startswith("_"):
            value = getattr(velmora.model, name)
            assert name in velmora.model.__all__ or value.__name__ == f"velmora.model.{name}", name


def test_missing_torchinfo_fails_the_models_only(run_python):
    result = run_python(
        "import sys\n"
        "sys.modules['torchinfo'] = None\n"
        "import velmora.model.masks\n"  # a layer module still loads
        "try:\n"
        "    from velmora.model import DecoderOnlyTransformer\n"
        "except ImportError as e:\n"
        "    print(type(e).__name__, e.name)\n"
    )
    assert result.stdout.strip() == "ModuleNotFoundError torchinfo", result.stderr


# ---------------------------------------------------------------------------
# Positional encoding


def test_positional_encoding_holds_no_state_and_keeps_dtype():
    pe = PositionalEncoding(6, 10)
    assert list(pe.parameters()) == [] and pe.state_dict() == {}
    x = torch.zeros(2, 4, 6)
    out = pe(x)
    assert out.shape == x.shape
    assert torch.equal(out[0, 0], torch.tensor([0.0, 1.0, 0.0, 1.0, 0.0, 1.0]))  # sin 0, cos 0
    assert torch.allclose(out[0, 3, :2], torch.tensor([math.sin(3), math.cos(3)]))
    assert torch.equal(out[0], out[1])
    for dtype in (torch.float16, torch.float64):
        assert pe(x.to(dtype)).dtype == dtype
    with torch.autocast("cpu", dtype=torch.float16):
        assert pe(torch.zeros(1, 3, 6, dtype=torch.float16)).dtype == torch.float16


@pytest.mark.parametrize("d_model", [6, 7])
def test_positional_encoding_beyond_max_len(d_model):
    pe = PositionalEncoding(d_model, 5)
    long = pe(torch.zeros(1, 12, d_model))
    assert long.shape == (1, 12, d_model)
    assert torch.allclose(long[:, :5], pe(torch.zeros(1, 5, d_model)))
    assert torch.allclose(long, PositionalEncoding(d_model, 12)(torch.zeros(1, 12, d_model)))


# ---------------------------------------------------------------------------
# Construction

LM_ARGS = ["num_layers", "d_model", "num_heads", "d_ff", "dropout", "max_len", "num_classes"]
LM_VALID = [2, 16, 4, 32, 0.0, 20, C]


@pytest.mark.parametrize(
    "changes, error, message",
    [
        ({"num_layers": "2"}, TypeError, arg_type("num_layers", "int", "str")),
        ({"d_model": None}, TypeError, arg_type("d_model", "int", "NoneType")),
        ({"num_classes": [C]}, TypeError, arg_type("num_classes", "int", "list")),
        ({"max_len": math.inf}, OverflowError, None),
        ({"dropout": "0.1"}, TypeError, None),
        ({"layer_drop_rate": None}, TypeError, None),
        # the first bad argument decides
        ({"num_heads": "x", "d_ff": "y"}, TypeError, arg_type("num_heads", "int", "str")),
        ({"dropout": "x", "max_len": "y"}, TypeError, "must be real number, not str"),
        ({"max_len": "y", "num_classes": "z", "layer_drop_rate": "w"}, TypeError, arg_type("max_len", "int", "str")),
    ],
)
def test_lm_constructor_refusals(changes, error, message):
    with pytest.raises(error) as info:
        small_lm(**changes)
    if message is not None:
        assert message in str(info.value)


def test_lm_constructor_binding_and_conversions():
    with pytest.raises(TypeError):
        DecoderOnlyTransformer(*LM_VALID[:6])
    with pytest.raises(TypeError):
        DecoderOnlyTransformer(*LM_VALID, False, 0.0, None)
    with pytest.raises(TypeError):
        small_lm(bogus=1)
    m = DecoderOnlyTransformer(2.0, 16.9, 4, 32, 0, 20, C, "yes", 1)
    assert len(m.dec_layers) == 2 and m.num_layers == 2 and type(m.num_layers) is int
    assert m.target_embedding.embedding_dim == 16
    assert m.layer_drop_rate == 1.0 and type(m.layer_drop_rate) is float
    assert m.dropout.p == 0.0 and type(m.dropout.p) is float
    assert m.final_linear.weight is m.target_embedding.weight
    assert own_attrs(m) == [
        "max_len", "layer_drop_rate", "num_classes", "num_layers",
        "dec_layers", "target_embedding", "positional_encoding", "final_linear", "dropout", "norm",
    ]
    assert len(small_lm(num_layers=-3).dec_layers) == 0


ASR_INTS = ["input_dim", "time_reduction", "num_encoder_blocks", "num_encoder_heads", "d_ff_encoder",
            "num_decoder_blocks", "num_decoder_heads", "d_ff_decoder", "d_model", "max_len", "num_classes"]


@pytest.mark.parametrize(
    "changes, error, message",
    [(({name: "1"}), TypeError, arg_type(name, "int", "str")) for name in ASR_INTS]
    + [
        ({"dropout": None}, TypeError, "must be real number, not NoneType"),
        ({"layer_drop_rate": "0"}, TypeError, "must be real number, not str"),
        ({"d_model": 1.5j}, TypeError, None),
        ({"reduction_method": "bogus"}, ValueError, "reduction_method must be 'conv', 'lstm', or 'both'"),
        ({"input_dim": 0}, ValueError, "All dimension values must be positive"),
        ({"dropout": 1.0}, ValueError, "Dropout rate must be between 0 and 1"),
        # the first bad argument decides; the front end's checks come after every conversion
        ({"time_reduction": "x", "d_model": "y"}, TypeError, arg_type("time_reduction", "int", "str")),
        ({"dropout": "x", "num_classes": "y"}, TypeError, "must be real number, not str"),
        ({"reduction_method": "bogus", "max_len": "y"}, TypeError, arg_type("max_len", "int", "str")),
        ({"reduction_method": "bogus", "layer_drop_rate": "y"}, TypeError, "must be real number, not str"),
    ],
)
def test_asr_constructor_refusals(changes, error, message):
    with pytest.raises(error) as info:
        small_asr(**changes)
    if message is not None:
        assert message in str(info.value)


def test_asr_constructor_binding_and_conversions():
    with pytest.raises(TypeError):
        EncoderDecoderTransformer(*list(ASR_ARGS.values())[:12])
    with pytest.raises(TypeError):
        small_asr(num_layers=2)
    m = EncoderDecoderTransformer(*ASR_ARGS.values(), [0], True, 0, None)
    assert own_attrs(m) == [
        "max_len", "layer_drop_rate", "num_classes", "num_encoder_blocks", "num_decoder_blocks",
        "skip_encoder_pe", "skip_decoder_pe",
        "enc_layers", "dec_layers", "source_embedding", "target_embedding", "positional_encoding",
        "final_linear", "dropout", "encoder_norm", "decoder_norm", "ctc_head",
    ]
    assert m.final_linear.weight is m.target_embedding.weight
    assert m.layer_drop_rate == 1.0 and type(m.layer_drop_rate) is float
    assert (m.skip_encoder_pe, m.skip_decoder_pe) == (False, False)
    assert small_asr(skip_encoder_pe="yes").skip_encoder_pe is True
    m = small_asr(num_encoder_blocks=3.7, num_decoder_blocks=True)
    assert (len(m.enc_layers), len(m.dec_layers)) == (3, 1)
    assert isinstance(m.ctc_head[1], nn.LogSoftmax) and m.ctc_head[1].dim == -1


def keys_in_order(model):
    """The state-dict keys, each run of sublayer keys folded to its layer's child."""
    out = []
    for key in model.state_dict():
        parts = key.split(".")
        folded = ".".join(parts[:3]) if parts[0] in ("enc_layers", "dec_layers") else key
        if folded.startswith("source_embedding"):
            folded = ".".join(parts[:2])
        if not out or out[-1] != folded:
            out.append(folded)
    return out


@pytest.mark.parametrize("tying", [False, True])
def test_state_dict_keys_in_order(tying):
    assert keys_in_order(small_lm(weight_tying=tying)) == [
        "dec_layers.0.self_attn", "dec_layers.0.ffn", "dec_layers.1.self_attn", "dec_layers.1.ffn",
        "target_embedding.weight", "final_linear.weight", "final_linear.bias", "norm.weight", "norm.bias",
    ]
    assert keys_in_order(small_asr(weight_tying=tying, num_encoder_blocks=1, reduction_method="both")) == [
        "enc_layers.0.self_attn", "enc_layers.0.ffn",
        "dec_layers.0.self_attn", "dec_layers.0.cross_attn", "dec_layers.0.ffn",
        "dec_layers.1.self_attn", "dec_layers.1.cross_attn", "dec_layers.1.ffn",
        "source_embedding.cnn", "source_embedding.blstm",
        "target_embedding.weight", "final_linear.weight", "final_linear.bias", "encoder_norm.weight",
        "encoder_norm.bias", "decoder_norm.weight", "decoder_norm.bias", "ctc_head.0.weight", "ctc_head.0.bias",
    ]


@pytest.mark.parametrize("build", [small_lm, small_asr])
def test_weight_tying_shares_one_parameter(build):
    m = build(weight_tying=True)
    assert m.final_linear.weight is m.target_embedding.weight
    assert sum(p is m.target_embedding.weight for p in m.parameters()) == 1
    state = m.state_dict()
    assert torch.equal(state["final_linear.weight"], state["target_embedding.weight"])
    with torch.no_grad():
        m.final_linear.weight[0, 0] = 5.0
    assert m.target_embedding.weight[0, 0] == 5.0
    untied = build()
    assert untied.final_linear.weight is not untied.target_embedding.weight
    if isinstance(m, EncoderDecoderTransformer):
        assert m.ctc_head[0].weight is not m.target_embedding.weight


@pytest.mark.parametrize("build", [small_lm, small_asr])
def test_deepcopy_and_state_dict_round_trip(build):
    torch.manual_seed(1)
    m = build(weight_tying=True).eval()
    twin = copy.deepcopy(m)
    assert twin.final_linear.weight is twin.target_embedding.weight
    pickled = pickle.loads(pickle.dumps(m))
    assert type(pickled) is type(m) and pickled.final_linear.weight is pickled.target_embedding.weight
    torch.manual_seed(2)
    fresh = build(weight_tying=True).eval()
    fresh.load_state_dict(m.state_dict())
    feats, targets, feat_lengths, target_lengths = speech_batch()
    if isinstance(m, EncoderDecoderTransformer):
        outs = [model(feats, targets, feat_lengths, target_lengths)[0] for model in (m, twin, fresh, pickled)]
    else:
        outs = [model(targets, target_lengths)[0] for model in (m, twin, fresh, pickled)]
    assert all(torch.equal(outs[0], out) for out in outs[1:])


# ---------------------------------------------------------------------------
# Language model passes


def test_lm_forward_masks_and_keys():
    m = small_lm(num_layers=3).eval()
    log = []
    m.dec_layers = nn.ModuleList(SpyLayer(log, 1) for _ in range(2))
    targets = torch.randint(0, C, (2, 5))
    logits, att = m(targets)
    assert logits.shape == (2, 5, C) and list(att) == ["layer1_dec_self", "layer2_dec_self"]
    for args, kwargs in log:
        assert args == () and kwargs["key_padding_mask"] is None
        assert torch.equal(kwargs["attn_mask"], torch.ones(5, 5, dtype=torch.bool).triu(1))
    log.clear()
    m(targets, torch.tensor([5, 2]))
    assert log[0][1]["key_padding_mask"].tolist() == [[False] * 5, [False, False, True, True, True]]
    assert log[1][1]["key_padding_mask"] is log[0][1]["key_padding_mask"]  # built once per pass


def test_lm_training_needs_lengths_before_anything(draws):
    d = draws()
    m = small_lm(layer_drop_rate=0.5)
    with pytest.raises(ValueError, match=TARGETS_REQUIRED):
        m(torch.zeros(2, 3, dtype=torch.long))
    assert d.count == 0


def test_lm_score_is_the_last_position_of_forward():
    torch.manual_seed(0)
    m = small_lm(dropout=0.1, weight_tying=True)
    prompts = torch.randint(0, C, (3, 4))
    with pytest.raises(ValueError, match=LM_SCORE):
        m.score(prompts)
    m.eval()
    assert torch.equal(m.score(prompts), m(prompts)[0][:, -1, :])
    assert m.score(batch_prompts=prompts[:, :1]).shape == (3, C)
    with pytest.raises(TypeError):
        m.score(prompts, None)


def test_lm_score_bypasses_module_hooks():
    m = small_lm().eval()
    calls = []
    m.register_forward_hook(lambda *a: calls.append(1))
    m.score(torch.zeros(1, 2, dtype=torch.long))
    assert calls == []


# ---------------------------------------------------------------------------
# What the models compute: the children composed by hand
#
# Each model is compared with its own children called in the documented order,
# with masks built here.  In evaluation mode this pins every norm and the
# positional encodings; in training mode (same seed for both, no layer drop) the
# dropout masks come out of one generator in one order, so a dropout module that
# is left out, added or moved changes the result as well.


def pad_mask(lengths, size):
    return torch.arange(size)[None, :] >= lengths[:, None]  # (B, T), True at padding


def causal_mask(size):
    return torch.ones(size, size, dtype=torch.bool).triu(1)  # (T, T), True above the diagonal


def lm_by_hand(m, targets, lengths):
    x = m.dropout(m.positional_encoding(m.target_embedding(targets)))
    mask, causal = pad_mask(lengths, targets.size(1)), causal_mask(targets.size(1))
    for layer in m.dec_layers:
        x, _ = layer(x, key_padding_mask=mask, attn_mask=causal)
    return m.final_linear(m.norm(x))


def asr_by_hand(m, feats, targets, feat_lengths, target_lengths):
    x, lengths = m.source_embedding(feats, feat_lengths)
    x = m.dropout(m.positional_encoding(x))
    src_mask = pad_mask(lengths, x.size(1))
    for layer in m.enc_layers:
        x, _ = layer(x, key_padding_mask=src_mask)
    x = m.encoder_norm(x)
    log_probs = m.ctc_head(x).transpose(0, 1)
    y = m.dropout(m.positional_encoding(m.target_embedding(targets)))
    tgt_mask, causal = pad_mask(target_lengths, targets.size(1)), causal_mask(targets.size(1))
    for layer in m.dec_layers:
        y, _, _ = layer(y, x, dec_key_padding_mask=tgt_mask, enc_key_padding_mask=src_mask, attn_mask=causal)
    return m.final_linear(m.decoder_norm(y)), log_probs, lengths


@pytest.mark.parametrize("training", [False, True], ids=["eval", "train"])
def test_lm_is_its_layers_composed_by_hand(training):
    torch.manual_seed(0)
    m = small_lm(num_layers=2, dropout=0.3).train(training)
    targets = torch.randint(0, C, (3, 7))
    lengths = torch.tensor([7, 4, 1])
    torch.manual_seed(1)
    logits, _ = m(targets, lengths)
    torch.manual_seed(1)
    expected = lm_by_hand(m, targets, lengths)
    assert torch.equal(logits, expected)
    # the two modes differ only by dropout, which is on in training
    assert torch.equal(logits, m.eval()(targets, lengths)[0]) == (not training)


@pytest.mark.parametrize("training", [False, True], ids=["eval", "train"])
def test_asr_is_its_layers_composed_by_hand(training):
    m = small_asr(dropout=0.3).train(training)
    feats, targets, feat_lengths, target_lengths = speech_batch()
    torch.manual_seed(1)
    seq_out, _, ctc_inputs = m(feats, targets, feat_lengths, target_lengths)
    torch.manual_seed(1)
    expected, log_probs, lengths = asr_by_hand(m, feats, targets, feat_lengths, target_lengths)
    assert torch.equal(seq_out, expected)
    assert torch.equal(ctc_inputs["log_probs"], log_probs) and torch.equal(ctc_inputs["lengths"], lengths)
    assert torch.equal(seq_out, m.eval()(feats, targets, feat_lengths, target_lengths)[0]) == (not training)


# ---------------------------------------------------------------------------
# Layer drop


@pytest.mark.parametrize(
    "values, expected",
    [
        ([0.9, 0.1, 0.7], ["layer1_dec_self", "layer3_dec_self"]),
        ([0.2, 0.2, 0.2], []),
        ([0.5, 0.3, 0.29], ["layer1_dec_self", "layer2_dec_self"]),  # skipped strictly below the rate
    ],
)
def test_lm_layer_drop(draws, values, expected):
    m = small_lm(num_layers=3, layer_drop_rate=0.3)
    d = draws(values)
    logits, att = m(torch.zeros(2, 4, dtype=torch.long), torch.tensor([4, 4]))
    assert list(att) == expected and d.count == 3 and logits.shape == (2, 4, C)


@pytest.mark.parametrize("build", [small_lm, small_asr])
def test_no_draw_in_eval_or_at_rate_zero(draws, build):
    d = draws()
    feats, targets, feat_lengths, target_lengths = speech_batch()

    def run(m):
        if isinstance(m, EncoderDecoderTransformer):
            return m(feats, targets, feat_lengths, target_lengths)[1]
        return m(targets, target_lengths)[1]

    assert len(run(build(layer_drop_rate=0.0))) > 0
    assert len(run(build(layer_drop_rate=-1.0))) > 0
    assert len(run(build(layer_drop_rate=0.9).eval())) > 0
    assert d.count == 0


def test_lm_layer_drop_reads_rate_and_mode_afresh(draws):
    m = small_lm(num_layers=3, layer_drop_rate=0.5)

    class Switch(nn.Module):
        def forward(self, x, **kwargs):
            m.layer_drop_rate = 0.0
            return x, torch.zeros(1)

    m.dec_layers[0] = Switch()
    d = draws([0.9])
    _, att = m(torch.zeros(1, 2, dtype=torch.long), torch.tensor([2]))
    assert d.count == 1 and list(att) == ["layer1_dec_self", "layer2_dec_self", "layer3_dec_self"]


def test_asr_layer_drop_encoder_draws_first(draws):
    m = small_asr(num_encoder_blocks=4, num_decoder_blocks=3, layer_drop_rate=0.5)
    # encoder: run, run, skip, run; decoder: skip, run, run
    d = draws([0.9, 0.6, 0.1, 0.7, 0.4, 0.8, 0.99])
    feats, targets, feat_lengths, target_lengths = speech_batch()
    _, att, _ = m(feats, targets, feat_lengths, target_lengths)
    assert list(att) == [
        "layer1_enc_self", "layer2_enc_self", "layer4_enc_self",
        "layer2_dec_self", "layer2_dec_cross", "layer3_dec_self", "layer3_dec_cross",
    ]
    assert d.count == 7


def test_asr_everything_dropped_leaves_the_norms(draws):
    m = small_asr(layer_drop_rate=1.0)
    draws([0.5] * 4)
    feats, targets, feat_lengths, target_lengths = speech_batch()
    x_enc, _, att, _ = m.encode(feats, feat_lengths)
    embedded, _ = m.source_embedding(feats, feat_lengths)
    assert att == {} and torch.allclose(x_enc, m.encoder_norm(m.positional_encoding(embedded)))


# ---------------------------------------------------------------------------
# Recogniser passes


def test_asr_encode_outputs():
    m = small_asr().eval()
    feats, _, feat_lengths, _ = speech_batch()
    x_enc, pad_mask_src, att, ctc_inputs = m.encode(feats, feat_lengths)
    lengths = m.source_embedding(feats, feat_lengths)[1]
    assert lengths.tolist() == [9, 6, 2]  # conv 2 x 2
    assert x_enc.shape == (3, 9, 16) and list(att) == ["layer1_enc_self", "layer2_enc_self"]
    assert pad_mask_src.tolist() == [[False] * 9, [False] * 6 + [True] * 3, [False] * 2 + [True] * 7]
    assert list(ctc_inputs) == ["log_probs", "lengths"]
    assert ctc_inputs["lengths"] is not feat_lengths and torch.equal(ctc_inputs["lengths"], lengths)
    log_probs = ctc_inputs["log_probs"]
    assert log_probs.shape == (9, 3, C)
    assert torch.allclose(log_probs.exp().sum(-1), torch.ones(9, 3))
    assert torch.allclose(log_probs, m.ctc_head(x_enc).transpose(0, 1))


def test_asr_forward_is_encode_then_decode():
    m = small_asr(num_encoder_blocks=1).eval()
    feats, targets, feat_lengths, target_lengths = speech_batch()
    seq_out, att, ctc_inputs = m(feats, targets, feat_lengths, target_lengths)
    x_enc, pad_mask_src, _, _ = m.encode(feats, feat_lengths)
    dec_out, _ = m.decode(targets, x_enc, target_lengths, pad_mask_src)
    assert seq_out.shape == (3, 6, C) and torch.equal(seq_out, dec_out)
    assert list(att) == ["layer1_enc_self", "layer1_dec_self", "layer1_dec_cross", "layer2_dec_self",
                         "layer2_dec_cross"]
    assert att["layer1_dec_cross"].shape == (3, 6, 9) and att["layer2_dec_self"].shape == (3, 6, 6)


def test_asr_decode_masks_and_warning():
    m = small_asr()
    log = []
    m.dec_layers = nn.ModuleList([SpyLayer(log, 2)])
    enc = torch.zeros(2, 5, 16)
    src_mask = torch.zeros(2, 5, dtype=torch.bool)
    with pytest.warns(UserWarning) as record:
        _, att = m.decode(torch.zeros(2, 3, dtype=torch.long), enc, None, src_mask)
    assert [str(w.message) for w in record] == [NO_TARGET_MASK]
    assert list(att) == ["layer1_dec_self", "layer1_dec_cross"]
    args, kwargs = log[-1]
    assert args[0] is enc and kwargs["dec_key_padding_mask"] is None and kwargs["enc_key_padding_mask"] is src_mask
    assert kwargs["attn_mask"].tolist() == torch.ones(3, 3, dtype=torch.bool).triu(1).tolist()
    m.decode(torch.zeros(2, 3, dtype=torch.long), enc, torch.tensor([3, 1]))
    assert log[-1][1]["dec_key_padding_mask"].tolist() == [[False] * 3, [False, True, True]]
    assert log[-1][1]["enc_key_padding_mask"] is None
    m.eval()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        m.decode(torch.zeros(2, 3, dtype=torch.long), enc)


def test_asr_warning_goes_through_the_modules_warnings(monkeypatch):
    seen = []

    class FakeWarnings:
        @staticmethod
        def warn(message):
            seen.append(message)

    monkeypatch.setattr(tr, "warnings", FakeWarnings)
    small_asr().decode(torch.zeros(1, 2, dtype=torch.long), torch.zeros(1, 3, 16))
    assert seen == [NO_TARGET_MASK]


@pytest.mark.parametrize(
    "sources, targets, message",
    [(None, None, TARGETS_REQUIRED), ("given", None, TARGETS_REQUIRED), (None, "given", SOURCES_REQUIRED)],
)
def test_asr_training_needs_both_lengths(draws, sources, targets, message):
    d = draws()
    feats, tokens, feat_lengths, target_lengths = speech_batch()
    m = small_asr(layer_drop_rate=0.5)
    with pytest.raises(ValueError, match=message):
        m(feats, tokens, feat_lengths if sources else None, target_lengths if targets else None)
    assert d.count == 0


def test_asr_eval_without_target_lengths_is_silent_and_unmasked():
    m = small_asr().eval()
    feats, targets, feat_lengths, _ = speech_batch()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        seq_out, _, _ = m(feats, targets, feat_lengths)
    x_enc, mask, _, _ = m.encode(feats, feat_lengths)
    assert torch.equal(seq_out, m.decode(targets, x_enc, None, mask)[0])


def test_asr_score_is_the_last_position_of_decode():
    torch.manual_seed(0)
    m = small_asr(dropout=0.1)
    feats, targets, feat_lengths, _ = speech_batch()
    x_enc, mask, _, _ = m.encode(feats, feat_lengths)
    with pytest.raises(ValueError) as info:
        m.score(targets, x_enc, mask)
    assert str(info.value) == ASR_SCORE
    m.eval()
    x_enc, mask, _, _ = m.encode(feats, feat_lengths)
    assert torch.equal(m.score(targets, x_enc, mask), m.decode(targets, x_enc, None, mask)[0][:, -1, :])
    assert m.score(targets[:, :1], x_enc, None).shape == (3, C)
    with pytest.raises(TypeError):
        m.score(targets, x_enc)


@pytest.mark.parametrize("flag, side", [("skip_encoder_pe", "enc"), ("skip_decoder_pe", "dec")])
def test_asr_skip_positional_encoding(flag, side):
    calls = []
    m = small_asr(**{flag: True}).eval()
    m.positional_encoding.register_forward_hook(lambda mod, args, out: calls.append(args[0].shape[1]))
    feats, targets, feat_lengths, target_lengths = speech_batch()
    m(feats, targets, feat_lengths, target_lengths)
    assert calls == ([6] if side == "enc" else [9])


def test_asr_runs_the_current_layer_lists():
    m = small_asr(num_encoder_blocks=3, num_decoder_blocks=3).eval()
    m.enc_layers = nn.ModuleList(list(m.enc_layers)[1:])
    m.dec_layers = nn.ModuleList()
    feats, targets, feat_lengths, target_lengths = speech_batch()
    _, att, _ = m(feats, targets, feat_lengths, target_lengths)
    assert list(att) == ["layer1_enc_self", "layer2_enc_self"] and m.num_encoder_blocks == 3
    assert not any(k.startswith("dec_layers") for k in m.state_dict())
    assert "enc_layers.1.ffn.linear1.weight" in m.state_dict() and "enc_layers.2.ffn.linear1.weight" not in m.state_dict()


@pytest.mark.parametrize("method, frames", [("conv", 4), ("lstm", 4), ("both", 10)])
def test_asr_training_step_under_float16_autocast(method, frames):
    """A zero-length target and an utterance that the front end shortens to
    (almost) nothing still give a finite loss and finite gradients."""
    torch.manual_seed(0)
    m = small_asr(reduction_method=method, dropout=0.1, layer_drop_rate=0.0)
    feats = torch.randn(3, 40, 20)
    feat_lengths = torch.tensor([40, 30, frames])
    targets = torch.randint(1, C, (3, 6))
    target_lengths = torch.tensor([6, 0, 2])
    golden = torch.where(torch.arange(6) < target_lengths[:, None], targets, 0)
    with torch.autocast("cpu", dtype=torch.float16):
        seq_out, _, ctc_inputs = m(feats, targets, feat_lengths, target_lengths)
        ce = nn.functional.cross_entropy(seq_out.reshape(-1, C).float(), golden.reshape(-1), ignore_index=0)
        ctc = nn.functional.ctc_loss(ctc_inputs["log_probs"].float(), golden, ctc_inputs["lengths"],
                                     target_lengths, blank=0, zero_infinity=True)
        loss = ce + 0.3 * ctc
    assert seq_out.dtype == torch.float16 and torch.isfinite(loss)
    loss.backward()
    assert all(torch.isfinite(p.grad).all() for p in m.parameters() if p.grad is not None)


# ---------------------------------------------------------------------------
# Start from a pretrained decoder

SELF_ATTN, FFN = 1120, 1104  # parameter counts of one layer's blocks at width 16, d_ff 32


def lm_checkpoint(tmp_path, num_layers=2, **kwargs):
    torch.manual_seed(3)
    lm = small_lm(num_layers=num_layers, **kwargs)
    path = tmp_path / "lm.pth"
    torch.save({"epoch": 4, "model_state_dict": lm.state_dict(), "best_metric": 1.5}, path)
    return str(path), lm.state_dict()


def pretrained_lines(path, found):
    lines = [
        "", "=== Initializing Encoder-Decoder from Pretrained Decoder ===", f"Loading checkpoint from: {path}",
        "", "Creating new encoder-decoder model...", "Loading pretrained decoder weights...",
        "", "Transferring shared components:",
        "  - Transferring target_embedding. (176 parameters)",
        "  - Transferring final_linear. (187 parameters)",
        "  - Transferring norm. (32 parameters)",
        "", f"Transferring decoder layers (found {found} layers):",
    ]
    for i in range(found):
        lines += ["", f"Layer {i + 1}/{found}:",
                  f"  - Transferring dec_layers.{i}.self_attn. ({SELF_ATTN:,} parameters)",
                  f"  - Transferring dec_layers.{i}.ffn. ({FFN:,} parameters)"]
    return lines + ["", "Collecting new parameters...", "", "=== Initialization Complete ===", ""]


@pytest.mark.parametrize("lm_layers, found", [(2, 2), (3, 2), (1, 1), (0, 0)])
def test_from_pretrained_decoder(tmp_path, capsys, lm_layers, found):
    path, state = lm_checkpoint(tmp_path, lm_layers)
    model, info = EncoderDecoderTransformer.from_pretrained_decoder(path, dict(ASR_ARGS))
    assert capsys.readouterr().out.split("\n") == pretrained_lines(path, found)
    assert type(model) is EncoderDecoderTransformer and model.training
    assert list(info) == ["transferred", "new"]
    own = dict(model.named_parameters())
    expected = ["target_embedding.weight", "final_linear.weight", "final_linear.bias", "norm.weight", "norm.bias"]
    expected += [k for i in range(found) for k in state if k.startswith((f"dec_layers.{i}.self_attn.",
                                                                         f"dec_layers.{i}.ffn."))]
    assert [name for name, _ in info["transferred"]] == expected
    for name, param in info["transferred"]:
        assert torch.equal(param, state[name])
        target = "decoder_norm" + name[len("norm"):] if name.startswith("norm.") else name
        assert param is own[target]
    transferred_ids = {id(p) for _, p in info["transferred"]}
    assert [name for name, _ in info["new"]] == [n for n, p in own.items() if id(p) not in transferred_ids]
    new_names = [name for name, _ in info["new"]]
    for i in range(2):  # the recogniser's two decoder layers: transferred or new
        assert (f"dec_layers.{i}.self_attn.norm.weight" in new_names) == (i >= found)
        assert (f"dec_layers.{i}.ffn.linear1.weight" in new_names) == (i >= found)
    assert "dec_layers.0.cross_attn.norm.weight" in new_names and "ctc_head.0.weight" in new_names


def test_from_pretrained_decoder_with_tying_and_a_subclass(tmp_path, capsys):
    class Recogniser(EncoderDecoderTransformer):
        pass

    path, state = lm_checkpoint(tmp_path)
    model, info = Recogniser.from_pretrained_decoder(config={**ASR_ARGS, "weight_tying": True},
                                                     decoder_checkpoint_path=path)
    assert type(model) is Recogniser
    shared = model.target_embedding.weight
    assert model.final_linear.weight is shared and torch.equal(shared, state["final_linear.weight"])
    names = [name for name, p in info["transferred"] if p is shared]
    assert names == ["target_embedding.weight", "final_linear.weight"]
    assert all(p is not shared for _, p in info["new"])
    assert "  - Transferring final_linear. (187 parameters)" in capsys.readouterr().out.split("\n")


class Foreign:
    ran = []

    def __reduce__(self):
        return (Foreign.ran.append, ("code ran",))


@pytest.mark.parametrize(
    "case, error, last_line",
    [
        ("path object", TypeError, None),
        ("str subclass", TypeError, None),
        ("dict subclass", TypeError, None),
        ("missing file", FileNotFoundError, "Loading pretrained decoder weights..."),
        ("foreign object", Exception, "Loading pretrained decoder weights..."),
        ("bare state dict", KeyError, "Loading pretrained decoder weights..."),
        ("no mapping", AttributeError, "Transferring shared components:"),
        ("other width", RuntimeError, "  - Transferring target_embedding. (176 parameters)"),
        ("no norm", RuntimeError, "  - Transferring norm. (32 parameters)"),
        ("bad config", TypeError, "Creating new encoder-decoder model..."),
    ],
)
def test_from_pretrained_decoder_refusals(tmp_path, capsys, case, error, last_line):
    import collections
    import pathlib

    path, state = lm_checkpoint(tmp_path)
    config = dict(ASR_ARGS)
    target = tmp_path / "other.pth"
    if case == "path object":
        path = pathlib.Path(path)
    elif case == "str subclass":
        path = type("S", (str,), {})(path)
    elif case == "dict subclass":
        config = collections.OrderedDict(config)
    elif case == "missing file":
        path = str(tmp_path / "absent.pth")
    elif case == "bad config":
        config["num_layers"] = 2
    else:
        payload = {
            "foreign object": {"model_state_dict": state, "extra": Foreign()},
            "bare state dict": state,
            "no mapping": {"model_state_dict": [1, 2]},
            "other width": {"model_state_dict": small_lm(d_model=8, num_heads=2).state_dict()},
            "no norm": {"model_state_dict": {k: v for k, v in state.items() if not k.startswith("norm.")}},
        }[case]
        torch.save(payload, target)
        path = str(target)
    with pytest.raises(error) as info:
        EncoderDecoderTransformer.from_pretrained_decoder(path, config)
    lines = capsys.readouterr().out.split("\n")
    if last_line is None:
        assert lines == [""]
        assert str(info.value).startswith("Argument '")
    else:
        assert lines[-2] == last_line
    if case == "foreign object":
        assert Foreign.ran == [] and "weights_only" in str(info.value).lower().replace(" ", "_")
    if case == "bare state dict":
        assert info.value.args == ("model_state_dict",)


def test_from_pretrained_decoder_surface():
    import inspect

    assert str(inspect.signature(EncoderDecoderTransformer.from_pretrained_decoder)) == (
        "(decoder_checkpoint_path: str, config: dict) -> Tuple[ForwardRef('EncoderDecoderTransformer'), dict]"
    )
    assert isinstance(vars(EncoderDecoderTransformer)["from_pretrained_decoder"], classmethod)


# ---------------------------------------------------------------------------
# Parameter-group report


def test_log_param_groups(capsys):
    frozen = nn.Parameter(torch.zeros(1000, 3), requires_grad=False)
    groups = [
        {"params": [nn.Parameter(torch.zeros(1234)), frozen], "name": "encoder", "lr_factor": 0.1, "lr": 1.0},
        {"params": (nn.Parameter(torch.zeros(5)),), "name": 7, "lr_factor": 1},
        {"params": [], "name": "empty", "lr_factor": None},
        {"params": iter([nn.Parameter(torch.zeros(2))]), "name": "once", "lr_factor": 2.5},
    ]
    assert small_asr().log_param_groups(param_groups=groups) is None
    assert capsys.readouterr().out.split("\n") == [
        "", "Parameter groups:",
        "", "encoder:", "  Parameters: 4,234", "  Trainable: 1,234", "  LR factor: 0.1",
        "", "7:", "  Parameters: 5", "  Trainable: 5", "  LR factor: 1",
        "", "empty:", "  Parameters: 0", "  Trainable: 0", "  LR factor: None",
        "", "once:", "  Parameters: 2", "  Trainable: 0", "  LR factor: 2.5",  # the iterator is spent
        "", "Total parameters: 4,241", "Total trainable: 1,239", "",
    ]


@pytest.mark.parametrize(
    "groups, error, printed",
    [
        ([], None, ["", "Parameter groups:", "", "Total parameters: 0", "Total trainable: 0", ""]),
        (({"params": [], "name": "a", "lr_factor": 1},), TypeError, [""]),
        (type("L", (list,), {})(), TypeError, [""]),
        ([{"params": [], "name": "a", "lr": 0.1}], KeyError,
         ["", "Parameter groups:", "", "a:", "  Parameters: 0", "  Trainable: 0", ""]),
        ([{"params": [], "lr_factor": 1}], KeyError, ["", "Parameter groups:", ""]),
        ([["params"]], TypeError, ["", "Parameter groups:", ""]),
    ],
)
def test_log_param_groups_edges(capsys, groups, error, printed):
    m = small_asr()
    if error is None:
        m.log_param_groups(groups)
    else:
        with pytest.raises(error) as info:
            m.log_param_groups(groups)
        if printed == [""]:
            assert str(info.value) == arg_type("param_groups", "list", type(groups).__name__)
    assert capsys.readouterr().out.split("\n") == printed


# ---------------------------------------------------------------------------
# Demonstrations


@pytest.mark.parametrize("builder", [tr.get_decoder_only_inputs, tr.get_encoder_decoder_inputs])
def test_demonstration_inputs(builder):
    tokens, lengths = builder()
    assert tokens.shape == (8, 300) and tokens.dtype == torch.int64
    assert 0 <= tokens.min() and tokens.max() < 10000
    assert lengths.dtype == torch.get_default_dtype() and lengths.tolist() == [300.0] * 8
    tokens, lengths = builder(max_len=12.9, num_classes=True)
    assert tokens.shape == (8, 12) and tokens.max() == 0 and lengths.tolist() == [12.0] * 8
    with pytest.raises(TypeError) as info:
        builder(num_classes="5")
    assert str(info.value) == arg_type("num_classes", "int", "str")
    with pytest.raises(TypeError):
        builder(1, 2, 3)


def test_decoder_only_demonstration(capsys, monkeypatch):
    seen = []
    real = tr.summary

    def spy(model, **kwargs):
        seen.append((model, kwargs))
        return real(model, **kwargs)

    monkeypatch.setattr(tr, "summary", spy)
    assert tr.test_decoder_only(num_layers=2.5, num_heads=2, d_model=8, d_ff=16, dropout=0, max_len=6,
                                num_classes=13) is None
    out = capsys.readouterr().out
    assert "DecoderOnlyTransformer" in out and "Total params" in out
    (model, kwargs), = seen
    assert len(model.dec_layers) == 2 and model.target_embedding.embedding_dim == 8 and model.num_classes == 13
    assert model.final_linear.weight is not model.target_embedding.weight and model.layer_drop_rate == 0.0
    tokens, lengths = kwargs["input_data"]
    assert list(kwargs) == ["input_data"] and tokens.shape == (8, 6) and tokens.max() < 13
    assert lengths.tolist() == [6.0] * 8
    with pytest.raises(TypeError) as info:
        tr.test_decoder_only(max_len="6")
    assert str(info.value) == arg_type("max_len", "int", "str")
    with pytest.raises(TypeError):
        tr.test_decoder_only(dropout="0.1")
    assert capsys.readouterr().out == ""
