"""Masks, transformer layers, the speech front end and the models.

The two model classes are re-exported from ``velmora.model.transformers``.
They are loaded on first access, so importing a single layer module (or this
package from inside ``transformers`` while it loads) does not pull in the
models, torchinfo and the front end.
"""

__all__ = ["DecoderOnlyTransformer", "EncoderDecoderTransformer"]


def __getattr__(name):
    if name in __all__:
        # Imported here, so that the package's namespace stays its own names.
        from importlib import import_module

        value = getattr(import_module(".transformers", __name__), name)
        globals()[name] = value
        return value
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def __dir__():
    return sorted(set(globals()) | set(__all__))
