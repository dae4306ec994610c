"""Optimizer and learning-rate scheduler factories."""
