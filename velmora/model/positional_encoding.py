"""Fixed sinusoidal positional encoding of the transformer models."""

import math

import torch
import torch.nn as nn

__all__ = ["PositionalEncoding"]


def sinusoid_table(length: int, d_model: int, device=None) -> torch.Tensor:
    """The (length, d_model) float32 table: sin on even columns, cos on odd ones."""
    position = torch.arange(length, dtype=torch.float32, device=device).unsqueeze(1)  # (L, 1)
    div_term = torch.exp(
        torch.arange(0, d_model, 2, dtype=torch.float32, device=device) * (-math.log(10000.0) / d_model)
    )  # (ceil(D / 2),)
    table = torch.zeros(length, d_model, dtype=torch.float32, device=device)
    table[:, 0::2] = torch.sin(position * div_term)
    table[:, 1::2] = torch.cos(position * div_term[: d_model // 2])
    return table


class PositionalEncoding(nn.Module):
    """Adds the fixed sinusoidal encoding of each position to a batch.

    The table holds no parameter and is kept out of the state dictionary (a
    non-persistent buffer), so checkpoints carry no ``positional_encoding.*``
    entries.  Sequences longer than ``max_len`` get a table computed for their
    own length.

    Args:
        d_model (int): width of the embeddings.
        max_len (int): the longest sequence the table is precomputed for.
    """

    def __init__(self, d_model: int, max_len: int):
        super().__init__()
        self.d_model = d_model
        self.max_len = max_len
        self.register_buffer("pe", sinusoid_table(max(max_len, 0), d_model), persistent=False)

    def forward(self, x: torch.Tensor) -> torch.Tensor:
        """Args: x (B, T, d_model), floating point.

        Returns:
            torch.Tensor: x plus the encoding of positions 0 .. T - 1, (B, T, d_model),
            in the dtype and on the device of x.
        """
        length = x.size(1)
        if length <= self.pe.size(0):
            table = self.pe[:length]
        else:
            table = sinusoid_table(length, self.d_model, device=x.device)
        return x + table.to(device=x.device, dtype=x.dtype)
