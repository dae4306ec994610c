"""ostrel: small neural-network layers on plain NumPy arrays."""
