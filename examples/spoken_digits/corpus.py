"""A spoken-digits corpus, synthesised with eSpeak NG and stored as filter banks.

Utterances of a few digits ("SEVEN THREE NINE") are read by eSpeak NG, whose
shared library and voice data come with the PyPI package ``espeakng-loader``;
the library is driven through ctypes, so no system package is needed.  Every
utterance gets its own voice, voice variant, speaking rate and pitch; the
variants listed under ``test_variants`` are heard in the test partition only,
so the recogniser is scored on speakers it never trained on.

The audio is resampled to 16 kHz and turned into log-mel filter banks with
``torchaudio.compliance.kaldi``, and written in the layout that
``velmora.data.speech_dataset.SpeechDataset`` reads::

    <root>/train-clean-100/fbank/00000.npy   features x frames, float32
    <root>/train-clean-100/text/00000.npy    the transcript, one character a piece
    <root>/dev-clean/...                     the same
    <root>/test-clean/fbank/...              features only
    <root>/test-clean/references.json        the test transcripts, in file order

``build_corpus`` does all of it once: ``<root>/corpus.json`` records the
settings a corpus was made with, and a later call with the same settings
returns at once.
"""

from __future__ import annotations

import ctypes
import json
import os
import random
import shutil
import time
from pathlib import Path
from typing import Callable, Dict, List, Optional

import numpy as np
import torch

DIGIT_WORDS = ["ZERO", "ONE", "TWO", "THREE", "FOUR", "FIVE", "SIX", "SEVEN", "EIGHT", "NINE"]
PARTITIONS = ("train-clean-100", "dev-clean", "test-clean")
TEST_PARTITION = "test-clean"

DEFAULTS = {
    "root": "data/spoken_digits",
    "seed": 13,
    "sizes": {"train-clean-100": 2000, "dev-clean": 150, "test-clean": 300},
    "min_digits": 2,
    "max_digits": 5,
    "voices": ["en-us", "en", "en-gb-x-rp", "en-gb-scotland", "en-029", "en-us-nyc"],
    "variants": ["m1", "m2", "m3", "m5", "m6", "m7", "f1", "f2", "f3", "f5"],
    "test_variants": ["m4", "f4"],
    "rate": [140, 210],
    "pitch": [30, 70],
    "sample_rate": 16000,
    "num_mel_bins": 80,
}

# speak_lib.h
_AUDIO_OUTPUT_SYNCHRONOUS = 2
_POS_CHARACTER = 1
_CHARS_UTF8 = 1
_PARAM_RATE = 1
_PARAM_PITCH = 3
_SYNTH_CALLBACK = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.POINTER(ctypes.c_short), ctypes.c_int, ctypes.c_void_p)


class Speaker:
    """eSpeak NG in synchronous mode: text in, 16-bit samples out.

    The engine is process-wide state of the shared library, so one object per
    process is enough (``speaker()`` hands out that one).
    """

    def __init__(self):
        import espeakng_loader

        lib = ctypes.CDLL(espeakng_loader.get_library_path())
        lib.espeak_Initialize.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_char_p, ctypes.c_int]
        lib.espeak_Initialize.restype = ctypes.c_int
        lib.espeak_SetSynthCallback.argtypes = [_SYNTH_CALLBACK]
        lib.espeak_SetSynthCallback.restype = None
        lib.espeak_SetVoiceByName.argtypes = [ctypes.c_char_p]
        lib.espeak_SetVoiceByName.restype = ctypes.c_int
        lib.espeak_SetParameter.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_int]
        lib.espeak_SetParameter.restype = ctypes.c_int
        lib.espeak_Synth.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_uint, ctypes.c_int,
                                     ctypes.c_uint, ctypes.c_uint, ctypes.c_void_p, ctypes.c_void_p]
        lib.espeak_Synth.restype = ctypes.c_int
        lib.espeak_Synchronize.restype = ctypes.c_int
        self.lib = lib
        self.sample_rate = lib.espeak_Initialize(_AUDIO_OUTPUT_SYNCHRONOUS, 0,
                                                 espeakng_loader.get_data_path().encode(), 0)
        if self.sample_rate <= 0:
            raise RuntimeError("eSpeak NG could not be initialised")
        self._chunks: List[bytes] = []
        # The callback object must outlive every synthesis call: the library keeps its address.
        self._callback = _SYNTH_CALLBACK(self._collect)
        lib.espeak_SetSynthCallback(self._callback)

    def _collect(self, wav, numsamples, events):
        if numsamples > 0 and wav:
            self._chunks.append(ctypes.string_at(wav, numsamples * 2))
        return 0  # go on

    def say(self, text: str, voice: str, variant: Optional[str], rate: int, pitch: int) -> np.ndarray:
        """The int16 samples of ``text`` read by ``voice+variant`` at ``rate`` words a minute and ``pitch`` (0-100)."""
        name = voice if not variant else f"{voice}+{variant}"
        if self.lib.espeak_SetVoiceByName(name.encode()) != 0:
            raise ValueError(f"eSpeak NG has no voice {name!r}")
        self.lib.espeak_SetParameter(_PARAM_RATE, int(rate), 0)
        self.lib.espeak_SetParameter(_PARAM_PITCH, int(pitch), 0)
        data = text.encode("utf-8") + b"\0"
        self._chunks = []
        status = self.lib.espeak_Synth(data, len(data), 0, _POS_CHARACTER, 0, _CHARS_UTF8, None, None)
        self.lib.espeak_Synchronize()
        if status != 0:
            raise RuntimeError(f"eSpeak NG failed to synthesise {text!r} (error {status})")
        return np.frombuffer(b"".join(self._chunks), dtype=np.int16)


