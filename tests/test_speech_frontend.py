"""Tests of velmora.model.speech_frontend: the BLSTM stage, the convolutional
subsampler, the front end that composes them, and the demonstrations."""
import math
import subprocess
import sys
import types

import pytest
import torch
import torch.nn as nn

from velmora.model import speech_frontend as sf
from velmora.model.speech_frontend import Conv2DSubsampling, SpeechFrontend, StackedBLSTMEmbedding

DIMS = "All dimension values must be positive"
DROPOUT = "Dropout rate must be between 0 and 1"
METHOD = "reduction_method must be 'conv', 'lstm', or 'both'"

LENGTHS = [100, 37, 13]


def arg_type(name, expected, got):
    return f"Argument '{name}' has incorrect type (expected {expected}, got {got})"


def own_attrs(module):
    """Instance attributes set by the constructor, in order (nn.Module internals left out)."""
    return [k for k in vars(module) if not k.startswith("_") and k != "training"]


def lstm_keys(prefix):
    return [f"{prefix}.{w}_l0{r}" for r in ("", "_reverse") for w in ("weight_ih", "weight_hh", "bias_ih", "bias_hh")]


class MyStr(str):
    pass


class MyDict(dict):
    pass


# ---------------------------------------------------------------------------
# Module


def test_module_attributes_in_load_order():
    names = [k for k in vars(sf) if not k.startswith("__")]
    assert names == [
        "torch", "nn", "pack_padded_sequence", "pad_packed_sequence", "summary",
        "StackedBLSTMEmbedding", "Conv2DSubsampling", "SpeechFrontend",
        "get_inputs", "test_speech_frontend_lstm", "test_speech_frontend_conv", "test_speech_frontend_both",
    ]
    assert sf.nn is nn and sf.summary.__module__.startswith("torchinfo")
    assert sf.pack_padded_sequence is torch.nn.utils.rnn.pack_padded_sequence
    for cls in (StackedBLSTMEmbedding, Conv2DSubsampling, SpeechFrontend):
        assert cls.__module__ == "velmora.model.speech_frontend" and issubclass(cls, nn.Module)


