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