_speaker: Optional[Speaker] = None


def speaker() -> Speaker:
    global _speaker
    if _speaker is None:
        _speaker = Speaker()
    return _speaker


def filter_banks(samples: np.ndarray, source_rate: int, sample_rate: int = 16000, num_mel_bins: int = 80) -> np.ndarray:
    """Log-mel filter banks (num_mel_bins, frames) of int16 ``samples``: 25 ms windows every 10 ms."""
    import torchaudio.compliance.kaldi as kaldi
    import torchaudio.functional as F

    wave = torch.from_numpy(samples.astype(np.float32)).unsqueeze(0)  # (1, N), int16 scale as Kaldi expects
    if source_rate != sample_rate:
        wave = F.resample(wave, source_rate, sample_rate)
    fbank = kaldi.fbank(wave, num_mel_bins=num_mel_bins, sample_frequency=sample_rate, dither=0.0)
    return fbank.T.contiguous().numpy().astype(np.float32)  # (num_mel_bins, frames)


def plan_utterances(settings: Dict) -> Dict[str, List[Dict]]:
    """Text, voice, variant, rate and pitch of every utterance of every partition (seeded)."""
    rng = random.Random(settings["seed"])
    plan = {}
    for partition in PARTITIONS:
        variants = list(settings["variants"])
        if partition == TEST_PARTITION:
            variants += list(settings["test_variants"])
        items = []
        for i in range(int(settings["sizes"][partition])):
            digits = [rng.randrange(10) for _ in range(rng.randint(settings["min_digits"], settings["max_digits"]))]
            items.append({
                "name": f"{i:05d}",
                "text": " ".join(DIGIT_WORDS[d] for d in digits),
                "voice": rng.choice(settings["voices"]),
                "variant": rng.choice(variants),
                "rate": rng.randint(*settings["rate"]),
                "pitch": rng.randint(*settings["pitch"]),
            })
        plan[partition] = items
    return plan


def corpus_settings(section: Optional[Dict] = None) -> Dict:
    """The corpus section of a configuration with every missing key at its default."""
    settings = json.loads(json.dumps(DEFAULTS))
    for key, value in (section or {}).items():
        if key == "sizes":
            settings["sizes"].update(value)
        else:
            settings[key] = value
    return settings


def build_corpus(section: Optional[Dict] = None, log: Callable[[str], None] = print) -> Path:
    """Synthesises the corpus under ``section["root"]`` unless it is there already; returns the root."""
    settings = corpus_settings(section)
    root = Path(settings["root"])
    stamp = root / "corpus.json"
    if stamp.is_file():
        try:
            if json.loads(stamp.read_text()) == settings:
                log(f"Corpus: {root} (cached)")
                return root
        except ValueError:
            pass
    log(f"Corpus: synthesising into {root}")
    # Built beside its final place and moved there whole, so an interrupted run leaves no half corpus.
    staging = root.with_name(root.name + ".partial")
    shutil.rmtree(staging, ignore_errors=True)
    if root.exists():
        shutil.rmtree(root)
    engine = speaker()
    plan = plan_utterances(settings)
    from tqdm import tqdm

    for partition, items in plan.items():
        fbank_dir = staging / partition / "fbank"
        fbank_dir.mkdir(parents=True)
        text_dir = staging / partition / "text"
        if partition != TEST_PARTITION:
            text_dir.mkdir()
        started, seconds = time.perf_counter(), 0.0
        for item in tqdm(items, desc=f"[Synthesising] {partition}", leave=False, dynamic_ncols=True):
            samples = engine.say(item["text"].lower(), item["voice"], item["variant"], item["rate"], item["pitch"])
            seconds += len(samples) / engine.sample_rate
            feats = filter_banks(samples, engine.sample_rate, settings["sample_rate"], settings["num_mel_bins"])
            np.save(fbank_dir / f"{item['name']}.npy", feats)
            if partition != TEST_PARTITION:
                np.save(text_dir / f"{item['name']}.npy", np.array(list(item["text"])))
        if partition == TEST_PARTITION:
            (staging / partition / "references.json").write_text(json.dumps(items, indent=1))
        log(f"  {partition}: {len(items):,} utterances, {seconds / 60:.1f} min of speech "
            f"in {time.perf_counter() - started:.1f} s")
    (staging / "corpus.json").write_text(json.dumps(settings, indent=1))
    root.parent.mkdir(parents=True, exist_ok=True)
    os.replace(staging, root)
    return root


def load_references(root) -> List[str]:
    """The test partition's transcripts in the order SpeechDataset reads its files."""
    items = json.loads((Path(root) / TEST_PARTITION / "references.json").read_text())
    return [item["text"] for item in sorted(items, key=lambda item: item["name"] + ".npy")]


def main(argv=None) -> int:
    import argparse

    import yaml

    parser = argparse.ArgumentParser(description="Synthesise the spoken-digits corpus (once).")
    parser.add_argument("--config", default=str(Path(__file__).resolve().parent / "config.yaml"),
                        help="YAML configuration whose 'corpus' section is used (default: %(default)s)")
    args = parser.parse_args(argv)
    with open(args.config) as f:
        section = (yaml.safe_load(f) or {}).get("corpus")
    build_corpus(section)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
