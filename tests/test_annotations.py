"""Compiled callables carry the annotations of the Python signatures they stand for.

One table over every compiled callable of every module: a row names the
callable and the signature its Python source would have.  A module's rows
are checked against the module itself, so a callable without a row fails too.
Add a module to MODULES and its rows to SIGNATURES.  The same walk checks what
help() shows: the signature once, then the prose of the docstring.
"""

import importlib
import inspect
import pydoc
import typing

import pytest

from ostrel.nn import linear
from velmora.data import speech_dataset, text_dataset
from velmora.model import decoder_blocks, encoder_blocks, masks, speech_frontend, transformers
from velmora.trainers import speech_trainer, trainer_core
from velmora.utils import schedule_factory

# The package re-exports the function under the module's name.
build_optimizer = importlib.import_module("velmora.utils.build_optimizer")

MODULES = [masks, encoder_blocks, decoder_blocks, speech_frontend, build_optimizer, schedule_factory, linear,
           trainer_core, transformers, speech_dataset, text_dataset, speech_trainer]

LAYER_INIT = "(self, d_model: int, num_heads: int, d_ff: int, dropout: float = 0.1)"
DEMO = "(time_reduction: int = 2)"
TOKEN_BATCH = "(max_len: int = 300, num_classes: int = 10000) -> Tuple[torch.Tensor, torch.Tensor]"
TRAINER_INIT = "(self, model, tokenizer, config, run_name, config_file, device=None)"

