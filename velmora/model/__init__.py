"""Masks, transformer layers, the speech front end and the models."""
