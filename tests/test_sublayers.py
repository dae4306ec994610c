import pytest
import torch

from velmora.model.masks import CausalMask, PadMask
from velmora.model.sublayers import CrossAttentionLayer, FeedForwardLayer, SelfAttentionLayer


@pytest.fixture
def batch():
    torch.manual_seed(0)
    x = torch.randn(3, 5, 8)
    return x, PadMask(x, torch.tensor([5, 3, 0]))


def test_self_attention_weights_and_masks(batch):
    x, pad = batch
    layer = SelfAttentionLayer(8, 2, 0.0)
    out, w = layer(x, key_padding_mask=pad, attn_mask=CausalMask(x))
    assert out.shape == x.shape and w.shape == (3, 5, 5)
    ignored = pad[:, None, :] | CausalMask(x)[None]
    assert w.masked_select(ignored).abs().max() == 0  # either mask alone ignores a key
    assert torch.allclose(w[0].sum(-1), torch.ones(5))
    assert torch.allclose(w[1, :, :3].sum(-1), torch.ones(5))


def test_all_ignored_queries_stay_finite_and_unchanged(batch):
    x, pad = batch
    x.requires_grad_(True)
    layer = SelfAttentionLayer(8, 2, 0.0)
    out, w = layer(x, key_padding_mask=pad)
    assert torch.isfinite(out).all() and w[2].abs().sum() == 0
    assert torch.equal(out[2], x[2])  # zero update: only the residual is left
    out.sum().backward()
    assert torch.isfinite(x.grad).all()
    assert all(torch.isfinite(p.grad).all() for p in layer.parameters())


def test_cross_attention_reads_encoder_length(batch):
    x, _ = batch
    enc = torch.randn(3, 7, 8)
    out, w = CrossAttentionLayer(8, 2, 0.0)(x, enc, key_padding_mask=PadMask(enc, torch.tensor([7, 1, 0])))
    assert out.shape == x.shape and w.shape == (3, 5, 7)
    assert torch.isfinite(out).all() and w[2].abs().sum() == 0


def test_no_keys_at_all_gives_zero_update(batch):
    x, _ = batch
    out, w = CrossAttentionLayer(8, 2, 0.0)(x, torch.zeros(3, 0, 8))
    assert torch.equal(out, x) and w.shape == (3, 5, 0)


def test_feed_forward_and_parameter_names():
    x = torch.randn(2, 3, 8)
    assert FeedForwardLayer(8, 16, 0.1)(x).shape == x.shape
    self_keys = list(SelfAttentionLayer(8, 2, 0.1).state_dict())
    cross_keys = list(CrossAttentionLayer(8, 2, 0.1).state_dict())
    assert self_keys == cross_keys


def test_half_precision_autocast(batch):
    x, pad = batch
    layer = SelfAttentionLayer(8, 2, 0.0)
    with torch.autocast("cpu", dtype=torch.float16):
        out, w = layer(x, key_padding_mask=pad, attn_mask=CausalMask(x))
    assert torch.isfinite(out.float()).all() and torch.isfinite(w.float()).all()


def test_heads_must_divide_width():
    with pytest.raises(ValueError):
        SelfAttentionLayer(10, 3, 0.1)
