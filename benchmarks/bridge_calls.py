"""Cost of calls from the compiled modules into torch, against the same code in Python.

Each compiled callable is timed side by side with a Python function written
line for line like its source, in one run and on the same inputs; the table
shows the time per call of both, the difference and the ratio.  Rounds
alternate between the two and the best round counts, so a busy machine
inflates both alike.

    PYTHONPATH=. python benchmarks/bridge_calls.py [--rounds N]
"""

import argparse
import timeit

import torch
import torch.nn as nn

torch.set_num_threads(2)

from velmora.model import encoder_blocks, masks, speech_frontend  # noqa: E402
from velmora.model.sublayers import FeedForwardLayer, SelfAttentionLayer  # noqa: E402


# ---------------------------------------------------------------------------
# The Python twins


def PadMask(padded_input, input_lengths):
    N, T = padded_input.shape[:2]
    indices = torch.arange(T, device=padded_input.device).unsqueeze(0)
    lengths = input_lengths.unsqueeze(1)
    return indices >= lengths


def CausalMask(padded_input):
    T = padded_input.shape[1]
    return torch.triu(torch.ones(T, T, dtype=torch.bool, device=padded_input.device), diagonal=1)


def calculate_pool_output_length(self, L_in, pool_params):
    padding = pool_params["padding"]
    dilation = pool_params["dilation"]
    kernel_size = pool_params["kernel_size"]
    stride = pool_params["stride"]
    return ((L_in + 2 * padding - dilation * (kernel_size - 1) - 1) // stride + 1).long()


def calculate_downsampled_length(self, lengths):
    lengths = self.calculate_pool_output_length(lengths, self.pool1_params)
    return self.calculate_pool_output_length(lengths, self.pool2_params)


class PyBlstm(speech_frontend.StackedBLSTMEmbedding):
    """The compiled stage with its two length methods written in Python."""

    calculate_pool_output_length = calculate_pool_output_length
    calculate_downsampled_length = calculate_downsampled_length


class PyEncoderLayer(nn.Module):
    def __init__(self, d_model: int, num_heads: int, d_ff: int, dropout: float = 0.1):
        super().__init__()
        self.self_attn = SelfAttentionLayer(d_model, num_heads, dropout)
        self.ffn = FeedForwardLayer(d_model, d_ff, dropout)

    def forward(self, x, key_padding_mask=None):
        x, mha_attn_weights = self.self_attn(x, key_padding_mask=key_padding_mask)
        x = self.ffn(x)
        return x, mha_attn_weights


# ---------------------------------------------------------------------------


def cases():
    x = torch.zeros(2, 5)
    lengths = torch.tensor([3, 5])
    compiled_blstm, python_blstm = speech_frontend.StackedBLSTMEmbedding(4, 4, 4, 6), PyBlstm(4, 4, 4, 6)
    torch.manual_seed(0)
    compiled_layer = encoder_blocks.SelfAttentionEncoderLayer(64, 4, 128, 0.0).eval()
    python_layer = PyEncoderLayer(64, 4, 128, 0.0).eval()
    python_layer.load_state_dict(compiled_layer.state_dict())
    seq, mask = torch.randn(4, 20, 64), masks.PadMask(torch.zeros(4, 20), torch.tensor([20, 15, 10, 5]))
    frames = torch.randn(2, 40, 16)
    frame_lengths = torch.tensor([40, 30])
    compiled_front = speech_frontend.SpeechFrontend(16, 32, 4, "both").eval()
    python_front = speech_frontend.SpeechFrontend(16, 32, 4, "both").eval()
    python_front.blstm.__class__ = PyBlstm
    python_front.load_state_dict(compiled_front.state_dict())
    return [
        ("PadMask", lambda: masks.PadMask(x, lengths), lambda: PadMask(x, lengths)),
        ("CausalMask", lambda: masks.CausalMask(x), lambda: CausalMask(x)),
        ("BLSTM pool length", lambda: compiled_blstm.calculate_pool_output_length(lengths, compiled_blstm.pool1_params),
         lambda: python_blstm.calculate_pool_output_length(lengths, python_blstm.pool1_params)),
        ("BLSTM length formula", lambda: compiled_blstm.calculate_downsampled_length(lengths),
         lambda: python_blstm.calculate_downsampled_length(lengths)),
        ("encoder layer (layer)", lambda: compiled_layer(seq, key_padding_mask=mask),
         lambda: python_layer(seq, key_padding_mask=mask)),
        ("front end 'both' (layer)", lambda: compiled_front(frames, frame_lengths),
         lambda: python_front(frames, frame_lengths)),
    ]


def best(fn, number):
    return min(timeit.repeat(fn, number=number, repeat=1)) / number


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--rounds", type=int, default=15)
    args = parser.parse_args()
    print(f"{'call':28} {'compiled µs':>12} {'python µs':>10} {'extra µs':>9} {'ratio':>7}")
    with torch.inference_mode():
        for name, compiled, python in cases():
            number = max(20, int(0.02 / best(python, 20)))  # about 20 ms per round
            tc = tp = float("inf")
            for _ in range(args.rounds):
                tc = min(tc, best(compiled, number))
                tp = min(tp, best(python, number))
            print(f"{name:28} {tc * 1e6:12.2f} {tp * 1e6:10.2f} {(tc - tp) * 1e6:+9.2f} {tc / tp:7.3f}")


if __name__ == "__main__":
    main()
