"""Optimizer and learning-rate scheduler factories."""

from .build_optimizer import build_optimizer
from .schedule_factory import create_scheduler

__all__ = ["build_optimizer", "create_scheduler"]
