"""velmora: attention-based speech recognisers and the language models they fuse with."""
