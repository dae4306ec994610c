"""Tests of velmora.data.speech_dataset: loading a speech partition, its
statistics, items, batches with SpecAugment, and loading with worker processes."""
import codecs
import datetime
import inspect
import io
import os
import pickle
import pickletools
import re
import textwrap
import warnings

import numpy as np
import pandas as pd
import pytest
import torch
from torch.utils.data import DataLoader, Dataset, Subset

from numpy._core import multiarray, numeric

from velmora.data import speech_dataset as sd
from velmora.data.speech_dataset import SpeechDataset
from velmora.data.tokenizer import Q7Tokenizer

TRAIN = "train-clean-100"
COUNTS_DIFFER = "Number of feature and transcript files must match"
NEED_STATS = "global_stats must be provided for non-training partitions when using global_mvn"
NO_STATS = "Global mean and std must be computed before normalization"


def write_partition(root, partition, feats, texts=None, names=None, object_text=False):
    """Writes one partition: feature matrices (F, T) and transcripts (lists of pieces)."""
    names = names or [f"u{i:03d}.npy" for i in range(len(feats))]
    os.makedirs(os.path.join(root, partition, "fbank"), exist_ok=True)
    for name, feat in zip(names, feats):
        np.save(os.path.join(root, partition, "fbank", name), feat)
    if texts is not None:
        os.makedirs(os.path.join(root, partition, "text"), exist_ok=True)
        for name, pieces in zip(names, texts):
            array = np.array(pieces, dtype=object) if object_text else np.array(pieces)
            np.save(os.path.join(root, partition, "text", name), array)


def make_config(root, **overrides):
    config = {
        "root": str(root),
        "num_feats": 4,
        "norm": "none",
        "specaug": False,
        "specaug_conf": {
            "time_mask_width_range": 3,
            "freq_mask_width_range": 2,
            "apply_freq_mask": True,
            "num_freq_mask": 2,
            "apply_time_mask": True,
            "num_time_mask": 2,
        },
    }
    config.update(overrides)
    return config


def random_feats(frames, rows=4, seed=0):
    rng = np.random.default_rng(seed)
    return [rng.standard_normal((rows, t)).astype(np.float32) for t in frames]


@pytest.fixture
def tokenizer():
    return Q7Tokenizer()


@pytest.fixture
def corpus(tmp_path, tokenizer):
    """A training partition of three utterances (5, 3 and 7 frames), mixed transcript forms."""
    feats = random_feats([5, 3, 7])
    write_partition(tmp_path, TRAIN, feats[:2], [["HE", "LLO"], ["A B"]], names=["a.npy", "b.npy"])
    write_partition(tmp_path, TRAIN, feats[2:], [["IT'S", " 42"]], names=["c.npy"], object_text=True)
    return tmp_path, feats


# ---------------------------------------------------------------------------
# Module and class


def test_module_attributes_in_load_order():
    names = [k for k in vars(sd) if not k.startswith("__")]
    assert names == [
        "Literal", "Tuple", "Optional", "os", "np", "tqdm", "torch", "Dataset", "pad_sequence", "tat",
        "Q7Tokenizer", "SpeechDataset",
    ]
    import torchaudio.transforms
    from tqdm import tqdm

    assert sd.tat is torchaudio.transforms and sd.tqdm is tqdm and sd.Q7Tokenizer is Q7Tokenizer
    assert issubclass(SpeechDataset, Dataset) and SpeechDataset.__module__ == "velmora.data.speech_dataset"
    own = [k for k in vars(SpeechDataset) if not k.startswith("__") or k in ("__init__", "__len__", "__getitem__")]
    assert own == ["__init__", "get_avg_chars_per_token", "__len__", "__getitem__", "collate_fn"]
    params = inspect.signature(SpeechDataset).parameters
    assert list(params) == ["partition", "config", "tokenizer", "isTrainPartition", "global_stats"]
    assert params["global_stats"].default is None and params["tokenizer"].annotation is Q7Tokenizer


def test_missing_tokenizer_module_fails_the_import(run_python):
    result = run_python(
        "import sys; sys.modules['velmora.data.tokenizer'] = None\n"
        "import velmora.data.speech_dataset\n"
    )
    assert result.returncode != 0 and "ModuleNotFoundError" in result.stderr


# ---------------------------------------------------------------------------
# Construction


def test_attributes_in_order_with_values(corpus, tokenizer, capsys):
    root, feats = corpus
    config = make_config(root)
    ds = SpeechDataset(TRAIN, config, tokenizer, 1)
    assert list(vars(ds)) == [
        "config", "partition", "isTrainPartition", "tokenizer", "eos_token", "sos_token", "pad_token",
        "fbank_dir", "fbank_files", "length", "text_dir", "text_files", "feats", "transcripts_shifted",
        "transcripts_golden", "total_chars", "total_tokens", "feat_max_len", "text_max_len",
        "avg_chars_per_token", "time_mask", "freq_mask",
    ]
    assert ds.config is config and ds.isTrainPartition is True and ds.tokenizer is tokenizer
    assert (ds.eos_token, ds.sos_token, ds.pad_token) == (tokenizer.eos_id, tokenizer.sos_id, tokenizer.pad_id)
    fbank = os.path.join(str(root), TRAIN, "fbank")
    assert ds.fbank_dir == fbank and ds.fbank_files == [os.path.join(fbank, n) for n in ("a.npy", "b.npy", "c.npy")]
    assert ds.text_dir == os.path.join(str(root), TRAIN, "text") and len(ds.text_files) == 3 and ds.length == 3
    for kept, original in zip(ds.feats, feats):
        assert isinstance(kept, np.ndarray) and np.array_equal(kept, original)
    texts = ["HELLO", "A B", "IT'S 42"]
    assert ds.transcripts_shifted == [[tokenizer.sos_id] + tokenizer.encode(t) for t in texts]
    assert ds.transcripts_golden == [tokenizer.encode(t) + [tokenizer.eos_id] for t in texts]
    assert (ds.total_chars, ds.total_tokens, ds.feat_max_len, ds.text_max_len) == (15, 15, 7, 8)
    assert ds.avg_chars_per_token == 1.0 and type(ds.get_avg_chars_per_token()) is float
    assert ds.time_mask.mask_param == 3 and ds.freq_mask.mask_param == 2
    assert ds.time_mask.iid_masks and ds.freq_mask.iid_masks
    assert capsys.readouterr().out == f"Loading data for {TRAIN} partition...\n"


def test_rows_beyond_num_feats_are_dropped(tmp_path, tokenizer):
    write_partition(tmp_path, TRAIN, random_feats([6], rows=10), [["A"]])
    ds = SpeechDataset(TRAIN, make_config(tmp_path, num_feats=3), tokenizer, True)
    assert ds.feats[0].shape == (3, 6) and ds.feat_max_len == 6


