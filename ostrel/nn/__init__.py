"""Layers of ostrel."""