def test_missing_torchinfo_fails_the_import():
    code = (
        "import sys\n"
        "sys.modules['torchinfo'] = None\n"
        "try:\n"
        "    import velmora.model.speech_frontend\n"
        "except ImportError as e:\n"
        "    print(type(e).__name__, e.name)\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out.strip() == "ModuleNotFoundError torchinfo"


# ---------------------------------------------------------------------------
# closest_factors (one operation, offered by all three classes)

CLASSES = [StackedBLSTMEmbedding, Conv2DSubsampling, SpeechFrontend]


@pytest.mark.parametrize("cls", CLASSES)
@pytest.mark.parametrize(
    "n, expected",
    [(1, (1, 1)), (2, (2, 1)), (4, (2, 2)), (6, (3, 2)), (7, (7, 1)), (8, (4, 2)), (12, (4, 3)), (16, (4, 4)),
     (97, (97, 1)), (6.0, (3.0, 2))],
)
def test_closest_factors(cls, n, expected):
    result = cls.closest_factors(None, n)
    assert type(result) is tuple and result == expected
    assert [type(v) for v in result] == [type(v) for v in expected]


@pytest.mark.parametrize("cls", CLASSES)
@pytest.mark.parametrize("n, error", [(0, ZeroDivisionError), (-4, TypeError)])
def test_closest_factors_errors(cls, n, error):
    with pytest.raises(error):
        cls.closest_factors(None, n)


class Swapped:
    """Mixin: the split puts everything into the second factor."""

    def closest_factors(self, n):
        return (1, n)


@pytest.mark.parametrize(
    "build, check",
    [
        (lambda: type("S", (Swapped, StackedBLSTMEmbedding), {})(8, 16, 16, 6),
         lambda m: (m.stride1, m.stride2, m.pool2_params["kernel_size"]) == (1, 6, 6)),
        (lambda: type("S", (Swapped, Conv2DSubsampling), {})(20, 4, time_reduction=6),
         lambda m: (m.time_stride1, m.time_stride2) == (1, 6)),
        # "both": lstm_reduction, conv_reduction = self.closest_factors(6) -> 1, 6
        (lambda: type("S", (Swapped, SpeechFrontend), {})(20, 8, 6, "both"),
         lambda m: (m.blstm.stride1, m.blstm.stride2, m.cnn.time_stride1, m.cnn.time_stride2) == (1, 1, 3, 2)),
    ],
    ids=["blstm", "conv", "frontend"],
)
def test_subclass_closest_factors_takes_effect(build, check):
    assert check(build())


# ---------------------------------------------------------------------------
# StackedBLSTMEmbedding


def test_blstm_structure_and_init_order():
    torch.manual_seed(0)
    m = StackedBLSTMEmbedding(80, 256, 192, time_reduction=6, dropout=0.2)
    assert own_attrs(m) == ["stride1", "stride2", "pool1_params", "pool2_params"]
    assert (m.stride1, m.stride2) == (3, 2)
    assert list(m.pool1_params.items()) == [("kernel_size", 3), ("stride", 3), ("padding", 0), ("dilation", 1)]
    assert list(m.pool2_params.items()) == [("kernel_size", 2), ("stride", 2), ("padding", 0), ("dilation", 1)]
    assert type(m.pool1_params) is dict
    assert list(m.state_dict()) == lstm_keys("blstm1") + lstm_keys("blstm2") + ["linear_embed.weight",
                                                                                 "linear_embed.bias"]
    # the same layers built by hand, in the same order, from the same seed
    torch.manual_seed(0)
    ref = [nn.LSTM(80, 128, batch_first=True, bidirectional=True),
           nn.LSTM(256, 128, batch_first=True, bidirectional=True),
           nn.MaxPool1d(3, 3), nn.MaxPool1d(2, 2), nn.Linear(256, 192), nn.Dropout(0.2)]
    assert [name for name, _ in m.named_children()] == ["blstm1", "blstm2", "pool1", "pool2", "linear_embed",
                                                        "dropout"]
    assert [repr(c) for c in m.children()] == [repr(c) for c in ref]
    ref_state = nn.ModuleList(ref).state_dict()
    for got, want in zip(m.state_dict().values(), ref_state.values()):
        assert torch.equal(got, want)


def test_blstm_layers_built_with_the_documented_arguments(monkeypatch):
    calls = []

    def recording(cls):
        def build(*args, **kwargs):
            calls.append((cls.__name__, args, kwargs))
            return cls(*args, **kwargs)
        return build

    for name in ("LSTM", "MaxPool1d", "Linear", "Dropout"):
        monkeypatch.setattr(nn, name, recording(getattr(nn, name)))
    StackedBLSTMEmbedding(80, 256, 192, time_reduction=6, dropout=0.2)
    lstm = {"num_layers": 1, "batch_first": True, "bidirectional": True}
    assert calls == [
        ("LSTM", (80, 128), lstm),
        ("LSTM", (256, 128), lstm),
        ("MaxPool1d", (), {"kernel_size": 3, "stride": 3, "padding": 0, "dilation": 1}),
        ("MaxPool1d", (), {"kernel_size": 2, "stride": 2, "padding": 0, "dilation": 1}),
        ("Linear", (256, 192), {}),
        ("Dropout", (0.2,), {}),
    ]


def test_blstm_defaults_and_conversions():
    m = StackedBLSTMEmbedding(80.9, 16, True)
    assert (m.stride1, m.stride2) == (2, 1) and m.dropout.p == 0.1
    assert m.blstm1.input_size == 80 and type(m.blstm1.input_size) is int
    assert m.linear_embed.out_features == 1 and m.pool2.kernel_size == 1
    assert StackedBLSTMEmbedding(8, 16, 16, dropout=0).dropout.p == 0.0


@pytest.mark.parametrize(
    "args, message",
    [
        ((0, 256, 256, 2, 1.5), DIMS),  # both rules broken: the dimension rule is reported
        ((80, -1, 256), DIMS),
        ((80, 256, 0), DIMS),
        ((80, 256, 256, 0), DIMS),
        ((80, 256, 256, 0.5), DIMS),  # 0.5 converts to 0
        ((80, 256, 256, 2, 1.0), DROPOUT),
        ((80, 256, 256, 2, -0.1), DROPOUT),
        ((80, 256, 256, 2, math.nan), DROPOUT),
    ],
)
def test_blstm_constructor_value_errors(args, message):
    with pytest.raises(ValueError) as info:
        StackedBLSTMEmbedding(*args)
    assert str(info.value) == message


@pytest.mark.parametrize(
    "args, message",
    [
        (("80", 256, 256), arg_type("input_dim", "int", "str")),
        ((0, None, 256), arg_type("hidden_dim", "int", "NoneType")),  # conversions before the value checks
        ((80, 256, [1]), arg_type("output_dim", "int", "list")),
        ((80, 256, 256, "6", "x"), arg_type("time_reduction", "int", "str")),
        ((0, 256, 256, 2, "0.1"), None),  # the interpreter's float conversion
    ],
)
def test_blstm_constructor_type_errors(args, message):
    with pytest.raises(TypeError) as info:
        StackedBLSTMEmbedding(*args)
    if message is not None:
        assert str(info.value) == message


POOL = {"kernel_size": 3, "stride": 3, "padding": 0, "dilation": 1}


@pytest.mark.parametrize(
    "lengths, params, expected",
    [
        (torch.tensor([5, 6, 7]), POOL, [1, 2, 2]),
        (torch.tensor([5, 6, 7], dtype=torch.int32), POOL, [1, 2, 2]),
        (torch.tensor([5.0, 6.0, 8.9]), POOL, [1, 2, 2]),
        # floor division: (-2 - 2 - 1) // 3 + 1 == -1, for ints and floats alike
        (torch.tensor([-2]), POOL, [-1]),
        (torch.tensor([-2.0]), POOL, [-1]),
        (torch.tensor([10, 8]), {"stride": 2, "kernel_size": 3, "dilation": 2, "padding": 1}, [4, 3]),
    ],
)
def test_calculate_pool_output_length(lengths, params, expected):
    out = StackedBLSTMEmbedding.calculate_pool_output_length(None, lengths, params)
    assert out.dtype == torch.int64 and out.tolist() == expected


@pytest.mark.parametrize("params", [POOL, {"kernel_size": 3, "stride": 2, "padding": 1, "dilation": 2}])
def test_calculate_pool_output_length_matches_the_pooling_layer(params):
    pool = nn.MaxPool1d(**params)
    lengths = torch.arange(5, 30)
    frames = [pool(torch.zeros(1, 1, int(n))).shape[-1] for n in lengths]
    assert StackedBLSTMEmbedding.calculate_pool_output_length(None, lengths, params).tolist() == frames


@pytest.mark.parametrize("params", [MyDict(POOL), None, list(POOL.items())])
def test_calculate_pool_output_length_wants_a_plain_dict(params):
    with pytest.raises(TypeError) as info:
        StackedBLSTMEmbedding.calculate_pool_output_length(None, torch.tensor([5]), params)
    assert str(info.value) == arg_type("pool_params", "dict", type(params).__name__)


@pytest.mark.parametrize(
    "params, missing",
    [({}, "padding"), ({"padding": 0}, "dilation"), ({"padding": 0, "dilation": 1}, "kernel_size"),
     ({"padding": 0, "dilation": 1, "kernel_size": 2}, "stride")],
)
def test_calculate_pool_output_length_reads_keys_in_order(params, missing):
    with pytest.raises(KeyError) as info:
        StackedBLSTMEmbedding.calculate_pool_output_length(None, torch.tensor([5]), params)
    assert info.value.args == (missing,)


class Operand:
    """A number that logs each arithmetic operation applied to it."""

    def __init__(self, name, log):
        self.name, self.log = name, log

    def _op(self, op, other):
        self.log.append(f"{self.name} {op} {getattr(other, 'name', other)}")
        return Operand(f"({self.name} {op} {getattr(other, 'name', other)})", self.log)

    def __add__(self, other): return self._op("+", other)
    def __sub__(self, other): return self._op("-", other)
    def __mul__(self, other): return self._op("*", other)
    def __rmul__(self, other): return Operand(str(other), self.log)._op("*", self)
    def __floordiv__(self, other): return self._op("//", other)
    def long(self): return self.name


def test_calculate_pool_output_length_evaluates_left_to_right():
    log = []
    params = {k: Operand(k[0], log) for k in ("padding", "dilation", "kernel_size", "stride")}
    StackedBLSTMEmbedding.calculate_pool_output_length(None, Operand("L", log), params)
    assert log == ["2 * p", "L + (2 * p)", "k - 1", "d * (k - 1)", "(L + (2 * p)) - (d * (k - 1))",
                   "((L + (2 * p)) - (d * (k - 1))) - 1", "(((L + (2 * p)) - (d * (k - 1))) - 1) // s",
                   "((((L + (2 * p)) - (d * (k - 1))) - 1) // s) + 1"]


def test_calculate_pool_output_length_needs_a_tensor():
    with pytest.raises(AttributeError):
        StackedBLSTMEmbedding.calculate_pool_output_length(None, 5, POOL)


BLSTM_LENGTHS = {1: [100, 37, 13], 2: [50, 18, 6], 4: [25, 9, 3], 6: [16, 6, 2], 7: [14, 5, 1], 12: [8, 3, 1]}


@pytest.mark.parametrize("reduction", sorted(BLSTM_LENGTHS))
@pytest.mark.parametrize("dtype", [torch.int64, torch.int32, torch.float32])
def test_blstm_calculate_downsampled_length(reduction, dtype):
    m = StackedBLSTMEmbedding(4, 4, 4, reduction)
    out = m.calculate_downsampled_length(torch.tensor(LENGTHS, dtype=dtype))
    assert out.dtype == torch.int64 and out.tolist() == BLSTM_LENGTHS[reduction]


def test_blstm_forward():
    torch.manual_seed(0)
    m = StackedBLSTMEmbedding(80, 256, 256, time_reduction=6)
    x_len = torch.tensor([100, 50])
    out, lengths = m(torch.randn(2, 100, 80), x_len)
    assert out.shape == (2, 16, 256)
    assert lengths.dtype == torch.int64 and lengths.tolist() == [16, 8]
    assert torch.equal(lengths, m.calculate_downsampled_length(x_len))


@pytest.mark.parametrize("x_len", [torch.tensor([20, 13, 7]), torch.tensor([7.0, 20.0, 13.0]),
                                   torch.tensor([13, 20, 7], dtype=torch.int32)])
def test_blstm_forward_lengths_unsorted_any_dtype(x_len):
    torch.manual_seed(0)
    m = StackedBLSTMEmbedding(6, 8, 5, time_reduction=6).eval()
    x = torch.randn(3, 20, 6)
    out, lengths = m(x, x_len)
    assert out.shape == (3, 3, 5)
    assert lengths.dtype == torch.int64 and torch.equal(lengths, m.calculate_downsampled_length(x_len))
    # padding frames do not reach the LSTM: each utterance alone gives the same features
    i = int(x_len.argmin())
    n = int(x_len[i])
    alone, _ = m(x[i:i + 1, :n], x_len[i:i + 1])
    assert torch.allclose(out[i, :alone.shape[1]], alone[0], atol=1e-6)


def test_blstm_lookups_go_through_the_instance():
    calls = []

    class Recording(StackedBLSTMEmbedding):
        def calculate_pool_output_length(self, L_in, pool_params):
            calls.append(dict(pool_params))
            return super().calculate_pool_output_length(L_in, pool_params)

    m = Recording(4, 4, 4, 6)
    m.pool2_params = {"kernel_size": 5, "stride": 5, "padding": 0, "dilation": 1}
    assert m.calculate_downsampled_length(torch.tensor([60])).tolist() == [4]
    assert [c["stride"] for c in calls] == [3, 5]
    calls.clear()
    m(torch.randn(1, 60, 4), torch.tensor([60]))
    assert [c["stride"] for c in calls] == [3, 5]


class Spy:
    """Logs reads of the watched attributes of the instance it is mixed into."""

    watched = ()

    def __getattribute__(self, name):
        if name in type(self).watched:
            type(self).log.append(f"get {name}")
        return super().__getattribute__(name)


def test_method_call_looks_up_the_callee_before_its_arguments():
    # lengths = self.calculate_pool_output_length(lengths, self.pool1_params), then with pool2_params
    class Blstm(Spy, StackedBLSTMEmbedding):
        log = []
        watched = ("calculate_pool_output_length", "pool1_params", "pool2_params")

        def calculate_pool_output_length(self, L_in, pool_params):
            self.log.append("call")
            return L_in

    m = Blstm(4, 4, 4, 6)
    Blstm.log.clear()
    m.calculate_downsampled_length(torch.tensor([60]))
    assert Blstm.log == [
        "get calculate_pool_output_length", "get pool1_params", "call",
        "get calculate_pool_output_length", "get pool2_params", "call",
    ]


def test_keyword_values_are_evaluated_left_to_right(monkeypatch):
    # nn.Conv2d(1, C, kernel_size=self.kernel_size, stride=(self.time_stride1, 1)), nn.GELU(), ...
    log = []

    class FakeNN:
        def __getattr__(self, name):
            log.append(f"nn.{name}")
            return lambda *args, **kwargs: log.append(f"call {name}")

    class Conv(Spy, Conv2DSubsampling):
        watched = ("kernel_size", "time_stride1", "time_stride2")

    Conv.log = log
    monkeypatch.setattr(sf, "nn", FakeNN())
    Conv(16, 4, time_reduction=6)
    assert log == [
        "nn.Sequential",
        "nn.Conv2d", "get kernel_size", "get time_stride1", "call Conv2d", "nn.GELU", "call GELU",
        "nn.Conv2d", "get kernel_size", "get time_stride2", "call Conv2d", "nn.GELU", "call GELU",
        "call Sequential",
        # nn.Linear(self.calculate_downsampled_length(input_dim, 1, 1) * output_dim, output_dim)
        "nn.Linear", "get kernel_size", "get kernel_size", "call Linear",
        "nn.Dropout", "call Dropout",
    ]


@pytest.mark.parametrize(
    "params, error",
    [
        (lambda d: list(d.items()), TypeError),  # a list of pairs is not a mapping
        (lambda d: d.items(), TypeError),
        (lambda d: {**d, 1: 1}, TypeError),  # keywords must be strings
        (lambda d: types.MappingProxyType(d), None),  # any mapping unpacks
    ],
)
def test_pool_params_unpack_as_a_mapping(params, error):
    class Pools(StackedBLSTMEmbedding):
        @property
        def pool1_params(self):
            return params(self.__dict__["_pool1"])

        @pool1_params.setter
        def pool1_params(self, value):
            self.__dict__["_pool1"] = value

    if error:
        with pytest.raises(error):
            Pools(4, 4, 4, 6)
    else:
        assert Pools(4, 4, 4, 6).pool1.kernel_size == 3


@pytest.mark.parametrize(
    "build, x_len, error",
    [
        (lambda: StackedBLSTMEmbedding(8, 15, 16), [10, 8], RuntimeError),  # odd width fails in blstm2
        (lambda: StackedBLSTMEmbedding(8, 1, 16), None, ValueError),  # hidden_size 0 refused by nn.LSTM
    ],
)
def test_blstm_library_errors_pass_through(build, x_len, error):
    with pytest.raises(error):
        m = build()
        m(torch.randn(2, 10, 8), torch.tensor(x_len))


@pytest.mark.parametrize("x_len, expected", [([10, 3], [2, 0]), ([10, 1], [2, 0]), ([10, 0], [2, 0])])
def test_blstm_lengths_pooled_to_zero_stay_zero(x_len, expected):
    # 1 frame pools to 0 before the second packing, 0 comes from a convolutional stage: the packing
    # runs them over one frame and the lengths stay 0
    m = StackedBLSTMEmbedding(8, 16, 16, 4)
    _, lengths = m(torch.randn(2, 10, 8), torch.tensor(x_len))
    assert lengths.tolist() == expected


# ---------------------------------------------------------------------------
# Conv2DSubsampling


def test_conv_structure_and_init_order():
    torch.manual_seed(0)
    m = Conv2DSubsampling(80, 32, 0.1, 6, 5)
    assert own_attrs(m) == ["kernel_size", "time_stride1", "time_stride2"]
    assert (m.kernel_size, m.time_stride1, m.time_stride2) == (5, 3, 2)
    assert [name for name, _ in m.named_children()] == ["conv", "linear_out", "dropout"]
    assert list(m.state_dict()) == ["conv.0.weight", "conv.0.bias", "conv.2.weight", "conv.2.bias",
                                    "linear_out.weight", "linear_out.bias"]
    torch.manual_seed(0)
    ref = nn.Sequential(nn.Conv2d(1, 32, 5, stride=(3, 1)), nn.GELU(), nn.Conv2d(32, 32, 5, stride=(2, 1)),
                        nn.GELU())
    ref_linear = nn.Linear(72 * 32, 32)
    assert repr(m.conv) == repr(ref) and repr(m.linear_out) == repr(ref_linear)
    assert m.dropout.p == 0.1
    for got, want in zip(m.state_dict().values(), [*ref.state_dict().values(), *ref_linear.state_dict().values()]):
        assert torch.equal(got, want)


@pytest.mark.parametrize("reduction, strides", [(2, (2, 1)), (4, (2, 2)), (5, (5, 1)), (6, (3, 2))])
def test_conv_strides(reduction, strides):
    m = Conv2DSubsampling(20, 4, time_reduction=reduction)
    assert (m.time_stride1, m.time_stride2) == strides
    assert m.conv[0].stride == (strides[0], 1) and m.conv[2].stride == (strides[1], 1)
    assert m.linear_out.in_features == 16 * 4 and m.dropout.p == 0.0


CONV_LENGTHS = {1: [96, 33, 9], 2: [47, 16, 4], 4: [24, 8, 2], 6: [16, 5, 1], 7: [12, 3, 0], 12: [8, 3, 1]}


@pytest.mark.parametrize("reduction", sorted(CONV_LENGTHS))
@pytest.mark.parametrize("dtype", [torch.int64, torch.int32, torch.float32])
def test_conv_calculate_downsampled_length(reduction, dtype):
    m = Conv2DSubsampling(20, 4, time_reduction=reduction)
    out = m.calculate_downsampled_length(torch.tensor(LENGTHS, dtype=dtype), m.time_stride1, m.time_stride2)
    assert out.dtype == dtype and out.tolist() == CONV_LENGTHS[reduction]


def test_conv_calculate_downsampled_length_python_arithmetic():
    m = Conv2DSubsampling(20, 4)
    assert m.calculate_downsampled_length(80, 1, 1) == 76 and type(m.calculate_downsampled_length(80, 1, 1)) is int
    # floor division, then clamped at 0: 2 -> 0 -> -2 -> 0; 0 -> -1 -> -3 -> 0; 7 -> 3 -> 1
    assert m.calculate_downsampled_length(torch.tensor([2, 0, 7]), 2, 1).tolist() == [0, 0, 1]
    assert m.calculate_downsampled_length(2, 2, 1) == 0 and type(m.calculate_downsampled_length(2, 2, 1)) is int
    assert m.calculate_downsampled_length(torch.tensor([100.0, 37.5]), 2.9, True).tolist() == [47.0, 16.0]
    # kernel_size is read at every call
    m.kernel_size = 5
    assert m.calculate_downsampled_length(80, 1, 1) == 72
    with pytest.raises(TypeError) as info:
        m.calculate_downsampled_length(80, "1", None)
    assert str(info.value) == arg_type("stride1", "int", "str")
    with pytest.raises(TypeError) as info:
        m.calculate_downsampled_length(80, 1, None)
    assert str(info.value) == arg_type("stride2", "int", "NoneType")


@pytest.mark.parametrize("reduction, frames, lengths", [(2, 47, [47, 27]), (6, 16, [16, 9])])
def test_conv_forward(reduction, frames, lengths):
    torch.manual_seed(0)
    m = Conv2DSubsampling(80, 256, time_reduction=reduction)
    for x_len in (torch.tensor([100, 60]), torch.tensor([100.0, 60.0])):
        out, out_len = m(torch.randn(2, 100, 80), x_len)
        assert out.shape == (2, frames, 256)
        assert out_len.dtype == x_len.dtype and out_len.tolist() == lengths


def test_conv_forward_flattens_channel_major():
    torch.manual_seed(0)
    m = Conv2DSubsampling(7, 3, time_reduction=1).eval()
    x = torch.randn(2, 9, 7)
    out, _ = m(x, torch.tensor([9, 9]))
    feats = m.conv(x.unsqueeze(1))  # (B, C, T', F')
    flat = torch.stack([feats[:, c, :, f] for c in range(3) for f in range(3)], dim=-1)  # c * F' + f
    assert torch.allclose(out, m.linear_out(flat), atol=1e-6)


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"time_reduction": 0}, ZeroDivisionError, None),
        ({"time_reduction": -3}, TypeError, None),
        ({"dropout": 1.5}, ValueError, None),  # nn.Dropout's own check
        ({"kernel_size": "3"}, TypeError, arg_type("kernel_size", "int", "str")),
        ({"input_dim": "80", "dropout": "x"}, TypeError, arg_type("input_dim", "int", "str")),
    ],
)
def test_conv_constructor_errors(kwargs, error, message):
    with pytest.raises(error) as info:
        Conv2DSubsampling(**{"input_dim": 20, "output_dim": 4, **kwargs})
    if message is not None:
        assert str(info.value) == message