class CharsPerTwo:
    """A tokenizer of one id per two characters, so the statistic is not 1."""

    pad_id, sos_id, eos_id = 0, 1, 2

    def encode(self, text):
        return [5] * (len(text) // 2)


def test_chars_per_token_and_empty_encoding(tmp_path):
    write_partition(tmp_path, TRAIN, random_feats([2, 2]), [["ABCD"], ["X"]])
    ds = SpeechDataset(TRAIN, make_config(tmp_path), CharsPerTwo(), True)
    assert ds.transcripts_shifted[1] == [1] and ds.transcripts_golden[1] == [2]
    assert (ds.total_chars, ds.total_tokens, ds.text_max_len) == (5, 2, 3)
    assert ds.get_avg_chars_per_token() == 2.5


@pytest.mark.parametrize(
    "keys, count",
    [
        ({}, 7),
        ({"subset_size": 1}, 7),
        ({"subset_size": 1.0}, 7),
        ({"subset_size": 0}, 7),
        ({"subset_size": -5}, 7),
        ({"subset_size": 0.5}, 3),
        ({"subset_size": 3}, 3),
        ({"subset_size": 2.9}, 2),
        ({"subset_size": 0.1}, 0),
        ({"subset_size": 50}, 7),
        ({"subset": 2}, 2),
        ({"subset": 10, "subset_size": 0.5}, 3),
        ({"subset": 0.5, "subset_size": 0}, 7),
    ],
)
def test_subset_rule(tmp_path, tokenizer, keys, count):
    write_partition(tmp_path, TRAIN, random_feats([2] * 7), [["A"]] * 7)
    ds = SpeechDataset(TRAIN, make_config(tmp_path, **keys), tokenizer, True)
    assert len(ds) == ds.length == len(ds.feats) == len(ds.text_files) == len(ds.transcripts_golden) == count
    assert ds.fbank_files == sorted(ds.fbank_files)


def test_subset_size_none_fails_the_comparison(tmp_path, tokenizer):
    write_partition(tmp_path, TRAIN, random_feats([2]), [["A"]])
    with pytest.raises(TypeError):
        SpeechDataset(TRAIN, make_config(tmp_path, subset_size=None, subset=2), tokenizer, True)


def test_files_pair_by_code_point_order_and_npy_suffix(tmp_path, tokenizer):
    # feature names and transcript names differ; only the sorted positions pair them
    names = ["10.npy", "2.npy", "1.npy"]
    feats = random_feats([3, 4, 5])
    write_partition(tmp_path, TRAIN, feats, [["TEN"], ["TWO"], ["ONE"]], names=names)
    text_dir = tmp_path / TRAIN / "text"
    for old, new in [("1.npy", "x1.npy"), ("10.npy", "x10.npy"), ("2.npy", "x2.npy")]:
        os.rename(text_dir / old, text_dir / new)
    for ignored in ("notes.txt", "3.NPY", "4.npy.bak"):
        (tmp_path / TRAIN / "fbank" / ignored).write_text("x")
        (text_dir / ignored).write_text("x")
    ds = SpeechDataset(TRAIN, make_config(tmp_path), tokenizer, True)
    assert [os.path.basename(f) for f in ds.fbank_files] == ["1.npy", "10.npy", "2.npy"]
    assert [f.shape[1] for f in ds.feats] == [5, 3, 4]
    assert [tokenizer.decode(g) for g in ds.transcripts_golden] == ["ONE", "TEN", "TWO"]


def test_file_counts_must_match_after_the_cut(tmp_path, tokenizer, capsys):
    write_partition(tmp_path, TRAIN, random_feats([2] * 5), [["A"]] * 5)
    os.remove(tmp_path / TRAIN / "text" / "u004.npy")
    with pytest.raises(ValueError, match=COUNTS_DIFFER):
        SpeechDataset(TRAIN, make_config(tmp_path), tokenizer, True)
    assert capsys.readouterr().out == ""  # nothing was loaded
    ds = SpeechDataset(TRAIN, make_config(tmp_path, subset_size=3), tokenizer, True)
    assert len(ds) == 3 and len(ds.text_files) == 3


def test_test_clean_needs_no_transcripts(tmp_path, tokenizer):
    write_partition(tmp_path, "test-clean", random_feats([5, 3]))
    ds = SpeechDataset("test-clean", make_config(tmp_path), tokenizer, False)
    assert not hasattr(ds, "text_dir") and not hasattr(ds, "text_files")
    assert ds.transcripts_shifted == [] and ds.transcripts_golden == []
    assert (ds.total_chars, ds.total_tokens, ds.text_max_len, ds.feat_max_len) == (0, 0, 0, 5)
    assert ds.get_avg_chars_per_token() == 0 and type(ds.get_avg_chars_per_token()) is int
    feat, shifted, golden = ds[1]
    assert feat.shape == (4, 3) and shifted is None and golden is None
    padded, s, g, lengths, t = ds.collate_fn([ds[0], ds[1]])
    assert padded.shape == (2, 5, 4) and (s, g, t) == (None, None, None) and lengths.tolist() == [5, 3]


class MyDict(dict):
    pass


@pytest.mark.parametrize(
    "kwargs, name, expected",
    [
        ({"config": MyDict()}, "config", "dict"),
        ({"config": None}, "config", "dict"),
        ({"global_stats": [torch.zeros(4), torch.ones(4)]}, "global_stats", "tuple"),
    ],
)
def test_argument_types(tmp_path, tokenizer, capsys, kwargs, name, expected):
    args = {"partition": TRAIN, "config": make_config(tmp_path), "tokenizer": tokenizer, "isTrainPartition": True}
    args.update(kwargs)
    given = type(next(iter(kwargs.values()))).__name__
    with pytest.raises(TypeError, match=rf"Argument '{name}' has incorrect type \(expected {expected}, got {given}\)"):
        SpeechDataset(**args)
    assert capsys.readouterr().out == ""


def test_truth_test_of_is_train_partition_comes_first(tmp_path, tokenizer):
    class NoTruth:
        def __bool__(self):
            raise RuntimeError("no truth")

    with pytest.raises(RuntimeError, match="no truth"):
        SpeechDataset(TRAIN, None, tokenizer, NoTruth())


def test_missing_mask_width_fails_after_loading(corpus, tokenizer, capsys):
    root, _ = corpus
    config = make_config(root)
    del config["specaug_conf"]["time_mask_width_range"]
    with pytest.raises(KeyError, match="time_mask_width_range"):
        SpeechDataset(TRAIN, config, tokenizer, True)
    assert "Loading data for" in capsys.readouterr().out


# ---------------------------------------------------------------------------
# Transcript files


class CreatesFile:
    """Unpickling this calls open(target, "w"): a file appears."""

    def __init__(self, target):
        self.target = target

    def __reduce__(self):
        return (open, (self.target, "w"))


def write_object_npy(path, payload, protocol=3, header=(1, 0), numpy_core=False):
    """Writes an object-array ".npy" file whose pickle is `payload` pickled (bytes are
    written as they are); `numpy_core` names NumPy's functions as NumPy 1 did."""
    data = payload if isinstance(payload, bytes) else pickle.dumps(payload, protocol=protocol)
    if numpy_core:
        assert protocol <= 3  # protocols 2 and 3 name globals in plain text
        data = data.replace(b"numpy._core.multiarray", b"numpy.core.multiarray")
    write_header = np.lib.format.write_array_header_1_0 if header == (1, 0) else np.lib.format.write_array_header_2_0
    with open(path, "wb") as f:
        write_header(f, {"descr": "|O", "fortran_order": False, "shape": (1,)})
        f.write(data)


def npy_bytes(array, version=None):
    """The bytes np.lib.format.write_array writes for `array` in `version`."""
    f = io.BytesIO()
    np.lib.format.write_array(f, array, version=version)
    return f.getvalue()


def npy_3_0(header, data=b""):
    """A version 3.0 file made by hand: magic, 4-byte header length, `header`, `data`."""
    return b"\x93NUMPY\x03\x00" + len(header).to_bytes(4, "little") + header + data


class Reduces:
    """Pickles as the call function(*args), then BUILD with `state` when given."""

    def __init__(self, function, args, state=None):
        self.function, self.args, self.state = function, args, state

    def __reduce__(self):
        return (self.function, self.args) if self.state is None else (self.function, self.args, self.state)


def pickled_array(shape, dtype, payload):
    """An ndarray as NumPy pickles one: _reconstruct(ndarray, (0,), b"b") with its state."""
    return Reduces(multiarray._reconstruct, (np.ndarray, (0,), b"b"), (1, shape, dtype, False, payload))


# NumPy's object dtype with its flags cleared: NumPy then takes bytes of the
# file for object pointers.
FORGED_OBJECT_DTYPE = Reduces(np.dtype, ("O8", False, True), (3, "|", None, None, None, -1, -1, 0))
FORGED = {
    "_reconstruct": pickled_array((1,), FORGED_OBJECT_DTYPE, b"\x41" * 8),
    "scalar": pickled_array((1,), np.dtype(object), [Reduces(multiarray.scalar, (FORGED_OBJECT_DTYPE, b"\x41" * 8))]),
}
NO_CORE_FILES = "import resource; resource.setrlimit(resource.RLIMIT_CORE, (0, 0))\n"


class Recorder:
    """A tokenizer that keeps the texts it encodes."""

    pad_id, sos_id, eos_id = 0, 1, 2

    def __init__(self):
        self.texts = []

    def encode(self, text):
        self.texts.append(text)
        return []


def test_crafted_transcript_is_refused_and_runs_nothing(tmp_path, tokenizer):
    write_partition(tmp_path, TRAIN, random_feats([2]), [["A"]])
    # the crafted payload is live: plain unpickling would create its file
    probe = tmp_path / "probe"
    pickle.loads(pickle.dumps(CreatesFile(str(probe)), protocol=3)).close()
    assert probe.exists()
    target = tmp_path / "created"
    write_object_npy(tmp_path / TRAIN / "text" / "u000.npy", CreatesFile(str(target)))
    with pytest.raises(pickle.UnpicklingError):
        SpeechDataset(TRAIN, make_config(tmp_path), tokenizer, True)
    assert not target.exists()


def test_bare_pickle_must_hold_an_array(tmp_path, tokenizer):
    write_partition(tmp_path, TRAIN, random_feats([2]), [["A"]])
    # a bare pickle under a ".npy" name is read as np.load reads it, and must be an array's
    path = tmp_path / TRAIN / "text" / "u000.npy"
    path.write_bytes(pickle.dumps(["A"]))
    with pytest.raises(pickle.UnpicklingError, match=re.escape(f"{path}: a transcript file must hold an array")):
        SpeechDataset(TRAIN, make_config(tmp_path), tokenizer, True)


@pytest.mark.parametrize(
    "array",
    [
        np.array(["HELLO", " WORLD"]),
        np.array(["HELLO", " WORLD"], dtype=object),
        np.array([np.str_("HELLO"), np.str_(" WORLD")], dtype=object),
        np.array("HELLO WORLD"),
        np.array("HELLO WORLD", dtype=object),
    ],
    ids=["str", "object", "object-numpy-str", "0-d", "0-d-object"],
)
def test_legitimate_transcripts_load(tmp_path, tokenizer, array):
    write_partition(tmp_path, TRAIN, random_feats([2]), [["X"]])
    np.save(tmp_path / TRAIN / "text" / "u000.npy", array)
    ds = SpeechDataset(TRAIN, make_config(tmp_path), tokenizer, True)
    assert tokenizer.decode(ds.transcripts_golden[0]) == "HELLO WORLD"


@pytest.mark.parametrize(
    "folder, array",
    [
        ("text", np.array(["HE", "LLO W\u00d6RLD"])),
        ("text", np.array(["HE", "LLO W\u00d6RLD"], dtype=object)),
        ("fbank", random_feats([3], seed=1)[0]),  # np.load reads it
    ],
    ids=["str", "object", "features"],
)
def test_version_3_files_load(tmp_path, folder, array):
    feat = random_feats([3])[0]
    write_partition(tmp_path, TRAIN, [feat], [["HE", "LLO W\u00d6RLD"]])
    (tmp_path / TRAIN / folder / "u000.npy").write_bytes(npy_bytes(array, version=(3, 0)))
    recorder = Recorder()
    ds = SpeechDataset(TRAIN, make_config(tmp_path), recorder, True)
    assert recorder.texts == ["HELLO W\u00d6RLD"]
    assert np.array_equal(ds.feats[0], array if folder == "fbank" else feat)


@pytest.mark.parametrize(
    "header",
    [
        b"[1]",
        b"{(",
        b"{'descr': '<U2', 'fortran_order': False, 'shape': (1,), 'x': 1}",
        b"{'descr': '<U2', 'fortran_order': False, 'shape': (1.5,)}",
        b"{'descr': '<U2', 'fortran_order': 0, 'shape': (1,)}",
        b"{'descr': 3, 'fortran_order': False, 'shape': (1,)}",
    ],
    ids=["not-a-dict", "syntax", "keys", "shape", "fortran-order", "descr"],
)
def test_version_3_headers_are_checked_as_numpy_checks_them(tmp_path, tokenizer, header):
    data = npy_3_0(header, b"A" * 8)
    with pytest.raises(ValueError) as numpy_error:
        np.lib.format.read_array(io.BytesIO(data))
    write_partition(tmp_path, TRAIN, random_feats([2]), [["X"]])
    path = tmp_path / TRAIN / "text" / "u000.npy"
    path.write_bytes(data)
    with pytest.raises(ValueError) as error:
        SpeechDataset(TRAIN, make_config(tmp_path), tokenizer, True)
    assert str(error.value) == f"{path}: {numpy_error.value}"


@pytest.mark.parametrize("how", FORGED)
def test_forged_object_dtype_is_refused_without_a_crash(tmp_path, run_python, how):
    write_partition(tmp_path, TRAIN, random_feats([2]), [["A"]])
    path = tmp_path / TRAIN / "text" / "u000.npy"
    write_object_npy(path, FORGED[how])
    # the file is live: NumPy's own loading dies on it
    crashed = run_python(NO_CORE_FILES + f"import numpy as np\nnp.load({str(path)!r}, allow_pickle=True).tolist()\n")
    assert crashed.returncode < 0
    result = run_python(NO_CORE_FILES + textwrap.dedent(f"""
        import pickle
        from velmora.data.speech_dataset import SpeechDataset
        from velmora.data.tokenizer import Q7Tokenizer
        try:
            SpeechDataset("{TRAIN}", {make_config(tmp_path)!r}, Q7Tokenizer(), True)
        except pickle.UnpicklingError as e:
            print("refused:", e)
    """))
    assert result.returncode == 0, result.stderr
    assert f"refused: {path}: " in result.stdout


PIECES = ["HE", np.str_("LLO"), np.str_(""), np.array([" W"], dtype=">U2")[0], np.str_("\u00d6RLD\U0001f600")]


@pytest.mark.parametrize(
    "protocol, header, numpy_core",
    [(0, (1, 0), True), (1, (1, 0), False), (2, (1, 0), True), (2, (1, 0), False), (3, (1, 0), True),
     (4, (2, 0), False), (5, (1, 0), False)],
    ids=["0-numpy.core", "1", "2-numpy.core", "2", "3-numpy.core", "4-header-2.0", "5"],
)
def test_object_transcripts_of_every_pickle_protocol_load(tmp_path, protocol, header, numpy_core):
    # str and NumPy str scalars (little- and big-endian, empty, outside the BMP)
    write_partition(tmp_path, TRAIN, random_feats([2]), [["X"]])
    array = np.array(PIECES, dtype=object)
    write_object_npy(tmp_path / TRAIN / "text" / "u000.npy", array, protocol, header, numpy_core)
    recorder = Recorder()
    SpeechDataset(TRAIN, make_config(tmp_path), recorder, True)
    assert recorder.texts == ["HELLO W\u00d6RLD\U0001f600"]


@pytest.mark.parametrize(
    "na_object",
    [{}, {"na_object": None}, {"na_object": float("nan")}, {"na_object": "NA"}, {"na_object": pd.NA},
     {"na_object": pd.NaT}],
    ids=["no-na", "na-None", "na-nan", "na-str", "na-pandas", "na-nat"],
)
def test_stringdtype_transcript_loads(tmp_path, na_object):
    write_partition(tmp_path, TRAIN, random_feats([2]), [["X"]])
    array = np.array(["HE", "LLO", " W\u00d6RLD"], dtype=np.dtypes.StringDType(**na_object))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)  # np.save's note that it pickles the dtype
        np.save(tmp_path / TRAIN / "text" / "u000.npy", array)
    recorder = Recorder()
    SpeechDataset(TRAIN, make_config(tmp_path), recorder, True)
    assert recorder.texts == ["HELLO W\u00d6RLD"]

