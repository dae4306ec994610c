import copy
import pickle

import pytest
import torch

from velmora.model import encoder_blocks
from velmora.model.encoder_blocks import SelfAttentionEncoderLayer
from velmora.model.masks import PadMask


def test_children_built_positionally_from_converted_arguments(monkeypatch, recorder):
    recorder.install(monkeypatch, encoder_blocks)
    layer = SelfAttentionEncoderLayer(512.0, 8.7, d_ff=True, dropout=0)
    assert recorder.built == [("SelfAttentionLayer", (512, 8, 0.0)), ("FeedForwardLayer", (512, 1, 0.0))]
    assert [type(v) for v in recorder.built[0][1]] == [int, int, float]
    assert list(layer._modules) == ["self_attn", "ffn"]
    SelfAttentionEncoderLayer(4, 2, 8)
    assert recorder.built[-2][1] == (4, 2, 0.1)


def test_forward_passes_only_the_padding_mask(monkeypatch, recorder):
    recorder.install(monkeypatch, encoder_blocks)
    layer = SelfAttentionEncoderLayer(4, 2, 8)
    x = torch.zeros(2, 3, 4)
    mask = torch.zeros(2, 3, dtype=torch.bool)
    for kwargs, expected_mask in [({}, None), ({"key_padding_mask": mask}, mask)]:
        recorder.calls.clear()
        out = layer(x, **kwargs)
        (name, args, kw), (ffn_name, ffn_args, ffn_kw) = recorder.calls
        assert name == "SelfAttentionLayer" and args[0] is x and len(args) == 1
        assert kw.keys() == {"key_padding_mask"} and kw["key_padding_mask"] is expected_mask
        assert ffn_name == "FeedForwardLayer" and ffn_kw == {}
        assert type(out) is tuple and len(out) == 2
        assert torch.equal(out[0], (x + 1) * 2) and out[1] is recorder.returned[-1]
    layer(x, mask)
    assert recorder.calls[-2][2]["key_padding_mask"] is mask


@pytest.mark.parametrize(
    "result, error",
    [([torch.zeros(1, 3, 4), torch.zeros(1, 3, 3)], None), ((1, 2, 3), ValueError), ((1,), ValueError), (None, TypeError)],
)
def test_self_attention_result_unpacking(monkeypatch, recorder, result, error):
    recorder.install(monkeypatch, encoder_blocks)
    layer = SelfAttentionEncoderLayer(4, 2, 8)
    recorder.result = result if result is not None else 5
    x = torch.zeros(1, 3, 4)
    if error is None:
        out, weights = layer(x)
        assert weights is result[1]
    else:
        with pytest.raises(error):
            layer(x)


def test_real_sublayers_shapes_and_state_dict():
    layer = SelfAttentionEncoderLayer(8, 2, 16, dropout=0.0)
    x = torch.randn(3, 5, 8)
    out, weights = layer(x, key_padding_mask=PadMask(x, torch.tensor([5, 2, 0])))
    assert out.shape == (3, 5, 8) and weights.shape == (3, 5, 5)
    assert torch.isfinite(out).all() and torch.isfinite(weights).all()
    assert weights[2].abs().sum() == 0  # zero-length utterance: no weights
    keys = list(layer.state_dict())
    assert keys and all(k.startswith(("self_attn.", "ffn.")) for k in keys)
    first_ffn = next(i for i, k in enumerate(keys) if k.startswith("ffn."))
    assert all(k.startswith("self_attn.") for k in keys[:first_ffn])
    assert set(layer.__dict__) == set(torch.nn.Module().__dict__)


def test_pickle_deepcopy_and_subclass():
    layer = SelfAttentionEncoderLayer(8, 2, 16, dropout=0.0).eval()
    x = torch.randn(2, 3, 8)
    for clone in (pickle.loads(pickle.dumps(layer)), copy.deepcopy(layer)):
        assert type(clone) is SelfAttentionEncoderLayer
        assert torch.allclose(clone(x)[0], layer(x)[0])

    class Scaled(SelfAttentionEncoderLayer):
        def __init__(self, *args):
            super().__init__(*args)
            self.scale = 3.0

        def forward(self, x, key_padding_mask=None):
            out, weights = super().forward(x, key_padding_mask)
            return out * self.scale, weights

    sub = Scaled(8, 2, 16, 0.0).eval()
    sub.load_state_dict(layer.state_dict())
    assert torch.allclose(sub(x)[0], layer(x)[0] * 3.0)


def test_surface():
    import inspect

    assert encoder_blocks.nn is torch.nn and encoder_blocks.torch is torch
    assert encoder_blocks.Tuple is not None and encoder_blocks.Optional is not None
    assert issubclass(SelfAttentionEncoderLayer, torch.nn.Module)
    assert SelfAttentionEncoderLayer.__module__ == "velmora.model.encoder_blocks"
    assert "(B, T, T)" in SelfAttentionEncoderLayer.forward.__doc__
    assert list(inspect.signature(SelfAttentionEncoderLayer).parameters) == ["d_model", "num_heads", "d_ff", "dropout"]
    assert str(inspect.signature(SelfAttentionEncoderLayer.forward)) == (
        "(self, x: torch.Tensor, key_padding_mask: Optional[torch.Tensor] = None)"
        " -> Tuple[torch.Tensor, torch.Tensor]"
    )


@pytest.mark.parametrize(
    "args, kwargs",
    [((4, 2), {}), ((4, 2, 8, 0.1, 1), {}), ((4, 2, 8), {"drop": 0.1}), ((4, 2, 8), {"d_model": 4})],
)
def test_bad_argument_lists(args, kwargs):
    with pytest.raises(TypeError):
        SelfAttentionEncoderLayer(*args, **kwargs)
    with pytest.raises(TypeError):
        SelfAttentionEncoderLayer(4, 2, 8)(torch.zeros(1, 2, 4), None, None)


@pytest.mark.parametrize("initializing", [False, True])
def test_missing_sublayer_class_fails_import(run_python, initializing):
    # the ImportError is the interpreter's own: same text as the statement
    # `from velmora.model.sublayers import FeedForwardLayer` gives
    result = run_python(
        "import sys, types, importlib.machinery\n"
        "import velmora.model\n"
        "fake = types.ModuleType('velmora.model.sublayers')\n"
        "fake.__file__ = 'sublayers.py'\n"
        "fake.__spec__ = importlib.machinery.ModuleSpec('velmora.model.sublayers', None)\n"
        f"fake.__spec__._initializing = {initializing}\n"
        "fake.SelfAttentionLayer = object\n"
        "sys.modules['velmora.model.sublayers'] = fake\n"
        "try:\n    from velmora.model.sublayers import FeedForwardLayer\n"
        "except ImportError as e:\n    expected = str(e)\n"
        "try:\n    import velmora.model.encoder_blocks\n"
        "except ImportError as e:\n    print(type(e).__name__, e.name, str(e) == expected)\n"
    )
    assert result.stdout.split() == ["ImportError", "velmora.model.sublayers", "True"], result.stderr


def test_imports_go_through_the_import_statement(import_calls):
    assert import_calls("velmora.model.encoder_blocks") == [
        ("torch.nn", None, 0),
        ("torch", None, 0),
        ("typing", ("Tuple", "Optional"), 0),
        ("sublayers", ("SelfAttentionLayer", "FeedForwardLayer"), 1),
    ]
