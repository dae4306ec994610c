import copy
import pickle

import pytest
import torch

from velmora.model import decoder_blocks
from velmora.model.decoder_blocks import CrossAttentionDecoderLayer, SelfAttentionDecoderLayer
from velmora.model.masks import CausalMask, PadMask


@pytest.mark.parametrize(
    "cls, children",
    [
        (SelfAttentionDecoderLayer, ["SelfAttentionLayer", "FeedForwardLayer"]),
        (CrossAttentionDecoderLayer, ["SelfAttentionLayer", "CrossAttentionLayer", "FeedForwardLayer"]),
    ],
)
def test_children_built_in_order_from_converted_arguments(monkeypatch, recorder, cls, children):
    recorder.install(monkeypatch, decoder_blocks)
    layer = cls(16, 8.0, 32.9)
    assert [name for name, _ in recorder.built] == children
    for name, args in recorder.built:
        assert args == ((16, 32, 0.1) if name == "FeedForwardLayer" else (16, 8, 0.1))
        assert [type(a) for a in args] == [int, int, float]
    assert list(layer._modules) == [{"SelfAttentionLayer": "self_attn", "CrossAttentionLayer": "cross_attn",
                                     "FeedForwardLayer": "ffn"}[c] for c in children]


def test_self_decoder_forward_passes_both_masks(monkeypatch, recorder):
    recorder.install(monkeypatch, decoder_blocks)
    layer = SelfAttentionDecoderLayer(4, 2, 8)
    x = torch.zeros(2, 3, 4)
    pad, causal = torch.zeros(2, 3, dtype=torch.bool), CausalMask(x)
    for kwargs, expected in [({}, (None, None)), ({"key_padding_mask": pad, "attn_mask": causal}, (pad, causal))]:
        recorder.calls.clear()
        out = layer(x, **kwargs)
        (_, args, kw), (_, ffn_args, _) = recorder.calls
        assert len(args) == 1 and args[0] is x
        assert kw.keys() == {"key_padding_mask", "attn_mask"}
        assert kw["key_padding_mask"] is expected[0] and kw["attn_mask"] is expected[1]
        assert type(out) is tuple and len(out) == 2 and out[1] is recorder.returned[-1]
        assert torch.equal(out[0], (x + 1) * 2)


def test_cross_decoder_routes_each_mask(monkeypatch, recorder):
    recorder.install(monkeypatch, decoder_blocks)
    layer = CrossAttentionDecoderLayer(4, 2, 8)
    x, enc = torch.zeros(2, 3, 4), torch.zeros(2, 7, 4)
    dec_pad, enc_pad, causal = torch.zeros(2, 3, dtype=torch.bool), torch.ones(2, 7, dtype=torch.bool), CausalMask(x)
    out = layer(x, enc, dec_key_padding_mask=dec_pad, enc_key_padding_mask=enc_pad, attn_mask=causal)
    (s_name, s_args, s_kw), (c_name, c_args, c_kw), (f_name, f_args, _) = recorder.calls
    assert (s_name, c_name, f_name) == ("SelfAttentionLayer", "CrossAttentionLayer", "FeedForwardLayer")
    assert s_args == (x,) and s_kw["key_padding_mask"] is dec_pad and s_kw["attn_mask"] is causal
    assert len(c_args) == 2 and torch.equal(c_args[0], x + 1) and c_args[1] is enc
    assert c_kw["key_padding_mask"] is enc_pad and c_kw.keys() == {"key_padding_mask", "attn_mask"}
    assert c_kw["attn_mask"] is None  # the causal mask never reaches cross-attention
    assert type(out) is tuple and len(out) == 3
    assert torch.equal(out[0], (x + 2) * 2)
    assert out[1] is recorder.returned[0] and out[2] is recorder.returned[1]


@pytest.mark.parametrize("result, error", [((1, 2, 3), ValueError), ((1,), ValueError), (7, TypeError)])
def test_attention_result_must_unpack_to_two(monkeypatch, recorder, result, error):
    recorder.install(monkeypatch, decoder_blocks)
    recorder.result = result
    with pytest.raises(error):
        SelfAttentionDecoderLayer(4, 2, 8)(torch.zeros(1, 2, 4))
    with pytest.raises(error):
        CrossAttentionDecoderLayer(4, 2, 8)(torch.zeros(1, 2, 4), torch.zeros(1, 3, 4))