def python2_object_npy(items):
    """The ".npy" file NumPy 1.x under Python 2 writes for np.save(np.array(items, dtype=object)):
    cPickle, protocol 2, memo indices from 1, module names numpy.core.*, Python 2's str for the
    typecode and the dtype's arguments.  An item is a str (Python 2's unicode: BINUNICODE), bytes
    (Python 2's str: SHORT_BINSTRING, or BINSTRING from 256 bytes) or ("U", data) for a NumPy
    unicode scalar, whose data Python 2 pickles as a str."""
    memo, count = {}, [0]

    def put(key=None):
        count[0] += 1
        memo[key] = count[0]
        return b"q" + bytes([count[0]])

    def once(key, pickled):  # an object pickled before is a memo GET
        return b"h" + bytes([memo[key]]) if key in memo else pickled() + put(key)

    def binstring(data):
        return (b"U" + bytes([len(data)]) if len(data) < 256 else b"T" + len(data).to_bytes(4, "little")) + data

    def glob(module, name):
        return once((module, name), lambda: b"c" + module + b"\n" + name + b"\n")

    def char(data):  # Python 2 keeps one str per character
        return once(data, lambda: binstring(data))

    def dtype(descr, endian, sizes):
        # numpy.dtype(descr, 0, 1), BUILD (3, endian, None, None, None, elsize, alignment, flags)
        return (glob(b"numpy", b"dtype") + binstring(descr) + b"K\x00K\x01\x87R" + put()
                + b"(K\x03" + char(endian) + b"NNN" + sizes + b"tb")

    def item(value):
        if isinstance(value, str):
            data = value.encode("utf-8")
            return b"X" + len(data).to_bytes(4, "little") + data + put()
        if isinstance(value, bytes):
            return binstring(value) + put()
        n = len(value[1]) // 4
        return (glob(b"numpy.core.multiarray", b"scalar") + dtype(b"U%d" % n, b"<", b"K%cK\x04K\x08" % (4 * n))
                + binstring(value[1]) + b"\x86R" + put())

    head = (b"\x80\x02" + glob(b"numpy.core.multiarray", b"_reconstruct") + glob(b"numpy", b"ndarray")
            + b"K\x00\x85" + char(b"b") + b"\x87R" + put()
            + b"(K\x01K" + bytes([len(items)]) + b"\x85"
            + dtype(b"O8", b"|", b"J\xff\xff\xff\xffJ\xff\xff\xff\xffK?") + b"\x89]")
    body = b"".join(item(value) for value in items)
    pickled = head + (b"(" + body + b"e" if len(items) > 1 else body + b"a") + b"tb."
    header = "{'descr': '|O', 'fortran_order': False, 'shape': (%d,), }" % len(items)
    header += " " * (15 - (10 + len(header)) % 16) + "\n"
    return b"\x93NUMPY\x01\x00" + len(header).to_bytes(2, "little") + header.encode() + pickled


def python2_repr(data):
    """repr() of a Python 2 str, as cPickle's protocol 0 writes one after STRING."""
    quote = b'"' if b"'" in data and b'"' not in data else b"'"
    escapes = {ord(quote): b"\\" + quote, ord("\\"): b"\\\\", ord("\t"): b"\\t", ord("\n"): b"\\n", ord("\r"): b"\\r"}
    return quote + b"".join(escapes.get(c, bytes([c]) if 0x20 <= c < 0x7f else b"\\x%02x" % c) for c in data) + quote


def python2_protocol_0(items=None, text=None):
    """The bare pickle that Python 2's cPickle.dump(array, f) writes at its default protocol 0
    under NumPy 1.x: an object array of `items` (as for python2_object_npy; ("S", line) is a
    STRING of that line as it is), or else the '<U' array of the characters of `text`, its data
    a Python 2 str.  Text opcodes only: STRING (repr()), UNICODE (raw-unicode-escape), an int
    or a bool as I<digits>, memo indices from 1."""
    memo, count = {}, [0]

    def put(key=None):
        count[0] += 1
        memo[key] = count[0]
        return b"p%d\n" % count[0]

    def once(key, pickled):  # an object pickled before is a memo GET
        return b"g%d\n" % memo[key] if key in memo else pickled() + put(key)

    def string(data):
        return b"S" + python2_repr(data) + b"\n"

    def tup(body):
        return b"(" + body + b"t" + put()

    def glob(module, name):
        return once((module, name), lambda: b"c" + module + b"\n" + name + b"\n")

    def char(data):  # Python 2 keeps one str per character
        return once(data, lambda: string(data))

    def dtype(descr, endian, sizes):
        # numpy.dtype(descr, 0, 1), BUILD (3, endian, None, None, None, elsize, alignment, flags)
        return (glob(b"numpy", b"dtype") + tup(string(descr) + put() + b"I0\nI1\n") + b"R" + put()
                + tup(b"I3\n" + char(endian) + b"NNN" + b"".join(b"I%d\n" % n for n in sizes)) + b"b")

    def item(value):
        if isinstance(value, str):
            escaped = value.replace("\\", "\\u005c").replace("\n", "\\u000a")
            return b"V" + escaped.encode("raw-unicode-escape") + b"\n" + put()
        if isinstance(value, bytes):
            return string(value) + put()
        if value[0] == "S":
            return b"S" + value[1] + b"\n" + put()
        n = len(value[1]) // 4
        return (glob(b"numpy.core.multiarray", b"scalar")
                + tup(dtype(b"U%d" % n, b"<", (4 * n, 4, 8)) + string(value[1]) + put()) + b"R" + put())

    head = (glob(b"numpy.core.multiarray", b"_reconstruct")
            + tup(glob(b"numpy", b"ndarray") + tup(b"I0\n") + char(b"b")) + b"R" + put())
    # the state (1, shape, dtype, False, payload), written in order: the memo numbers follow the file
    state = b"(I1\n" + tup(b"I%d\n" % len(items if items is not None else text))
    if items is not None:
        state += dtype(b"O8", b"|", (-1, -1, 63)) + b"I00\n" + b"(l" + put()
        state += b"".join(item(value) + b"a" for value in items)
    else:
        state += dtype(b"U1", b"<", (4, 4, 8)) + b"I00\n" + string(text.encode("utf-32-le")) + put()
    return head + state + b"t" + put() + b"b."


@pytest.mark.parametrize("protocol", [2, 0])
@pytest.mark.parametrize(
    "items, text",
    [
        (["HE", b"LLO", " W\u00d6RLD"], "HELLO W\u00d6RLD"),  # unicode may hold any character
        ([b"A" * 300, b""], "A" * 300),  # BINSTRING, an empty str
        ([("U", b"H\0\0\0"), ("U", b"E\0\0\0\0\0\0\0"), b"LLO"], "HELLO"),  # scalars, one padded
        ([b"IT'S \"A\"\t\\\r\n\x01\x7f", "\\\n\u0100"], "IT'S \"A\"\t\\\r\n\x01\x7f\\\n\u0100"),  # escaped
        (["A", b"\xc3\x96"], None),  # a str beyond ASCII, which np.load refuses too
        ([("U", b"\xd6\0\0\0")], None),
    ],
    ids=["unicode-and-str", "binstring", "scalars", "escapes", "str-not-ascii", "scalar-not-ascii"],
)
def test_python_2_object_transcripts_load_as_ascii(tmp_path, items, text, protocol):
    # np.save under Python 2 pickles at protocol 2; cPickle.dump's default, a bare pickle, is 0
    write_partition(tmp_path, TRAIN, random_feats([2]), [["X"]])
    path = tmp_path / TRAIN / "text" / "u000.npy"
    path.write_bytes(python2_object_npy(items) if protocol == 2 else python2_protocol_0(items))
    recorder = Recorder()
    if text is None:
        with pytest.raises((UnicodeError, ValueError, pickle.UnpicklingError)):
            np.load(path, allow_pickle=True)
        with pytest.raises(pickle.UnpicklingError, match=re.escape(f"{path}: UnicodeDecodeError: 'ascii' codec")):
            SpeechDataset(TRAIN, make_config(tmp_path), recorder, True)
    else:
        assert "".join(np.load(path, allow_pickle=True).tolist()) == text
        SpeechDataset(TRAIN, make_config(tmp_path), recorder, True)
        assert recorder.texts == [text]


