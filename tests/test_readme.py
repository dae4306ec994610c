"""The README's programs, run as they stand on a tiny corpus of random filter banks.

The minimal program reads ``my_config.yaml`` in the working folder and makes its
experiment folder there; the test writes that file (the example configuration
with a root, fewer features and a smaller model) and runs the program's code
block from README.md, so the README cannot drift from the library.  The one
change made to the code: it trains 1 epoch instead of 10.
"""
import re
from pathlib import Path

import numpy as np
import pandas as pd
import pytest
import torch
import yaml

from velmora.model import EncoderDecoderTransformer
from velmora.trainers.speech_trainer import SpeechTrainer

REPO = Path(__file__).resolve().parents[1]
NUM_FEATS = 8
TEXTS = {"train-clean-100": ["ONE TWO", "THREE", "FOUR FIVE", "SIX"], "dev-clean": ["SEVEN", "EIGHT NINE"],
         "test-clean": [None] * 6}
NOT_TRAINED = "text_max_len is not set. Please run training loop first or provide a max_length"


def python_blocks():
    return re.findall(r"```python\n(.*?)```", (REPO / "README.md").read_text(), re.DOTALL)


def block_with(text):
    (block,) = [b for b in python_blocks() if text in b]
    return block


def minimal_program():
    block = block_with("trainer.train(")
    call = "trainer.train(train_loader, dev_loader, 10)\n"
    assert block.count(call) == 1
    return block.replace(call, "trainer.train(train_loader, dev_loader, 1)\n")


def write_corpus(root):
    """Random filter banks of differing lengths, transcripts beside them under the same names."""
    rng = np.random.default_rng(0)
    for partition, texts in TEXTS.items():
        (root / partition / "fbank").mkdir(parents=True)
        for i, text in enumerate(texts):
            frames = 24 + 3 * i
            np.save(root / partition / "fbank" / f"utt{i}.npy", rng.standard_normal((NUM_FEATS, frames), dtype=np.float32))
            if text is not None:
                (root / partition / "text").mkdir(exist_ok=True)
                np.save(root / partition / "text" / f"utt{i}.npy", np.array(list(text)))


def my_config(root, norm):
    """The example configuration as the README tells a user to adapt it, with a small model."""
    config = yaml.safe_load((REPO / "examples" / "spoken_digits" / "config.yaml").read_text())
    config["data"].update(root=str(root), num_feats=NUM_FEATS, norm=norm)
    config["model"].update(d_model=16, num_encoder_blocks=1, num_encoder_heads=2, d_ff_encoder=32,
                           num_decoder_blocks=1, num_decoder_heads=2, d_ff_decoder=32, max_len=64)
    return config


@pytest.fixture(scope="module")
def programs(tmp_path_factory):
    """Runs the minimal program once per norm, each in a folder of its own; its namespace per norm."""
    runs = {}

    def run(norm):
        if norm not in runs:
            folder = tmp_path_factory.mktemp(f"readme-{norm}")
            write_corpus(folder / "corpus")
            (folder / "my_config.yaml").write_text(yaml.safe_dump(my_config(folder / "corpus", norm)))
            with pytest.MonkeyPatch.context() as mp:
                mp.chdir(folder)
                torch.manual_seed(0)
                namespace = {}
                exec(compile(minimal_program(), "README.md", "exec"), namespace)
            runs[norm] = folder, namespace
        return runs[norm]

    return run


@pytest.mark.parametrize("norm", ["global_mvn", "cepstral", "none"])
def test_minimal_program_for_every_norm(programs, norm):
    folder, ns = programs(norm)
    tables = ns["tables"]
    assert list(tables) == ["greedy", "beam_10", "beam_20"]
    for table in tables.values():
        assert isinstance(table, pd.DataFrame) and list(table.columns) == ["id", "transcription"]
        assert list(table["id"]) == list(range(6))
    # id i is the loader's i-th utterance: the i-th of the sorted feature files
    assert [Path(f).name for f in ns["test_set"].fbank_files] == [f"utt{i}.npy" for i in range(6)]
    expt = folder / "expts" / "my_run"
    for name in ("checkpoint-best-metric-model.pth", "checkpoint-last-epoch-model.pth"):
        assert (expt / "checkpoints" / name).is_file()
    assert (expt / "text" / "text_test_beam_20_results.json").is_file()
    assert len(ns["trainer"].training_history) == 1


def test_transcribing_later_from_a_checkpoint(programs, capsys):
    folder, ns = programs("global_mvn")
    later = dict(ns)
    config = ns["config"]
    model = EncoderDecoderTransformer(input_dim=config["data"]["num_feats"], num_classes=ns["tokenizer"].vocab_size,
                                      **config["model"])
    with pytest.MonkeyPatch.context() as mp:
        mp.chdir(folder)
        later["trainer"] = trainer = SpeechTrainer(model, ns["tokenizer"], config, "my_run", "my_config.yaml")
        capsys.readouterr()
        # Without train() nor max_length every decoding fails, and says why.
        assert trainer.evaluate(ns["test_loader"]) == {}
        out = capsys.readouterr().out
        for name in ("greedy", "beam_10", "beam_20"):
            assert f"Error evaluating with {name} config: {NOT_TRAINED}" in out
        exec(compile(block_with("load_checkpoint("), "README.md", "exec"), later)
    out = capsys.readouterr().out
    assert "Warning: Failed to load optimizer state" in out and "Successfully loaded: model" in out
    saved = torch.load(folder / "expts" / "my_run" / "checkpoints" / "checkpoint-best-metric-model.pth",
                       weights_only=True)["model_state_dict"]
    assert all(torch.equal(v, saved[k]) for k, v in trainer.model.state_dict().items())
    assert list(later["tables"]) == ["greedy", "beam_10", "beam_20"]
    assert all(len(table) == 6 for table in later["tables"].values())


def test_recognize_reads_five_batches_unless_told(programs):
    _, ns = programs("global_mvn")
    test_set = ns["test_set"]
    one_by_one = torch.utils.data.DataLoader(test_set, 1, collate_fn=test_set.collate_fn)
    records = ns["trainer"].recognize(one_by_one)
    assert len(records) == 5 and all(set(r) == {"generated", "score"} for r in records)
    assert len(ns["trainer"].recognize(one_by_one, {"num_batches": None, "beam_width": 1})) == 6
    assert set(ns["trainer"].recognize(ns["dev_loader"])[0]) == {"target", "generated", "score"}
