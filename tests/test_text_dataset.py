"""Tests of velmora.data.text_dataset: loading a text partition, items, batches
and prompt sampling."""
import inspect
import io
import os
import pickle
import random

import numpy as np
import pytest
import torch
from torch.utils.data import DataLoader, Dataset

from velmora.data import text_dataset as td
from velmora.data.text_dataset import TextDataset
from velmora.data.tokenizer import Q7Tokenizer

PART = "dev-clean"
TEXTS = ["HELLO", "AB", "", "IT'S 42", "ABCD"]  # shifted lengths 6, 3, 1, 8, 5


def write_texts(folder, texts, object_text=False, names=None):
    os.makedirs(folder, exist_ok=True)
    names = names or [f"t{i:03d}.npy" for i in range(len(texts))]
    for name, text in zip(names, texts):
        pieces = [text[:2], text[2:]]
        np.save(os.path.join(folder, name), np.array(pieces, dtype=object) if object_text else np.array(pieces))


@pytest.fixture
def tokenizer():
    return Q7Tokenizer()


@pytest.fixture
def corpus(tmp_path, tokenizer):
    write_texts(tmp_path / PART, TEXTS[:3])
    write_texts(tmp_path / PART, TEXTS[3:], object_text=True, names=["t003.npy", "t004.npy"])
    return TextDataset(PART, {"root": str(tmp_path)}, tokenizer)


class MyDict(dict):
    pass


def test_module_attributes_in_load_order():
    names = [k for k in vars(td) if not k.startswith("__")]
    assert names == [
        "Tuple", "List", "os", "np", "tqdm", "torch", "Dataset", "pad_sequence", "Q7Tokenizer", "random",
        "TextDataset",
    ]
    assert td.random is random and td.Q7Tokenizer is Q7Tokenizer
    assert issubclass(TextDataset, Dataset) and TextDataset.__module__ == "velmora.data.text_dataset"
    assert [k for k in vars(TextDataset) if k in ("__init__", "__len__", "__getitem__") or not k.startswith("_")] == [
        "__init__", "get_avg_chars_per_token", "__len__", "__getitem__", "collate_fn", "sample_prompts",
    ]
    assert list(inspect.signature(TextDataset).parameters) == ["partition", "config", "tokenizer"]
    assert str(inspect.signature(TextDataset.sample_prompts)).startswith(
        "(self, num_samples: int, prompt_length: int, seed: int = 42917)"
    )


def test_attributes_in_order_with_values(tmp_path, tokenizer, capsys):
    write_texts(tmp_path / PART, TEXTS)
    (tmp_path / PART / "notes.txt").write_text("x")
    (tmp_path / PART / "x.NPY").write_text("x")
    config = {"root": str(tmp_path)}
    ds = TextDataset(PART, config, tokenizer)
    assert list(vars(ds)) == [
        "config", "partition", "tokenizer", "eos_token", "sos_token", "pad_token", "text_dir", "text_files",
        "transcripts_shifted", "transcripts_golden", "total_chars", "total_tokens", "text_max_len",
        "avg_chars_per_token", "length",
    ]
    assert ds.config is config and ds.partition == PART and ds.tokenizer is tokenizer
    assert (ds.eos_token, ds.sos_token, ds.pad_token) == (tokenizer.eos_id, tokenizer.sos_id, tokenizer.pad_id)
    assert ds.text_dir == os.path.join(str(tmp_path), PART)
    assert ds.text_files == [os.path.join(ds.text_dir, f"t{i:03d}.npy") for i in range(5)]
    assert ds.transcripts_shifted == [[ds.sos_token] + tokenizer.encode(t) for t in TEXTS]
    assert ds.transcripts_golden == [tokenizer.encode(t) + [ds.eos_token] for t in TEXTS]
    assert (ds.total_chars, ds.total_tokens, ds.text_max_len, ds.length, len(ds)) == (18, 18, 8, 5, 5)
    assert ds.get_avg_chars_per_token() == 1.0
    assert capsys.readouterr().out == f"Loading transcripts for {PART} partition...\n"