def test_conv_dropout_converts_before_time_reduction():
    with pytest.raises(TypeError) as info:
        Conv2DSubsampling(20, 4, dropout="x", time_reduction="y")
    assert "time_reduction" not in str(info.value)


# ---------------------------------------------------------------------------
# SpeechFrontend


def test_frontend_structure_per_method():
    torch.manual_seed(0)
    m = SpeechFrontend(20, 8, 6, "both")
    assert own_attrs(m) == ["embedding_dim", "reduction_method"]
    assert [name for name, _ in m.named_children()] == ["cnn", "blstm"]
    assert list(m.state_dict()) == (
        ["cnn.conv.0.weight", "cnn.conv.0.bias", "cnn.conv.2.weight", "cnn.conv.2.bias",
         "cnn.linear_out.weight", "cnn.linear_out.bias"]
        + lstm_keys("blstm.blstm1") + lstm_keys("blstm.blstm2")
        + ["blstm.linear_embed.weight", "blstm.linear_embed.bias"]
    )
    # "both" with 6: the recurrent stage takes 3, the convolutional stage 2
    assert (m.cnn.time_stride1, m.cnn.time_stride2) == (2, 1)
    assert (m.blstm.stride1, m.blstm.stride2) == (3, 1)
    assert m.blstm.blstm1.input_size == 8
    # the stages are built in order from the same random stream
    torch.manual_seed(0)
    ref_cnn = Conv2DSubsampling(20, 8, dropout=0.0, time_reduction=2)
    ref_blstm = StackedBLSTMEmbedding(8, 8, 8, 3, 0.0)
    ref = [*ref_cnn.state_dict().values(), *ref_blstm.state_dict().values()]
    assert all(torch.equal(a, b) for a, b in zip(m.state_dict().values(), ref))

    lstm = SpeechFrontend(20.9, 8)
    assert lstm.cnn is None and "cnn" in vars(lstm) and lstm.reduction_method == "lstm"
    assert lstm.blstm.blstm1.input_size == 20 and (lstm.blstm.stride1, lstm.blstm.stride2) == (3, 2)
    assert all(k.startswith("blstm.") for k in lstm.state_dict())

    conv = SpeechFrontend(20, 8, 6, "conv", 0.5)
    assert conv.blstm is None and conv.embedding_dim == 8
    assert (conv.cnn.time_stride1, conv.cnn.time_stride2) == (3, 2) and conv.cnn.dropout.p == 0.5
    assert all(k.startswith("cnn.") for k in conv.state_dict())