# (module, dotted name in the module, Python signature)
SIGNATURES = [
    (masks, "PadMask", "(padded_input, input_lengths)"),
    (masks, "CausalMask", "(padded_input)"),
    (encoder_blocks, "SelfAttentionEncoderLayer.__init__", LAYER_INIT),
    (
        encoder_blocks,
        "SelfAttentionEncoderLayer.forward",
        "(self, x: torch.Tensor, key_padding_mask: Optional[torch.Tensor] = None)"
        " -> Tuple[torch.Tensor, torch.Tensor]",
    ),
    (decoder_blocks, "SelfAttentionDecoderLayer.__init__", LAYER_INIT),
    (
        decoder_blocks,
        "SelfAttentionDecoderLayer.forward",
        "(self, x: torch.Tensor, key_padding_mask: Optional[torch.Tensor] = None,"
        " attn_mask: Optional[torch.Tensor] = None) -> Tuple[torch.Tensor, torch.Tensor]",
    ),
    (decoder_blocks, "CrossAttentionDecoderLayer.__init__", LAYER_INIT),
    (
        decoder_blocks,
        "CrossAttentionDecoderLayer.forward",
        "(self, x: torch.Tensor, enc_output: torch.Tensor, dec_key_padding_mask: Optional[torch.Tensor] = None,"
        " enc_key_padding_mask: Optional[torch.Tensor] = None, attn_mask: Optional[torch.Tensor] = None)"
        " -> Tuple[torch.Tensor, torch.Tensor, torch.Tensor]",
    ),
    (
        speech_frontend,
        "StackedBLSTMEmbedding.__init__",
        "(self, input_dim: int, hidden_dim: int, output_dim: int, time_reduction: int = 2, dropout: float = 0.1)",
    ),
    (speech_frontend, "StackedBLSTMEmbedding.closest_factors", "(self, n)"),
    (
        speech_frontend,
        "StackedBLSTMEmbedding.calculate_pool_output_length",
        "(self, L_in: torch.Tensor, pool_params: dict)",
    ),
    (
        speech_frontend,
        "StackedBLSTMEmbedding.calculate_downsampled_length",
        "(self, lengths: torch.Tensor) -> torch.Tensor",
    ),
    (speech_frontend, "StackedBLSTMEmbedding.forward", "(self, x, x_len)"),
    (
        speech_frontend,
        "Conv2DSubsampling.__init__",
        "(self, input_dim: int, output_dim: int, dropout: float = 0.0, time_reduction: int = 2,"
        " kernel_size: int = 3)",
    ),
    (speech_frontend, "Conv2DSubsampling.closest_factors", "(self, n)"),
    (
        speech_frontend,
        "Conv2DSubsampling.calculate_downsampled_length",
        "(self, lengths: torch.Tensor, stride1: int, stride2: int)",
    ),
    (speech_frontend, "Conv2DSubsampling.forward", "(self, x, x_len)"),
    (
        speech_frontend,
        "SpeechFrontend.__init__",
        "(self, input_dim: int, output_dim: int, time_reduction: int = 6, reduction_method: str = 'lstm',"
        " dropout: float = 0.0)",
    ),
    (speech_frontend, "SpeechFrontend.closest_factors", "(self, n)"),
    (speech_frontend, "SpeechFrontend.forward", "(self, x, x_len)"),
    (
        speech_frontend,
        "SpeechFrontend.calculate_downsampled_length",
        "(self, lengths: torch.Tensor) -> torch.Tensor",
    ),
    (speech_frontend, "get_inputs", "(input_dim: int, max_length: int, batch_size: int)"),
    (speech_frontend, "test_speech_frontend_lstm", DEMO),
    (speech_frontend, "test_speech_frontend_conv", DEMO),
    (speech_frontend, "test_speech_frontend_both", DEMO),
    (build_optimizer, "build_optimizer", "(model, opt_config)"),
    (
        schedule_factory,
        "_epochs_to_steps",
        "(epochs: int, train_loader, gradient_accumulation_steps: int = 1) -> int",
    ),
    (
        schedule_factory,
        "create_scheduler",
        "(optimizer: torch.optim.Optimizer, scheduler_config: dict, train_loader: torch.utils.data.DataLoader,"
        " gradient_accumulation_steps: int = 1) -> torch.optim.lr_scheduler._LRScheduler",
    ),
    (
        schedule_factory,
        "create_warmup_scheduler",
        "(optimizer, base_scheduler, warmup_config: dict, train_loader, gradient_accumulation_steps: int = 1)"
        " -> torch.optim.lr_scheduler.SequentialLR",
    ),
    (
        schedule_factory,
        "plot_lr_schedule",
        "(scheduler: torch.optim.lr_scheduler._LRScheduler, num_epochs: int, train_loader,"
        " gradient_accumulation_steps: int = 1, max_groups: int = 5) -> None",
    ),
    (linear, "Linear.__init__", "(self, in_features, out_features)"),
    (linear, "Linear.init_weights", "(self, W, b)"),
    (linear, "Linear.forward", "(self, A)"),
    (linear, "Linear.backward", "(self, dLdZ)"),
    (
        trainer_core,
        "TrainerCore.__init__",
        "(self, model: nn.Module, tokenizer: Q7Tokenizer, config: dict, run_name: str, config_file: str,"
        " device: Optional[str] = None)",
    ),
    (trainer_core, "TrainerCore._train_epoch", "(self, dataloader) -> Tuple[Dict[str, float], Dict[str, torch.Tensor]]"),
    (trainer_core, "TrainerCore._validate_epoch", "(self, dataloader) -> Dict[str, float]"),
    (trainer_core, "TrainerCore.train", "(self, train_dataloader, val_dataloader)"),
    (trainer_core, "TrainerCore.evaluate", "(self, dataloader) -> Dict[str, float]"),
    (trainer_core, "TrainerCore._init_experiment", "(self, run_name, config_file)"),
    (trainer_core, "TrainerCore._log_metrics", "(self, metrics, step)"),
    (trainer_core, "TrainerCore._save_attention_plot", "(self, attn_weights, epoch, attn_type='self')"),
    (trainer_core, "TrainerCore._save_generated_text", "(self, text, suffix)"),
    (trainer_core, "TrainerCore.save_checkpoint", "(self, filename)"),
    (trainer_core, "TrainerCore.load_checkpoint", "(self, filename)"),
    (trainer_core, "TrainerCore.cleanup", "(self)"),
    (trainer_core, "_WriterFile.__init__", "(self, file)"),
    (trainer_core, "_WriterFile.__getattr__", "(self, name)"),
    (trainer_core, "_WriterFile.write", "(self, data)"),
    (trainer_core, "_WriterFile.flush", "(self)"),
    (trainer_core, "_WriterFile.seek", "(self, offset, whence=0)"),
    (
        transformers,
        "DecoderOnlyTransformer.__init__",
        "(self, num_layers: int, d_model: int, num_heads: int, d_ff: int, dropout: float, max_len: int,"
        " num_classes: int, weight_tying: bool = False, layer_drop_rate: float = 0.0)",
    ),
    (
        transformers,
        "DecoderOnlyTransformer.forward",
        "(self, padded_targets: torch.Tensor, target_lengths: Optional[torch.Tensor] = None)"
        " -> Tuple[torch.Tensor, dict]",
    ),
    (transformers, "DecoderOnlyTransformer.score", "(self, batch_prompts: torch.Tensor) -> torch.Tensor"),
    (
        transformers,
        "EncoderDecoderTransformer.__init__",
        "(self, input_dim: int, time_reduction: int, reduction_method: Literal['lstm', 'conv', 'both'],"
        " num_encoder_blocks: int, num_encoder_heads: int, d_ff_encoder: int, num_decoder_blocks: int,"
        " num_decoder_heads: int, d_ff_decoder: int, d_model: int, dropout: float, max_len: int, num_classes: int,"
        " weight_tying: bool = False, layer_drop_rate: float = 0.0, skip_encoder_pe: bool = False,"
        " skip_decoder_pe: bool = False)",
    ),
    (
        transformers,
        "EncoderDecoderTransformer.encode",
        "(self, padded_sources: torch.Tensor, source_lengths: torch.Tensor)"
        " -> Tuple[torch.Tensor, torch.Tensor, dict, dict]",
    ),
    (
        transformers,
        "EncoderDecoderTransformer.decode",
        "(self, padded_targets: torch.Tensor, encoder_output: torch.Tensor,"
        " target_lengths: Optional[torch.Tensor] = None, pad_mask_src: Optional[torch.Tensor] = None)"
        " -> Tuple[torch.Tensor, dict]",
    ),
    (
        transformers,
        "EncoderDecoderTransformer.forward",
        "(self, padded_sources: torch.Tensor, padded_targets: torch.Tensor,"
        " source_lengths: Optional[torch.Tensor] = None, target_lengths: Optional[torch.Tensor] = None)"
        " -> Tuple[torch.Tensor, dict, dict]",
    ),
    (
        transformers,
        "EncoderDecoderTransformer.score",
        "(self, batch_prompts: torch.Tensor, encoder_output: torch.Tensor, pad_mask_src: Optional[torch.Tensor])"
        " -> torch.Tensor",
    ),
    (
        transformers,
        "EncoderDecoderTransformer.from_pretrained_decoder",
        "(cls, decoder_checkpoint_path: str, config: dict) -> Tuple['EncoderDecoderTransformer', dict]",
    ),
    (transformers, "EncoderDecoderTransformer.log_param_groups", "(self, param_groups: list) -> None"),
    (transformers, "get_decoder_only_inputs", TOKEN_BATCH),
    (transformers, "get_encoder_decoder_inputs", TOKEN_BATCH),
    (
        transformers,
        "test_decoder_only",
        "(num_layers: int = 12, num_heads: int = 8, d_model: int = 512, d_ff: int = 2048, dropout: float = 0.1,"
        " max_len: int = 300, num_classes: int = 1000)",
    ),
    (
        speech_dataset,
        "SpeechDataset.__init__",
        "(self, partition: Literal['train-clean-100', 'dev-clean', 'test-clean'], config: dict,"
        " tokenizer: Q7Tokenizer, isTrainPartition: bool, global_stats: Optional[Tuple[torch.Tensor, torch.Tensor]]"
        " = None)",
    ),
    (speech_dataset, "SpeechDataset.get_avg_chars_per_token", "(self) -> float"),
    (speech_dataset, "SpeechDataset.__len__", "(self) -> int"),
    (
        speech_dataset,
        "SpeechDataset.__getitem__",
        "(self, idx) -> Tuple[torch.Tensor, Optional[torch.Tensor], Optional[torch.Tensor]]",
    ),
    (
        speech_dataset,
        "SpeechDataset.collate_fn",
        "(self, batch) -> Tuple[torch.Tensor, Optional[torch.Tensor], Optional[torch.Tensor], torch.Tensor,"
        " Optional[torch.Tensor]]",
    ),
    (text_dataset, "TextDataset.__init__", "(self, partition: str, config: dict, tokenizer: Q7Tokenizer)"),
    (text_dataset, "TextDataset.get_avg_chars_per_token", "(self) -> float"),
    (text_dataset, "TextDataset.__len__", "(self) -> int"),
    (text_dataset, "TextDataset.__getitem__", "(self, idx: int) -> Tuple[torch.Tensor, torch.Tensor]"),
    (
        text_dataset,
        "TextDataset.collate_fn",
        "(self, batch: List[Tuple[torch.Tensor, torch.Tensor]]) -> Tuple[torch.Tensor, torch.Tensor, torch.Tensor]",
    ),
    (
        text_dataset,
        "TextDataset.sample_prompts",
        "(self, num_samples: int, prompt_length: int, seed: int = 42917) -> Tuple[torch.Tensor, List[torch.Tensor]]",
    ),
    (speech_trainer, "SpeechTrainer.__init__", TRAINER_INIT),
    (
        speech_trainer,
        "SpeechTrainer._train_epoch",
        "(self, dataloader) -> Tuple[Dict[str, float], Dict[str, torch.Tensor]]",
    ),
    (
        speech_trainer,
        "SpeechTrainer._validate_epoch",
        "(self, dataloader) -> Tuple[Dict[str, float], List[Dict[str, Any]]]",
    ),
    (speech_trainer, "SpeechTrainer.train", "(self, train_dataloader, val_dataloader, epochs: int)"),
    (
        speech_trainer,
        "SpeechTrainer.evaluate",
        "(self, dataloader, max_length: Optional[int] = None) -> Dict[str, pd.DataFrame]",
    ),
    (
        speech_trainer,
        "SpeechTrainer.recognize",
        "(self, dataloader, recognition_config: Optional[Dict[str, Any]] = None, config_name: Optional[str] = None,"
        " max_length: Optional[int] = None) -> List[Dict[str, Any]]",
    ),
    (
        speech_trainer,
        "SpeechTrainer._get_evaluation_recognition_configs",
        "(self, lm_model: Optional[DecoderOnlyTransformer] = None, lm_weight: float = 0.0)"
        " -> Dict[str, Dict[str, Any]]",
    ),
    (
        speech_trainer,
        "SpeechTrainer._calculate_asr_metrics",
        "(self, references: Union[str, List[str]], hypotheses: Union[str, List[str]]) -> Dict[str, float]",
    ),
    (speech_trainer, "ProgressiveTrainer.__init__", TRAINER_INIT),
    (speech_trainer, "ProgressiveTrainer.configure_stage", "(self, stage_config)"),
    (speech_trainer, "ProgressiveTrainer.progressive_train", "(self, train_dataloader, val_dataloader, stages: list)"),
    (speech_trainer, "ProgressiveTrainer.transition_to_full_training", "(self)"),
    (speech_trainer, "ProgressiveTrainer.train", "(self, train_dataloader, val_dataloader, epochs)"),
    (speech_trainer, "ProgressiveTrainer.get_subset_dataloader", "(self, dataloader, subset_fraction)"),
]


