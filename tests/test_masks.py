import weakref

import pytest
import torch

from velmora.model import masks
from velmora.model.masks import CausalMask, PadMask


@pytest.mark.parametrize(
    "lengths, expected",
    [
        ([2, 4], [[0, 0, 1, 1], [0, 0, 0, 0]]),
        ([0, 3], [[1, 1, 1, 1], [0, 0, 0, 1]]),  # empty row; T - 1 leaves the last column
        ([4, 9], [[0, 0, 0, 0], [0, 0, 0, 0]]),  # a length at or past T masks nothing
        ([-1, 1], [[1, 1, 1, 1], [0, 1, 1, 1]]),  # negative: all ignored
        ([1.5, 2.0], [[0, 0, 1, 1], [0, 0, 1, 1]]),  # fractional lengths compared unconverted
    ],
)
def test_pad_mask_rows(lengths, expected, device):
    ids = torch.zeros(2, 4, dtype=torch.long, device=device)
    feats = torch.zeros(2, 4, 3, device=device)
    lens = torch.tensor(lengths, device=device)
    for batch in (ids, feats):
        mask = PadMask(batch, lens)
        assert mask.dtype == torch.bool and mask.device == batch.device
        assert mask.tolist() == [[bool(v) for v in row] for row in expected]


def test_pad_mask_keywords_and_row_count():
    mask = PadMask(input_lengths=torch.tensor([1, 2, 3]), padded_input=torch.zeros(2, 3))
    # one row per length, not per batch item
    assert mask.shape == (3, 3)


@pytest.mark.parametrize("T", [0, 1, 3])
def test_causal_mask(T, device):
    mask = CausalMask(torch.zeros(2, T, 5, dtype=torch.float16, device=device))
    assert mask.dtype == torch.bool and mask.device.type == device and mask.shape == (T, T)
    assert mask.tolist() == [[j > i for j in range(T)] for i in range(T)]


def test_empty_time_axis():
    assert PadMask(torch.zeros(2, 0), torch.tensor([0, 0])).shape == (2, 0)


def test_masks_share_no_storage():
    lens = torch.tensor([1, 2])
    mask = PadMask(torch.zeros(2, 3), lens)
    mask.fill_(True)
    assert lens.tolist() == [1, 2]
    assert not CausalMask(torch.zeros(1, 2))[1, 0]


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda: PadMask(torch.zeros(3), torch.tensor([1])), ValueError),  # too few dims to unpack
        (lambda: CausalMask(torch.zeros(3)), IndexError),
        (lambda: PadMask(torch.zeros(2, 3), [1, 2]), AttributeError),  # lengths are not a tensor
        (lambda: PadMask(torch.zeros(2, 3)), TypeError),
        (lambda: PadMask(torch.zeros(2, 3), torch.tensor([1, 2]), None), TypeError),
        (lambda: CausalMask(padded=torch.zeros(2, 3)), TypeError),
        # a keyword names a parameter only as a whole string
        (lambda: PadMask(torch.zeros(2, 3), **{"input_lengths\0": torch.tensor([1, 2])}), TypeError),
        (lambda: CausalMask(**{"\udc80": torch.zeros(2, 3)}), TypeError),
    ],
)
def test_errors_pass_through(call, error):
    with pytest.raises(error):
        call()


def test_module_surface():
    assert masks.np.__name__ == "numpy" and masks.torch is torch
    for fn in (PadMask, CausalMask):
        assert fn.__module__ == "velmora.model.masks"
        assert weakref.ref(fn)() is fn  # weakly referenced like any function
        assert "True" in fn.__doc__ and "False" in fn.__doc__
    import inspect

    assert list(inspect.signature(PadMask).parameters) == ["padded_input", "input_lengths"]


def test_module_needs_numpy(run_python):
    result = run_python(
        "import sys; sys.modules['numpy'] = None\n"
        "try:\n    import velmora.model.masks\nexcept ImportError as e:\n    print('refused', type(e).__name__)\n"
    )
    assert "refused" in result.stdout, result.stderr


def test_imports_go_through_the_import_statement(import_calls):
    # import torch; import numpy as np (a replaced __import__ sees both, in order)
    assert import_calls("velmora.model.masks") == [("torch", None, 0), ("numpy", None, 0)]
