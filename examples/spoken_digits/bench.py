"""Throughput of a 256-wide recogniser (6 encoder, 3 decoder layers) on the CPU.

    python examples/spoken_digits/bench.py [--threads 2] [--batches 4]

Prints one table:
- training: utterances per second of SpeechTrainer's training epoch on batches
  of 16 utterances of 600 frames (training.mixed_precision false);
- recognition: utterances per second of SpeechTrainer.recognize, greedy and
  beam 10, on one batch of 16;
- the recogniser's training step (forward, CE + CTC loss, backward, AdamW step)
  against the same model written as a plain Python class over the same layers,
  timed alternately in the same run;
- with --mixed-precision: one training step with training.mixed_precision true
  (float16 autocast) against one without, for the recurrent and the
  convolutional front end.

The corpus is random filter banks written to a temporary folder in the layout
SpeechDataset reads; the experiment folders go there too.
"""

from __future__ import annotations

import argparse
import copy
import os
import random
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
import torch
import torch.nn as nn
from torch.utils.data import DataLoader

sys.path.insert(0, str(Path(__file__).resolve().parent))
import corpus  # noqa: E402

from velmora.data.speech_dataset import SpeechDataset  # noqa: E402
from velmora.data.tokenizer import Q7Tokenizer  # noqa: E402
from velmora.model import EncoderDecoderTransformer  # noqa: E402
from velmora.model.decoder_blocks import CrossAttentionDecoderLayer  # noqa: E402
from velmora.model.encoder_blocks import SelfAttentionEncoderLayer  # noqa: E402
from velmora.model.masks import CausalMask, PadMask  # noqa: E402
from velmora.model.positional_encoding import PositionalEncoding  # noqa: E402
from velmora.model.speech_frontend import SpeechFrontend  # noqa: E402
from velmora.trainers.speech_trainer import SpeechTrainer  # noqa: E402
from velmora.utils import build_optimizer, create_scheduler  # noqa: E402

BATCH, FRAMES, FEATS = 16, 600, 80
MODEL = dict(time_reduction=4, reduction_method="lstm", num_encoder_blocks=6, num_encoder_heads=4,
             d_ff_encoder=1024, num_decoder_blocks=3, num_decoder_heads=4, d_ff_decoder=1024, d_model=256,
             dropout=0.1, max_len=1024)


class PlainRecogniser(nn.Module):
    """The recogniser's forward pass as plain Python over the same layers (the reference for the ratio)."""

    def __init__(self, input_dim, num_classes, time_reduction, reduction_method, num_encoder_blocks,
                 num_encoder_heads, d_ff_encoder, num_decoder_blocks, num_decoder_heads, d_ff_decoder, d_model,
                 dropout, max_len):
        super().__init__()
        self.enc_layers = nn.ModuleList(SelfAttentionEncoderLayer(d_model, num_encoder_heads, d_ff_encoder, dropout)
                                        for _ in range(num_encoder_blocks))
        self.dec_layers = nn.ModuleList(CrossAttentionDecoderLayer(d_model, num_decoder_heads, d_ff_decoder, dropout)
                                        for _ in range(num_decoder_blocks))
        self.source_embedding = SpeechFrontend(input_dim, d_model, time_reduction, reduction_method, dropout)
        self.target_embedding = nn.Embedding(num_classes, d_model)
        self.positional_encoding = PositionalEncoding(d_model, max_len)
        self.final_linear = nn.Linear(d_model, num_classes)
        self.dropout = nn.Dropout(dropout)
        self.encoder_norm = nn.LayerNorm(d_model)
        self.decoder_norm = nn.LayerNorm(d_model)
        self.ctc_head = nn.Sequential(nn.Linear(d_model, num_classes), nn.LogSoftmax(dim=-1))

    def forward(self, padded_sources, padded_targets, source_lengths, target_lengths):
        x, x_lengths = self.source_embedding(padded_sources, source_lengths)
        x = self.dropout(self.positional_encoding(x))
        pad_mask_src = PadMask(x, x_lengths)
        att = {}
        for i, layer in enumerate(self.enc_layers):
            x, att[f"layer{i + 1}_enc_self"] = layer(x, key_padding_mask=pad_mask_src)
        x = self.encoder_norm(x)
        ctc = {"log_probs": self.ctc_head(x).transpose(0, 1), "lengths": x_lengths}
        pad_mask_tgt = PadMask(padded_targets, target_lengths)
        causal = CausalMask(padded_targets)
        y = self.dropout(self.positional_encoding(self.target_embedding(padded_targets)))
        for i, layer in enumerate(self.dec_layers):
            y, att[f"layer{i + 1}_dec_self"], att[f"layer{i + 1}_dec_cross"] = layer(
                y, x, dec_key_padding_mask=pad_mask_tgt, enc_key_padding_mask=pad_mask_src, attn_mask=causal)
        return self.final_linear(self.decoder_norm(y)), att, ctc