def lookup(module, dotted):
    obj = module
    for part in dotted.split("."):
        obj = inspect.getattr_static(obj, part)
    return obj.__func__ if isinstance(obj, (classmethod, staticmethod)) else obj


def reference(module, signature):
    """A Python function with `signature`, defined in the module's namespace."""
    namespace = dict(vars(module))
    exec(f"def reference{signature}: pass", namespace)
    return namespace["reference"]


def compiled_callables(module):
    """Dotted names of the compiled callables that the module defines."""
    found = []
    for name, value in vars(module).items():
        if type(value).__name__ == "compiled_function":
            # Compiled functions imported from another module belong to that module's rows.
            if value.__module__ == module.__name__:
                found.append(name)
        elif isinstance(value, type) and value.__module__ == module.__name__:
            for attr, member in vars(value).items():
                member = member.__func__ if isinstance(member, (classmethod, staticmethod)) else member
                if type(member).__name__ == "compiled_function":
                    found.append(f"{name}.{attr}")
    return found


@pytest.mark.parametrize("module, dotted, signature", SIGNATURES, ids=[f"{m.__name__}.{d}" for m, d, _ in SIGNATURES])
def test_annotations_match_the_python_signature(module, dotted, signature):
    compiled = lookup(module, dotted)
    expected = reference(module, signature)
    assert typing.get_type_hints(compiled) == typing.get_type_hints(expected)
    assert inspect.signature(compiled) == inspect.signature(expected)


@pytest.mark.parametrize("module", MODULES, ids=[m.__name__ for m in MODULES])
def test_every_compiled_callable_has_a_row(module):
    rows = [dotted for m, dotted, _ in SIGNATURES if m is module]
    assert sorted(compiled_callables(module)) == sorted(rows)


@pytest.mark.parametrize("module", MODULES, ids=[m.__name__ for m in MODULES])
def test_docstrings_are_prose_without_the_signature_header(module):
    classes = [v for v in vars(module).values() if isinstance(v, type) and v.__module__ == module.__name__]
    for obj in [lookup(module, dotted) for dotted in compiled_callables(module)] + classes:
        doc = obj.__doc__
        # A "name(...)\n--\n\n" header is served as __text_signature__ only.
        assert doc is None or not (doc.startswith(obj.__name__ + "(") or "\n--\n" in doc or doc[0].isspace()), obj
        inspect.signature(obj)
    assert module.__doc__ and module.__doc__.strip()
    page = pydoc.plain(pydoc.render_doc(module))
    assert "DESCRIPTION" in page and "\n--\n" not in page.replace(" ", "").replace("|", "")
