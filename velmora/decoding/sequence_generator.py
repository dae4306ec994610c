"""Greedy and beam search over a next-token scoring function.

The generator grows id prefixes that begin with the start id.  It knows
nothing of the model behind them: at every step it calls ``score_fn`` with the
prefixes of one set of B rows (the prompts' batch size) and receives the raw
logits of the next token, (B, C).  It normalises them itself, so a scoring
function may return logits of any scale (a fused sum of two models, say).

A sequence's score is the sum of the log-probabilities of the tokens that the
search chose after the prompt, the end id included; tokens appended after a
row has ended (pad ids) add nothing.
"""

from typing import Callable, List, Optional, Tuple

import torch

__all__ = ["SequenceGenerator"]


class SequenceGenerator:
    """Greedy and beam search driven by a next-token scoring function.

    Args:
        score_fn (Callable[[torch.Tensor], torch.Tensor], optional): maps id
            prefixes (B, t) to next-token logits (B, C).  Read at search time,
            so it may be replaced between searches.  Default: None.
        tokenizer: provides ``sos_id``, ``eos_id`` and ``pad_id``.
        max_length (int): the longest sequence returned, prompt included; a
            prompt that is already as long is returned unchanged.
        device (str, optional): device of the returned tensors. Default: "cpu".
    """

    def __init__(
        self,
        *,
        score_fn: Optional[Callable[[torch.Tensor], torch.Tensor]] = None,
        tokenizer,
        max_length: int,
        device: str = "cpu",
    ):
        self.score_fn = score_fn
        self.tokenizer = tokenizer
        self.max_length = int(max_length)
        self.device = device

    def _scores(self, prefixes: torch.Tensor, temperature: float, repeat_penalty: float = 1.0) -> torch.Tensor:
        """Log-probabilities of the next token after ``prefixes`` (B, t): (B, C)."""
        if self.score_fn is None:
            raise ValueError("score_fn is not set")
        logits = self.score_fn(prefixes)
        if logits.dim() != 2 or logits.size(0) != prefixes.size(0):
            raise ValueError(
                f"score_fn must return logits of shape (B, C) for B = {prefixes.size(0)}, "
                f"got {tuple(logits.shape)}"
            )
        logits = logits.float()
        if repeat_penalty != 1.0:
            logits = self._apply_repeat_penalty(logits, prefixes, repeat_penalty)
        return torch.log_softmax(logits / temperature, dim=-1)

    @staticmethod
    def _check_temperature(temperature: float) -> None:
        if not temperature > 0:
            raise ValueError(f"temperature must be positive, got {temperature}")

    def generate_greedy(
        self, prompts: torch.Tensor, temperature: float = 1.0
    ) -> Tuple[torch.Tensor, torch.Tensor]:
        """Extend every prompt by its most likely next token until it ends.

        Args:
            prompts (torch.Tensor): id prefixes, (B, t0).
            temperature (float, optional): divides the logits before they are
                normalised. Default: 1.0.

        Returns:
            torch.Tensor: the sequences, (B, T) with T <= max(max_length, t0);
            a row that ended is continued with pad ids.
            torch.Tensor: the score of each sequence, (B,).
        """
        self._check_temperature(temperature)
        with torch.inference_mode():
            x = prompts.to(self.device)
            batch_size = x.size(0)
            scores = torch.zeros(batch_size, device=self.device)
            finished = torch.zeros(batch_size, dtype=torch.bool, device=self.device)
            eos_id, pad_id = self.tokenizer.eos_id, self.tokenizer.pad_id
            while x.size(1) < self.max_length:
                log_probs = self._scores(x, temperature)  # (B, C)
                token_log_prob, next_token = log_probs.max(dim=-1)  # (B,), (B,)
                scores = scores + token_log_prob.masked_fill(finished, 0.0)
                next_token = next_token.masked_fill(finished, pad_id)
                x = torch.cat([x, next_token.unsqueeze(1)], dim=1)  # (B, t + 1)
                finished = finished | (next_token == eos_id)
                if bool(finished.all()):
                    break
            return x, scores

    @staticmethod
    def _apply_repeat_penalty(logits: torch.Tensor, prefixes: torch.Tensor, penalty: float) -> torch.Tensor:
        """Make the tokens already in each prefix less likely.

        A positive logit of a seen token is divided by ``penalty`` and a
        negative one multiplied by it, so a penalty of 1.0 changes nothing.
        """
        seen = logits.gather(1, prefixes)  # (B, t)
        seen = torch.where(seen > 0, seen / penalty, seen * penalty)
        return logits.scatter(1, prefixes, seen)

    def generate_beam(
        self,
        prompts: torch.Tensor,
        beam_width: int,
        temperature: float = 1.0,
        repeat_penalty: float = 1.0,
    ) -> Tuple[torch.Tensor, torch.Tensor]:
        """Keep the ``beam_width`` best prefixes of every prompt until they end.

        A beam that reached the end id keeps its score and stays among the
        candidates; the search stops when every kept beam has ended or the
        sequences are ``max_length`` long.  The scoring function is called once
        per live beam and step, with the B rows of that beam.

        Args:
            prompts (torch.Tensor): id prefixes, (B, t0).
            beam_width (int): beams kept per prompt; may exceed the vocabulary.
            temperature (float, optional): divides the logits before they are
                normalised. Default: 1.0.
            repeat_penalty (float, optional): weakens tokens already in a beam;
                1.0 changes nothing. Default: 1.0.

        Returns:
            torch.Tensor: the beams, (B, beam_width, T), best first.
            torch.Tensor: their scores, (B, beam_width); a beam that the
            vocabulary could not fill scores -inf.
        """
        self._check_temperature(temperature)
        beam_width = int(beam_width)
        if beam_width < 1:
            raise ValueError(f"beam_width must be at least 1, got {beam_width}")
        with torch.inference_mode():
            prompts = prompts.to(self.device)
            batch_size, prompt_len = prompts.shape
            eos_id, pad_id = self.tokenizer.eos_id, self.tokenizer.pad_id
            beams = prompts.unsqueeze(1).repeat(1, beam_width, 1)  # (B, W, t)
            # Only beam 0 is live at the start: the others are copies of it.
            beam_scores = torch.full((batch_size, beam_width), float("-inf"), device=self.device)
            beam_scores[:, 0] = 0.0
            finished = torch.zeros(batch_size, beam_width, dtype=torch.bool, device=self.device)
            rows = torch.arange(batch_size, device=self.device).unsqueeze(1)  # (B, 1)

            while beams.size(2) < self.max_length:
                live = torch.isfinite(beam_scores) & ~finished  # (B, W)
                if not bool(live.any()):
                    break
                step_scores: List[Optional[torch.Tensor]] = []
                for w in range(beam_width):
                    if not bool(live[:, w].any()):
                        step_scores.append(None)
                        continue
                    step_scores.append(self._scores(beams[:, w], temperature, repeat_penalty))  # (B, C)
                num_classes = next(s for s in step_scores if s is not None).size(-1)

                # candidates[b, w, c]: the score of beam w of row b followed by token c.
                candidates = torch.full(
                    (batch_size, beam_width, num_classes), float("-inf"), device=self.device
                )
                for w, log_probs in enumerate(step_scores):
                    if log_probs is not None:
                        candidates[:, w] = beam_scores[:, w : w + 1] + log_probs
                # An ended beam has one continuation, a pad id, at its own score.
                candidates[finished] = float("-inf")
                ended = finished.nonzero(as_tuple=True)
                candidates[ended[0], ended[1], pad_id] = beam_scores[ended]

                flat = candidates.view(batch_size, beam_width * num_classes)
                top_scores, top_index = flat.topk(min(beam_width, flat.size(1)), dim=1)  # (B, k)
                if top_scores.size(1) < beam_width:
                    missing = beam_width - top_scores.size(1)
                    top_scores = torch.cat(
                        [top_scores, top_scores.new_full((batch_size, missing), float("-inf"))], dim=1
                    )
                    top_index = torch.cat([top_index, top_index.new_zeros((batch_size, missing))], dim=1)
                origin = top_index // num_classes  # (B, W)
                token = top_index % num_classes  # (B, W)
                was_finished = finished[rows, origin]
                token = token.masked_fill(was_finished, pad_id)
                beams = torch.cat([beams[rows, origin], token.unsqueeze(2)], dim=2)  # (B, W, t + 1)
                finished = was_finished | (token == eos_id)
                beam_scores = top_scores

            order = beam_scores.argsort(dim=1, descending=True, stable=True)
            beams = beams[rows, order]
            beam_scores = beam_scores[rows, order]
            return beams, beam_scores

    @staticmethod
    def post_process_sequence(ids: torch.Tensor, tokenizer) -> List[torch.Tensor]:
        """Strip the special ids from a batch of sequences.

        Drops a leading start id, cuts each row before its first end id and
        drops pad ids, so generated sequences and golden targets (which carry
        no start id) come out alike.

        Args:
            ids (torch.Tensor): id rows, (B, T), or a single row (T,).
            tokenizer: provides ``sos_id``, ``eos_id`` and ``pad_id``.

        Returns:
            List[torch.Tensor]: B one-dimensional id tensors, in row order.
        """
        if ids.dim() == 1:
            ids = ids.unsqueeze(0)
        sos_id, eos_id, pad_id = tokenizer.sos_id, tokenizer.eos_id, tokenizer.pad_id
        result = []
        for row in ids:
            if row.numel() > 0 and int(row[0]) == sos_id:
                row = row[1:]
            ends = (row == eos_id).nonzero()
            if ends.numel() > 0:
                row = row[: int(ends[0, 0])]
            result.append(row[row != pad_id])
        return result