@pytest.mark.parametrize(
    "reduction, cnn_strides, blstm_strides",
    [(1, (1, 1), (1, 1)), (4, (2, 1), (2, 1)), (7, (1, 1), (7, 1)), (12, (3, 1), (2, 2))],
)
def test_frontend_both_split(reduction, cnn_strides, blstm_strides):
    m = SpeechFrontend(20, 8, reduction, "both")
    assert (m.cnn.time_stride1, m.cnn.time_stride2) == cnn_strides
    assert (m.blstm.stride1, m.blstm.stride2) == blstm_strides


FRONTEND_LENGTHS = {
    "lstm": BLSTM_LENGTHS,
    "conv": CONV_LENGTHS,
    "both": {1: [96, 33, 9], 2: [48, 16, 4], 4: [23, 8, 2], 6: [15, 5, 1], 7: [13, 4, 1], 12: [7, 2, 0]},
}


@pytest.mark.parametrize("method", ["lstm", "conv", "both"])
@pytest.mark.parametrize("reduction", [1, 2, 4, 6, 7, 12])
def test_frontend_calculate_downsampled_length(method, reduction):
    m = SpeechFrontend(20, 8, reduction, method)
    for dtype in (torch.int64, torch.int32, torch.float32):
        out = m.calculate_downsampled_length(torch.tensor(LENGTHS, dtype=dtype))
        assert out.tolist() == FRONTEND_LENGTHS[method][reduction]
        assert out.dtype == (dtype if method == "conv" else torch.int64)