@pytest.mark.parametrize(
    "line",
    [b"'A'B'", b'"A\'"', b"'\\a\\b\\f\\v\\0\\08\\177\\x4f\\x4F'", b"''",  # what the unpickler reads
     b"'\\377'",  # read as the byte 0xff, which is not ASCII
     b"'A", b"'A\"", b"'", b"A", b"'\\q'", b"'\\400'", b"'\\x4'", b"'\\x4g'", b"'A\\'"],
    ids=["inner-quote", "double-quotes", "escapes", "empty", "octal-not-ascii", "unclosed", "mixed-quotes",
         "one-quote", "unquoted", "unknown-escape", "octal-beyond-377", "short-hex", "bad-hex", "trailing-backslash"],
)
def test_string_lines_are_read_as_the_unpickler_reads_them(tmp_path, line):
    # a STRING piece of a Python 2 pickle: loaded as np.load reads it when the interpreter's
    # unpickler reads it without an error or a warning, refused naming the file otherwise
    write_partition(tmp_path, TRAIN, random_feats([2]), [["X"]])
    path = tmp_path / TRAIN / "text" / "u000.npy"
    path.write_bytes(python2_protocol_0(["HE", ("S", line)]))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        try:
            expected = ["".join(np.load(path, allow_pickle=True).tolist())]
        except pickle.UnpicklingError:
            expected = None
    recorder = Recorder()
    if expected is None:
        with pytest.raises(pickle.UnpicklingError, match=re.escape(f"{path}: ")):
            SpeechDataset(TRAIN, make_config(tmp_path), recorder, True)
    else:
        SpeechDataset(TRAIN, make_config(tmp_path), recorder, True)
        assert recorder.texts == expected


def scalars_object_array(strings, dtype=None):
    return np.array([np.array([s], dtype=dtype)[0] for s in strings], dtype=object)


def read_only(array):
    array.flags.writeable = False
    return array


def holding(value):
    """A 0-d object array whose element is `value`."""
    array = np.empty((), dtype=object)
    array[()] = value
    return array


TEXT = "HELLO W\u00d6RLD\U0001f600"
# how a transcript array reaches a file: np.save, array.dump() (protocol 2), pickle's protocol 5
# (str arrays as _frombuffer of their data, in a bytearray or, read-only, bytes)
WRITERS = {
    "save": lambda path, array: np.save(path, array),
    "dump": lambda path, array: array.dump(path),
    "protocol-5": lambda path, array: path.write_bytes(pickle.dumps(array, protocol=5)),
}


@pytest.mark.parametrize(
    "array",
    [
        np.array(["HE", "LLO W\u00d6RLD\U0001f600"]),
        np.array(["HE", "LLO W\u00d6RLD\U0001f600"], dtype=">U11"),
        np.array(TEXT),
        read_only(np.array(["HE", "LLO W\u00d6RLD\U0001f600"])),
        np.array(["HE", "LLO W\u00d6RLD\U0001f600"], dtype=object),
        scalars_object_array(["HE", "LLO W\u00d6RLD\U0001f600"], ">U11"),
        holding(["HE", np.str_("LLO W\u00d6RLD\U0001f600")]),  # tolist() is the list
        np.array(["HE", "LLO W\u00d6RLD\U0001f600"], dtype=np.dtypes.StringDType()),
        np.char.array(["HE", "LLO W\u00d6RLD\U0001f600"]),
        np.array(["HE", "LLO W\u00d6RLD\U0001f600"]).view(np.memmap),
        # tolist() nests: the join fails, as for np.load's array
        np.array([["HE", "LLO"], ["W", "\u00d6RLD"]]),
        np.asfortranarray(np.array([["HE", "LLO"], ["W", "\u00d6RLD"]])),
        np.asfortranarray(np.array([["HE", "LLO"], ["W", "\u00d6RLD"]], dtype=object)),
        np.arange(24).astype("U2").reshape(2, 3, 4).transpose(1, 2, 0),  # contiguous in neither order
    ],
    ids=["str", "str-big-endian", "str-0-d", "str-read-only", "object", "object-scalars", "object-0-d-list",
         "stringdtype", "chararray", "memmap", "str-2-d", "str-2-d-F", "object-2-d-F", "str-3-d-permuted"],
)
def test_bare_pickles_that_ndarray_dump_writes_load(tmp_path, array):
    # the text of the array as array.dump() and protocol 5 write it is np.load's, as is that of
    # the ".npy" file; where the join of np.load's array fails, the corpus's fails alike
    write_partition(tmp_path, TRAIN, random_feats([2]), [["X"]])
    path = tmp_path / TRAIN / "text" / "u000.npy"
    for name, write in WRITERS.items():
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", UserWarning)  # np.save's note that it pickles a StringDType
            write(path, array)
        try:
            expected = ["".join(np.load(path, allow_pickle=True).tolist())]
        except TypeError as e:  # tolist() of a 2-d array nests lists
            expected = f"{path}: {e}"
        recorder = Recorder()
        try:
            SpeechDataset(TRAIN, make_config(tmp_path), recorder, True)
            outcome = recorder.texts
        except TypeError as e:
            outcome = str(e)
        assert outcome == expected == ([TEXT] if array.ndim < 2 else outcome), name


@pytest.mark.parametrize(
    "array",
    [
        np.array(["A\udcffB"], dtype=object),
        np.array(["A\udcffB"]),
        scalars_object_array(["A\udcffB"]),
        scalars_object_array(["A\udcffB"], ">U3"),
    ],
    ids=["str", "str-array", "scalar", "scalar-big-endian"],
)
def test_lone_surrogates_load_in_every_form(tmp_path, array):
    # text that went through surrogateescape: NumPy keeps the surrogate as it is
    write_partition(tmp_path, TRAIN, random_feats([2]), [["X"]])
    np.save(tmp_path / TRAIN / "text" / "u000.npy", array)
    recorder = Recorder()
    SpeechDataset(TRAIN, make_config(tmp_path), recorder, True)
    assert recorder.texts == ["A\udcffB"]


def saved(array, version=None, protocol=None):
    """The ".npy" bytes of `array`; `protocol` pickles an object array with that protocol instead."""
    if protocol is None:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", UserWarning)
            return npy_bytes(array, version)
    f = io.BytesIO()
    np.lib.format.write_array_header_1_0(f, {"descr": "|O", "fortran_order": False, "shape": array.shape})
    pickle.dump(array, f, protocol=protocol)
    return f.getvalue()


def dumped(array):
    f = io.BytesIO()
    pickle.dump(array, f, protocol=2)  # as ndarray.dump() writes it
    return f.getvalue()


def pickle_of(data):
    """The pickle of a ".npy" file (after its header), or the file itself."""
    if not data.startswith(b"\x93NUMPY"):
        return data
    width = 2 if data[6] == 1 else 4
    return data[8 + width + int.from_bytes(data[8:8 + width], "little"):]


def frame(length):
    return b"\x95" + length.to_bytes(8, "little")


def reframed(data):
    """The same pickle, its frames cut again so that each opcode with an argument ends a frame
    and its argument follows the frame: a reader at the frame's end reads on after it."""
    out, pending = bytearray(), bytearray()
    ops = list(pickletools.genops(data))
    for i, (op, _, pos) in enumerate(ops):
        code = data[pos:ops[i + 1][2] if i + 1 < len(ops) else pos + 1]
        if op.name == "PROTO":
            out += code
        elif op.arg is not None and op.name != "FRAME":
            out += frame(len(pending) + 1) + pending + code
            pending = bytearray()
        elif op.name != "FRAME":
            pending += code
    return bytes(out + frame(len(pending)) + pending)


def as_pandas_2_names_it(data):
    """The ".npy" bytes `data` of a StringDType array whose na_object is pd.NA, with pd.NA named as
    pandas 2 names it (pandas._libs.missing.NA), its frames cut anew."""
    pickled = pickle_of(data)
    renamed = pickled.replace(b"\x8c\x06pandas\x94\x8c\x02NA", b"\x8c\x14pandas._libs.missing\x94\x8c\x02NA")
    assert renamed != pickled
    return data[:len(data) - len(pickled)] + reframed(renamed)


OPCODE_NAMES = {op.code.encode("latin-1")[0]: op.name for op in pickletools.opcodes}


def reference_opcodes(data):
    """The opcodes pickle's pure-Python unpickler dispatches on for the pickle `data`, frames
    read as pickle._Unframer reads them, FRAME left out."""
    seen = []

    def recording(code, load):
        def run(self):
            seen.append(OPCODE_NAMES[code])
            return load(self)
        return run

    class Reference(pickle._Unpickler):
        dispatch = {code: recording(code, load) for code, load in pickle._Unpickler.dispatch.items()}

    Reference(io.BytesIO(data)).load()
    return [name for name in seen if name != "FRAME"]


WORDS = np.array([f"W{i}" for i in range(30_000)], dtype=object)  # a pickle of several 64 kB frames
OBJECT_PIECES = np.array(PIECES, dtype=object)
# Files np.load reads, as NumPy writes them, each with the text it holds
LEGITIMATE = {
    **{f"object-protocol-{p}": saved(OBJECT_PIECES, protocol=p) for p in range(6)},
    "object-numpy-core": saved(OBJECT_PIECES, protocol=2).replace(b"numpy._core.", b"numpy.core."),
    "object-3.0": saved(OBJECT_PIECES, version=(3, 0)),
    "object-frames": saved(WORDS),
    "object-reframed": reframed(pickle_of(saved(OBJECT_PIECES, protocol=5))),
    "object-python-2": python2_object_npy(["HE", b"LLO", ("U", b"W\0\0\0"), b"A" * 300]),
    "object-python-2-protocol-0": python2_protocol_0(["HE", b"LLO", ("U", b"W\0\0\0"), b"A'\t\\" * 100]),
    "str-python-2-protocol-0": python2_protocol_0(text="HELLO W"),
    "object-0-d-list": saved(holding(["HE", np.str_("LLO")])),
    **{f"stringdtype-{name}": saved(np.array(["HE", " W\u00d6RLD"], dtype=np.dtypes.StringDType(**na)))
       for name, na in [("", {}), ("na-None", {"na_object": None}), ("na-pandas", {"na_object": pd.NA}),
                        ("na-nat", {"na_object": pd.NaT})]},
    "stringdtype-na-pandas-2": as_pandas_2_names_it(
        saved(np.array(["HE", " W\u00d6RLD"], dtype=np.dtypes.StringDType(na_object=pd.NA)))),
    "dump-str": dumped(np.array(["HE", "LLO W\u00d6RLD"])),
    "dump-str-big-endian": dumped(np.array(["HE", "LLO W\u00d6RLD"], dtype=">U9")),
    # encode() makes about as many bytes as the pickle has
    "dump-str-long": dumped(np.array(["A" * 20_000, "B"])),
    "dump-object": dumped(OBJECT_PIECES),
    "dump-stringdtype": dumped(np.array(["HE", " W\u00d6RLD"], dtype=np.dtypes.StringDType())),
    # chararray as NumPy 2 names it, as NumPy 1 did and by its defining module
    **{f"dump-chararray-{name}": dumped(np.char.array(["HE", "LLO"])).replace(b"cnumpy.char\n", module + b"\n")
       for name, module in [("numpy-2", b"cnumpy.char"), ("numpy-1", b"cnumpy"),
                            ("defchararray", b"cnumpy.core.defchararray")]},
    "protocol-5-str": pickle.dumps(np.array(["HE", "LLO W\u00d6RLD"]), protocol=5),
    "protocol-5-str-reframed": reframed(pickle.dumps(np.array(["HE", "LLO W\u00d6RLD"]), protocol=5)),
    "protocol-5-str-numpy-1": reframed(pickle.dumps(np.array(["HE", "LLO"]), protocol=5).replace(
        b"\x8c\x13numpy._core.numeric", b"\x8c\x12numpy.core.numeric")),
    # 720 kB of data: a BYTEARRAY8 between frames
    "protocol-5-str-large": pickle.dumps(np.array([f"W{i:05d}" for i in range(30_000)]), protocol=5),
}