def test_keys_come_from_the_dataset_entry(tmp_path, tokenizer):
    write_texts(tmp_path / "a" / PART, TEXTS)
    config = {"root": "elsewhere", "subset": 1, "dataset": {"root": str(tmp_path / "a"), "subset_size": 0.5}}
    ds = TextDataset(PART, config, tokenizer)
    assert ds.config is config and len(ds) == 2
    config = {"root": str(tmp_path / "a"), "subset": 1, "dataset": {"subset_size": 0.5}}
    with pytest.raises(KeyError, match="root"):
        TextDataset(PART, config, tokenizer)


@pytest.mark.parametrize(
    "keys, count",
    [({}, 5), ({"subset_size": 0}, 5), ({"subset": -1}, 5), ({"subset_size": 0.5}, 2), ({"subset_size": 1}, 5),
     ({"subset_size": 1.0}, 5), ({"subset_size": 2.5}, 2), ({"subset": 3}, 3), ({"subset_size": 9}, 5)],
)
def test_subset_rule(tmp_path, tokenizer, keys, count):
    write_texts(tmp_path / PART, TEXTS)
    ds = TextDataset(PART, {"root": str(tmp_path), **keys}, tokenizer)
    assert len(ds) == len(ds.text_files) == len(ds.transcripts_golden) == count
    assert ds.text_files == sorted(ds.text_files)


def test_empty_partition(tmp_path, tokenizer, capsys):
    os.makedirs(tmp_path / PART)
    ds = TextDataset(PART, {"root": str(tmp_path)}, tokenizer)
    assert (ds.length, ds.text_max_len) == (0, 0)
    assert ds.get_avg_chars_per_token() == 0 and type(ds.avg_chars_per_token) is int
    assert "Loading transcripts for dev-clean partition..." in capsys.readouterr().out


@pytest.mark.parametrize(
    "partition, config, message",
    [
        (None, None, r"Argument 'partition' has incorrect type \(expected str, got NoneType\)"),
        (PART, MyDict(root="."), r"Argument 'config' has incorrect type \(expected dict, got MyDict\)"),
        (PART, [], r"Argument 'config' has incorrect type \(expected dict, got list\)"),
    ],
)
def test_argument_types(tokenizer, partition, config, message):
    with pytest.raises(TypeError, match=message):
        TextDataset(partition, config, tokenizer)


def npy_bytes(array, version=None):
    f = io.BytesIO()
    np.lib.format.write_array(f, array, version=version)
    return f.getvalue()


@pytest.mark.parametrize("dtype", [None, object], ids=["str", "object"])
def test_version_3_transcripts_load(tmp_path, tokenizer, dtype):
    os.makedirs(tmp_path / PART)
    array = np.array(["IT'S", " 42"], dtype=dtype)
    (tmp_path / PART / "t.npy").write_bytes(npy_bytes(array, version=(3, 0)))
    ds = TextDataset(PART, {"root": str(tmp_path)}, tokenizer)
    assert ds.transcripts_golden == [tokenizer.encode("IT'S 42") + [ds.eos_token]]


STR_NPY = npy_bytes(np.array(["HE", "LLO"]))
CLAIM = b"{'descr': '<U2', 'fortran_order': False, 'shape': (1000000000000,), }\n"


@pytest.mark.parametrize(
    "data, exc_type, message",
    [
        (b"", EOFError, "No data left in file"),  # np.load's error
        (STR_NPY[:-4], ValueError, "the header claims 24 bytes of array data (shape (2,), dtype <U3), 20 follow it"),
        # without NumPy's header, a bare pickle: np.load's would give a list
        (pickle.dumps(["A"]), pickle.UnpicklingError, "a transcript file must hold an array"),
        (b"\x93NUMPY\x01\x00" + len(CLAIM).to_bytes(2, "little") + CLAIM + b"A" * 8, ValueError,
         "the header claims 8000000000000 bytes of array data"),
    ],
    ids=["empty", "truncated", "bare-pickle", "claims-10**12"],
)
def test_refused_transcripts_name_themselves(tmp_path, tokenizer, data, exc_type, message):
    os.makedirs(tmp_path / PART)
    path = tmp_path / PART / "t.npy"
    path.write_bytes(data)
    with pytest.raises(exc_type) as error:
        TextDataset(PART, {"root": str(tmp_path)}, tokenizer)
    assert type(error.value) is exc_type
    assert str(error.value).startswith(f"{path}: {message}")


