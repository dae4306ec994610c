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