@pytest.mark.parametrize("data", LEGITIMATE.values(), ids=LEGITIMATE)
@pytest.mark.filterwarnings("ignore:.*(chararray|numpy.core):DeprecationWarning")  # np.load's, of NumPy 1's names
def test_the_unpickler_reads_the_opcodes_the_frames_admit(tmp_path, monkeypatch, data):
    # the stream the loader's unpickler is handed holds the opcodes the pure-Python unpickler
    # reads in the file, FRAME left out, in at most one frame of the loader's own, which ends
    # with the stream; the text is np.load's
    write_partition(tmp_path, TRAIN, random_feats([2]), [["X"]])
    path = tmp_path / TRAIN / "text" / "u000.npy"
    path.write_bytes(data)
    streams = []

    class Recording(pickle.Unpickler):
        def __init__(self, file, *args, **kwargs):
            streams.append(file.getvalue())
            super().__init__(file, *args, **kwargs)

    monkeypatch.setattr(pickle, "Unpickler", Recording)  # looked up by each construction
    recorder = Recorder()
    SpeechDataset(TRAIN, make_config(tmp_path), recorder, True)
    assert len(streams) == 1
    ops = list(pickletools.genops(streams[0]))
    assert [op.name for op, _, _ in ops if op.name != "FRAME"] == reference_opcodes(pickle_of(data))
    frames = [(length, pos) for op, length, pos in ops if op.name == "FRAME"]
    assert frames in ([], [(len(streams[0]) - 11, 2)])  # after PROTO, up to the end
    assert recorder.texts == ["".join(np.load(path, allow_pickle=True).tolist())]


@pytest.mark.parametrize(
    "payload, reason",
    [
        (np.array(["A", 1], dtype=object), "a piece of a transcript must be str, not int"),
        (pickled_array((10**12,), np.dtype(object), ["A"]), "the array's shape (1000000000000,) does not hold its 1 pieces"),
        (Reduces(multiarray._reconstruct, (np.ndarray, (0,), Reduces(codecs.encode, ("b", "utf-8")))),
         "_codecs.encode is accepted only as encode(str, 'latin1')"),
        (pickled_array((1,), np.dtype(object), [Reduces(multiarray.scalar, (np.dtype("<U3"), b"A\0\0\0"))]),
         "a NumPy scalar in a transcript must be a str scalar of a plain '<U' or '>U' dtype"),
        # memo indices far beyond the pickle would make the unpickler allocate for them
        (b"\x80\x03N" + b"r" + (2**24).to_bytes(4, "little") + b".", "the pickle's memo index 16777216 is out of range"),
        (b"Np16777216\n.", "the pickle's memo index 16777216 is out of range"),
        (b"\x80\x03\xff.", "unknown pickle opcode 255"),
        (b"\x80\x03X\xff\xff\xff\x7fA.", "the pickle ends inside an opcode"),
        # what the pickle built is named by the type a user knows, and texts of the file are cut short
        (pickled_array((2,), np.dtype(object), [np.array(["B"]), "A"]), "must be str, not numpy.ndarray"),
        (pickled_array((1,), np.dtype(object), [np.dtype("<U1")]), "must be str, not numpy.dtype"),
        (np.array(["A", None], dtype=np.dtypes.StringDType(na_object=None)), "must be str, not NoneType"),
        (np.array(["A", pd.NA], dtype=np.dtypes.StringDType(na_object=pd.NA)), "must be str, not NAType"),
        (b"\x80\x03c" + b"m" * 100_000 + b"\nx\n.", f"global '{'m' * 80}....x' is forbidden in a transcript file"),
        (b"\x80\x04\x8c\x01m\x8c\x03\xed\xb3\xbf\x93.", "global 'm.\\udcff' is forbidden"),  # no UTF-8: escaped
        (b"\x80\x02Np" + b"9x" * 50_000 + b"\n.", f"the pickle's memo index {'9x' * 40}... is out of range"),
        (b"\x80\x02Np\xff\n.", "the pickle's memo index \\xff is out of range"),
        # a str array's payload must be its elements' bytes
        (pickled_array((10**12,), np.dtype("<U1"), b"A\0\0\0"),
         "the array's shape (1000000000000,) does not hold its 4 bytes of <U1 data"),
        (pickled_array((1,), np.dtype("<U1"), ["A"]), "the payload of a pickled str array must be bytes, not list"),
        (pickled_array((1,), np.dtype("<f8"), bytes(8)),
         "the array's dtype is neither NumPy's plain object dtype, a str dtype nor StringDType"),
        # protocol 5's _frombuffer(buf, dtype, shape, order[, axis_order]) as NumPy never writes it
        (pickle.dumps(Reduces(numeric._frombuffer, (bytearray(b"A\0\0\0"), np.dtype("<U1"), (1,), "X")), protocol=5),
         "the array is not pickled as NumPy pickles an ndarray"),
        (pickle.dumps(Reduces(numeric._frombuffer, (bytearray(8), np.dtype("<U1"), (2, 1), "K", (0, 0))), protocol=5),
         "the array is not pickled as NumPy pickles an ndarray"),
        (pickle.dumps(Reduces(numeric._frombuffer, (["A"], np.dtype("<U1"), (1,), "C")), protocol=5),
         "the buffer of a pickled str array must be bytes or bytearray, not list"),
        (pickle.dumps(Reduces(numeric._frombuffer, (bytearray(4), np.dtype("<U1"), (10**12,), "C")), protocol=5),
         "the array's shape (1000000000000,) does not hold its 4 bytes of <U1 data"),
        (pickle.dumps(np.zeros(2), protocol=5),
         "the array's dtype is neither NumPy's plain object dtype, a str dtype nor StringDType"),
        (pickle.dumps(np.array(["A"]), protocol=5, buffer_callback=lambda buffer: None),  # out of band
         "pickle opcode NEXT_BUFFER is forbidden"),
        # a list is a piece only as the one element of a 0-d array, and holds str only
        (np.array([["A"], "B"], dtype=object), "must be str, not list"),
        (holding([["A"]]), "must be str, not list"),
        (holding(["A", 1]), "must be str, not int"),
        (np.array(["A", pd.NaT], dtype=np.dtypes.StringDType(na_object=pd.NaT)), "must be str, not NaTType"),
        (np.array(["A"], dtype=np.dtypes.StringDType(na_object=datetime.date(2000, 1, 1))),
         "global 'datetime.date' is forbidden"),
        (np.ma.array(["A", "B"], mask=[False, True]), "global 'numpy.ma.core._mareconstruct' is forbidden"),
    ],
    ids=["not-str", "forged-shape", "other-encoding", "scalar-bytes-short", "long-binput", "put",
         "unknown-opcode", "truncated", "piece-array", "piece-dtype", "na-None-element", "na-pandas-element",
         "long-global", "undecodable-global", "long-memo-line", "memo-line-bytes", "str-shape", "str-payload-list",
         "float-array", "buffer-order", "buffer-axis-order", "buffer-list", "buffer-shape", "buffer-float-array",
         "buffer-out-of-band", "list-in-1-d", "list-in-list", "list-of-int", "na-nat-element", "na-date",
         "masked-array"],
)
def test_other_pickles_are_refused_naming_the_file(tmp_path, tokenizer, payload, reason):
    write_partition(tmp_path, TRAIN, random_feats([2]), [["X"]])
    path = tmp_path / TRAIN / "text" / "u000.npy"
    write_object_npy(path, payload)
    with pytest.raises(pickle.UnpicklingError, match=re.escape(f"{path}: ") + ".*" + re.escape(reason)):
        SpeechDataset(TRAIN, make_config(tmp_path), tokenizer, True)


# Pickles that NumPy never writes, refused by the walk before anything is
# built; the first few killed the interpreter or took seconds and gigabytes.
DEEP = b"\x85" * 150_000  # TUPLE1 150,000 times: a tuple nested that deep
LISTS = 40


def hidden_by_a_frame(hidden):
    """[1.0, b"<hidden>"] in a frame that ends inside the float: an unpickler that reads the
    float's bytes from after the frame runs `hidden` instead of taking it for the bytes."""
    return (b"\x80\x04(\x95" + (6).to_bytes(8, "little") + b"G" + bytes(8)
            + b"B" + len(hidden).to_bytes(4, "little") + hidden + b"l.")


def shared_lists(levels, width=200):
    """A list of `width` references to a list of `width` references ..., `levels` deep."""
    value = []
    for _ in range(levels):
        value = [value] * width
    return value


CROSSES = "a read of the pickle crosses the end of its frame"
CRAFTED = [
    ("deep-frozenset", b"\x80\x02(N" + DEEP + b"\x91.", "the pickle nests objects deeper than 32"),
    ("deep-set", b"\x80\x04\x8f(N" + DEEP + b"\x90.", "pickle opcode EMPTY_SET is forbidden"),
    ("deep-dict-key", b"\x80\x02}N" + DEEP + b"Ns.", "pickle opcode EMPTY_DICT is forbidden"),
    ("colliding-dict", pickle.dumps({k * (2**61 - 1): None for k in range(2000)}, protocol=3),
     "pickle opcode EMPTY_DICT is forbidden"),
    ("empty-set-flood", b"\x80\x04" + b"\x8f" * 100_000 + b".", "pickle opcode EMPTY_SET is forbidden"),
    ("frozenset", pickle.dumps(frozenset(["A"]), protocol=4), "pickle opcode FROZENSET is forbidden"),
    # lists L0..L39 memoised, then L[i] takes L[i-1] from the top down: each
    # append sees a list of depth 1, yet the chain nests 40 deep
    ("stale-depth", b"\x80\x02" + b"".join(b"]q" + bytes([i]) for i in range(LISTS))
     + b"".join(b"h" + bytes([i]) + b"h" + bytes([i - 1]) + b"a" for i in range(LISTS - 1, 0, -1)) + b".",
     "the pickle changes an object after putting it inside another"),
    ("self-append", b"\x80\x02]q\x00h\x00a.", "the pickle puts an object inside itself"),
    ("underflow", b"\x80\x03](Na.", "the pickle's stack underflows"),  # the list is below the mark
    ("memo-unset", b"\x80\x03]q\x00h\x01.", "the pickle reads memo slot 1 before setting it"),
    ("no-stop", b"\x80\x03N", "the pickle ends without STOP"),
    ("stop-two", b"\x80\x03NN.", "the pickle stops with 2 objects on its stack"),
    ("stop-mark", b"\x80\x03(N.", "the pickle stops inside a MARK"),
    # what frames hide: a dict keyed by a deep tuple, colliding keys, a memo index of 200,000,000
    # (3 GB from 160 bytes), an array the walk never saw
    ("frame-deep-dict-key", hidden_by_a_frame(b"}N" + DEEP + b"Ns."), CROSSES),
    ("frame-colliding-dict", hidden_by_a_frame(pickle.dumps({k * (2**61 - 1): None for k in range(2000)})), CROSSES),
    ("frame-memo", hidden_by_a_frame(b"Nr" + (200_000_000).to_bytes(4, "little") + b"."), CROSSES),
    ("frame-array", hidden_by_a_frame(pickle.dumps(np.array(["HIDDEN"], dtype=object), protocol=2)), CROSSES),
    ("frame-length", b"\x80\x04" + frame(3) + b"X\x01\x00\x00\x00A.", CROSSES),
    ("frame-line", b"\x80\x04" + frame(3) + b"I12\n.", CROSSES),
    ("frame-in-frame", b"\x80\x04" + frame(11) + b"N" + frame(1) + b"N.",
     "the pickle opens a frame before the current frame ends"),
    ("frame-in-frame-to-the-end", b"\x80\x04" + frame(11) + b"N" + frame(1) + b".",
     "the pickle opens a frame before the current frame ends"),
    ("frame-too-long", b"\x80\x04" + frame(100) + b"N.", "the pickle's frame is longer than the rest of the pickle"),
    # 3 kB whose str() is 832 million characters
    ("shared-shape", pickle.dumps(pickled_array(shared_lists(3), np.dtype(object), ["A"]), protocol=3),
     "the array's shape <list of length 200> does not hold its 1 pieces"),
]