def test_real_sublayers_shapes_and_causality():
    torch.manual_seed(0)
    layer = CrossAttentionDecoderLayer(8, 2, 16, dropout=0.0).eval()
    x, enc = torch.randn(2, 4, 8), torch.randn(2, 6, 8)
    enc_pad = PadMask(enc, torch.tensor([6, 0]))
    out, self_w, cross_w = layer(x, enc, PadMask(x, torch.tensor([4, 2])), enc_pad, CausalMask(x))
    assert out.shape == (2, 4, 8) and self_w.shape == (2, 4, 4) and cross_w.shape == (2, 4, 6)
    assert torch.isfinite(out).all() and torch.isfinite(cross_w).all()
    assert torch.triu(self_w[0], diagonal=1).abs().sum() == 0  # nothing attends ahead
    assert cross_w[1].abs().sum() == 0  # an empty encoder output gives no cross weights

    lm_layer = SelfAttentionDecoderLayer(8, 2, 16, dropout=0.0).eval()
    out, w = lm_layer(x, attn_mask=CausalMask(x))
    assert out.shape == (2, 4, 8) and w.shape == (2, 4, 4)


def test_state_dict_keys_line_up_between_layer_classes():
    lm_keys = list(SelfAttentionDecoderLayer(8, 2, 16).state_dict())
    asr_keys = list(CrossAttentionDecoderLayer(8, 2, 16).state_dict())
    assert [k for k in asr_keys if not k.startswith("cross_attn.")] == lm_keys
    prefixes = [k.split(".")[0] for k in asr_keys]
    assert prefixes == sorted(prefixes, key=["self_attn", "cross_attn", "ffn"].index)
    # a language model's layer loads into a recogniser's layer child by child
    lm = SelfAttentionDecoderLayer(8, 2, 16)
    asr = CrossAttentionDecoderLayer(8, 2, 16)
    asr.self_attn.load_state_dict(lm.self_attn.state_dict(), strict=True)
    asr.ffn.load_state_dict(lm.ffn.state_dict(), strict=True)
    for cls in (SelfAttentionDecoderLayer, CrossAttentionDecoderLayer):
        assert set(cls(8, 2, 16).__dict__) == set(torch.nn.Module().__dict__)


def test_pickle_and_deepcopy():
    layer = CrossAttentionDecoderLayer(8, 2, 16, dropout=0.0).eval()
    x, enc = torch.randn(1, 3, 8), torch.randn(1, 5, 8)
    for clone in (pickle.loads(pickle.dumps(layer)), copy.deepcopy(layer)):
        assert type(clone) is CrossAttentionDecoderLayer
        assert torch.allclose(clone(x, enc)[0], layer(x, enc)[0])


def test_surface():
    import inspect

    assert str(inspect.signature(SelfAttentionDecoderLayer.forward)) == (
        "(self, x: torch.Tensor, key_padding_mask: Optional[torch.Tensor] = None,"
        " attn_mask: Optional[torch.Tensor] = None) -> Tuple[torch.Tensor, torch.Tensor]"
    )
    assert list(inspect.signature(CrossAttentionDecoderLayer.forward).parameters) == [
        "self", "x", "enc_output", "dec_key_padding_mask", "enc_key_padding_mask", "attn_mask"]
    for cls in (SelfAttentionDecoderLayer, CrossAttentionDecoderLayer):
        assert cls.__doc__ and cls.forward.__doc__ and cls.__module__ == "velmora.model.decoder_blocks"
    with pytest.raises(TypeError):
        CrossAttentionDecoderLayer(8, 2, 16)(torch.zeros(1, 2, 8))  # enc_output missing


def test_missing_cross_attention_class_fails_import(run_python):
    result = run_python(
        "import sys, types\n"
        "import velmora.model\n"
        "fake = types.ModuleType('velmora.model.sublayers')\n"
        "fake.SelfAttentionLayer = fake.FeedForwardLayer = object\n"
        "sys.modules['velmora.model.sublayers'] = fake\n"
        "try:\n    import velmora.model.decoder_blocks\n"
        "except ImportError as e:\n    print(type(e).__name__, 'CrossAttentionLayer' in str(e))\n"
    )
    assert result.stdout.split() == ["ImportError", "True"], result.stderr


def test_imports_go_through_the_import_statement(import_calls):
    assert import_calls("velmora.model.decoder_blocks") == [
        ("torch.nn", None, 0),
        ("torch", None, 0),
        ("typing", ("Tuple", "Optional"), 0),
        ("sublayers", ("SelfAttentionLayer", "CrossAttentionLayer", "FeedForwardLayer"), 1),
    ]