@pytest.mark.parametrize("method, expected", [("lstm", 166), ("conv", 166), ("both", 165)])
def test_frontend_length_of_1000_frames(method, expected):
    assert SpeechFrontend(20, 8, 6, method).calculate_downsampled_length(torch.tensor([1000])).tolist() == [expected]


@pytest.mark.parametrize("method", ["lstm", "conv", "both"])
@pytest.mark.parametrize("x_len", [torch.tensor([60, 41, 25]), torch.tensor([41.0, 60.0, 25.0]),
                                   torch.tensor([25, 41, 60], dtype=torch.int32)])
def test_frontend_forward_matches_calculated_lengths(method, x_len):
    torch.manual_seed(0)
    m = SpeechFrontend(20, 8, 4, method)
    seen = []
    for stage in (m.cnn, m.blstm):
        if stage is not None:  # stages run through the module call, so hooks see them
            stage.register_forward_hook(lambda mod, args, out: seen.append(type(mod).__name__))
    out, lengths = m(torch.randn(3, 60, 20), x_len)
    expected = m.calculate_downsampled_length(x_len)
    assert torch.equal(lengths, expected) and lengths.dtype == expected.dtype
    assert out.shape == (3, int(m.calculate_downsampled_length(torch.tensor([60]))[0]), 8)
    assert seen == {"lstm": ["StackedBLSTMEmbedding"], "conv": ["Conv2DSubsampling"],
                    "both": ["Conv2DSubsampling", "StackedBLSTMEmbedding"]}[method]