def test_crafted_pickles_are_refused_before_they_are_built(tmp_path, run_python):
    roots = []
    for name, payload, reason in CRAFTED:
        write_partition(tmp_path / name, TRAIN, random_feats([2]), [["X"]])
        write_object_npy(tmp_path / name / TRAIN / "text" / "u000.npy", payload)
        roots.append(str(tmp_path / name))
    result = run_python(NO_CORE_FILES + textwrap.dedent(f"""
        import pickle, resource
        from velmora.data.speech_dataset import SpeechDataset
        from velmora.data.tokenizer import Q7Tokenizer
        for root in {roots!r}:
            before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
            try:
                SpeechDataset("{TRAIN}", {make_config("ROOT")!r} | {{"root": root}}, Q7Tokenizer(), True)
            except (pickle.UnpicklingError, EOFError) as e:
                print("refused:", e)
            print("grew:", resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before)
    """))
    assert result.returncode == 0, result.stderr
    for name, payload, reason in CRAFTED:
        assert f"refused: {tmp_path / name / TRAIN / 'text' / 'u000.npy'}: {reason}" in result.stdout, name
    # kB of peak memory each took beyond the peak before it
    grew = [int(line.split()[1]) for line in result.stdout.splitlines() if line.startswith("grew:")]
    assert len(grew) == len(CRAFTED) and max(grew[1:]) < 100_000, list(zip([c[0] for c in CRAFTED], grew))


def repeated_encode(protocol, calls=20_000, chars=10_000):
    """A list of `calls` results of _codecs.encode(<one memoised str of `chars` characters>,
    "latin1"), 5 bytes a call (BINGET BINGET REDUCE): 110 kB of pickle that make 200 MB of bytes.
    Protocol 2 names encode by GLOBAL, protocol 4 by STACK_GLOBAL."""
    text = b"X" + chars.to_bytes(4, "little") + b"A" * chars + b"X\x06\x00\x00\x00latin1\x86"
    if protocol == 2:
        head = b"\x80\x02(c_codecs\nencode\nq\x00" + text + b"q\x01"
    else:
        head = b"\x80\x04(\x8c\x07_codecs\x8c\x06encode\x93\x94" + text + b"\x94"
    return head + b"h\x00h\x01R" * calls + b"l."


# (corpus, how the file holds the pickle, the pickle)
REPEATED_CALLS = {
    f"{corpus}-{form}-protocol-{protocol}": (corpus, form, repeated_encode(protocol))
    for corpus in ("speech", "text") for form in ("bare", "npy") for protocol in (2, 4)
}


def test_what_the_calls_of_a_pickle_make_is_bounded_by_its_size(tmp_path, run_python):
    # refused before the bytes are made, in both corpora: tracemalloc's peak stays near the
    # file's size
    cases = []
    for name, (corpus, form, payload) in REPEATED_CALLS.items():
        root = tmp_path / name
        if corpus == "speech":
            write_partition(root, TRAIN, random_feats([2]), [["X"]])
            path = root / TRAIN / "text" / "u000.npy"
        else:
            os.makedirs(root / "dev-clean")
            path = root / "dev-clean" / "t.npy"
        if form == "npy":
            write_object_npy(path, payload)
        else:
            path.write_bytes(payload)
        cases.append((corpus, str(root), str(path), len(payload)))
    result = run_python(NO_CORE_FILES + textwrap.dedent(f"""
        import pickle, tracemalloc
        from velmora.data.speech_dataset import SpeechDataset
        from velmora.data.text_dataset import TextDataset
        from velmora.data.tokenizer import Q7Tokenizer
        tracemalloc.start()
        for corpus, root, path, size in {cases!r}:
            tracemalloc.reset_peak()
            try:
                if corpus == "speech":
                    SpeechDataset("{TRAIN}", {make_config("ROOT")!r} | {{"root": root}}, Q7Tokenizer(), True)
                else:
                    TextDataset("dev-clean", {{"root": root}}, Q7Tokenizer())
            except pickle.UnpicklingError as e:
                print("refused:", e)
            print("peak:", path, tracemalloc.get_traced_memory()[1])
    """))
    assert result.returncode == 0, result.stderr
    for corpus, root, path, size in cases:
        assert f"refused: {path}: the pickle's calls would make more than the {size} bytes of the pickle" \
            in result.stdout, path
    peaks = {line.split()[1]: int(line.split()[2]) for line in result.stdout.splitlines() if line.startswith("peak:")}
    assert len(peaks) == len(cases) and max(peaks.values()) < 10_000_000, peaks


@pytest.mark.parametrize("name", ["frame-length", "frame-line", "frame-in-frame", "frame-in-frame-to-the-end"])
def test_the_framings_refused_are_refused_by_the_pure_python_unpickler(name):
    payload = {name: payload for name, payload, _ in CRAFTED}[name]
    with pytest.raises(pickle.UnpicklingError, match="frame"):
        pickle._Unpickler(io.BytesIO(payload)).load()


WORD = "ABCDEFGHIJKLMNOPQRSTU"  # 21 characters
TOO_LONG = "the transcript's repeated pieces exceed 64 characters per byte of its pickle"


@pytest.mark.parametrize(
    "pieces, refused",
    [([WORD] * 300, False), ([np.str_(WORD)] * 300, False),
     # pickled once, used 4,000 times: 12 kB and 24 kB files of 16 million characters
     (["X" * 4000] * 4000, True), ([np.str_("X" * 4000)] * 4000, True)],
    ids=["word", "word-scalar", "piece", "piece-scalar"],
)
def test_shared_pieces_count_at_every_use(tmp_path, pieces, refused):
    write_partition(tmp_path, TRAIN, random_feats([2]), [["X"]])
    path = tmp_path / TRAIN / "text" / "u000.npy"
    np.save(path, np.array(pieces, dtype=object))
    recorder = Recorder()
    if refused:
        with pytest.raises(pickle.UnpicklingError, match=re.escape(f"{path}: {TOO_LONG}")):
            SpeechDataset(TRAIN, make_config(tmp_path), recorder, True)
    else:
        SpeechDataset(TRAIN, make_config(tmp_path), recorder, True)
        assert recorder.texts == [WORD * 300]


def test_pieces_that_are_not_text_fail_the_join(tmp_path, tokenizer):
    write_partition(tmp_path, TRAIN, random_feats([2]), [["X"]])
    path = tmp_path / TRAIN / "text" / "u000.npy"
    np.save(path, np.array([1, 2]))
    with pytest.raises(TypeError, match=re.escape(f"{path}: sequence item 0: expected str instance")):
        SpeechDataset(TRAIN, make_config(tmp_path), tokenizer, True)


STR_NPY = npy_bytes(np.array(["HE", "LLO"]))  # 2 elements of <U3, 24 bytes of data
FEAT_NPY = npy_bytes(np.ones((4, 2), np.float32))
CLAIM_HEADER = b"{'descr': '<U2', 'fortran_order': False, 'shape': (%s,), }\n"
EMPTY_ROWS_HEADER = b"{'descr': %s, 'fortran_order': False, 'shape': (10000000, 0), }\n"


OBJECT_NPY = saved(np.array(["HE", "LLO"], dtype=object), protocol=3)
OBJECT_HEADER = OBJECT_NPY[:len(OBJECT_NPY) - len(pickle_of(OBJECT_NPY))]


