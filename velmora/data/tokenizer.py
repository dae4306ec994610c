"""Character tokenizer of the speech and text corpora.

Every character of the alphabet is one token.  Four ids come first: padding
(0, which is also the CTC blank and which ``encode`` never produces), the start
and end of a sequence, and the id of a character outside the alphabet.
"""

import warnings
from typing import Iterable, List, Optional

__all__ = ["Q7Tokenizer"]

DEFAULT_ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789' "


class Q7Tokenizer:
    """Character tokenizer.

    Ids: ``pad_id`` 0, ``sos_id`` 1, ``eos_id`` 2, ``unk_id`` 3, then the
    characters of the alphabet in their order from 4 on.

    Args:
        alphabet (str, optional): the characters that get an id of their own,
            each once. Default: the upper-case English letters, the digits, the
            apostrophe and the space.
    """

    pad_token = "<pad>"
    sos_token = "<sos>"
    eos_token = "<eos>"
    unk_token = "<unk>"
    # Set on the instance once encode has warned about characters outside the alphabet.
    _warned_unknown = False

    def __init__(self, alphabet: Optional[str] = None):
        if alphabet is None:
            alphabet = DEFAULT_ALPHABET
        if not isinstance(alphabet, str):
            raise TypeError(f"alphabet must be a str, got {type(alphabet).__name__}")
        if not alphabet:
            raise ValueError("alphabet must hold at least one character")
        if len(set(alphabet)) != len(alphabet):
            raise ValueError("alphabet must not repeat a character")
        self.alphabet = alphabet
        self.pad_id = 0
        self.sos_id = 1
        self.eos_id = 2
        self.unk_id = 3
        self.special_tokens = [self.pad_token, self.sos_token, self.eos_token, self.unk_token]
        self.char_to_id = {ch: i + len(self.special_tokens) for i, ch in enumerate(alphabet)}
        self.id_to_token = self.special_tokens + list(alphabet)

    @property
    def vocab_size(self) -> int:
        """Number of ids, special ones included: every id is below it."""
        return len(self.id_to_token)

    def __len__(self) -> int:
        return self.vocab_size

    def encode(self, text: str) -> List[int]:
        """Ids of the characters of ``text``, without start or end id.

        A character outside the alphabet becomes ``unk_id``, which decoding
        drops.  The first time a tokenizer meets such characters it warns
        (UserWarning) with the characters of that text; it stays silent after.
        """
        if not isinstance(text, str):
            raise TypeError(f"text must be a str, got {type(text).__name__}")
        unk = self.unk_id
        ids = [self.char_to_id.get(ch, unk) for ch in text]
        if not self._warned_unknown and unk in ids:
            self._warned_unknown = True
            # A lower-case corpus under the default alphabet would otherwise train on
            # unknown ids and decode its references to empty strings without a word.
            unknown = [ch for ch in dict.fromkeys(text) if ch not in self.char_to_id]  # first-seen order
            warnings.warn(
                f"{type(self).__name__}.encode: characters outside the alphabet become <unk> "
                f"(id {unk}), which decoding drops: {', '.join(repr(ch) for ch in unknown)}. "
                "Upper-case the transcripts or pass an alphabet that holds them: Q7Tokenizer(alphabet). "
                "This tokenizer warns once.",
                UserWarning,
                stacklevel=2,
            )
        return ids

    def decode(self, ids: Iterable[int], skip_special_tokens: bool = True) -> str:
        """Text of a row of ids.

        Args:
            ids: ints, or anything ``int()`` accepts (tensor elements).
            skip_special_tokens (bool): leave out padding, start, end and
                unknown ids; otherwise they show as ``<pad>``, ``<sos>``,
                ``<eos>`` and ``<unk>``. Default: True.

        An id outside the vocabulary (a model with more classes than the
        tokenizer has ids) is taken as unknown.
        """
        specials = len(self.special_tokens)
        tokens = self.id_to_token
        pieces = []
        for i in ids:
            i = int(i)
            if i < 0 or i >= len(tokens):
                i = self.unk_id
            if i < specials:
                if skip_special_tokens:
                    continue
            pieces.append(tokens[i])
        return "".join(pieces)

    def __repr__(self) -> str:
        return f"{type(self).__name__}(alphabet={self.alphabet!r})"
