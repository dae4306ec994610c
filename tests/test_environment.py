"""torchaudio runs beside the installed torch (its compiled extensions are left out)."""

import torch


def test_specaugment_transforms_run():
    import torchaudio.functional as F
    from torchaudio.transforms import FrequencyMasking, TimeMasking

    torch.manual_seed(0)
    feats = torch.randn(2, 40, 100)  # (batch, features, frames)
    masked = TimeMasking(time_mask_param=20)(FrequencyMasking(freq_mask_param=8)(feats))
    assert masked.shape == feats.shape and (masked == 0).any()
    widths = F.mask_along_axis(feats, mask_param=5, mask_value=0.0, axis=1)
    assert widths.shape == feats.shape


def test_development_pins_meet_the_declared_ranges():
    """Every library dependency has a development pin, and the pin lies in the range users are promised."""
    import tomllib
    from pathlib import Path

    from packaging.requirements import Requirement
    from packaging.utils import canonicalize_name

    root = Path(__file__).resolve().parents[1]
    project = tomllib.loads((root / "pyproject.toml").read_text())["project"]
    pins = {}
    for line in (root / "requirements-dev.txt").read_text().splitlines():
        line = line.split("#", 1)[0].strip()
        if line:
            name, version = line.split("==")
            pins[canonicalize_name(name)] = version
    declared = project["dependencies"] + [d for extra in project["optional-dependencies"].values() for d in extra]
    for text in declared:
        req = Requirement(text)
        assert "==" not in str(req.specifier), text  # ranges, never exact pins
        version = pins.get(canonicalize_name(req.name))
        assert version is not None and req.specifier.contains(version), (text, version)
