"""Small stand-ins for the speech trainer's tests.

``TinyRecogniser`` has the recogniser's interface (forward, encode, score, the
attention dictionary and the CTC inputs) on a few linear layers.
``TrainerCore`` stands in for the trainer core while that module is missing:
``install()`` puts it (and model classes) where the speech trainer imports them
from, only for names that cannot be imported for real.
"""

import json
import math
import os
import shutil
import sys
import types
from abc import ABC, abstractmethod
from pathlib import Path

import torch
import torch.nn as nn


class TinyRecogniser(nn.Module):
    """Encoder-decoder with the recogniser's interface; no attention inside."""

    def __init__(self, input_dim: int, num_classes: int, d_model: int = 16):
        super().__init__()
        self.num_classes = num_classes
        self.source_embedding = nn.Linear(input_dim, d_model)
        self.target_embedding = nn.Embedding(num_classes, d_model)
        self.final_linear = nn.Linear(d_model, num_classes)
        self.ctc_head = nn.Linear(d_model, num_classes)

    def encode(self, padded_sources, source_lengths):
        x = self.source_embedding(padded_sources)  # (B, T, D)
        T = x.size(1)
        pad_mask = torch.arange(T, device=x.device)[None, :] >= source_lengths.to(x.device)[:, None]
        att = {"layer1_enc_self": torch.softmax(x @ x.transpose(1, 2), dim=-1)}
        ctc = {"log_probs": torch.log_softmax(self.ctc_head(x), dim=-1).transpose(0, 1), "lengths": source_lengths}
        return x, pad_mask, att, ctc

    def decode(self, padded_targets, x, pad_mask):
        keep = (~pad_mask).unsqueeze(-1).to(x.dtype)
        ctx = (x * keep).sum(1) / keep.sum(1).clamp(min=1)  # (B, D)
        h = self.target_embedding(padded_targets) + ctx[:, None]  # (B, L, D)
        L = h.size(1)
        att = {
            "layer1_dec_self": torch.softmax(h @ h.transpose(1, 2), dim=-1),
            "layer1_dec_cross": torch.softmax(h @ x.transpose(1, 2), dim=-1),
            "layer2_dec_self": torch.ones(h.size(0), L, L) / L,
            "layer2_dec_cross": torch.softmax(2 * h @ x.transpose(1, 2), dim=-1),
        }
        return self.final_linear(h), att

    def forward(self, padded_sources, padded_targets, source_lengths=None, target_lengths=None):
        if self.training and target_lengths is None:
            raise ValueError("target_lengths must be provided during training")
        if self.training and source_lengths is None:
            raise ValueError("source_lengths must be provided during training")
        x, pad_mask, enc_att, ctc = self.encode(padded_sources, source_lengths)
        logits, dec_att = self.decode(padded_targets, x, pad_mask)
        return logits, {**enc_att, **dec_att}, ctc

    def score(self, batch_prompts, encoder_output, pad_mask_src):
        if self.training:
            raise ValueError("score method is not supported during training")
        return self.decode(batch_prompts, encoder_output, pad_mask_src)[0][:, -1]


class DecoderOnlyTransformer(nn.Module):
    """Placeholder model class for the import of the speech trainer."""


class TrainerCore(ABC):
    """The trainer core's attributes and the services the speech trainer calls."""

    def __init__(self, model, tokenizer, config, run_name, config_file, device=None):
        if device is None:
            device = "cuda" if torch.cuda.is_available() else "cpu"
        print("Using device: " + device)
        self.device = device
        self.model = model.to(device)
        self.tokenizer = tokenizer
        self.config = config
        self.optimizer = None
        self.scheduler = None
        self.scaler = torch.amp.GradScaler(device=device)
        self.use_wandb = config["training"].get("use_wandb", False)
        root = Path(os.getcwd()) / "expts" / run_name
        for sub in ("checkpoints", "attn", "text"):
            (root / sub).mkdir(parents=True, exist_ok=True)
        shutil.copy2(config_file, root / "config.yaml")
        self.expt_root, self.checkpoint_dir = root, root / "checkpoints"
        self.attn_dir, self.text_dir = root / "attn", root / "text"
        self.best_model_path = self.checkpoint_dir / "checkpoint-best-metric-model.pth"
        self.last_model_path = self.checkpoint_dir / "checkpoint-last-epoch-model.pth"
        self.current_epoch = 0
        self.best_metric = float("inf")
        self.training_history = []

    @abstractmethod
    def _train_epoch(self, dataloader):
        pass

    @abstractmethod
    def _validate_epoch(self, dataloader):
        pass

    @abstractmethod
    def train(self, train_dataloader, val_dataloader):
        pass

    @abstractmethod
    def evaluate(self, dataloader):
        pass

    def _log_metrics(self, metrics, step):
        self.training_history.append(
            {"epoch": step, **metrics, "lr": self.optimizer.param_groups[0]["lr"]}
        )

    def _save_attention_plot(self, attn_weights, epoch, attn_type="self"):
        (Path(self.attn_dir) / f"{attn_type}_attention_epoch{epoch}.png").write_bytes(b"png")

    def _save_generated_text(self, text, suffix):
        with open(os.path.join(self.text_dir, f"text_{suffix}.json"), "w") as f:
            json.dump(text, f, indent=4)

    def save_checkpoint(self, filename):
        torch.save(
            {
                "epoch": self.current_epoch,
                "model_state_dict": self.model.state_dict(),
                "optimizer_state_dict": self.optimizer.state_dict(),
                "scheduler_state_dict": self.scheduler.state_dict() if self.scheduler else None,
                "scaler_state_dict": self.scaler.state_dict(),
                "best_metric": self.best_metric,
                "training_history": self.training_history,
                "config": self.config,
            },
            Path(self.checkpoint_dir) / filename,
        )


def install():
    """Make the speech trainer importable, standing in only for what is missing."""
    import velmora.model

    for name in ("DecoderOnlyTransformer", "EncoderDecoderTransformer"):
        if not hasattr(velmora.model, name):
            try:
                from velmora.model import transformers

                setattr(velmora.model, name, getattr(transformers, name))
            except ImportError:
                setattr(velmora.model, name, DecoderOnlyTransformer if name.startswith("Decoder") else TinyRecogniser)
    try:
        import velmora.trainers.trainer_core  # noqa: F401
    except ImportError:
        module = types.ModuleType("velmora.trainers.trainer_core")
        module.TrainerCore = TrainerCore
        sys.modules["velmora.trainers.trainer_core"] = module