def write_corpus(root: Path, train_utterances: int, test_utterances: int) -> None:
    """Random 600-frame filter banks with digit transcripts, in SpeechDataset's layout."""
    rng = np.random.default_rng(0)
    for partition, count in (("train-clean-100", train_utterances), ("dev-clean", BATCH),
                             ("test-clean", test_utterances)):
        (root / partition / "fbank").mkdir(parents=True)
        if partition != "test-clean":
            (root / partition / "text").mkdir()
        for i in range(count):
            np.save(root / partition / "fbank" / f"{i:05d}.npy", rng.standard_normal((FEATS, FRAMES), dtype=np.float32))
            if partition != "test-clean":
                text = " ".join(corpus.DIGIT_WORDS[d] for d in rng.integers(0, 10, 5))
                np.save(root / partition / "text" / f"{i:05d}.npy", np.array(list(text)))


def seconds(fn, repeat=1):
    start = time.perf_counter()
    for _ in range(repeat):
        fn()
    return (time.perf_counter() - start) / repeat


def training_step_ratio(model, plain, batches, steps):
    """Seconds per training step of ``model`` and of ``plain``, timed alternately on the same batches."""
    ce, ctc = nn.CrossEntropyLoss(ignore_index=0, label_smoothing=0.1), nn.CTCLoss(blank=0, zero_infinity=True)

    def step(net, optimizer, batch):
        feats, shifted, golden, feat_lengths, lengths = batch
        logits, _, ctc_inputs = net(feats, shifted, feat_lengths, lengths)
        loss = ce(logits.view(-1, logits.size(-1)), golden.view(-1))
        loss = loss + 0.3 * ctc(ctc_inputs["log_probs"], golden, ctc_inputs["lengths"], lengths)
        loss.backward()
        optimizer.step()
        optimizer.zero_grad()

    pairs = [(model, torch.optim.AdamW(model.parameters(), 1e-4)), (plain, torch.optim.AdamW(plain.parameters(), 1e-4))]
    for net, opt in pairs:  # warm-up
        net.train()
        step(net, opt, batches[0])
    totals = [0.0, 0.0]
    for i in range(steps):
        for k in ((0, 1) if i % 2 == 0 else (1, 0)):  # alternate which goes first
            net, opt = pairs[k]
            totals[k] += seconds(lambda: step(net, opt, batches[i % len(batches)]))
    return totals[0] / steps, totals[1] / steps


class Batches(list):
    """Ready-made batches that the training epoch takes for a loader."""

    def __init__(self, batches, dataset):
        super().__init__(batches)
        self.dataset = dataset


