import ast
import os
import subprocess
import sys

import pytest
import torch

os.environ.setdefault("WANDB_MODE", "disabled")
os.environ.setdefault("MPLBACKEND", "Agg")

# Small models on a shared machine run faster on a few threads than on every core.
torch.set_num_threads(2)


@pytest.fixture(params=["cpu"] + (["cuda"] if torch.cuda.is_available() else []))
def device(request):
    return request.param


@pytest.fixture
def run_python():
    """Runs a snippet in a fresh interpreter (an extension module loads once per process)."""

    def run(code: str) -> subprocess.CompletedProcess:
        return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)

    return run


@pytest.fixture
def import_calls(run_python):
    """The ``(name, fromlist, level)`` of each ``__import__`` call a module makes while it loads."""

    def calls(module: str) -> list:
        result = run_python(
            "import builtins, importlib\n"
            "real, seen = builtins.__import__, []\n"
            "def spy(name, globals=None, locals=None, fromlist=(), level=0):\n"
            f"    if globals is not None and globals.get('__name__') == {module!r}:\n"
            "        seen.append((name, tuple(fromlist) if fromlist else None, level))\n"
            "    return real(name, globals, locals, fromlist, level)\n"
            "builtins.__import__ = spy\n"
            f"importlib.import_module({module!r})\n"
            "print(seen)\n"
        )
        assert result.returncode == 0, result.stderr
        return ast.literal_eval(result.stdout)

    return calls


class SublayerRecorder:
    """Stand-in sublayer classes that record how they are built and called.

    Attention sublayers return ``(x + 1, weights)`` where ``weights`` is a fresh
    tensor kept in ``returned``; the feed-forward returns ``x * 2``.  ``result``
    can replace what the attention sublayers return (to test unpacking).
    """

    def __init__(self):
        self.built = []  # (class name, args)
        self.calls = []  # (class name, args, kwargs)
        self.returned = []
        self.result = None
        recorder = self

        class _Attention(torch.nn.Module):
            def __init__(self, *args):
                super().__init__()
                recorder.built.append((type(self).__name__, args))
                self.weight = torch.nn.Parameter(torch.zeros(1))

            def forward(self, *args, **kwargs):
                recorder.calls.append((type(self).__name__, args, kwargs))
                if recorder.result is not None:
                    return recorder.result
                x = args[0]
                weights = torch.rand(x.size(0), x.size(1), args[1].size(1) if len(args) > 1 else x.size(1))
                recorder.returned.append(weights)
                return x + 1, weights

        class SelfAttentionLayer(_Attention):
            pass

        class CrossAttentionLayer(_Attention):
            pass

        class FeedForwardLayer(torch.nn.Module):
            def __init__(self, *args):
                super().__init__()
                recorder.built.append(("FeedForwardLayer", args))
                self.weight = torch.nn.Parameter(torch.zeros(1))

            def forward(self, *args, **kwargs):
                recorder.calls.append(("FeedForwardLayer", args, kwargs))
                return args[0] * 2

        self.classes = {
            "SelfAttentionLayer": SelfAttentionLayer,
            "CrossAttentionLayer": CrossAttentionLayer,
            "FeedForwardLayer": FeedForwardLayer,
        }

    def install(self, monkeypatch, module):
        for name, cls in self.classes.items():
            if hasattr(module, name):
                monkeypatch.setattr(module, name, cls)
        return self


@pytest.fixture
def recorder():
    return SublayerRecorder()