def test_crafted_transcript_is_refused(tmp_path, tokenizer):
    class CreatesFile:
        def __reduce__(self):
            return (open, (str(tmp_path / "created"), "w"))

    os.makedirs(tmp_path / PART)
    with open(tmp_path / PART / "t.npy", "wb") as f:
        np.lib.format.write_array_header_1_0(f, {"descr": "|O", "fortran_order": False, "shape": (1,)})
        pickle.dump(CreatesFile(), f, protocol=3)
    with pytest.raises(pickle.UnpicklingError):
        TextDataset(PART, {"root": str(tmp_path)}, tokenizer)
    assert not (tmp_path / "created").exists()


# _reconstruct(ndarray, (0,), b"b") with the state (1, (1,), <object dtype with its
# flags cleared>, False, b"AAAAAAAA"): NumPy's own unpickling takes the eight bytes
# for an object pointer
FORGED_DTYPE = (
    b"\x80\x03cnumpy._core.multiarray\n_reconstruct\ncnumpy\nndarray\nK\x00\x85C\x01b\x87R"
    b"(K\x01K\x01\x85cnumpy\ndtype\nX\x02\x00\x00\x00O8\x89\x88\x87R"
    b"(K\x03X\x01\x00\x00\x00|NNNJ\xff\xff\xff\xffJ\xff\xff\xff\xffK\x00tb"
    b"\x89C\x08AAAAAAAAtb."
)
# frozenset((((None,),),...)) nested 150,000 deep: hashing it overflows the C stack
DEEP_FROZENSET = b"\x80\x02(N" + b"\x85" * 150_000 + b"\x91."
# [1.0, b"<a dict keyed by that tuple>"] in a frame that ends inside the float: an
# unpickler that reads the float's bytes from after the frame builds the dict
HIDDEN = b"}N" + b"\x85" * 150_000 + b"Ns."
FRAMED_DICT = (b"\x80\x04(\x95" + (6).to_bytes(8, "little") + b"G" + bytes(8)
               + b"B" + len(HIDDEN).to_bytes(4, "little") + HIDDEN + b"l.")


@pytest.mark.parametrize(
    "pickled, reason",
    [(FORGED_DTYPE, ""), (DEEP_FROZENSET, "the pickle nests objects deeper than 32"),
     (FRAMED_DICT, "a read of the pickle crosses the end of its frame")],
    ids=["forged-object-dtype", "deep-frozenset", "frame-deep-dict-key"],
)
def test_crashing_pickles_are_refused_without_a_crash(tmp_path, run_python, pickled, reason):
    os.makedirs(tmp_path / PART)
    path = tmp_path / PART / "t.npy"
    with open(path, "wb") as f:
        np.lib.format.write_array_header_1_0(f, {"descr": "|O", "fortran_order": False, "shape": (1,)})
        f.write(pickled)
    result = run_python(
        "import pickle, resource\n"
        "resource.setrlimit(resource.RLIMIT_CORE, (0, 0))\n"
        "from velmora.data.text_dataset import TextDataset\n"
        "from velmora.data.tokenizer import Q7Tokenizer\n"
        "try:\n"
        f"    TextDataset({PART!r}, {{'root': {str(tmp_path)!r}}}, Q7Tokenizer())\n"
        "except pickle.UnpicklingError as e:\n"
        "    print('refused:', e)\n"
    )
    assert result.returncode == 0, result.stderr
    assert f"refused: {path}: {reason}" in result.stdout


# ---------------------------------------------------------------------------
# Items and batches