def rule_before_clamping(m, L):
    """The front end's length rule as it stood before short utterances were clamped: kernel 3 unpadded
    convolutions, then pools as wide as their step; negative for utterances shorter than the windows."""
    if m.cnn is not None:
        L = (L - 3) // m.cnn.time_stride1 + 1
        L = (L - 3) // m.cnn.time_stride2 + 1
    if m.blstm is not None:
        L = L // m.blstm.stride1 // m.blstm.stride2
    return L


@pytest.mark.parametrize("method", ["lstm", "conv", "both"])
@pytest.mark.parametrize("reduction", [1, 2, 4, 6, 8, 12])
def test_frontend_lengths_unchanged_except_that_none_is_negative(method, reduction):
    torch.manual_seed(0)
    m = SpeechFrontend(10, 4, reduction, method)
    frames = list(range(1, 121))
    before = [rule_before_clamping(m, L) for L in frames]
    expected = [max(L, 0) for L in before]  # the same wherever the old rule gave 0 or more
    for dtype in (torch.int64, torch.int32, torch.float32):
        x_len = torch.tensor(frames, dtype=dtype)
        x = torch.randn(len(frames), 120, 10) * (torch.arange(120) < x_len[:, None])[..., None]
        out, lengths = m(x, x_len)
        calculated = m.calculate_downsampled_length(x_len)
        assert lengths.tolist() == calculated.tolist() == expected
        assert lengths.dtype == calculated.dtype == (dtype if method == "conv" else torch.int64)
        assert out.shape == (len(frames), rule_before_clamping(m, 120), 4)


