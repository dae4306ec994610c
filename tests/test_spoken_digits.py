"""The spoken-digits example: its synthesised corpus, and the whole program on a tiny one."""

import json
import sys
from pathlib import Path

import numpy as np
import pytest

EXAMPLE = Path(__file__).resolve().parents[1] / "examples" / "spoken_digits"
sys.path.insert(0, str(EXAMPLE))
import corpus  # noqa: E402

TINY = {"sizes": {"train-clean-100": 6, "dev-clean": 2, "test-clean": 3}, "max_digits": 3}


@pytest.fixture(scope="module")
def tiny_corpus(tmp_path_factory):
    settings = dict(TINY, root=str(tmp_path_factory.mktemp("digits") / "corpus"))
    return corpus.build_corpus(settings, log=lambda line: None), settings


def test_plan_keeps_test_variants_out_of_training():
    settings = corpus.corpus_settings({"sizes": {"train-clean-100": 300, "dev-clean": 50, "test-clean": 200}})
    plan = corpus.plan_utterances(settings)
    assert plan == corpus.plan_utterances(settings)  # seeded
    held_out = set(settings["test_variants"])
    for partition in ("train-clean-100", "dev-clean"):
        assert not held_out & {item["variant"] for item in plan[partition]}
    assert held_out <= {item["variant"] for item in plan["test-clean"]}
    for items in plan.values():
        for item in items:
            words = item["text"].split(" ")
            assert settings["min_digits"] <= len(words) <= settings["max_digits"]
            assert set(words) <= set(corpus.DIGIT_WORDS)
            assert settings["rate"][0] <= item["rate"] <= settings["rate"][1]
            assert settings["pitch"][0] <= item["pitch"] <= settings["pitch"][1]
    assert len({(i["voice"], i["variant"], i["rate"], i["pitch"]) for i in plan["train-clean-100"]}) > 250


def test_corpus_layout(tiny_corpus):
    root, settings = tiny_corpus
    plan = corpus.plan_utterances(corpus.corpus_settings(settings))
    for partition, items in plan.items():
        feats = sorted((root / partition / "fbank").iterdir())
        assert [f.name for f in feats] == [f"{i:05d}.npy" for i in range(len(items))]
        for path in feats:
            array = np.load(path)
            assert array.dtype == np.float32 and array.shape[0] == 80 and array.shape[1] > 20
            assert np.isfinite(array).all()
        if partition == "test-clean":
            assert not (root / partition / "text").exists()
        else:
            texts = sorted((root / partition / "text").iterdir())
            assert ["".join(np.load(t).tolist()) for t in texts] == [item["text"] for item in items]
    assert corpus.load_references(root) == [item["text"] for item in plan["test-clean"]]
    assert not root.with_name(root.name + ".partial").exists()


def test_corpus_cache(tiny_corpus):
    root, settings = tiny_corpus
    first = root / "train-clean-100" / "fbank" / "00000.npy"
    stamp = first.stat().st_mtime_ns
    lines = []
    assert corpus.build_corpus(settings, log=lines.append) == root
    assert lines == [f"Corpus: {root} (cached)"] and first.stat().st_mtime_ns == stamp
    # Other settings make another corpus in the same place.
    changed = dict(settings, sizes={"train-clean-100": 2, "dev-clean": 1, "test-clean": 1})
    corpus.build_corpus(changed, log=lines.append)
    assert len(list((root / "train-clean-100" / "fbank").iterdir())) == 2
    assert json.loads((root / "corpus.json").read_text())["sizes"]["train-clean-100"] == 2
    corpus.build_corpus(settings, log=lines.append)  # back again for the other tests


def test_voices_differ_and_unknown_voice_is_refused():
    engine = corpus.speaker()
    a = engine.say("seven", "en-us", "m1", 175, 50)
    b = engine.say("seven", "en-us", "f4", 175, 50)
    c = engine.say("seven", "en-us", "m1", 120, 50)
    assert a.dtype == np.int16 and len(a) > 0.2 * engine.sample_rate
    assert not np.array_equal(a, b) and len(c) > len(a)  # slower speech lasts longer
    with pytest.raises(ValueError, match="no voice"):
        engine.say("seven", "xx-nowhere", None, 175, 50)


def test_whole_program_on_a_tiny_corpus(tmp_path, monkeypatch):
    """Every stage of the example on a dozen utterances, one epoch and a tiny model."""
    import math

    import yaml

    import spoken_digits

    monkeypatch.chdir(tmp_path)
    config = yaml.safe_load((EXAMPLE / "config.yaml").read_text())
    config["run"].update(name="tiny", epochs=1)
    config["corpus"].update(root=str(tmp_path / "corpus"), max_digits=3,
                            sizes={"train-clean-100": 12, "dev-clean": 4, "test-clean": 4})
    config["data"]["batch_size"] = 4
    config["model"].update(d_model=16, num_encoder_blocks=1, num_encoder_heads=2, d_ff_encoder=32,
                           num_decoder_blocks=1, num_decoder_heads=2, d_ff_decoder=32, max_len=64)
    config_file = tmp_path / "tiny.yaml"
    config_file.write_text(yaml.safe_dump(config))
    lines = []
    summary = spoken_digits.run(config, str(config_file), log=lines.append)

    expt = tmp_path / "expts" / "tiny"
    assert summary["experiment"] == Path("expts", "tiny")
    assert (expt / "config.yaml").read_text() == config_file.read_text()
    assert (expt / "model_arch.txt").stat().st_size > 0
    for name in ("checkpoint-last-epoch-model.pth", "checkpoint-best-metric-model.pth"):
        assert (expt / "checkpoints" / name).is_file()
    assert sorted(p.name for p in (expt / "attn").iterdir()) == [
        "decoder_cross_attention_epoch0.png", "decoder_self_attention_epoch0.png"]
    assert len(json.loads((expt / "text" / "text_val_epoch_0.json").read_text())) == 4
    for decoding in ("greedy", "beam_10", "beam_20"):
        records = json.loads((expt / "text" / f"text_test_{decoding}_results.json").read_text())
        assert len(records) == 4 and all(set(r) == {"generated", "score"} for r in records)
        assert len(summary["transcripts"][decoding]) == 4
    assert list(summary["scores"]) == ["greedy", "beam_10", "beam_20"]
    for rates in summary["scores"].values():
        assert set(rates) == {"wer", "cer"}
        assert all(isinstance(v, float) and math.isfinite(v) and v >= 0 for v in rates.values())
    assert summary["references"] == corpus.load_references(tmp_path / "corpus")
    assert len(summary["history"]) == 1
    table = lines[-1]
    assert "beam_20" in table and "Experiment folder: expts/tiny" in table and "training" in table
