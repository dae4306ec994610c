import math

import pytest
import torch

from velmora.decoding.sequence_generator import SequenceGenerator

PAD, SOS, EOS, A, B, C = range(6)


class Tok:
    pad_id, sos_id, eos_id = PAD, SOS, EOS


def markov(table, calls=None):
    """A scorer whose next-token probabilities depend only on the last id.

    ``table`` maps a last id to {next id: probability}; unlisted ids get a
    tiny share.  Each call's prefixes are appended to ``calls``.
    """

    def score(x):
        if calls is not None:
            calls.append((x.clone(), torch.is_inference_mode_enabled()))
        rows = []
        for last in x[:, -1].tolist():
            probs = torch.full((6,), 1e-6)
            for token, p in table.get(last, {EOS: 1.0}).items():
                probs[token] = p
            rows.append(probs.log() + 3.0)  # any offset: the generator normalises
        return torch.stack(rows).to(x.device)

    return score


# sos -> a (0.5) or b (0.4); a -> a little of everything; b -> eos; c -> eos.
TRAP = {SOS: {A: 0.5, B: 0.4, EOS: 0.1}, A: {A: 0.3, B: 0.25, C: 0.2, EOS: 0.25}, B: {EOS: 1.0}, C: {EOS: 1.0}}


def prompts(batch, device="cpu"):
    return torch.full((batch, 1), SOS, dtype=torch.long, device=device)


def gen(score_fn=None, max_length=10, device="cpu"):
    return SequenceGenerator(score_fn=score_fn, tokenizer=Tok(), max_length=max_length, device=device)


def test_construction_takes_keywords_only():
    with pytest.raises(TypeError):
        SequenceGenerator(None, Tok(), 10, "cpu")


def test_greedy_stops_each_row_at_its_end_and_the_batch_when_all_ended(device):
    # Row 0 continues to b after the first step (last id a), row 1 ends at once.
    first = {0: A, 1: EOS}

    def score(x):
        logits = torch.full((x.size(0), 6), -1.0, device=x.device)
        for r in range(x.size(0)):
            last = int(x[r, -1])
            logits[r, first[r] if last == SOS else (B if last == A else EOS)] = 1.0
        return logits

    seqs, scores = gen(score, max_length=10, device=device).generate_greedy(prompts(2, device))
    assert seqs.tolist() == [[SOS, A, B, EOS], [SOS, EOS, PAD, PAD]]
    assert seqs.dtype == torch.long and seqs.device.type == device
    assert scores.shape == (2,)
    # Row 1 scored one token, row 0 three; the pads after its end add nothing.
    one = -math.log(1 + 5 * math.exp(-2))
    assert scores.tolist() == pytest.approx([3 * one, one], abs=1e-5)


@pytest.mark.parametrize("max_length, length", [(0, 1), (1, 1), (2, 2), (3, 3), (12, 4)])
def test_max_length_bounds_the_sequences(max_length, length):
    chain = {SOS: {A: 1.0}, A: {B: 1.0}, B: {EOS: 1.0}}
    g = gen(markov(chain), max_length=max_length)
    greedy, _ = g.generate_greedy(prompts(3))
    beam, beam_scores = g.generate_beam(prompts(3), beam_width=2)
    assert greedy.shape == (3, length)
    assert beam.shape[:2] == (3, 2) and length <= beam.size(2) <= max(max_length, 1)
    assert beam_scores.shape == (3, 2)
    if max_length <= 1:
        assert torch.equal(greedy, prompts(3))


def test_every_scoring_call_gets_the_batch_rows_starting_with_the_start_id():
    calls = []
    g = gen(markov(TRAP, calls), max_length=6)
    g.generate_greedy(prompts(3))
    g.generate_beam(prompts(3), beam_width=4)
    assert calls
    for x, inference in calls:
        assert x.size(0) == 3
        assert (x[:, 0] == SOS).all()
        assert inference


def test_score_fn_is_read_at_search_time():
    g = gen(None, max_length=5)
    with pytest.raises(ValueError):
        g.generate_greedy(prompts(1))
    g.score_fn = markov({SOS: {B: 1.0}})
    assert g.generate_greedy(prompts(1))[0].tolist() == [[SOS, B, EOS]]
    g.score_fn = markov({SOS: {C: 1.0}})
    assert g.generate_beam(prompts(1), beam_width=2)[0][:, 0, :3].tolist() == [[SOS, C, EOS]]