@pytest.mark.parametrize("method", ["lstm", "conv", "both"])
@pytest.mark.parametrize("reduction", [2, 4, 8])
def test_frontend_batch_shorter_than_its_windows_gives_one_frame(method, reduction):
    # Every utterance of the batch is too short: the padded time axis itself is shorter than the
    # convolution windows or the pools, which would refuse it; the batch is padded to one output frame.
    torch.manual_seed(0)
    m = SpeechFrontend(10, 4, reduction, method)
    for frames in range(1, 12):
        x_len = torch.tensor([frames, 1])
        x = torch.randn(2, frames, 10, requires_grad=True)
        out, lengths = m(x, x_len)
        assert out.shape == (2, max(rule_before_clamping(m, frames), 1), 4)
        assert lengths.tolist() == m.calculate_downsampled_length(x_len).tolist()
        assert lengths.tolist() == [max(rule_before_clamping(m, L), 0) for L in (frames, 1)]
        out.sum().backward()
        assert torch.isfinite(out).all() and torch.isfinite(x.grad).all()


@pytest.mark.parametrize("method", ["lstm", "both"])
def test_frontend_odd_width_fails_on_forward(method):
    m = SpeechFrontend(20, 7, 2, method)
    with pytest.raises(RuntimeError):
        m(torch.randn(2, 30, 20), torch.tensor([30, 20]))