# (folder, file bytes, the type NumPy raises, the message after "<path>: ",
# whether the error is NumPy's (or the walk's), chained as the cause);
# np.load(path, allow_pickle=<a transcript>) raises the same type, except
# where the claim is checked before NumPy would allocate terabytes for it
REFUSED = {
    "text-empty": ("text", b"", EOFError, "No data left in file", True),
    "text-truncated-header": ("text", STR_NPY[:20], ValueError, "EOF: reading array header, expected 118", True),
    # no NumPy header: a bare pickle
    "text-no-header": ("text", b"not a numpy file", pickle.UnpicklingError, "unknown pickle opcode 110", True),
    "text-short-magic": ("text", b"\x93NUM", pickle.UnpicklingError, "the pickle's stack underflows", True),
    "text-object-no-pickle": ("text", OBJECT_HEADER, EOFError, "Ran out of input", True),
    "text-object-cut": ("text", OBJECT_NPY[:-1], EOFError, "the pickle ends without STOP", True),
    "text-object-truncated": ("text", OBJECT_NPY[:-3], pickle.UnpicklingError, "the pickle ends inside an opcode",
                              True),
    "text-version-4": ("text", b"\x93NUMPY\x04\x00" + STR_NPY[8:], ValueError,
                       "we only support format version (1,0), (2,0), and (3,0), not (4, 0)", True),
    "text-3.0-not-utf-8": ("text", npy_3_0(b"{'\xff': 1}"), UnicodeDecodeError, None, True),
    "text-3.0-header-length": ("text", b"\x93NUMPY\x03\x00\xff\xff\xff\xff", ValueError,
                               "Header info length (4294967295 bytes) is large", True),
    # the header's claim is checked against the file before NumPy allocates for it
    "text-truncated-data": ("text", STR_NPY[:-4], ValueError,
                            "the header claims 24 bytes of array data (shape (2,), dtype <U3), 20 follow it", False),
    "text-claims-10**12": ("text", npy_3_0(CLAIM_HEADER % b"1000000000000", b"A" * 8), ValueError,
                           "the header claims 8000000000000 bytes of array data", False),
    "text-claim-overflows": ("text", npy_3_0(CLAIM_HEADER % b"%d, %d" % (2**40, 2**40), b"A" * 8), ValueError,
                             f"the header claims {2**83} bytes of array data", False),
    "text-negative-shape": ("text", npy_3_0(CLAIM_HEADER % b"-1, 3", b"A" * 8), ValueError,
                            "the array header's shape (-1, 3) has a negative dimension", False),
    # a claim beyond str()'s 4,300 digits, shown by its count of digits
    "text-claim-digits": ("text", npy_3_0(CLAIM_HEADER % b", ".join([b"9" * 3000] * 3), b"A" * 8), ValueError,
                          "the header claims <an int of 9001 digits> bytes of array data (shape (<an int of 3000 "
                          "digits>, <an int of 3000 digits>, <an int of 3000 digits>), dtype <U2), 8 follow it", False),
    "text-negative-digits": ("text", npy_3_0(CLAIM_HEADER % (b"-" + b"9" * 3000), b"A" * 8), ValueError,
                             "the array header's shape (<a negative int of 3000 digits>,) has a negative dimension",
                             False),
    # no lists after a dimension of 0: np.load's own error
    "text-empty-then-digits": ("text", npy_3_0(CLAIM_HEADER % (b"0, " + b"9" * 3000)), OverflowError, "", True),
    # arrays without data whose tolist() would still make a list or an item per element
    "text-empty-rows": ("text", npy_3_0(EMPTY_ROWS_HEADER % b"'<U1'"), ValueError,
                        "the array's shape (10000000, 0) would make 10000000 lists and items from a file of", False),
    "text-U0": ("text", npy_3_0(CLAIM_HEADER.replace(b"<U2", b"<U0") % b"100000000"), ValueError,
                "the array's shape (100000000,) would make 100000000 lists and items from a file of", False),
    "text-object-empty-rows": ("text", saved(np.empty((10**7, 0), dtype=object), protocol=3),
                               pickle.UnpicklingError,
                               "the array's shape (10000000, 0) would make 10000000 lists and items from a pickle of",
                               True),
    # 16 items under 30 dimensions of 1: 496 lists and items from about 300 bytes
    "text-ones": ("text", npy_3_0(CLAIM_HEADER % str((16,) + (1,) * 30)[1:-1].encode(), b"A\0\0\0" * 32),
                  ValueError, "the array's shape (16, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, "
                  "1, 1, 1, 1, 1, 1, 1, 1) would make 496 lists and items from a file of", False),
    "fbank-empty": ("fbank", b"", EOFError, "No data left in file", True),
    "fbank-truncated": ("fbank", FEAT_NPY[:-4], ValueError, "Failed to read all data for array", True),
    "fbank-bare-pickle": ("fbank", pickle.dumps([[1.0]]), ValueError, "This file contains pickled (object) data", True),
}


# np.load allocates for the claim (MemoryError), or loads what tolist() then expands
NUMPY_DIFFERS = {"text-claims-10**12", "text-empty-rows", "text-U0", "text-object-empty-rows", "text-ones",
                 "text-claim-digits", "text-negative-digits"}


@pytest.mark.parametrize("name", REFUSED)
def test_refused_files_name_themselves(tmp_path, tokenizer, name):
    folder, data, exc_type, message, chained = REFUSED[name]
    write_partition(tmp_path, TRAIN, random_feats([2]), [["X"]])
    path = tmp_path / TRAIN / folder / "u000.npy"
    path.write_bytes(data)
    if name not in NUMPY_DIFFERS:
        with pytest.raises(Exception) as numpy_error:
            np.load(path, allow_pickle=folder == "text")
        assert type(numpy_error.value) is exc_type
    with pytest.raises(Exception) as error:
        SpeechDataset(TRAIN, make_config(tmp_path), tokenizer, True)
    e = error.value
    assert type(e) is exc_type
    if exc_type is UnicodeDecodeError:
        # made from its fields: the path goes before the reason
        assert (e.start, e.reason) == (2, f"{path}: invalid start byte")
    else:
        assert str(e).startswith(f"{path}: {message}")
        assert not chained or str(e) == f"{path}: {e.__cause__}"
    assert type(e.__cause__) is (exc_type if chained else type(None))


@pytest.mark.parametrize("folder", ["fbank", "text"])
def test_file_names_that_are_not_utf_8_are_named(tmp_path, tokenizer, folder):
    # os.listdir gives an undecodable byte as a surrogate, which the message keeps
    write_partition(tmp_path, TRAIN, random_feats([2]), [["X"]])
    (tmp_path / TRAIN / folder / "u000.npy").unlink()
    bad = os.path.join(os.fsencode(tmp_path / TRAIN / folder), b"u\xff.npy")
    open(bad, "wb").close()
    with pytest.raises(EOFError) as error:
        SpeechDataset(TRAIN, make_config(tmp_path), tokenizer, True)
    assert str(error.value) == f"{os.fsdecode(bad)}: No data left in file"


# ---------------------------------------------------------------------------
# Feature files


@pytest.mark.parametrize(
    "partition, norm, dtype, order",
    [
        (TRAIN, "global_mvn", np.float32, "C"),
        ("dev-clean", "cepstral", np.float64, "F"),  # the kept rows of a Fortran array are strided
        ("test-clean", "none", np.float16, "C"),
    ],
)
def test_non_finite_feature_file_is_refused(tmp_path, tokenizer, partition, norm, dtype, order):
    feats = [np.array(f, dtype=dtype, order=order) for f in random_feats([3, 4, 2], rows=6)]
    feats[1][0, 1], feats[1][2, 3], feats[1][3, 0] = np.nan, np.inf, -np.inf
    write_partition(tmp_path, partition, feats, None if partition == "test-clean" else [["A"]] * 3)
    bad = os.path.join(str(tmp_path), partition, "fbank", "u001.npy")
    with pytest.raises(ValueError, match=re.escape(f"{bad}: 3 non-finite feature values")):
        SpeechDataset(partition, make_config(tmp_path, norm=norm), tokenizer, partition == TRAIN)


F32_EDGE = 2.0**128 - 2.0**103  # FLT_MAX plus half a float32 step: rounds to infinity


@pytest.mark.parametrize(
    "dtype, value, count",
    [
        (np.float64, 1e39, 3),
        (np.float64, -1e39, 3),
        (np.float64, F32_EDGE, 3),
        (np.float64, -np.nextafter(F32_EDGE, 0), 0),  # rounds to -FLT_MAX
        (np.float64, 3.4e38, 0),
        (">f8", 1e39, 3),  # byte-swapped, through NumPy
        (np.longdouble, -1e39, 3),
        (np.complex128, complex(1e39, 1), 3),
        (np.complex128, complex(1, np.inf), 0),  # the items keep the real part only
    ],
)
def test_values_beyond_float32_are_refused_like_infinity(tmp_path, tokenizer, dtype, value, count):
    feat = np.zeros((4, 3), dtype)
    feat[1, 0] = feat[2, 1] = feat[3, 2] = value
    if np.dtype(dtype).isnative and dtype is not np.longdouble:
        # the count is what the float32 items hold
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", UserWarning)  # torch drops the imaginary part
            assert int((~torch.isfinite(torch.tensor(feat, dtype=torch.float32))).sum()) == count
    write_partition(tmp_path, "test-clean", [feat])
    config = make_config(tmp_path)
    with warnings.catch_warnings():
        warnings.simplefilter("error", RuntimeWarning)  # NumPy's overflow in the float32 cast stays silent
        if count:
            bad = os.path.join(str(tmp_path), "test-clean", "fbank", "u000.npy")
            with pytest.raises(ValueError, match=re.escape(f"{bad}: {count} non-finite feature values")):
                SpeechDataset("test-clean", config, tokenizer, False)
        else:
            SpeechDataset("test-clean", config, tokenizer, False)


class TwoPartError(Exception):
    def __init__(self, what, where):
        super().__init__(what, where)


class FailingLoad:
    """Stands for the module's `np`: load raises `error`."""

    def __init__(self, error):
        self.error = error

    def load(self, path):
        raise self.error


# (error, the message of the error raised in its place or None for the error itself,
# the notes it then carries)
FEATURE_LOAD_ERRORS = [
    (OSError("disk gone"), "{path}: disk gone", None),
    (KeyError("rows"), "\"{path}: 'rows'\"", None),  # the message as the key, as KeyError prints keys
    (UnicodeDecodeError("utf-8", b"\xff", 0, 1, "invalid start byte"),
     "'utf-8' codec can't decode byte 0xff in position 0: {path}: invalid start byte", None),
    (FileNotFoundError(2, "No such file or directory", "u000.npy"), None, None),  # names its file already
    (TwoPartError("what", "where"), None, ["{path}"]),  # cannot be made from one message
    (KeyboardInterrupt(), None, None),
]


@pytest.mark.parametrize(
    "error, expected, notes", FEATURE_LOAD_ERRORS,
    ids=["OSError", "KeyError", "UnicodeDecodeError", "named-OSError", "two-part", "KeyboardInterrupt"],
)
def test_errors_of_a_feature_file_keep_their_type(tmp_path, tokenizer, monkeypatch, error, expected, notes):
    write_partition(tmp_path, "test-clean", random_feats([2]))
    monkeypatch.setattr(sd, "np", FailingLoad(error))
    with pytest.raises(type(error)) as raised:
        SpeechDataset("test-clean", make_config(tmp_path), tokenizer, False)
    path = os.path.join(str(tmp_path), "test-clean", "fbank", "u000.npy")
    if expected is None:
        assert raised.value is error
    else:
        assert type(raised.value) is type(error) and raised.value.__cause__ is error
        assert str(raised.value) == expected.format(path=path)
    assert getattr(error, "__notes__", None) == (notes and [n.format(path=path) for n in notes])


def test_non_finite_values_in_dropped_rows_are_kept_out(tmp_path, tokenizer):
    feat = random_feats([3], rows=6)[0]
    feat[4:, :] = np.nan
    write_partition(tmp_path, TRAIN, [feat], [["A"]])
    ds = SpeechDataset(TRAIN, make_config(tmp_path, norm="global_mvn"), tokenizer, True)
    assert np.array_equal(ds.feats[0], feat[:4]) and torch.isfinite(ds.global_std).all()


# ---------------------------------------------------------------------------
# Global statistics


def test_global_statistics_over_all_frames(tmp_path, tokenizer):
    feats = [f * 3 + 5 for f in random_feats([1, 9, 4, 30, 2], seed=3)]
    write_partition(tmp_path, TRAIN, feats, [["A"]] * 5)
    ds = SpeechDataset(TRAIN, make_config(tmp_path, norm="global_mvn"), tokenizer, True)
    frames = np.concatenate(feats, axis=1).astype(np.float64)
    assert ds.global_mean.dtype == ds.global_std.dtype == torch.float32 and ds.global_mean.shape == (4,)
    np.testing.assert_allclose(ds.global_mean.numpy(), frames.mean(axis=1), rtol=1e-6)
    np.testing.assert_allclose(ds.global_std.numpy(), np.sqrt(frames.var(axis=1, ddof=1) + 1e-8), rtol=1e-6)


