"""The argument conversion rules, looped over every callable that declares them."""

import math

import numpy as np
import pytest
import torch

from velmora.model import decoder_blocks, encoder_blocks
from velmora.model.decoder_blocks import CrossAttentionDecoderLayer, SelfAttentionDecoderLayer
from velmora.model.encoder_blocks import SelfAttentionEncoderLayer

MESSAGE = "Argument '{name}' has incorrect type (expected {expected}, got {got})"


class Str(str):
    pass


# Callables with int-declared arguments: (callable, positional arguments that
# are valid, {int argument name: its position}).  The int rule must hold for
# each of them; `capture` names the module whose sublayers record the result.
LAYERS = [SelfAttentionEncoderLayer, SelfAttentionDecoderLayer, CrossAttentionDecoderLayer]
INT_ARGS = {"d_model": 0, "num_heads": 1, "d_ff": 2}
VALID = [16, 4, 32, 0.1]

INT_CASES = [
    (12, 12),
    (7.9, 7),
    (-7.9, -7),
    (True, 1),
    (np.int64(5), 5),
    (torch.tensor(6), 6),
    (2**70, 2**70),  # never narrowed to a C integer
]
INT_REFUSED = [("512", "str"), (None, "NoneType"), ([1], "list"), (Str("8"), "Str")]
INT_UNCONVERTIBLE = [(math.nan, ValueError), (math.inf, OverflowError), (1 + 2j, TypeError)]


@pytest.fixture
def built(monkeypatch, recorder):
    for module in (encoder_blocks, decoder_blocks):
        recorder.install(monkeypatch, module)
    return recorder


@pytest.mark.parametrize("cls", LAYERS)
@pytest.mark.parametrize("name", INT_ARGS)
@pytest.mark.parametrize("value, expected", INT_CASES)
def test_int_rule_converts_numbers(built, cls, name, value, expected):
    args = list(VALID)
    args[INT_ARGS[name]] = value
    cls(*args)
    attention_args = built.built[0][1]
    ffn_args = built.built[-1][1]
    got = {"d_model": attention_args[0], "num_heads": attention_args[1], "d_ff": ffn_args[1]}[name]
    assert got == expected and type(got) is int


@pytest.mark.parametrize("cls", LAYERS)
@pytest.mark.parametrize("name", INT_ARGS)
@pytest.mark.parametrize("value, type_name", INT_REFUSED)
def test_int_rule_refuses_non_numbers(built, cls, name, value, type_name):
    args = list(VALID)
    args[INT_ARGS[name]] = value
    with pytest.raises(TypeError) as info:
        cls(*args)
    assert str(info.value) == MESSAGE.format(name=name, expected="int", got=type_name)
    assert built.built == []  # refused before anything is built


@pytest.mark.parametrize("cls", LAYERS)
@pytest.mark.parametrize("value, error", INT_UNCONVERTIBLE)
def test_int_rule_keeps_the_interpreters_conversion_errors(built, cls, value, error):
    with pytest.raises(error):
        cls(value, 4, 32)


@pytest.mark.parametrize("cls", LAYERS)
@pytest.mark.parametrize("value, expected", [(0, 0.0), (0.25, 0.25), (True, 1.0), (np.float32(0.5), 0.5)])
def test_float_rule_converts_numbers(built, cls, value, expected):
    cls(16, 4, 32, dropout=value)
    assert all(args[2] == expected and type(args[2]) is float for _, args in built.built)


@pytest.mark.parametrize("cls", LAYERS)
@pytest.mark.parametrize("value", ["0.1", None, [0.1]])
def test_float_rule_refuses_non_numbers(built, cls, value):
    with pytest.raises(TypeError):
        cls(16, 4, 32, value)


def test_conversions_run_in_argument_order(built):
    with pytest.raises(TypeError, match="'d_model'"):
        SelfAttentionEncoderLayer("a", "b", "c", "d")
    with pytest.raises(TypeError, match="'d_ff'"):
        SelfAttentionEncoderLayer(1, 2, "c", "d")