def test_items(corpus):
    for idx in range(len(corpus)):
        shifted, golden = corpus[idx]
        assert shifted.dtype == golden.dtype == torch.long and shifted.shape == golden.shape
        assert shifted[0] == corpus.sos_token and golden[-1] == corpus.eos_token
        assert torch.equal(shifted[1:], golden[:-1])
    assert torch.equal(corpus[-1][0], corpus[4][0]) and torch.equal(corpus[3.9][0], corpus[3][0])
    assert torch.equal(corpus[torch.tensor(1)][1], corpus[1][1])
    with pytest.raises(IndexError):
        corpus[5]
    with pytest.raises(TypeError, match="Argument 'idx' has incorrect type"):
        corpus["1"]


def test_collate(corpus):
    shifted, golden, lengths = corpus.collate_fn([corpus[1], corpus[4]])  # lengths 3 and 5
    pad = corpus.pad_token
    assert shifted.shape == golden.shape == (2, 5) and lengths.dtype == torch.long
    assert lengths.tolist() == [3, 5]
    assert shifted[0].tolist()[3:] == [pad, pad] and golden[0].tolist()[3:] == [pad, pad]
    assert torch.equal(shifted[1], corpus[4][0]) and torch.equal(golden[1], corpus[4][1])


@pytest.mark.parametrize(
    "make_batch, exc",
    [
        (lambda ds: (ds[0], ds[1]), TypeError),
        (lambda ds: [], ValueError),
        (lambda ds: [ds[0] + (ds[0][0],)], ValueError),
    ],
    ids=["tuple", "empty", "triples"],
)
def test_collate_refuses(corpus, make_batch, exc):
    with pytest.raises(exc):
        corpus.collate_fn(make_batch(corpus))


def test_loader_and_pickling(corpus):
    copy = pickle.loads(pickle.dumps(corpus))
    assert copy.transcripts_shifted == corpus.transcripts_shifted
    plain = list(DataLoader(corpus, batch_size=2, collate_fn=corpus.collate_fn))
    workers = list(DataLoader(corpus, batch_size=2, collate_fn=corpus.collate_fn, num_workers=2))
    assert all(torch.equal(x, y) for a, b in zip(plain, workers) for x, y in zip(a, b))


# ---------------------------------------------------------------------------
# Prompt sampling


def test_prompts_are_reproducible_and_leave_the_generator_seeded(corpus):
    prompts, originals = corpus.sample_prompts(2, 4, seed=7)
    after = random.random()
    random.seed(7)
    drawn = random.sample([0, 3, 4], 2)  # shifted lengths above 4: transcripts 0, 3 and 4
    assert random.random() == after
    assert prompts.dtype == torch.long and prompts.shape == (2, 4)
    assert [o.tolist() for o in originals] == [corpus.transcripts_shifted[i] for i in drawn]
    assert torch.equal(prompts, torch.stack([o[:4] for o in originals]))
    again, originals_again = corpus.sample_prompts(2, 4, seed=7)
    assert torch.equal(again, prompts) and all(torch.equal(a, b) for a, b in zip(originals, originals_again))


def test_prompt_candidates(corpus):
    # length 5 equals the prompt length: never picked
    prompts, originals = corpus.sample_prompts(10, 5)
    random.seed(42917)
    assert [o.tolist() for o in originals] == [corpus.transcripts_shifted[i] for i in random.sample([0, 3], 2)]
    prompts, originals = corpus.sample_prompts(3, 0)
    assert prompts.shape == (3, 0) and len(originals) == 3
    assert corpus.sample_prompts(2.9, 4.2, 7.5)[0].shape == (2, 4)


def test_prompt_failures(corpus):
    with pytest.raises(ValueError):
        corpus.sample_prompts(-1, 2)
    with pytest.raises(RuntimeError):
        corpus.sample_prompts(3, 50)  # no candidate: nothing to stack
    with pytest.raises(TypeError, match="Argument 'seed' has incorrect type"):
        corpus.sample_prompts(1, 2, "x")
