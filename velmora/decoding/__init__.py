"""Sequence generation: greedy and beam search."""
