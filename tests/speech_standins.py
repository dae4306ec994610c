"""A stand-in trainer core for the speech trainer's tests.

``TrainerCore`` has the attributes and the services (metric history, image and
text files, checkpoints) that the speech trainer uses; ``install()`` puts it
where the speech trainer imports it from, only while the real module is missing.
"""

import json
import os
import shutil
import sys
import types
from abc import ABC, abstractmethod
from pathlib import Path

import torch
import torch.nn as nn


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
    """Put the stand-in trainer core where the speech trainer imports it from, while it is missing."""
    try:
        import velmora.trainers.trainer_core  # noqa: F401
    except ImportError:
        module = types.ModuleType("velmora.trainers.trainer_core")
        module.TrainerCore = TrainerCore
        sys.modules["velmora.trainers.trainer_core"] = module
