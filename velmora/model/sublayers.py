"""Pre-LN attention and feed-forward sublayers of the transformer layers.

Each sublayer normalises its input, transforms it, applies dropout and adds the
result back to its input, so a layer only chains sublayers.

Masks are bool tensors with True at positions that attention ignores: a
key-padding mask (B, T_k) and an attention mask (T_q, T_k) may come together,
and a key is ignored when either says so.  A query whose keys are all ignored
(a zero-length utterance, say) gets all-zero weights and a zero update, so it
stays finite and leaves no NaN in the loss or the gradients.
"""

from typing import Optional, Tuple

import torch
import torch.nn as nn

__all__ = ["SelfAttentionLayer", "CrossAttentionLayer", "FeedForwardLayer"]


class MultiHeadAttention(nn.Module):
    """Scaled dot-product attention over ``num_heads`` heads.

    Args:
        d_model (int): model width; must be divisible by ``num_heads``.
        num_heads (int): number of heads.
        dropout (float): dropout on the attention weights.
    """

    def __init__(self, d_model: int, num_heads: int, dropout: float):
        super().__init__()
        if d_model % num_heads != 0:
            raise ValueError(f"d_model ({d_model}) must be divisible by num_heads ({num_heads})")
        self.num_heads = num_heads
        self.head_dim = d_model // num_heads
        self.q_proj = nn.Linear(d_model, d_model)
        self.k_proj = nn.Linear(d_model, d_model)
        self.v_proj = nn.Linear(d_model, d_model)
        self.out_proj = nn.Linear(d_model, d_model)
        self.dropout = nn.Dropout(dropout)

    def forward(
        self,
        query: torch.Tensor,
        key_value: torch.Tensor,
        key_padding_mask: Optional[torch.Tensor] = None,
        attn_mask: Optional[torch.Tensor] = None,
    ) -> Tuple[torch.Tensor, torch.Tensor]:
        """Attend from ``query`` (B, T_q, D) to ``key_value`` (B, T_k, D).

        Returns:
            torch.Tensor: the attention output, (B, T_q, D).
            torch.Tensor: the weights averaged over heads, (B, T_q, T_k).
        """
        B, T_q, D = query.shape
        T_k = key_value.size(1)
        q = self.q_proj(query).view(B, T_q, self.num_heads, self.head_dim).transpose(1, 2)  # (B, H, T_q, d)
        k = self.k_proj(key_value).view(B, T_k, self.num_heads, self.head_dim).transpose(1, 2)  # (B, H, T_k, d)
        v = self.v_proj(key_value).view(B, T_k, self.num_heads, self.head_dim).transpose(1, 2)  # (B, H, T_k, d)
        scores = (q @ k.transpose(-2, -1)) * (self.head_dim ** -0.5)  # (B, H, T_q, T_k)

        ignored = None
        if key_padding_mask is not None:
            ignored = key_padding_mask.bool()[:, None, None, :]  # (B, 1, 1, T_k)
        if attn_mask is not None:
            causal = attn_mask.bool()[None, None, :, :]  # (1, 1, T_q, T_k)
            ignored = causal if ignored is None else ignored | causal
        if ignored is None and T_k == 0:
            # No keys at all: every query is left without keys.
            ignored = torch.ones(1, 1, T_q, 0, dtype=torch.bool, device=query.device)

        # A finite fill keeps an all-ignored row's softmax (and its gradient)
        # finite; zeroing afterwards removes the uniform weights it gives.
        if ignored is not None:
            scores = scores.masked_fill(ignored, torch.finfo(scores.dtype).min)
        weights = scores.softmax(dim=-1)  # (B, H, T_q, T_k)
        if ignored is not None:
            weights = weights.masked_fill(ignored, 0.0)
        update = self.dropout(weights) @ v  # (B, H, T_q, d)
        out = self.out_proj(update.transpose(1, 2).reshape(B, T_q, D))  # (B, T_q, D)
        if ignored is not None:
            no_keys = ignored.all(dim=-1).transpose(1, 2)  # (B or 1, T_q, 1)
            out = out.masked_fill(no_keys, 0.0)
        return out, weights.mean(dim=1)


class _AttentionSublayer(nn.Module):
    """Normalisation, attention and dropout of a pre-LN attention sublayer.

    Args:
        d_model (int): model width.
        num_heads (int): number of heads.
        dropout (float): dropout on the weights and on the update.
    """

    def __init__(self, d_model: int, num_heads: int, dropout: float):
        super().__init__()
        self.norm = nn.LayerNorm(d_model)
        self.attn = MultiHeadAttention(d_model, num_heads, dropout)
        self.dropout = nn.Dropout(dropout)


class SelfAttentionLayer(_AttentionSublayer):
    """Pre-LN self-attention sublayer: ``x + dropout(attn(norm(x)))``.

    Args:
        d_model (int): model width.
        num_heads (int): number of heads.
        dropout (float): dropout on the weights and on the update.
    """

    def forward(
        self,
        x: torch.Tensor,
        key_padding_mask: Optional[torch.Tensor] = None,
        attn_mask: Optional[torch.Tensor] = None,
    ) -> Tuple[torch.Tensor, torch.Tensor]:
        """Args: x (B, T, D); key_padding_mask (B, T); attn_mask (T, T).

        Returns:
            torch.Tensor: the new sequence, (B, T, D).
            torch.Tensor: the attention weights, (B, T, T).
        """
        h = self.norm(x)
        update, weights = self.attn(h, h, key_padding_mask=key_padding_mask, attn_mask=attn_mask)
        return x + self.dropout(update), weights


class CrossAttentionLayer(_AttentionSublayer):
    """Pre-LN cross-attention sublayer: ``x + dropout(attn(norm(x), enc_output))``.

    Args:
        d_model (int): model width.
        num_heads (int): number of heads.
        dropout (float): dropout on the weights and on the update.
    """

    def forward(
        self,
        x: torch.Tensor,
        enc_output: torch.Tensor,
        key_padding_mask: Optional[torch.Tensor] = None,
        attn_mask: Optional[torch.Tensor] = None,
    ) -> Tuple[torch.Tensor, torch.Tensor]:
        """Args: x (B, T_q, D) queries; enc_output (B, T_k, D) keys and values;
        key_padding_mask (B, T_k); attn_mask (T_q, T_k).

        Returns:
            torch.Tensor: the new sequence, (B, T_q, D).
            torch.Tensor: the attention weights, (B, T_q, T_k).
        """
        update, weights = self.attn(self.norm(x), enc_output, key_padding_mask=key_padding_mask, attn_mask=attn_mask)
        return x + self.dropout(update), weights


class FeedForwardLayer(nn.Module):
    """Pre-LN feed-forward sublayer: ``x + dropout(W2 dropout(gelu(W1 norm(x))))``.

    Args:
        d_model (int): model width.
        d_ff (int): hidden width.
        dropout (float): dropout after the activation and on the update.
    """

    def __init__(self, d_model: int, d_ff: int, dropout: float):
        super().__init__()
        self.norm = nn.LayerNorm(d_model)
        self.linear1 = nn.Linear(d_model, d_ff)
        self.activation = nn.GELU()
        self.linear2 = nn.Linear(d_ff, d_model)
        self.dropout = nn.Dropout(dropout)

    def forward(self, x: torch.Tensor) -> torch.Tensor:
        """Args: x (B, T, D). Returns: the new sequence, (B, T, D)."""
        h = self.dropout(self.activation(self.linear1(self.norm(x))))
        return x + self.dropout(self.linear2(h))
