"""Helpers for host (NumPy) arrays."""
