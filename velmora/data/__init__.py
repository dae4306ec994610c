"""Speech and text corpora and the tokenizer they use."""