def mixed_precision_steps(method, frames, tokenizer, config, train_set, work):
    """One training step of the bench recogniser with ``method`` front end, float32 then float16 autocast.

    Returns (method, frames, float32 seconds, float16 seconds or the error that autocast raised).
    """
    config = copy.deepcopy(config)
    model = EncoderDecoderTransformer(input_dim=FEATS, num_classes=tokenizer.vocab_size,
                                      **dict(MODEL, reduction_method=method))
    trainer = SpeechTrainer(model, tokenizer, config, f"bench-mixed-{method}", str(work / "config.yaml"), "cpu")
    trainer.optimizer = build_optimizer(trainer.model, config["optimizer"])
    trainer.scheduler = create_scheduler(trainer.optimizer, config["scheduler"], range(1), 1)
    items = [(feats[:, :frames], shifted, golden) for feats, shifted, golden in (train_set[i] for i in range(BATCH))]
    batches = Batches([train_set.collate_fn(items)], train_set)
    trainer._train_epoch(batches)  # warm-up
    fp32 = seconds(lambda: trainer._train_epoch(batches))
    config["training"]["mixed_precision"] = True
    try:
        fp16 = seconds(lambda: trainer._train_epoch(batches))
    except RuntimeError as error:
        fp16 = str(error).split(". ")[0]
    return method, frames, fp32, fp16


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--batches", type=int, default=4, help="training batches per float32 measurement")
    parser.add_argument("--mixed-precision", action="store_true",
                        help="also time a training step under float16 autocast (minutes on a CPU)")
    parser.add_argument("--mp-frames", type=int, default=200,
                        help="frames per utterance of the float16 autocast step with the convolutional front end")
    parser.add_argument("--steps", type=int, default=4, help="training steps per model for the ratio")
    parser.add_argument("--max-length", type=int, default=30, help="tokens generated per utterance")
    parser.add_argument("--reduction-method", default=MODEL["reduction_method"], choices=["lstm", "conv", "both"])
    args = parser.parse_args(argv)
    MODEL["reduction_method"] = args.reduction_method
    torch.set_num_threads(args.threads)
    random.seed(0)
    torch.manual_seed(0)

    work = Path(tempfile.mkdtemp(prefix="velmora-bench-"))
    os.chdir(work)
    write_corpus(work / "corpus", BATCH * args.batches, BATCH)
    data = {"root": str(work / "corpus"), "num_feats": FEATS, "norm": "global_mvn", "batch_size": BATCH,
            "NUM_WORKERS": 0, "specaug": True,
            "specaug_conf": {"apply_freq_mask": True, "freq_mask_width_range": 10, "num_freq_mask": 2,
                             "apply_time_mask": True, "time_mask_width_range": 40, "num_time_mask": 2}}
    config = {"data": data, "loss": {"label_smoothing": 0.1, "ctc_weight": 0.3},
              "training": {"use_wandb": False, "gradient_accumulation_steps": 1, "mixed_precision": False},
              "optimizer": {"name": "adamw", "lr": 1e-4, "weight_decay": 0.01,
                            "adamw": {"betas": [0.9, 0.98], "eps": 1e-8, "amsgrad": False}},
              "scheduler": {"name": "cosine", "cosine": {"T_max": 10, "eta_min": 1e-5}}}
    (work / "config.yaml").write_text(repr(config))
    tokenizer = Q7Tokenizer()
    train_set = SpeechDataset("train-clean-100", data, tokenizer, True)
    stats = (train_set.global_mean, train_set.global_std)
    test_set = SpeechDataset("test-clean", data, tokenizer, False, stats)

    def loader(n_batches):
        subset = torch.utils.data.Subset(train_set, range(BATCH * n_batches))
        subset.get_avg_chars_per_token = train_set.get_avg_chars_per_token
        return DataLoader(subset, batch_size=BATCH, collate_fn=train_set.collate_fn)

    model = EncoderDecoderTransformer(input_dim=FEATS, num_classes=tokenizer.vocab_size, **MODEL)
    trainer = SpeechTrainer(model, tokenizer, config, "bench", str(work / "config.yaml"), "cpu")
    trainer.optimizer = build_optimizer(trainer.model, config["optimizer"])
    trainer.scheduler = create_scheduler(trainer.optimizer, config["scheduler"], loader(args.batches), 1)

    rows = []
    trainer._train_epoch(loader(1))  # warm-up
    t = seconds(lambda: trainer._train_epoch(loader(args.batches)))
    rows.append(("training (float32, mixed_precision false)", BATCH * args.batches / t, t / args.batches))

    test_loader = DataLoader(test_set, batch_size=BATCH, collate_fn=test_set.collate_fn)
    for name, width in (("greedy", 1), ("beam_10", 10)):
        recognition = {"num_batches": None, "beam_width": width, "temperature": 1.0, "repeat_penalty": 1.0,
                       "lm_weight": 0.0, "lm_model": None}
        t = seconds(lambda: trainer.recognize(test_loader, recognition, name, args.max_length))
        rows.append((f"recognition, {name} (up to {args.max_length} tokens)", BATCH / t, t))

    plain = PlainRecogniser(input_dim=FEATS, num_classes=tokenizer.vocab_size, **MODEL)
    plain.load_state_dict(trainer.model.state_dict())
    batches = [train_set.collate_fn([train_set[i] for i in range(b * BATCH, (b + 1) * BATCH)])
               for b in range(max(1, min(args.batches, 2)))]
    ours, theirs = training_step_ratio(trainer.model, plain, batches, args.steps)

    mixed = []
    if args.mixed_precision:
        mixed = [mixed_precision_steps(method, frames, tokenizer, config, train_set, work)
                 for method, frames in (("lstm", FRAMES), ("conv", args.mp_frames))]

    print()
    print("=" * 80)
    print(f"Recogniser: d_model 256, 6 encoder + 3 decoder layers, front end {MODEL['reduction_method']!r} "
          f"(time reduction 4), {sum(p.numel() for p in model.parameters()):,} parameters")
    print(f"Batches of {BATCH} utterances x {FRAMES} frames x {FEATS} features; {args.threads} torch threads")
    print(f"  {'measurement':<52}{'utt/s':>10}{'s/batch':>10}")
    for name, rate, per_batch in rows:
        print(f"  {name:<52}{rate:>10.2f}{per_batch:>10.3f}")
    print(f"  training step, velmora recogniser {ours:.3f} s vs plain Python class {theirs:.3f} s: "
          f"ratio {ours / theirs:.3f}")
    for method, frames, fp32, fp16 in mixed:
        if isinstance(fp16, str):
            print(f"  mixed_precision true, {method!r} front end, {frames} frames: fails on this CPU ({fp16})")
        else:
            print(f"  mixed_precision true, {method!r} front end, {frames} frames: float16 autocast step "
                  f"{fp16:.2f} s vs float32 {fp32:.2f} s: ratio {fp16 / fp32:.1f}")
    print("=" * 80)
    return 0


if __name__ == "__main__":
    sys.exit(main())