def test_frontend_odd_width_conv_works():
    out, _ = SpeechFrontend(20, 7, 2, "conv")(torch.randn(2, 30, 20), torch.tensor([30, 20]))
    assert out.shape == (2, 12, 7)


def test_frontend_under_float16_autocast():
    torch.manual_seed(0)
    m = SpeechFrontend(20, 16, 6, "both", 0.1)
    x_len = torch.tensor([60, 33, 18], dtype=torch.int32)
    with torch.autocast("cpu", dtype=torch.float16):
        out, lengths = m(torch.randn(3, 60, 20), x_len)
    assert out.dtype == torch.float16 and out.shape == (3, 9, 16)
    assert lengths.dtype == torch.int64 and lengths.tolist() == [9, 4, 2]
    assert torch.equal(lengths, m.calculate_downsampled_length(x_len))
    out.float().sum().backward()
    assert all(p.grad is not None for p in m.parameters())


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((0, 256, 6, "bogus", 1.5), {}, DIMS),
        ((80, 0), {}, DIMS),
        ((80, 256, -1), {}, DIMS),
        ((80, 256, 0.9), {}, DIMS),
        ((80, 256, 6, "lstm", 1.0), {}, DROPOUT),
        ((80, 256, 6, "lstm", -0.1), {}, DROPOUT),
        ((80, 256), {"dropout": math.nan}, DROPOUT),
        ((80, 256, 6, "bogus", 1.0), {}, DROPOUT),
        ((80, 256, 6, "LSTM"), {}, METHOD),
        ((80, 256), {"reduction_method": "Both"}, METHOD),
        ((80, 256, 6, ""), {}, METHOD),
    ],
)
def test_frontend_constructor_value_errors(args, kwargs, message):
    with pytest.raises(ValueError) as info:
        SpeechFrontend(*args, **kwargs)
    assert str(info.value) == message


@pytest.mark.parametrize(
    "args, message",
    [
        ((0, 256, 6, None), arg_type("reduction_method", "str", "NoneType")),
        ((80, 256, 6, MyStr("lstm")), arg_type("reduction_method", "str", "MyStr")),
        ((80, 256, "6", None), arg_type("time_reduction", "int", "str")),
        ((80, None, "6"), arg_type("output_dim", "int", "NoneType")),
        ((80, 256, 6, None, "0.1"), None),  # dropout converts before reduction_method
    ],
)
def test_frontend_constructor_type_errors(args, message):
    with pytest.raises(TypeError) as info:
        SpeechFrontend(*args)
    if message is not None:
        assert str(info.value) == message
    else:
        assert "reduction_method" not in str(info.value)


@pytest.mark.parametrize("dropout", [0.0, 0.99, 0])
def test_frontend_dropout_accepted(dropout):
    m = SpeechFrontend(20, 8, 6, "both", dropout)
    assert m.cnn.dropout.p == m.blstm.dropout.p == float(dropout)


# ---------------------------------------------------------------------------
# Demonstrations


def test_get_inputs():
    x, lengths = sf.get_inputs(4, 7.9, True)
    assert x.shape == (1, 7, 4) and x.dtype == torch.float32
    assert lengths.dtype == torch.float32 and lengths.tolist() == [7.0]
    with pytest.raises(TypeError) as info:
        sf.get_inputs(4, "7", 1)
    assert str(info.value) == arg_type("max_length", "int", "str")


@pytest.mark.parametrize(
    "demo, args, printed",
    [
        (sf.test_speech_frontend_lstm, (), "tensor([" + ", ".join(["500"] * 10) + "])"),
        (sf.test_speech_frontend_conv, (2.7,), "tensor([" + ", ".join(["497."] * 10) + "])"),
        (sf.test_speech_frontend_both, (6,), "tensor([" + ", ".join(["165"] * 10) + "])"),
    ],
    ids=["lstm", "conv", "both"],
)
def test_demonstrations(demo, args, printed, capsys):
    # (10, 1000, 80) frames: the demo's own forward pass keeps no graph here
    with torch.no_grad():
        assert demo(*args) is None
    out = capsys.readouterr().out
    assert "SpeechFrontend" in out and "Total params" in out  # torchinfo's table
    assert out.splitlines()[-1] == printed


@pytest.mark.parametrize("demo", [sf.test_speech_frontend_lstm, sf.test_speech_frontend_both])
def test_demonstration_argument_errors(demo, capsys):
    with pytest.raises(TypeError) as info:
        demo("2")
    assert str(info.value) == arg_type("time_reduction", "int", "str")
    with pytest.raises(ValueError) as info:
        demo(time_reduction=0)
    assert str(info.value) == DIMS
    assert capsys.readouterr().out == ""