def test_beam_search_finds_what_greedy_misses_and_orders_beams_best_first(device):
    g = gen(markov(TRAP), max_length=8, device=device)
    greedy, greedy_score = g.generate_greedy(prompts(2, device))
    beams, scores = g.generate_beam(prompts(2, device), beam_width=3)
    assert greedy[0, 1] == A
    assert beams.shape[:2] == (2, 3) and beams.device.type == device
    # sos b eos scores log 0.4; the greedy path at best log 0.5 + log 0.25.
    assert beams[0, 0].tolist()[:3] == [SOS, B, EOS]
    assert scores[0, 0].item() == pytest.approx(math.log(0.4), abs=1e-4)
    assert scores[0, 0] > greedy_score[0]
    assert (scores[:, :-1] >= scores[:, 1:]).all()
    # The beam that ended after two steps was kept while the others went on.
    assert beams.size(2) > 3 and (beams[0, 0, 3:] == PAD).all()


def test_beam_of_width_one_is_greedy():
    g = gen(markov(TRAP), max_length=7)
    greedy, greedy_score = g.generate_greedy(prompts(2))
    beams, scores = g.generate_beam(prompts(2), beam_width=1)
    assert torch.equal(beams[:, 0], greedy)
    assert torch.allclose(scores[:, 0], greedy_score)


def test_beam_wider_than_the_vocabulary():
    g = gen(markov(TRAP), max_length=6)
    beams, scores = g.generate_beam(prompts(2), beam_width=20)
    assert beams.shape[:2] == (2, 20)
    assert beams[0, 0].tolist()[:3] == [SOS, B, EOS]
    assert (scores[:, :-1] >= scores[:, 1:]).all()
    # One step over 6 classes fills 6 of the 20 beams; the rest score -inf, last.
    g.max_length = 2
    beams, scores = g.generate_beam(prompts(2), beam_width=20)
    assert beams.shape == (2, 20, 2)
    assert torch.isfinite(scores).sum(dim=1).tolist() == [6, 6]
    assert torch.isfinite(scores[:, :6]).all()


def test_repeat_penalty():
    loop = {SOS: {A: 0.9, B: 0.1}, A: {A: 0.9, EOS: 0.1}, B: {EOS: 1.0}}
    g = gen(markov(loop), max_length=4)
    plain = g.generate_beam(prompts(1), beam_width=2)
    same = g.generate_beam(prompts(1), beam_width=2, repeat_penalty=1.0)
    assert torch.equal(plain[0], same[0]) and torch.equal(plain[1], same[1])
    # Without a penalty the best beam repeats a; a strong one steers away.
    assert plain[0][0, 0].tolist() == [SOS, A, A, A]
    penalised, _ = g.generate_beam(prompts(1), beam_width=2, repeat_penalty=50.0)
    assert penalised[0, 0].tolist() != [SOS, A, A, A]


def test_temperature_changes_scores_not_the_greedy_choice():
    g = gen(markov(TRAP), max_length=6)
    cold, cold_score = g.generate_greedy(prompts(1), temperature=0.5)
    warm, warm_score = g.generate_greedy(prompts(1), temperature=2.0)
    assert torch.equal(cold, warm)
    assert cold_score > warm_score
    with pytest.raises(ValueError):
        g.generate_greedy(prompts(1), temperature=0.0)


def test_searches_print_nothing_and_greedy_is_deterministic(capsys):
    g = gen(markov(TRAP), max_length=6)
    assert torch.equal(g.generate_greedy(prompts(2))[0], g.generate_greedy(prompts(2))[0])
    g.generate_beam(prompts(2), beam_width=3)
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize(
    "rows, expected",
    [
        ([[SOS, A, B, EOS, PAD]], [[A, B]]),  # generated: start id dropped, cut at the end
        ([[A, B, EOS, PAD, PAD]], [[A, B]]),  # golden target: no start id, first token kept
        ([[SOS, A, EOS, B, EOS]], [[A]]),  # only up to the first end id
        ([[SOS, PAD, A, PAD, B]], [[A, B]]),  # pads dropped, no end id at all
        ([[SOS, EOS, PAD]], [[]]),
        ([[SOS]], [[]]),
        ([[A, SOS, B, EOS]], [[A, SOS, B]]),  # a start id is dropped only in front
        ([[B, A, EOS], [SOS, C, EOS]], [[B, A], [C]]),
    ],
)
def test_post_process_sequence(rows, expected):
    out = SequenceGenerator.post_process_sequence(torch.tensor(rows), Tok())
    assert isinstance(out, list)
    assert [t.tolist() for t in out] == expected
    assert all(t.dim() == 1 for t in out)


def test_post_process_through_an_instance():
    g = gen(markov(TRAP))
    seqs, _ = g.generate_greedy(prompts(2))
    out = g.post_process_sequence(seqs, Tok())
    assert len(out) == 2 and out[0].tolist() == [A] * 9
