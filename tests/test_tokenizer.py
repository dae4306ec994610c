"""Tests of velmora.data.tokenizer: the character tokenizer of the corpora."""
import pickle
import warnings

import pytest
import torch

from velmora.data.tokenizer import Q7Tokenizer


def test_special_ids_and_vocabulary():
    tok = Q7Tokenizer()
    assert (tok.pad_id, tok.sos_id, tok.eos_id) == (0, 1, 2)
    assert all(type(i) is int for i in (tok.pad_id, tok.sos_id, tok.eos_id))
    ids = tok.encode("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789' ")
    # every character has its own id, none special, all below the vocabulary size
    assert len(set(ids)) == len(ids) == 38
    assert min(ids) > tok.unk_id and max(ids) == tok.vocab_size - 1


@pytest.mark.parametrize(
    "text", ["HELLO WORLD", "IT'S 42", "", "  ", "A"],
)
def test_round_trip(text):
    tok = Q7Tokenizer()
    ids = tok.encode(text)
    assert type(ids) is list and len(ids) == len(text)
    assert tok.decode(ids, skip_special_tokens=True) == text


def test_unknown_characters_never_special():
    tok = Q7Tokenizer()
    with pytest.warns(UserWarning):
        ids = tok.encode("a\u00e9\n!")
    assert ids == [tok.unk_id] * 4
    assert not {tok.pad_id, tok.sos_id, tok.eos_id} & set(ids)


@pytest.mark.parametrize(
    "skip, expected",
    [(True, "HI"), (False, "<sos>H<unk>I<eos><pad>")],
)
def test_decode_special_tokens(skip, expected):
    tok = Q7Tokenizer()
    h, i = tok.encode("HI")
    row = [tok.sos_id, h, tok.unk_id, i, tok.eos_id, tok.pad_id]
    assert tok.decode(row, skip_special_tokens=skip) == expected


def test_decode_takes_tensor_rows_and_ids_beyond_the_vocabulary():
    tok = Q7Tokenizer()
    row = torch.tensor([tok.sos_id] + tok.encode("OK") + [tok.vocab_size + 5])
    assert tok.decode(row.tolist()) == "OK"
    assert tok.decode(row, skip_special_tokens=False) == "<sos>OK<unk>"


def test_own_alphabet():
    tok = Q7Tokenizer("abc ")
    assert tok.vocab_size == 8
    assert tok.decode(tok.encode("cab ba")) == "cab ba"
    with pytest.warns(UserWarning, match="'A'"):
        assert tok.encode("A") == [tok.unk_id]


@pytest.mark.parametrize(
    "alphabet, exc", [("", ValueError), ("abca", ValueError), (["a", "b"], TypeError)],
)
def test_bad_alphabet(alphabet, exc):
    with pytest.raises(exc):
        Q7Tokenizer(alphabet)


def test_encode_refuses_non_text():
    with pytest.raises(TypeError):
        Q7Tokenizer().encode(["A", "B"])


def test_characters_outside_the_alphabet_warn_once_per_tokenizer():
    tok = Q7Tokenizer()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert tok.encode("IT'S 42") == Q7Tokenizer().encode("IT'S 42")  # in the alphabet: silent
    with pytest.warns(UserWarning) as record:
        ids = tok.encode("one TWO\n")
    assert len(record) == 1 and record[0].filename == __file__  # points at the caller
    message = str(record[0].message)
    # the characters met, each once, and the two ways out
    assert ": 'o', 'n', 'e', '\\n'." in message
    assert "Upper-case the transcripts" in message and "Q7Tokenizer(alphabet)" in message
    assert ids == [tok.unk_id] * 3 + tok.encode(" TWO") + [tok.unk_id]  # encoding as before
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert tok.encode("three") == [tok.unk_id] * 5  # this tokenizer has warned
    with pytest.warns(UserWarning, match="'x'"):
        Q7Tokenizer().encode("x")  # another one warns again


def test_pickles():
    tok = Q7Tokenizer("xyz'")
    copy = pickle.loads(pickle.dumps(tok))
    assert type(copy) is Q7Tokenizer
    with pytest.warns(UserWarning):
        assert copy.encode("zyx'q") == tok.encode("zyx'q")
    assert (copy.pad_id, copy.sos_id, copy.eos_id, copy.vocab_size) == (0, 1, 2, tok.vocab_size)
