"""Colour channel handling for GPU images."""
