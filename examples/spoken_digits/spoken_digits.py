"""Train and score a speech recogniser on spoken digits, end to end.

    python examples/spoken_digits/spoken_digits.py [--config config.yaml] [--epochs N]

The corpus is synthesised on first use (see corpus.py) and cached.  Then the
program does what a velmora user does with a corpus of their own: tokenizer,
datasets (global normalisation from the training partition, SpecAugment on for
training), loaders, a recogniser with a CTC head, the optimizer and a
warm-up cosine schedule from the factories, and a SpeechTrainer that trains,
validates each epoch and recognises the test partition.  The transcripts are
scored against the test references with torchmetrics and summed up in a table.
"""

from __future__ import annotations

import argparse
import copy
import random
import sys
import time
from pathlib import Path
from typing import Dict, Optional

import torch
import yaml
from torch.utils.data import DataLoader
from torchmetrics.text import CharErrorRate, WordErrorRate

sys.path.insert(0, str(Path(__file__).resolve().parent))
import corpus  # noqa: E402  (the corpus tool beside this file)

from velmora.data.speech_dataset import SpeechDataset  # noqa: E402
from velmora.data.tokenizer import Q7Tokenizer  # noqa: E402
from velmora.model import EncoderDecoderTransformer  # noqa: E402
from velmora.trainers.speech_trainer import SpeechTrainer  # noqa: E402
from velmora.utils import build_optimizer, create_scheduler  # noqa: E402

DEFAULT_CONFIG = Path(__file__).resolve().parent / "config.yaml"
BANNER = "=" * 80


def error_rates(hypotheses, references) -> Dict[str, float]:
    """WER and CER in percent."""
    return {
        "wer": WordErrorRate()(hypotheses, references).item() * 100,
        "cer": CharErrorRate()(hypotheses, references).item() * 100,
    }


def build_recogniser(config: Dict, num_classes: int) -> EncoderDecoderTransformer:
    return EncoderDecoderTransformer(input_dim=config["data"]["num_feats"], num_classes=num_classes,
                                     **config["model"])


def run(config: Dict, config_file: str, log=print) -> Dict:
    """Runs every step; returns the scores, the timings and the experiment folder."""
    config = copy.deepcopy(config)
    settings = config.get("run", {})
    if settings.get("threads"):
        torch.set_num_threads(int(settings["threads"]))
    seed = settings.get("seed", 0)
    random.seed(seed)
    torch.manual_seed(seed)
    timings = {}
    started = time.perf_counter()

    def lap(name, since):
        timings[name] = time.perf_counter() - since
        return time.perf_counter()

    # 1-2. The corpus: synthesised speech as filter banks, in SpeechDataset's layout.
    clock = time.perf_counter()
    root = corpus.build_corpus(config.get("corpus"), log=log)
    data_config = config["data"]
    data_config.setdefault("root", str(root))
    clock = lap("corpus", clock)

    # 3. Tokenizer, datasets and loaders.
    tokenizer = Q7Tokenizer()
    train_set = SpeechDataset("train-clean-100", data_config, tokenizer, True)
    stats = (train_set.global_mean, train_set.global_std) if data_config["norm"] == "global_mvn" else None
    dev_set = SpeechDataset("dev-clean", data_config, tokenizer, False, stats)
    test_set = SpeechDataset("test-clean", data_config, tokenizer, False, stats)
    batch_size, workers = data_config["batch_size"], data_config.get("NUM_WORKERS", 0)
    train_loader = DataLoader(train_set, batch_size=batch_size, shuffle=True, collate_fn=train_set.collate_fn,
                              num_workers=workers)
    dev_loader = DataLoader(dev_set, batch_size=batch_size, shuffle=False, collate_fn=dev_set.collate_fn,
                            num_workers=workers)
    test_loader = DataLoader(test_set, batch_size=batch_size, shuffle=False, collate_fn=test_set.collate_fn,
                             num_workers=workers)
    clock = lap("datasets", clock)

    # The recogniser, its trainer, the optimizer and the schedule.
    model = build_recogniser(config, tokenizer.vocab_size)
    trainer = SpeechTrainer(model, tokenizer, config, settings.get("name", "spoken_digits"), str(config_file),
                            settings.get("device"))
    trainer.optimizer = build_optimizer(trainer.model, config["optimizer"])
    trainer.scheduler = create_scheduler(trainer.optimizer, config["scheduler"], train_loader,
                                         config["training"]["gradient_accumulation_steps"])
    clock = lap("model", clock)

    epochs = int(settings.get("epochs", 1))
    trainer.train(train_loader, dev_loader, epochs)
    clock = lap("training", clock)

    # Recognise the test partition with the best checkpoint (greedy, beam 10, beam 20); without
    # one (no validation CER was a number) the model as the last epoch left it.
    if Path(trainer.best_model_path).is_file():
        trainer.load_checkpoint(Path(trainer.best_model_path).name)
    tables = trainer.evaluate(test_loader)
    clock = lap("evaluation", clock)
    trainer.cleanup()

    references = corpus.load_references(root)
    scores = {name: error_rates(list(table["transcription"]), references) for name, table in tables.items()}
    timings["total"] = time.perf_counter() - started
    summary = {
        "scores": scores,
        "timings": timings,
        "epochs": epochs,
        "experiment": _shown(Path(trainer.expt_root)),
        "references": references,
        "transcripts": {name: list(table["transcription"]) for name, table in tables.items()},
        "history": trainer.training_history,
    }
    log(report(summary))
    return summary


def _shown(path: Path) -> Path:
    """``path`` relative to the working directory when it lies below it."""
    try:
        return path.relative_to(Path.cwd())
    except ValueError:
        return path


def report(summary: Dict, examples: int = 4) -> str:
    """The closing table: error rates per decoding, a few transcripts, the time taken, the folder."""
    lines = [BANNER, f"Spoken digits: {len(summary['references']):,} test utterances"]
    lines.append(f"  {'decoding':<10}{'WER %':>8}{'CER %':>8}")
    for name, rates in summary["scores"].items():
        lines.append(f"  {name:<10}{rates['wer']:>8.2f}{rates['cer']:>8.2f}")
    greedy = summary["transcripts"].get("greedy")
    if greedy:
        lines.append("Examples (greedy):")
        for reference, hypothesis in list(zip(summary["references"], greedy))[:examples]:
            mark = " " if reference == hypothesis else "*"
            lines.append(f"  {mark} ref: {reference}")
            lines.append(f"    hyp: {hypothesis}")
    t = summary["timings"]
    lines.append(f"Time: corpus {t['corpus']:.1f} s, datasets {t['datasets']:.1f} s, model {t['model']:.1f} s, "
                 f"training {t['training']:.1f} s ({summary['epochs']} epochs), "
                 f"evaluation {t['evaluation']:.1f} s; total {t['total']:.1f} s")
    lines.append(f"Experiment folder: {summary['experiment']} (attn/ attention maps, checkpoints/, text/ transcripts)")
    lines.append(BANNER)
    return "\n".join(lines)


def main(argv: Optional[list] = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--config", default=str(DEFAULT_CONFIG), help="YAML configuration (default: %(default)s)")
    parser.add_argument("--epochs", type=int, help="override run.epochs")
    args = parser.parse_args(argv)
    with open(args.config) as f:
        config = yaml.safe_load(f)
    if args.epochs is not None:
        config.setdefault("run", {})["epochs"] = args.epochs
    run(config, args.config)
    return 0


if __name__ == "__main__":
    sys.exit(main())