@pytest.mark.parametrize(
    "columns, mean, std",
    [
        ([[0.0], [4.0, 4.0, 4.0]], 3.0, np.sqrt(4 + 1e-8)),  # frame-weighted
        ([[], [1.0, 3.0]], 2.0, np.sqrt(2 + 1e-8)),  # an utterance without frames adds nothing
        ([], 0.0, 1e-4),  # no file at all
        ([[7.0]], 7.0, 1e-4),  # one frame: variance taken as 0
        ([[], [7.0], []], 7.0, 1e-4),
    ],
)
def test_global_statistics_edge_cases(tmp_path, tokenizer, columns, mean, std):
    feats = [np.array([c], dtype=np.float32).reshape(1, len(c)) for c in columns]
    write_partition(tmp_path, TRAIN, feats, [["A"]] * len(feats))
    os.makedirs(tmp_path / TRAIN / "text", exist_ok=True)
    ds = SpeechDataset(TRAIN, make_config(tmp_path, num_feats=1, norm="global_mvn"), tokenizer, True)
    assert not torch.isnan(ds.global_std).any()
    assert ds.global_mean.item() == pytest.approx(mean) and ds.global_std.item() == pytest.approx(std, rel=1e-5)


def test_global_statistics_need_a_training_partition(corpus, tokenizer, capsys):
    root, _ = corpus
    with pytest.raises(ValueError, match=NEED_STATS):
        SpeechDataset(TRAIN, make_config(root, norm="global_mvn"), tokenizer, False)
    assert capsys.readouterr().out == ""
    ds = SpeechDataset(TRAIN, make_config(root, norm="cepstral"), tokenizer, False)
    assert not hasattr(ds, "global_mean") and not hasattr(ds, "global_std")


def test_given_statistics_are_taken(corpus, tokenizer):
    root, _ = corpus
    mean, std = torch.full((4,), 2.0), torch.full((4,), 0.5)
    for train in (True, False):
        ds = SpeechDataset(TRAIN, make_config(root, norm="global_mvn"), tokenizer, train, (mean, std))
        assert ds.global_mean is mean and ds.global_std is std
    with pytest.raises(ValueError):
        SpeechDataset(TRAIN, make_config(root, norm="global_mvn"), tokenizer, True, (mean, std, std))


# ---------------------------------------------------------------------------
# Items


def test_items_by_normalisation(corpus, tokenizer):
    root, feats = corpus
    config = make_config(root, norm="global_mvn")
    ds = SpeechDataset(TRAIN, config, tokenizer, True)
    feat, shifted, golden = ds[2]
    assert feat.dtype == torch.float32 and feat.shape == (4, 7)
    expected = (feats[2] - ds.global_mean.numpy()[:, None]) / (ds.global_std.numpy()[:, None] + 1e-8)
    np.testing.assert_allclose(feat.numpy(), expected, rtol=1e-5, atol=1e-6)
    assert shifted.dtype == golden.dtype == torch.long
    assert shifted[0] == ds.sos_token and golden[-1] == ds.eos_token and torch.equal(shifted[1:], golden[:-1])

    config["norm"] = "cepstral"  # the live configuration is read at every item
    feat = ds[0][0]
    np.testing.assert_allclose(feat.mean(dim=1).numpy(), 0.0, atol=1e-5)
    np.testing.assert_allclose(feat.std(dim=1).numpy(), 1.0, atol=1e-4)

    for norm in ("none", "Cepstral"):
        config["norm"] = norm
        feat = ds[1][0]
        assert feat.dtype == torch.float32 and np.array_equal(feat.numpy(), feats[1])
        feat += 1  # an item is a copy
        assert np.array_equal(ds.feats[1], feats[1])


def test_cepstral_single_frame_gives_zeros(tmp_path, tokenizer):
    write_partition(tmp_path, TRAIN, random_feats([1]), [["A"]])
    ds = SpeechDataset(TRAIN, make_config(tmp_path, norm="cepstral"), tokenizer, True)
    assert torch.equal(ds[0][0], torch.zeros(4, 1))


def test_global_mvn_without_statistics_asserts(corpus, tokenizer):
    root, _ = corpus
    ds = SpeechDataset(TRAIN, make_config(root, norm="global_mvn"), tokenizer, False, (None, None))
    with pytest.raises(AssertionError, match=NO_STATS):
        ds[0]
    ds.config["norm"] = "none"
    del ds.global_mean
    ds.config["norm"] = "global_mvn"
    with pytest.raises(AttributeError):
        ds[0]


def test_indices(corpus, tokenizer):
    root, _ = corpus
    ds = SpeechDataset(TRAIN, make_config(root), tokenizer, True)
    for idx in (-1, torch.tensor(2), np.int64(2)):
        assert torch.equal(ds[idx][0], ds[2][0])
    with pytest.raises(IndexError):
        ds[3]
    subset = Subset(ds, torch.randperm(len(ds)))
    assert sorted(subset[i][0].shape[1] for i in range(3)) == [3, 5, 7]


# ---------------------------------------------------------------------------
# Batches


def test_batch_padding(corpus, tokenizer):
    root, feats = corpus
    ds = SpeechDataset(TRAIN, make_config(root), tokenizer, True)
    padded, shifted, golden, feat_lengths, transcript_lengths = ds.collate_fn([ds[0], ds[1], ds[2]])
    assert padded.shape == (3, 7, 4) and padded.dtype == torch.float32
    assert feat_lengths.dtype == torch.long and feat_lengths.tolist() == [5, 3, 7]
    for row, feat in zip(padded, feats):
        t = feat.shape[1]
        assert np.array_equal(row[:t].numpy(), feat.T) and not row[t:].any()
    sos, eos, pad = ds.sos_token, ds.eos_token, ds.pad_token
    assert shifted.shape == golden.shape == (3, 8) and shifted.dtype == golden.dtype == torch.long
    assert transcript_lengths.tolist() == [6, 4, 8]
    assert shifted[1].tolist() == [sos] + tokenizer.encode("A B") + [pad] * 4
    assert golden[1].tolist() == tokenizer.encode("A B") + [eos] + [pad] * 4
    for s, g, n in zip(shifted, golden, transcript_lengths):
        assert s[0] == sos and g[n - 1] == eos and torch.equal(s[1:n], g[: n - 1])


def test_batch_tuple_of_items_and_pad_value(tmp_path):
    class PadSeven(CharsPerTwo):
        pad_id = 7

    write_partition(tmp_path, TRAIN, random_feats([2, 2]), [["ABCD"], ["AB"]])
    ds = SpeechDataset(TRAIN, make_config(tmp_path), PadSeven(), True)
    _, shifted, golden, _, _ = ds.collate_fn((ds[0], ds[1]))
    assert shifted.tolist() == [[1, 5, 5], [1, 5, 7]] and golden.tolist() == [[5, 5, 2], [5, 2, 7]]


class MaskSpy(torch.nn.Module):
    def __init__(self, name, calls):
        super().__init__()
        self.name, self.calls = name, calls

    def forward(self, x):
        self.calls.append((self.name, tuple(x.shape)))
        return x + 1


@pytest.mark.parametrize(
    "train, conf, expected",
    [
        (True, {"apply_freq_mask": True, "num_freq_mask": 2, "apply_time_mask": False}, ["freq", "freq"]),
        (True, {"apply_freq_mask": True, "num_freq_mask": 0, "apply_time_mask": True, "num_time_mask": 1}, ["time"]),
        (True, {"apply_freq_mask": 1, "num_freq_mask": 1, "apply_time_mask": 1, "num_time_mask": 2},
         ["freq", "time", "time"]),
        (False, {}, []),  # not a training partition: the masking settings are not read
    ],
)
def test_specaugment_calls(corpus, tokenizer, train, conf, expected):
    root, _ = corpus
    ds = SpeechDataset(TRAIN, make_config(root), tokenizer, train)
    ds.config["specaug"] = True
    ds.config["specaug_conf"] = conf
    calls = []
    ds.freq_mask, ds.time_mask = MaskSpy("freq", calls), MaskSpy("time", calls)
    padded = ds.collate_fn([ds[0], ds[1]])[0]
    assert [name for name, _ in calls] == expected
    assert all(shape == (2, 4, 5) for _, shape in calls)  # features before frames
    assert padded.shape == (2, 5, 4) and bool((padded[0, 0] == ds[0][0][:, 0] + len(expected)).all())


def test_specaugment_masks_the_batch_only(tmp_path, tokenizer):
    feats = [f + 10 for f in random_feats([40, 30], rows=8)]
    write_partition(tmp_path, TRAIN, feats, [["A"], ["B"]])
    config = make_config(tmp_path, num_feats=8, specaug=True)
    config["specaug_conf"].update(time_mask_width_range=10, freq_mask_width_range=4)
    ds = SpeechDataset(TRAIN, config, tokenizer, True)
    torch.manual_seed(0)
    first = ds.collate_fn([ds[0], ds[1]])[0]
    torch.manual_seed(0)
    again = ds.collate_fn([ds[0], ds[1]])[0]
    assert torch.equal(first, again)  # masks come from torch's generator only
    assert (first[0] == 0).any()  # something was masked (values are all near 10)
    for kept, original in zip(ds.feats, feats):
        assert np.array_equal(kept, original)
    config["specaug"] = False
    state = torch.get_rng_state()
    ds.collate_fn([ds[0], ds[1]])
    assert torch.equal(torch.get_rng_state(), state)  # no draws without SpecAugment


def test_specaug_key_is_read_at_every_batch(corpus, tokenizer):
    root, _ = corpus
    ds = SpeechDataset(TRAIN, make_config(root), tokenizer, False)
    del ds.config["specaug"]
    with pytest.raises(KeyError, match="specaug"):
        ds.collate_fn([ds[0]])


# ---------------------------------------------------------------------------
# Loaders


@pytest.mark.parametrize("context", ["fork", "spawn"])
def test_loader_with_workers_yields_the_same_batches(corpus, tokenizer, context):
    root, _ = corpus
    ds = SpeechDataset(TRAIN, make_config(root, norm="cepstral"), tokenizer, True)
    plain = list(DataLoader(ds, batch_size=2, collate_fn=ds.collate_fn))
    workers = list(
        DataLoader(ds, batch_size=2, collate_fn=ds.collate_fn, num_workers=2, multiprocessing_context=context)
    )
    assert len(plain) == len(workers) == 2
    for a, b in zip(plain, workers):
        for x, y in zip(a, b):
            assert torch.equal(x, y)
