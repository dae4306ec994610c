// velmora.trainers.speech_trainer: training, validation, recognition and
// evaluation of the encoder-decoder speech recogniser.
//
// SpeechTrainer trains with token cross-entropy plus an optional weighted CTC
// loss, float16 autocast and gradient accumulation; it validates each epoch by
// greedy recognition of the first validation batches (WER, CER and character
// edit distance), recognises with greedy or beam search and optional
// language-model shallow fusion, and evaluates a whole loader under three
// decoding configurations.  ProgressiveTrainer, defined after it, grows the
// recogniser stage by stage.
#include "bridge.h"

#include <limits>
#include <memory>

namespace {

using namespace bridge;

// The two messages below name pieces that train refuses to start without. Both tests come before
// the first epoch, so a missing scheduler or optimizer costs no training time.
const char *const kSchedulerNotInitialized = "Scheduler is not initialized, initialize it first!";
const char *const kOptimizerNotInitialized = "Optimizer is not initialized, initialize it first!";
const char *const kTextMaxLenNotSet =
    "text_max_len is not set. Please run training loop first or provide a max_length";
// Shared by both exceptions of accumulation_steps, so the exception type, not the text, tells a
// zero count from other refused numbers.
const char *const kAccumulationSteps = "training.gradient_accumulation_steps must be a positive integer";

// isinstance(scheduler, torch.optim.lr_scheduler.ReduceLROnPlateau)
bool is_plateau(const Call &call, py::handle scheduler) {
    // PyObject_IsInstance answers 1, 0 or -1, and -1 means a Python exception is already pending,
    // so it has to be rethrown before the result is read as a truth value. Subclasses of the
    // plateau scheduler count too. The answer decides who steps the scheduler: optimizer_step once
    // per group of batches, or train once per epoch.
    py::object plateau = call.global("torch").attr("optim").attr("lr_scheduler").attr("ReduceLROnPlateau");
    int r = PyObject_IsInstance(scheduler.ptr(), plateau.ptr());
    if (r < 0) rethrow();
    return r == 1;
}

// `needle in haystack`
bool contains(py::handle haystack, const char *needle) {
    // For a str haystack this is a substring test, which is how train sorts attention map names.
    // The result is -1 with an exception pending when the haystack does not support the test,
    // hence the rethrow.
    int r = PySequence_Contains(haystack.ptr(), py::str(needle).ptr());
    if (r < 0) rethrow();
    return r == 1;
}

// len(obj)
py::int_ length_of(py::handle obj) {
    // A loader whose type defines no length raises TypeError here. That matters beyond the
    // progress bar, because _train_epoch also uses the length to decide whether a partial group is
    // left at the end.
    Py_ssize_t n = PyObject_Length(obj.ptr());
    if (n < 0) rethrow();
    return int_(n);
}

// ===========================================================================
// SpeechTrainer

const char *const SpeechTrainer_doc =
    "Trainer of the encoder-decoder speech recogniser.\n"
    "\n"
    "Trains with token cross-entropy plus an optional weighted CTC loss under\n"
    "float16 autocast with gradient accumulation, validates each epoch by greedy\n"
    "recognition, recognises with greedy or beam search and optional language-model\n"
    "shallow fusion, and evaluates a loader under three decoding configurations.\n"
    "\n"
    "Args:\n"
    "    model (EncoderDecoderTransformer): the recogniser.\n"
    "    tokenizer (Q7Tokenizer): provides pad_id, sos_id, eos_id and decode.\n"
    "    config (dict): the whole configuration; sections `training`, `loss`, `data`.\n"
    "    run_name (str): name of the experiment folder expts/<run_name>.\n"
    "    config_file (str): configuration file copied into the experiment folder.\n"
    "    device (str, optional): \"cuda\" or \"cpu\". Default: cuda when available.\n"
    "\n"
    "Attributes:\n"
    "    expt_root (Path): the run folder expts/<run_name>/, with `checkpoint_dir`,\n"
    "        `attn_dir` (attention maps) and `text_dir` (validation and evaluation\n"
    "        transcripts) inside it.\n"
    "    best_model_path (Path): the checkpoint of the epoch with the lowest validation\n"
    "        CER of the latest `train` call.\n"
    "    last_model_path (Path): the checkpoint of the latest epoch.  `load_checkpoint`\n"
    "        takes the file name (`best_model_path.name`), looked up in `checkpoint_dir`.\n"
    "    current_epoch (int): the number of the next epoch; `train` counts on from it.\n"
    "    best_metric (float): the validation CER of the latest best checkpoint.\n"
    "    training_history (list): one record per epoch, {\"epoch\": n, \"train\": {...},\n"
    "        \"val\": {...}, \"lr\": lr}; \"train\" holds ce_loss, ctc_loss, joint_loss,\n"
    "        perplexity_token and perplexity_char, \"val\" word_dist, wer and cer (%).\n"
    "    text_max_len (int): set by `train`, the larger `text_max_len` of the two\n"
    "        loaders' datasets; the default `max_length` of `recognize` and `evaluate`\n"
    "        (absent until the first `train`).\n";

// The mixed-precision switch of the training forward pass:
// config.get('training', {}).get('mixed_precision', True).
// A missing `training` section is left to the accumulation count, whose
// KeyError comes after the forward pass.
bool mixed_precision(py::handle self) {
    // A missing section yields an empty dict, so the second lookup then falls back to true. A key
    // that is present but false, zero or None turns autocast off.
    py::object training = get(self.attr("config"), "training", py::dict());
    return truthy(get(training, "mixed_precision", py::bool_(true)));
}

// config['training']['gradient_accumulation_steps'], refused unless a whole
// number >= 1.  Taken as it stands, 0 would fill every gradient with inf
// before failing, a negative count would negate the loss and step after every
// batch (gradient ascent behind normal-looking metrics), NaN makes every
// gradient NaN so the scaler skips every optimizer step while the scheduler
// advances, inf zeroes every gradient, and 2.5 steps after every fifth batch.
// A whole float (2.0) and True count as the integers they equal; a value that
// is not a number fails the comparison with the interpreter's TypeError.
py::object accumulation_steps(py::handle self) {
    // Both lookups raise KeyError when the entry is absent; there is no default count. The value
    // is returned unconverted, so 2.0 stays a float and later shows as such in the progress bar.
    py::object steps = key(key(self.attr("config"), "training"), "gradient_accumulation_steps");
    // if steps == 0: raise ZeroDivisionError(...)
    if (truthy(compare(steps, int_(0), Py_EQ))) raise(PyExc_ZeroDivisionError, kAccumulationSteps);
    // if not steps >= 1 or steps % 1 != 0: raise ValueError(...)   (NaN fails both)
    if (!truthy(compare(steps, int_(1), Py_GE))) raise(PyExc_ValueError, kAccumulationSteps);
    // The remainder test catches what the comparison above lets through. 2.5 % 1 is 0.5 and is
    // refused, 2.0 % 1 is 0.0 and passes, and infinity % 1 is NaN, which differs from 0 and is
    // refused as well.
    if (truthy(compare(mod(steps, int_(1)), int_(0), Py_NE))) raise(PyExc_ValueError, kAccumulationSteps);
    return steps;
}

// scaler.step(optimizer); scheduler.step() unless plateau; scaler.update(); optimizer.zero_grad()
void optimizer_step(const Call &call, py::handle self) {
    // The order matters. The scaler's step first divides the loss scale out of the gradients and
    // leaves the optimizer step out if it finds inf or NaN; its update then adjusts the scale from
    // what that step found, so it must come after it. Clearing the gradients comes last, since the
    // next group adds onto whatever is left in them.
    py::object scaler = self.attr("scaler");
    scaler.attr("step")(self.attr("optimizer"));
    py::object scheduler = self.attr("scheduler");
    // A plateau scheduler needs a metric for its step, and none exists in the middle of an epoch;
    // train steps it with the validation CER instead.
    if (!is_plateau(call, scheduler)) scheduler.attr("step")();
    scaler.attr("update")();
    self.attr("optimizer").attr("zero_grad")();
}

// ---------------------------------------------------------------------------
// __init__

py::object SpeechTrainer___init__(Call &call) {
    // The base constructor has to run first: nothing here sets tokenizer, config or model, yet the
    // lines after it read self.tokenizer and self.config.
    py::object self = call[0];
    // super().__init__(model, tokenizer, config, run_name, config_file, device)
    call.super(self).attr("__init__")(call[1], call[2], call[3], call[4], call[5], call[6]);
    py::object nn = call.global("nn");
    // self.ce_criterion = nn.CrossEntropyLoss(ignore_index=self.tokenizer.pad_id,
    //     label_smoothing=self.config['loss'].get('label_smoothing', 0.0))
    py::object ignore_index = self.attr("tokenizer").attr("pad_id");
    // The loss section itself is required and raises KeyError when absent, while label_smoothing
    // inside it is optional. Targets equal to pad_id add nothing to the loss and are left out of
    // its mean, so padding at the end of short transcripts does not dilute it.
    py::object label_smoothing = get(key(self.attr("config"), "loss"), "label_smoothing", py::float_(0.0));
    self.attr("ce_criterion") =
        nn.attr("CrossEntropyLoss")("ignore_index"_a = ignore_index, "label_smoothing"_a = label_smoothing);
    // The criterion stays None unless the weight is positive. _train_epoch tests ctc_weight again
    // rather than the criterion, so code that raises the weight after construction must also
    // supply a criterion.
    self.attr("ctc_criterion") = py::none();
    self.attr("ctc_weight") = get(key(self.attr("config"), "loss"), "ctc_weight", py::float_(0.0));
    if (truthy(compare(self.attr("ctc_weight"), int_(0), Py_GT))) {
        // The pad id doubles as the CTC blank, so the real part of a target, up to its transcript
        // length, must not contain it. With zero_infinity, an utterance whose encoder output is
        // too short to align with its transcript gives a loss and gradient of zero instead of
        // infinity.
        self.attr("ctc_criterion") =
            nn.attr("CTCLoss")("blank"_a = self.attr("tokenizer").attr("pad_id"), "zero_infinity"_a = true);
    }
    return py::none();
}

// The names stand in the order in which the function indexes call: self is call[0] and device is
// call[6]. Inserting or moving a parameter means renumbering those indices.
const FunctionSpec SpeechTrainer___init___spec{
    "__init__",
    {"self", "model", "tokenizer", "config", "run_name", "config_file", {"device", nullptr}},
    nullptr,
    SpeechTrainer___init__,
    Kind::Method};

// ---------------------------------------------------------------------------
// _train_epoch

const char *const SpeechTrainer__train_epoch_doc =
    "_train_epoch(self, dataloader)\n"
    "--\n"
    "\n"
    "Train the recogniser for one pass over the loader.\n"
    "\n"
    "Each batch runs under float16 autocast (unless training.mixed_precision is\n"
    "false), its loss is divided by training.gradient_accumulation_steps and\n"
    "back-propagated through the gradient scaler; the optimizer and a non-plateau\n"
    "scheduler step after every complete group of batches and once more for a\n"
    "trailing partial group.\n"
    "\n"
    "Args:\n"
    "    dataloader (DataLoader): speech batches (feats, shifted, golden, feat_lengths,\n"
    "        transcript_lengths); its dataset provides get_avg_chars_per_token.\n"
    "\n"
    "Returns:\n"
    "    dict: ce_loss, ctc_loss, joint_loss (token-weighted means), perplexity_token\n"
    "    and perplexity_char.\n"
    "    dict: the attention weights of the last batch, name to (B, T_q, T_k).\n";

// Runs the batches through forward pass, statistics, backward pass and, at group ends,
// optimizer_step. Statistics are taken from the undivided losses, and gradients from the loss
// divided by the accumulation count. Training mode is set here on each call because validation
// between epochs leaves the model in evaluation mode.
py::object SpeechTrainer__train_epoch(Call &call) {
    py::object self = call[0];
    py::object dataloader = call[1];
    py::object torch = call.global("torch");
    py::object model = self.attr("model");
    model.attr("train")();
    py::object batch_bar = call.global("tqdm")("total"_a = length_of(dataloader), "dynamic_ncols"_a = true,
                                               "leave"_a = false, "position"_a = 0, "desc"_a = "[Training ASR]");
    // The three sums hold loss times token count, so dividing by total_tokens gives a mean per
    // token, not per batch. A batch with loss 2.0 over 100 tokens and one with loss 1.0 over 300
    // give (200 + 300) / 400 = 1.25, where a plain batch mean would say 1.5.
    py::object running_ce_loss = py::float_(0.0);
    py::object running_ctc_loss = py::float_(0.0);
    py::object running_joint_loss = py::float_(0.0);
    py::object total_tokens = int_(0);
    // Overwritten by each batch, so what the method returns belongs to the last one.
    py::object running_att = py::none();
    // Drops gradients left over from earlier work, for instance from an epoch that was interrupted
    // inside a group; otherwise they would be added to the first group here.
    self.attr("optimizer").attr("zero_grad")();

    long long i = 0;
    for (py::handle raw_batch : dataloader) {
        // feats, targets_shifted, targets_golden, feat_lengths, transcript_lengths =
        //     [x.to(self.device) if x is not None else None for x in batch]
        py::list moved;
        py::object device = self.attr("device");
        // A missing element stays None instead of failing on the device move. Training itself
        // still needs the golden targets and the transcript lengths, which are used
        // unconditionally further down.
        for (py::handle x : raw_batch) moved.append(x.is_none() ? py::none() : x.attr("to")(device));
        auto batch = unpack(moved, 5);
        // These names are references into batch, not copies. Clearing batch at the end of the
        // iteration therefore releases the tensors, and none of the five names may be touched
        // after that.
        py::object &feats = batch[0], &targets_shifted = batch[1], &targets_golden = batch[2];
        py::object &feat_lengths = batch[3], &transcript_lengths = batch[4];

        // Declared outside the lambda so that the results outlive the autocast block. ctc_loss
        // stays an empty handle when the CTC weight is not positive, so each later use has to sit
        // behind the same weight test.
        py::object ce_loss, ctc_loss, loss, seq_out, ctc_inputs;
        // The argument is the value the context manager hands to its body and is ignored, which
        // lets the same lambda run with or without autocast. Only the forward pass and the losses
        // run inside; the backward pass comes after the block, and autograd then uses the types
        // chosen in the forward pass.
        auto forward = [&](py::object) {
            auto out = unpack(self.attr("model")(feats, targets_shifted, feat_lengths, transcript_lengths), 3);
            seq_out = out[0];
            running_att = out[1];
            ctc_inputs = out[2];
            // ce_loss = self.ce_criterion(seq_out.view(-1, seq_out.size(-1)), targets_golden.view(-1))
            ce_loss = invoke({attr(self, "ce_criterion"),
                              invoke({attr(seq_out, "view"), -1, invoke({attr(seq_out, "size"), -1})}),
                              invoke({attr(targets_golden, "view"), -1})});
            // The joint loss is cross-entropy plus weight times CTC. With a cross-entropy of 2.0,
            // a weight of 0.2 and a CTC loss of 3.0 it is 2.6. Without CTC the joint loss is the
            // cross-entropy tensor itself, so both reported figures agree.
            py::object ctc_weight = self.attr("ctc_weight");
            if (truthy(compare(ctc_weight, int_(0), Py_GT))) {
                // self.ctc_criterion(ctc_inputs['log_probs'], targets_golden, ctc_inputs['lengths'],
                //                    transcript_lengths)
                ctc_loss = invoke({attr(self, "ctc_criterion"), getitem(ctc_inputs, py::str("log_probs")),
                                   targets_golden, getitem(ctc_inputs, py::str("lengths")), transcript_lengths});
                loss = ce_loss + ctc_weight * ctc_loss;
            } else {
                loss = ce_loss;
            }
            return py::none();
        };
        if (mixed_precision(self)) {
            with(torch.attr("autocast")("device_type"_a = self.attr("device"), "dtype"_a = torch.attr("float16")),
                 forward);
        } else {
            forward(py::none());
        }

        // The sum of the transcript lengths is the weight of this batch in the epoch means. Taking
        // it as a plain number keeps the later arithmetic off the device.
        py::object batch_tokens = transcript_lengths.attr("sum")().attr("item")();
        total_tokens = total_tokens + batch_tokens;
        // item() yields a Python number with no link to the autograd graph. Summing the tensors
        // themselves would keep the graph of each batch alive for the whole epoch.
        running_ce_loss = running_ce_loss + ce_loss.attr("item")() * batch_tokens;
        if (truthy(compare(self.attr("ctc_weight"), int_(0), Py_GT)))
            running_ctc_loss = running_ctc_loss + ctc_loss.attr("item")() * batch_tokens;
        // Must come before the division below, or the reported joint loss would shrink with the
        // accumulation count.
        running_joint_loss = running_joint_loss + loss.attr("item")() * batch_tokens;

        // Backward adds gradients up, so dividing each loss by the count makes a full group's
        // gradient the mean of its batches: with a count of 4, four losses of 2.0 contribute 0.5
        // each. This is also where a bad count is first refused, before any gradient has been
        // computed from it.
        loss = loss / accumulation_steps(self);
        // The loss is scaled up so that small float16 gradients do not vanish to zero; the scaler
        // takes the factor out again when it steps the optimizer.
        self.attr("scaler").attr("scale")(loss).attr("backward")();
        // The index is zero-based, hence i + 1: with a count of 4 the steps fall after i = 3 and i
        // = 7. For a loader of 10 batches the check after the loop finds 10 % 4 = 2 and steps once
        // more for the last two. That check goes by the loader's length, so the length has to
        // match the number of batches actually delivered.
        if (truthy(compare(mod(int_(i + 1), accumulation_steps(self)), int_(0), Py_EQ))) optimizer_step(call, self);

        // Means over the epoch so far rather than of this batch, so the figures in the bar grow
        // steadier as the epoch goes on.
        py::object avg_ce_loss = running_ce_loss / total_tokens;
        py::object avg_ctc_loss = running_ctc_loss / total_tokens;
        py::object avg_joint_loss = running_joint_loss / total_tokens;
        py::object perplexity = torch.attr("exp")(torch.attr("tensor")(avg_ce_loss));
        py::object steps = accumulation_steps(self);
        // Position inside the current group, counted from 1: for i = 5 and a count of 4 it is 5 %
        // 4 + 1 = 2, shown as 2/4.
        std::string acc_step = str(mod(int_(i), steps) + int_(1)) + "/" + str(steps);
        batch_bar.attr("set_postfix")("ce_loss"_a = format(avg_ce_loss, ".4f"),
                                      "ctc_loss"_a = format(avg_ctc_loss, ".4f"),
                                      "joint_loss"_a = format(avg_joint_loss, ".4f"),
                                      "perplexity"_a = format(perplexity.attr("item")(), ".4f"),
                                      "acc_step"_a = acc_step);
        batch_bar.attr("update")();

        // del feats, targets_shifted, targets_golden, feat_lengths, transcript_lengths,
        //     seq_out, curr_att, ctc_inputs, loss
        batch.clear();
        // The list holds the same tensors as batch did, so it has to be emptied as well before
        // they can be freed.
        moved = py::list();
        seq_out = ctc_inputs = loss = py::object();
        // The allocator can hand back only blocks that no live tensor occupies, so the references
        // above are dropped first. The attention maps stay alive through running_att, since the
        // caller needs those of the last batch.
        torch.attr("cuda").attr("empty_cache")();
        ++i;
    }

    // The last, partial group still takes its step.
    if (truthy(compare(mod(length_of(dataloader), accumulation_steps(self)), int_(0), Py_NE)))
        optimizer_step(call, self);

    // An empty loader leaves total_tokens at the integer 0, and this division then raises
    // ZeroDivisionError. There is no result for an epoch without tokens.
    py::object avg_ce_loss = running_ce_loss / total_tokens;
    py::object avg_ctc_loss = running_ctc_loss / total_tokens;
    py::object avg_joint_loss = running_joint_loss / total_tokens;
    py::object avg_perplexity_token = torch.attr("exp")(torch.attr("tensor")(avg_ce_loss));
    py::object chars_per_token = dataloader.attr("dataset").attr("get_avg_chars_per_token")();
    // Spreads the loss of a token over its characters before exponentiating, which makes the
    // figure comparable between tokenizers with different token lengths. With a cross-entropy of
    // 2.0 and 4 characters per token it is exp(0.5), about 1.65, against a token perplexity of
    // exp(2.0), about 7.39.
    py::object avg_perplexity_char = torch.attr("exp")(torch.attr("tensor")(avg_ce_loss / chars_per_token));
    batch_bar.attr("close")();

    py::dict metrics;
    metrics["ce_loss"] = avg_ce_loss;
    metrics["ctc_loss"] = avg_ctc_loss;
    metrics["joint_loss"] = avg_joint_loss;
    metrics["perplexity_token"] = avg_perplexity_token.attr("item")();
    metrics["perplexity_char"] = avg_perplexity_char.attr("item")();
    return py::make_tuple(metrics, running_att);
}

const FunctionSpec SpeechTrainer__train_epoch_spec{"_train_epoch",
                                                   {"self", "dataloader"},
                                                   SpeechTrainer__train_epoch_doc,
                                                   SpeechTrainer__train_epoch,
                                                   Kind::Method,
                                                   "Tuple[Dict[str, float], Dict[str, torch.Tensor]]"};

// ---------------------------------------------------------------------------
// _validate_epoch

const char *const SpeechTrainer__validate_epoch_doc =
    "_validate_epoch(self, dataloader)\n"
    "--\n"
    "\n"
    "Recognise the first validation batches greedily and score the transcripts.\n"
    "\n"
    "Args:\n"
    "    dataloader (DataLoader): speech batches that carry transcripts.\n"
    "\n"
    "Returns:\n"
    "    dict: word_dist, wer and cer (the last two in percent).\n"
    "    list: the recognition records.\n";

// Calling recognize without a configuration selects its built-in greedy default, and without a
// length it relies on text_max_len, which train sets before the first epoch. Called on its own
// before that, it fails with the ValueError of recognize.
py::object SpeechTrainer__validate_epoch(Call &call) {
    py::object self = call[0];
    py::object results = self.attr("recognize")(call[1]);
    py::list references, hypotheses;
    // Records have a target only when their batch carried transcripts, so a batch without them
    // makes this lookup raise KeyError. The two lists come from the same records in the same
    // order, which keeps each hypothesis at the position of its reference.
    for (py::handle r : results) references.append(getitem(r, py::str("target")));
    for (py::handle r : results) hypotheses.append(getitem(r, py::str("generated")));
    py::object metrics = self.attr("_calculate_asr_metrics")(references, hypotheses);
    return py::make_tuple(metrics, results);
}

const FunctionSpec SpeechTrainer__validate_epoch_spec{"_validate_epoch",
                                                      {"self", "dataloader"},
                                                      SpeechTrainer__validate_epoch_doc,
                                                      SpeechTrainer__validate_epoch,
                                                      Kind::Method,
                                                      "Tuple[Dict[str, float], List[Dict[str, Any]]]"};

// ---------------------------------------------------------------------------
// train

const char *const SpeechTrainer_train_doc =
    "train(self, train_dataloader, val_dataloader, epochs)\n"
    "--\n"
    "\n"
    "Run the epoch loop: train, validate, log, save maps, texts and checkpoints.\n"
    "\n"
    "Epochs are numbered on from current_epoch.  The best checkpoint is written\n"
    "whenever the validation CER is strictly lower than the best of this call.\n"
    "\n"
    "Args:\n"
    "    train_dataloader (DataLoader): training speech batches.\n"
    "    val_dataloader (DataLoader): validation speech batches with transcripts.\n"
    "    epochs (int): number of epochs to run.\n";

// Per epoch the order is: train, validate, step a plateau scheduler, log, save maps and texts,
// write checkpoints, and then advance the counter. Validation has to precede the scheduler and the
// checkpoints because both depend on its CER.
py::object SpeechTrainer_train(Call &call) {
    py::object self = call[0];
    py::object train_dataloader = call[1];
    py::object val_dataloader = call[2];
    py::object epochs = as_int(call[3], "epochs");
    if (is_none(self.attr("scheduler"))) raise(PyExc_ValueError, kSchedulerNotInitialized);
    if (is_none(self.attr("optimizer"))) raise(PyExc_ValueError, kOptimizerNotInitialized);

    py::object train_max = train_dataloader.attr("dataset").attr("text_max_len");
    py::object val_max = val_dataloader.attr("dataset").attr("text_max_len");
    // Set before the loop because the validation of the first epoch already takes it as its
    // generation limit. Taking the larger value, 210 out of 180 and 210, leaves room for the
    // longest text of either set.
    self.attr("text_max_len") = truthy(compare(train_max, val_max, Py_GT)) ? train_max : val_max;

    // Starting from infinity means the first epoch with an ordinary CER is written as best. The
    // variable is local, so a second call starts afresh and may replace a better checkpoint from
    // the first.
    py::object best_val_cer = py::float_(std::numeric_limits<double>::infinity());
    py::object start = self.attr("current_epoch");
    // for epoch in range(self.current_epoch, self.current_epoch + epochs):
    py::object epoch_numbers = call.global("range")(start, start + epochs);
    for (py::handle epoch_handle : epoch_numbers) {
        py::object epoch = py::reinterpret_borrow<py::object>(epoch_handle);
        auto trained = unpack(self.attr("_train_epoch")(train_dataloader), 2);
        py::object train_metrics = trained[0], train_attn = trained[1];
        auto validated = unpack(self.attr("_validate_epoch")(val_dataloader), 2);
        py::object val_metrics = validated[0], val_results = validated[1];

        py::object scheduler = self.attr("scheduler");
        // One step per epoch with the validation CER as the watched metric. Other schedulers have
        // already been stepped inside _train_epoch, and stepping them here too would advance them
        // twice.
        if (is_plateau(call, scheduler)) scheduler.attr("step")(getitem(val_metrics, py::str("cer")));

        py::dict metrics;
        metrics["train"] = train_metrics;
        metrics["val"] = val_metrics;
        self.attr("_log_metrics")(metrics, epoch);

        py::list train_attn_keys = py::list(train_attn.attr("keys")());
        if (py::len(train_attn_keys) > 0) {
            py::list decoder_self_keys, decoder_cross_keys;
            // Maps are sorted by a piece of their name, so the names the model gives its attention
            // weights decide what gets plotted. Without a match the plot is left out and no error
            // is raised.
            for (py::handle k : train_attn_keys)
                if (contains(k, "dec_self")) decoder_self_keys.append(k);
            for (py::handle k : train_attn_keys)
                if (contains(k, "dec_cross")) decoder_cross_keys.append(k);
            if (py::len(decoder_self_keys) > 0) {
                // The first self-attention map is plotted here, but the last cross-attention map
                // below; both follow the order in which the model filled its dictionary. Index 0
                // then takes the first utterance of the batch, leaving one map of query by key
                // positions.
                py::object first_self_key = decoder_self_keys[0];
                self.attr("_save_attention_plot")(getitem(getitem(train_attn, first_self_key), int_(0)), epoch,
                                                  "decoder_self");
            }
            if (py::len(decoder_cross_keys) > 0) {
                py::object last_cross_key = decoder_cross_keys[py::len(decoder_cross_keys) - 1];
                self.attr("_save_attention_plot")(getitem(getitem(train_attn, last_cross_key), int_(0)), epoch,
                                                  "decoder_cross");
            }
        }

        self.attr("_save_generated_text")(val_results, "val_epoch_" + str(epoch));
        // Written each epoch whatever the score, ahead of the test for the best one, so the latest
        // state is saved even when the CER has not improved.
        self.attr("save_checkpoint")("checkpoint-last-epoch-model.pth");
        py::object val_cer = getitem(val_metrics, py::str("cer"));
        // An equal CER does not count as better, so the earliest of several tied epochs is kept.
        // NaN compares false with everything and therefore never becomes the best.
        if (truthy(compare(val_cer, best_val_cer, Py_LT))) {
            best_val_cer = val_cer;
            // Updated before the save so that the trainer already carries the new value while the
            // checkpoint is being written.
            self.attr("best_metric") = val_cer;
            self.attr("save_checkpoint")("checkpoint-best-metric-model.pth");
        }
        // Advanced last, after both saves. If anything in the epoch raises, the counter keeps its
        // value and the next call to train repeats that epoch number.
        self.attr("current_epoch") = py::object(self.attr("current_epoch")) + int_(1);
    }
    return py::none();
}

const FunctionSpec SpeechTrainer_train_spec{"train",
                                            {"self", "train_dataloader", "val_dataloader", Param("epochs").ann("int")},
                                            SpeechTrainer_train_doc,
                                            SpeechTrainer_train,
                                            Kind::Method};

// ---------------------------------------------------------------------------
// evaluate

const char *const SpeechTrainer_evaluate_doc =
    "evaluate(self, dataloader, max_length=None)\n"
    "--\n"
    "\n"
    "Transcribe a whole loader with greedy search and beam search of widths 10 and 20.\n"
    "\n"
    "A configuration that fails is reported in one line and left out; the others\n"
    "still run.  Each configuration's records go to text/text_test_<name>_results.json.\n"
    "\n"
    "Args:\n"
    "    dataloader (DataLoader): speech batches, with or without transcripts.\n"
    "    max_length (int, optional): longest generated sequence. Default: the\n"
    "        text_max_len set by train.\n"
    "\n"
    "Returns:\n"
    "    dict: configuration name to a DataFrame with the columns id and transcription.\n";

// Goes through the whole loader once per configuration, since these configurations set no batch
// limit. Their language model is None because the configuration method is called without
// arguments, so no fusion takes place here.
py::object SpeechTrainer_evaluate(Call &call) {
    py::object self = call[0];
    py::object dataloader = call[1];
    // Converted before the loop, so an unusable length raises to the caller at once instead of
    // being caught and printed for each configuration.
    py::object max_length = is_none(call[2]) ? py::object(py::none()) : as_int(call[2], "max_length");
    py::object recognition_configs = self.attr("_get_evaluation_recognition_configs")();
    py::dict eval_results;
    for (py::handle item : recognition_configs.attr("items")()) {
        auto pair = unpack(item, 2);
        py::object config_name = pair[0], config = pair[1];
        // Each configuration has its own try block, so running out of memory with a wide beam does
        // not lose the greedy result. The same catch covers a missing generation length: if train
        // has not run and no max_length was given, each configuration prints the error and the
        // returned dict is empty.
        try {
            call.print("Evaluating with " + str(config_name) + " config");
            py::object results = self.attr("recognize")(dataloader, config, config_name, max_length);
            py::list predictions;
            for (py::handle r : results) predictions.append(getitem(r, py::str("generated")));
            py::dict columns;
            // The ids are row positions from 0 to n - 1 in the order the loader delivered the
            // utterances; they are not taken from the dataset. A loader that shuffles gives ids
            // that do not match between configurations.
            columns["id"] = call.global("range")(py::len(predictions));
            columns["transcription"] = predictions;
            py::object results_df = call.global("pd").attr("DataFrame")(columns);
            // Stored before the texts are written, so an error while saving them is printed but
            // the DataFrame stays in the result.
            eval_results[config_name] = results_df;
            self.attr("_save_generated_text")(results, "test_" + str(config_name) + "_results");
        } catch (py::error_already_set &e) {
            // except Exception as e: print(...)
            if (!e.matches(PyExc_Exception)) throw;
            // Reached for subclasses of Exception. KeyboardInterrupt and SystemExit are not among
            // them and were rethrown above, so a user can still stop a long evaluation.
            call.print("Error evaluating with " + str(config_name) + " config: " + str(e.value()));
        }
    }
    return eval_results;
}

const FunctionSpec SpeechTrainer_evaluate_spec{
    "evaluate",
    {"self", "dataloader", Param("max_length", nullptr).ann("Optional[int]")},
    SpeechTrainer_evaluate_doc,
    SpeechTrainer_evaluate,
    Kind::Method,
    "Dict[str, pd.DataFrame]"};

// ---------------------------------------------------------------------------
// recognize

const char *const SpeechTrainer_recognize_doc =
    "recognize(self, dataloader, recognition_config=None, config_name=None, max_length=None)\n"
    "--\n"
    "\n"
    "Turn speech batches into text by greedy or beam search.\n"
    "\n"
    "The encoder runs once per batch; the sequence generator extends a column of\n"
    "start ids from the recogniser's next-token logits, plus lm_weight times the\n"
    "language model's logits when lm_model is given (shallow fusion).\n"
    "\n"
    "Args:\n"
    "    dataloader (DataLoader): speech batches.\n"
    "    recognition_config (dict, optional): num_batches, beam_width, temperature,\n"
    "        repeat_penalty, lm_model and lm_weight. Default: greedy search over the\n"
    "        first 5 batches, named \"greedy\".\n"
    "    config_name (str, optional): label of the progress bar. Default: None.\n"
    "    max_length (int, optional): longest generated sequence. Default: the\n"
    "        text_max_len set by train.\n"
    "\n"
    "Returns:\n"
    "    list: one record per utterance in loader order: target (when the batch\n"
    "    carries transcripts), generated and score.\n";

// What a batch's get_score reads: the trainer (for its model), the
// configuration (for lm_model and lm_weight) and the batch's encoder output.
struct ScoreState {
    // The trainer is held rather than its model, so get_score looks up self.model at each call.
    py::object self;
    py::object recognition_config;
    // This and the mask belong to a single batch. recognize sets both to None once the batch is
    // decoded, because the closure, still held by the generator as score_fn, would otherwise keep
    // the tensors in memory.
    py::object encoder_output;
    py::object pad_mask_src;
};

// def get_score(x):
//     asr_logits = self.model.score(x, encoder_output, pad_mask_src)
//     if recognition_config.get('lm_model') is not None:
//         return asr_logits + recognition_config['lm_weight'] * recognition_config['lm_model'].score(x)
//     return asr_logits
py::object make_get_score(std::shared_ptr<ScoreState> state) {
    // The shared pointer is captured by value, so the state lives as long as the Python function
    // does. recognize keeps a pointer to the same state, and that is how it can empty the fields
    // from outside.
    return py::cpp_function(
        [state](py::object x) -> py::object {
            py::object asr_logits =
                state->self.attr("model").attr("score")(x, state->encoder_output, state->pad_mask_src);  // (B, C)
            // A configuration without lm_model simply scores without fusion, but one that has a
            // language model must also have lm_weight, since that lookup has no default and raises
            // KeyError.
            py::object lm_model = get(state->recognition_config, "lm_model", py::none());
            if (!is_none(lm_model)) {
                py::object lm_logits = lm_model.attr("score")(x);  // (B, C)
                // The logits are added entry by entry, so both models have to use the same
                // vocabulary in the same id order. With a recogniser logit of 1.2, a weight of 0.5
                // and a language-model logit of 2.0, the fused value is 2.2.
                return asr_logits + key(state->recognition_config, "lm_weight") * lm_logits;
            }
            return asr_logits;
        },
        py::name("get_score"), py::arg("x"));
}

// Sets up one generator, then for each batch encodes the speech, gives the generator a fresh score
// function, searches, and decodes the ids into records. The model is left in evaluation mode on
// return.
py::object SpeechTrainer_recognize(Call &call) {
    py::object self = call[0];
    py::object dataloader = call[1];
    py::object max_length = is_none(call[4]) ? py::object(py::none()) : as_int(call[4], "max_length");
    py::object recognition_config = as_dict(call[2], "recognition_config", true);
    py::object config_name = as_str(call[3], "config_name", true);
    py::object torch = call.global("torch");

    // The attribute does not exist until train has run, so this is a test for its presence rather
    // than for None. Failing here comes before the models are switched to evaluation mode or any
    // batch is loaded.
    if (is_none(max_length) && !py::hasattr(self, "text_max_len")) raise(PyExc_ValueError, kTextMaxLenNotSet);
    // Applies when no configuration is given, and it also replaces a config_name passed by the
    // caller, so the label always matches the search that is run. With a beam width of 1 the
    // greedy branch is taken below.
    if (is_none(recognition_config)) {
        py::dict defaults;
        defaults["num_batches"] = int_(5);
        defaults["beam_width"] = int_(1);
        defaults["temperature"] = py::float_(1.0);
        defaults["repeat_penalty"] = py::float_(1.0);
        defaults["lm_weight"] = py::float_(0.0);
        defaults["lm_model"] = py::none();
        recognition_config = defaults;
        config_name = py::str("greedy");
    }
    py::object lm_model = get(recognition_config, "lm_model", py::none());
    if (!is_none(lm_model)) {
        // Evaluation mode switches off dropout, which would make the fused scores random. Both
        // this and the device move change the caller's language model in place, and nothing here
        // undoes them.
        lm_model.attr("eval")();
        lm_model.attr("to")(self.attr("device"));
    }

    // The score function is left empty because it depends on the encoder output of a batch; the
    // loop fills it in before each search.
    py::object generator = call.global("SequenceGenerator")(
        "score_fn"_a = py::none(), "tokenizer"_a = self.attr("tokenizer"),
        "max_length"_a = is_none(max_length) ? py::object(self.attr("text_max_len")) : max_length,
        "device"_a = self.attr("device"));
    self.attr("model").attr("eval")();
    // The total is the length of the whole loader, so with a batch limit the bar closes before it
    // is full. Without a name the label ends in the text None.
    py::object batch_bar =
        call.global("tqdm")("total"_a = length_of(dataloader), "dynamic_ncols"_a = true, "leave"_a = false,
                            "position"_a = 0, "desc"_a = "[Recognizing ASR] : " + str(config_name));
    py::list results;

    // The whole loop runs without autograd, so the encoder and the repeated scoring record no
    // graph. The lambda works on the variables of this function by reference, which is how results
    // gets filled.
    with(torch.attr("inference_mode")(), [&](py::object) {
        long long i = 0;
        for (py::handle raw_batch : dataloader) {
            // The shifted targets and the transcript lengths are not used: the search builds its
            // own prefix from the start id, and the golden targets serve just as references for
            // the records.
            auto batch = unpack(raw_batch, 5);
            py::object feats = batch[0], targets_golden = batch[2], feat_lengths = batch[3];
            batch.clear();
            py::object device = self.attr("device");
            feats = feats.attr("to")(device);
            feat_lengths = feat_lengths.attr("to")(device);
            if (!is_none(targets_golden)) targets_golden = targets_golden.attr("to")(device);

            // encoder_output, pad_mask_src, _, _ = self.model.encode(feats, feat_lengths)
            auto encoded = unpack(self.attr("model").attr("encode")(feats, feat_lengths), 4);
            auto state = std::make_shared<ScoreState>();
            state->self = self;
            state->recognition_config = recognition_config;
            state->encoder_output = encoded[0];  // (B, T', d_model)
            state->pad_mask_src = encoded[1];    // (B, T')
            // Drops the extra references, so that emptying the fields of state later on really
            // lets go of the encoder output.
            encoded.clear();
            // Replaces the function of the previous batch. Without this the search would score the
            // new prompts against the wrong speech.
            generator.attr("score_fn") = make_get_score(state);

            // prompts = torch.full((B, 1), sos_id, dtype=torch.long, device=self.device)
            py::object prompts = torch.attr("full")(py::make_tuple(feats.attr("size")(0), 1),
                                                    self.attr("tokenizer").attr("sos_id"),
                                                    "dtype"_a = torch.attr("long"), "device"_a = device);
            py::object seqs, scores;
            // A configuration passed in must contain beam_width, as the lookup has no default. Any
            // value not above 1 leads to the greedy branch.
            if (truthy(compare(key(recognition_config, "beam_width"), int_(1), Py_GT))) {
                py::object beam_width = key(recognition_config, "beam_width");
                py::object temperature = get(recognition_config, "temperature", py::float_(1.0));
                py::object repeat_penalty = get(recognition_config, "repeat_penalty", py::float_(1.0));
                auto out = unpack(generator.attr("generate_beam")(prompts, "beam_width"_a = beam_width,
                                                                  "temperature"_a = temperature,
                                                                  "repeat_penalty"_a = repeat_penalty),
                                  2);
                // The best beam: seqs[:, 0, :], scores[:, 0]
                py::object all = py::slice(py::none(), py::none(), py::none());
                seqs = getitem(out[0], py::make_tuple(all, 0, all));  // (B, T)
                scores = getitem(out[1], py::make_tuple(all, 0));     // (B,)
            } else {
                // Greedy search takes the temperature alone; a repeat_penalty in the configuration
                // has no effect in this branch.
                py::object temperature = get(recognition_config, "temperature", py::float_(1.0));
                auto out = unpack(generator.attr("generate_greedy")(prompts, "temperature"_a = temperature), 2);
                seqs = out[0];
                scores = out[1];
            }

            // del feats, feat_lengths, prompts, encoder_output, pad_mask_src
            feats = feat_lengths = prompts = py::object();
            // The generator still holds get_score and, through it, state, so clearing local
            // variables would not be enough. The fields are emptied before the cache call below,
            // so that their memory can be returned as well.
            state->encoder_output = state->pad_mask_src = py::none();
            torch.attr("cuda").attr("empty_cache")();

            py::object tokenizer = self.attr("tokenizer");
            // The targets below go through the same function, so hypothesis and reference are
            // trimmed by one rule before they are compared.
            py::object post_processed_preds = generator.attr("post_process_sequence")(seqs, tokenizer);
            auto decode = [&](py::handle ids) {
                return tokenizer.attr("decode")(ids.attr("tolist")(), "skip_special_tokens"_a = true);
            };
            // Decided per batch: with transcripts each record has a target, without them the key
            // is absent rather than None.
            if (!is_none(targets_golden)) {
                py::object post_processed_targets =
                    generator.attr("post_process_sequence")(targets_golden, tokenizer);
                // for j, (pred, target) in enumerate(zip(preds, targets)):
                py::object pairs = call.global("zip")(post_processed_preds, post_processed_targets);
                long long j = 0;
                for (py::handle pair : pairs) {
                    auto pt = unpack(pair, 2);
                    py::dict record;
                    record["target"] = decode(pt[1]);
                    record["generated"] = decode(pt[0]);
                    record["score"] = getitem(scores, int_(j)).attr("item")();
                    results.append(record);
                    ++j;
                }
            } else {
                long long j = 0;
                for (py::handle pred : post_processed_preds) {
                    py::dict record;
                    record["generated"] = decode(pred);
                    record["score"] = getitem(scores, int_(j)).attr("item")();
                    results.append(record);
                    ++j;
                }
            }
            batch_bar.attr("update")();

            // The key must be present, and None stands for the whole loader. The test comes after
            // the batch has been handled: with a limit of 5 the loop ends at i = 4, after five
            // batches, and a limit of 0 still handles one, since 0 >= -1.
            py::object num_batches = key(recognition_config, "num_batches");
            if (!is_none(num_batches) && truthy(compare(int_(i), num_batches - int_(1), Py_GE))) break;
            ++i;
        }
        batch_bar.attr("close")();
        return py::none();
    });
    return results;
}

const FunctionSpec SpeechTrainer_recognize_spec{
    "recognize",
    {"self", "dataloader", Param("recognition_config", nullptr).ann("Optional[Dict[str, Any]]"),
     Param("config_name", nullptr).ann("Optional[str]"), Param("max_length", nullptr).ann("Optional[int]")},
    SpeechTrainer_recognize_doc,
    SpeechTrainer_recognize,
    Kind::Method,
    "List[Dict[str, Any]]"};

// ---------------------------------------------------------------------------
// _get_evaluation_recognition_configs

const char *const SpeechTrainer__get_evaluation_recognition_configs_doc =
    "_get_evaluation_recognition_configs(self, lm_model=None, lm_weight=0.0)\n"
    "--\n"
    "\n"
    "The three decoding configurations of evaluation.\n"
    "\n"
    "Args:\n"
    "    lm_model (DecoderOnlyTransformer, optional): fusion language model. Default: None.\n"
    "    lm_weight (float, optional): weight of its logits. Default: 0.0.\n"
    "\n"
    "Returns:\n"
    "    dict: \"greedy\", \"beam_10\" and \"beam_20\", each a recognition configuration\n"
    "    of its own, with beam widths 1, 10 and 20.\n";

// The settings are shared apart from the beam width. num_batches is None, so that evaluation
// covers the whole loader, unlike the five batches of the default in recognize.
py::object SpeechTrainer__get_evaluation_recognition_configs(Call &call) {
    py::object lm_model = call[1];
    py::object lm_weight = as_float(call[2]);
    py::dict common_config;
    common_config["num_batches"] = py::none();
    common_config["temperature"] = py::float_(1.0);
    common_config["repeat_penalty"] = py::float_(1.0);
    common_config["lm_weight"] = lm_weight;
    common_config["lm_model"] = lm_model;
    auto with_beam = [&](int width) {
        // Each configuration gets its own copy, as writing the width into a shared dict would
        // leave all three at 20. The copy is shallow, so a language model is one shared object and
        // not duplicated.
        py::dict config = common_config.attr("copy")();
        config["beam_width"] = int_(width);
        return config;
    };
    py::dict configs;
    // The names do more than label: evaluate uses them as keys of its result and as part of the
    // name of each saved transcript. The dict keeps insertion order, so the cheapest search runs
    // first.
    configs["greedy"] = with_beam(1);
    configs["beam_10"] = with_beam(10);
    configs["beam_20"] = with_beam(20);
    return configs;
}

const FunctionSpec SpeechTrainer__get_evaluation_recognition_configs_spec{
    "_get_evaluation_recognition_configs",
    {"self", Param("lm_model", nullptr).ann("Optional[DecoderOnlyTransformer]"),
     Param("lm_weight", 0.0).ann("float")},
    SpeechTrainer__get_evaluation_recognition_configs_doc,
    SpeechTrainer__get_evaluation_recognition_configs,
    Kind::Method,
    "Dict[str, Dict[str, Any]]"};

// ---------------------------------------------------------------------------
// _calculate_asr_metrics

const char *const SpeechTrainer__calculate_asr_metrics_doc =
    "_calculate_asr_metrics(self, references, hypotheses)\n"
    "--\n"
    "\n"
    "Score hypotheses against references.\n"
    "\n"
    "Args:\n"
    "    references (list of str): reference texts.\n"
    "    hypotheses (list of str): hypothesis texts, position by position.\n"
    "\n"
    "Returns:\n"
    "    dict: word_dist (mean character edit distance), wer and cer (in percent).\n";

// The metric objects are created anew on each call, so no counts carry over from one epoch to the
// next.
py::object SpeechTrainer__calculate_asr_metrics(Call &call) {
    py::object references = call[1], hypotheses = call[2];
    py::object tmt = call.global("tmt");
    py::object wer_metric = tmt.attr("WordErrorRate")();
    py::object word_edit_metric = tmt.attr("EditDistance")("reduction"_a = "mean");
    py::object cer_metric = tmt.attr("CharErrorRate")();
    // torchmetrics takes the predictions first and the references second, the reverse of this
    // method's own parameter order. Swapping them would divide the error rates by the length of
    // the hypotheses. Despite its key, word_dist counts character edits, averaged over the pairs.
    py::object word_dist = word_edit_metric(hypotheses, references);
    py::object wer = wer_metric(hypotheses, references);
    py::object cer = cer_metric(hypotheses, references);
    py::dict metrics;
    metrics["word_dist"] = word_dist.attr("item")();
    // The rates are ratios over the whole list, not means per utterance: 3 word errors against 20
    // reference words give 0.15, reported as 15. Inserted words count as errors too, so a rate can
    // exceed 100.
    metrics["wer"] = wer.attr("item")() * int_(100);
    metrics["cer"] = cer.attr("item")() * int_(100);
    return metrics;
}

const FunctionSpec SpeechTrainer__calculate_asr_metrics_spec{
    "_calculate_asr_metrics",
    {"self", Param("references").ann("Union[str, List[str]]"), Param("hypotheses").ann("Union[str, List[str]]")},
    SpeechTrainer__calculate_asr_metrics_doc,
    SpeechTrainer__calculate_asr_metrics,
    Kind::Method,
    "Dict[str, float]"};

const ClassSpec SpeechTrainer_spec{"SpeechTrainer",
                                   SpeechTrainer_doc,
                                   {&SpeechTrainer___init___spec, &SpeechTrainer__train_epoch_spec,
                                    &SpeechTrainer__validate_epoch_spec, &SpeechTrainer_train_spec,
                                    &SpeechTrainer_evaluate_spec, &SpeechTrainer_recognize_spec,
                                    &SpeechTrainer__get_evaluation_recognition_configs_spec,
                                    &SpeechTrainer__calculate_asr_metrics_spec}};

// ===========================================================================
// ProgressiveTrainer

const char *const ProgressiveTrainer_doc =
    "A speech trainer that grows the recogniser in stages.\n"
    "\n"
    "Each stage runs a chosen subset of the model's encoder and decoder layers, in any\n"
    "order and with repeats, freezes some of them, sets the dropout after the embeddings\n"
    "and the label smoothing, and trains on a random subset of the training set.  The\n"
    "class's ``train`` then returns the model to all of its layers, all trainable, and\n"
    "trains it in full.\n"
    "\n"
    "Args:\n"
    "    model (EncoderDecoderTransformer): the recogniser.\n"
    "    tokenizer (Q7Tokenizer): provides ``pad_id``.\n"
    "    config (dict): the whole configuration.\n"
    "    run_name (str): name of the experiment folder under ``expts/``.\n"
    "    config_file (str): configuration file copied into the experiment folder.\n"
    "    device (str, optional): \"cuda\" or \"cpu\". Default: CUDA when available.\n";

py::object ProgressiveTrainer___init__(Call &call) {
    py::object self = call[0];
    // super().__init__(model, tokenizer, config, run_name, config_file, device)
    call.super(self).attr("__init__")(call[1], call[2], call[3], call[4], call[5], call[6]);
    // Purely a marker of progress here: progressive_train writes the stage index into it, and no
    // other method of this class reads it.
    self.attr("current_stage") = py::int_(0);
    // self.all_encoder_blocks = list(self.model.enc_layers)
    self.attr("all_encoder_blocks") = py::list(self.attr("model").attr("enc_layers"));
    // Like the encoder list above, this is a separate Python list over the same layer objects.
    // Stages replace the model's own lists, so without these two the layers that a stage leaves
    // out would be lost. Since the objects are shared, what a stage trains is still there when the
    // layers are restored.
    self.attr("all_decoder_blocks") = py::list(self.attr("model").attr("dec_layers"));
    return py::none();
}

const FunctionSpec progressive_init_spec{"__init__",
                                         {"self", "model", "tokenizer", "config", "run_name", "config_file",
                                          {"device", nullptr}},
                                         nullptr, ProgressiveTrainer___init__, Kind::Method};

// One side of the model's layer stack, as a stage addresses it.
struct LayerSide {
    // A freeze list is checked against the active layers in install_active_layers, and this
    // spelling starts the message of that error.
    const char *title;         // "Encoder", in the freeze-length message
    const char *name;          // "encoder"
    const char *active_key;    // "encoder_active_layers"
    const char *all_blocks;    // "all_encoder_blocks"
    const char *layers;        // "enc_layers"
    const char *count;         // "num_encoder_blocks"
};

// The two constants carry the attribute and key names that differ between the sides, so one pair
// of functions serves both. Each string must match the model, the trainer or the stage dictionary
// exactly, since they are looked up by name at run time.
const LayerSide kEncoderSide{"Encoder", "encoder", "encoder_active_layers", "all_encoder_blocks", "enc_layers",
                             "num_encoder_blocks"};
const LayerSide kDecoderSide{"Decoder", "decoder", "decoder_active_layers", "all_decoder_blocks", "dec_layers",
                             "num_decoder_blocks"};

// Installs the stage's active layers of one side on the model and returns the
// active list:
//     active = stage_config[<active_key>]
//     if freeze and len(freeze) != len(active): raise ValueError(...)
//     self.model.<layers> = nn.ModuleList([self.<all_blocks>[i] for i in active])
//     self.model.<count> = len(active)
py::object install_active_layers(Call &call, py::handle self, py::handle stage_config, py::handle freeze,
                                 const LayerSide &side) {
    // The list is required, and its order is the order in which the layers will run. Freeze flags
    // go by position in this list and not by layer number, hence the length check: for active
    // layers 0, 2 and 3, three flags are needed and the second belongs to layer 2. An empty freeze
    // list passes and freezes nothing.
    py::object active = bridge::key(stage_config, side.active_key);
    if (truthy(freeze) && py::len(freeze) != py::len(active))
        raise(PyExc_ValueError, std::string(side.title) + " freeze list length (" + std::to_string(py::len(freeze))
                                    + ") must match number of active " + side.name + " layers ("
                                    + std::to_string(py::len(active)) + ")");
    // The whole list is built before the model's is replaced, so a bad index
    // leaves the model as it was.
    py::object all_blocks = self.attr(side.all_blocks);
    py::list chosen;
    // The same object is appended when an index repeats, so a list of 0, 0, 1 gives a stack of
    // three positions in which both passes through layer 0 share their weights. Negative indices
    // count from the end, as in any Python list.
    for (py::handle i : active) chosen.append(getitem(all_blocks, i));
    py::object layers = invoke({attr(call.global("nn"), "ModuleList"), chosen});
    self.attr("model").attr(side.layers) = layers;
    // Updated together with the list so that the model's layer count and its actual layers do not
    // drift apart.
    py::object count = py::int_(py::len(active));
    self.attr("model").attr(side.count) = count;
    return active;
}

// Freezes the installed layers of one side per position and prints a line per
// layer, adding each parameter's element count to the frozen or trainable count:
//     for idx, layer in enumerate(self.model.<layers>):
//         should_freeze = bool(freeze[idx]) if freeze else False
//         for param in layer.parameters(): param.requires_grad = not should_freeze; <count> += param.numel()
//         print(f"│   ├── Layer {active[idx]}: {'Frozen' if should_freeze else 'Trainable'}")
void freeze_active_layers(Call &call, py::handle self, py::handle active, py::handle freeze, const LayerSide &side,
                          py::object &frozen_count, py::object &trainable_count) {
    // Walks the model's installed layers, so install_active_layers has to run first for this side.
    // A layer listed twice is visited twice: its parameters keep the setting of the later position
    // and are added to the counts both times.
    size_t idx = 0;
    for (py::handle layer : self.attr("model").attr(side.layers)) {
        // The first test also guards the second: an empty freeze list is never indexed, and every
        // layer then comes out trainable.
        const bool should_freeze = truthy(freeze) && truthy(getitem(freeze, py::int_(idx)));
        for (py::handle param : layer.attr("parameters")()) {
            // Written in both directions, so a layer frozen in an earlier stage becomes trainable
            // again when this stage does not freeze it. Parameters outside the layer lists, such
            // as embeddings, are neither changed nor counted here.
            param.attr("requires_grad") = py::bool_(!should_freeze);
            py::object numel = param.attr("numel")();
            if (should_freeze)
                frozen_count = frozen_count + numel;
            else
                trainable_count = trainable_count + numel;
        }
        // The printed number is the layer's index in the full model, not its position in the
        // stage.
        py::object index = getitem(active, py::int_(idx));
        call.print("│   ├── Layer " + bridge::str(index) + ": " + (should_freeze ? "Frozen" : "Trainable"));
        ++idx;
    }
}

const char *const ProgressiveTrainer_configure_stage_doc =
    "configure_stage(self, stage_config)\n"
    "--\n"
    "\n"
    "Apply one stage: dropout, criterion, active layers and their freezing.\n"
    "\n"
    "Prints the stage banner and its configuration tree.\n"
    "\n"
    "Args:\n"
    "    stage_config (dict): ``name``, ``epochs``, ``data_subset``, ``dropout``,\n"
    "        ``label_smoothing``, ``encoder_active_layers`` and ``decoder_active_layers``\n"
    "        (indices into the full layer lists), and optionally ``encoder_freeze`` and\n"
    "        ``decoder_freeze`` (one truth value per active layer).\n";

// Changes the trainer and its model in place, and the training loop that follows picks up the
// result. The optimizer and the scheduler are not touched, so they carry over from stage to stage.
py::object ProgressiveTrainer_configure_stage(Call &call) {
    py::object self = call[0];
    const py::object &stage_config = call[1];
    const std::string rule(80, '=');

    call.print("\n" + rule);
    // print(f"Starting Stage: {stage_config['name']}".center(80))
    py::str title("Starting Stage: " + bridge::str(bridge::key(stage_config, "name")));
    call.print(title.attr("center")(80));
    call.print(rule);

    call.print("\nConfiguration Details:");
    // The share is a fraction, so 0.3 is printed as 30.0%. It is only displayed here;
    // progressive_train passes the fraction itself on to draw the subset.
    py::object share = bridge::key(stage_config, "data_subset") * py::int_(100);
    call.print("├── Data Subset: " + fixed(share, 1) + "% of training data");
    call.print("├── Training Epochs: " + bridge::str(bridge::key(stage_config, "epochs")));
    call.print("├── Dropout: " + bridge::str(bridge::key(stage_config, "dropout")));
    call.print("├── Label Smoothing: " + bridge::str(bridge::key(stage_config, "label_smoothing")));

    // self.model.dropout.p = stage_config['dropout']
    py::object dropout = bridge::key(stage_config, "dropout");
    // The dropout module reads p on each forward pass, so setting the attribute is enough and no
    // module has to be rebuilt. Just the model's own dropout module is set; any dropout inside the
    // layers keeps its rate.
    self.attr("model").attr("dropout").attr("p") = dropout;

    // self.ce_criterion = nn.CrossEntropyLoss(ignore_index=self.tokenizer.pad_id,
    //                                         label_smoothing=stage_config['label_smoothing'])
    self.attr("ce_criterion") = invoke({attr(call.global("nn"), "CrossEntropyLoss"),
                                        kw("ignore_index", attr(attr(self, "tokenizer"), "pad_id")),
                                        kw("label_smoothing", bridge::key(stage_config, "label_smoothing"))});

    // Without a freeze list the default is an empty one, which both helper functions take to mean
    // that nothing on that side is frozen.
    py::object encoder_freeze = get(stage_config, "encoder_freeze", py::list());
    py::object decoder_freeze = get(stage_config, "decoder_freeze", py::list());

    // The encoder side is installed before the decoder side is checked. An error in the decoder
    // lists therefore leaves the new encoder layers, dropout and criterion in place.
    py::object encoder_active_layers =
        install_active_layers(call, self, stage_config, encoder_freeze, kEncoderSide);
    py::object decoder_active_layers =
        install_active_layers(call, self, stage_config, decoder_freeze, kDecoderSide);

    // Both counters are passed by reference through the encoder and then the decoder, so the
    // totals printed at the end cover the two sides together.
    py::object frozen_count = py::int_(0);
    py::object trainable_count = py::int_(0);
    call.print("├── Encoder Layers:");
    freeze_active_layers(call, self, encoder_active_layers, encoder_freeze, kEncoderSide, frozen_count,
                         trainable_count);
    call.print("├── Decoder Layers:");
    freeze_active_layers(call, self, decoder_active_layers, decoder_freeze, kDecoderSide, frozen_count,
                         trainable_count);

    call.print("├── Frozen Parameters: " + thousands(frozen_count));
    call.print("└── Trainable Parameters: " + thousands(trainable_count));
    return py::none();
}

const FunctionSpec progressive_configure_stage_spec{"configure_stage", {"self", "stage_config"},
                                                    ProgressiveTrainer_configure_stage_doc,
                                                    ProgressiveTrainer_configure_stage, Kind::Method};

const char *const ProgressiveTrainer_progressive_train_doc =
    "progressive_train(self, train_dataloader, val_dataloader, stages)\n"
    "--\n"
    "\n"
    "Run the epoch loop once per stage, each on a fresh random subset of the training set.\n"
    "\n"
    "Args:\n"
    "    train_dataloader (DataLoader): only its dataset is used.\n"
    "    val_dataloader (DataLoader): the whole validation loader, for every stage.\n"
    "    stages (list): the stage dictionaries, in order.\n";

// Each stage is configured, given its subset and trained before the next one is looked at, so a
// mistake in a later stage shows up only when its turn comes. Weights and current_epoch carry
// over: if one stage ends with epoch 4, the next begins with epoch 5.
py::object ProgressiveTrainer_progressive_train(Call &call) {
    py::object self = call[0];
    const py::object &train_dataloader = call[1];
    const py::object &val_dataloader = call[2];
    py::object stages = as_list(call[3], "stages");
    size_t stage_idx = 0;
    for (py::handle stage_config : stages) {
        self.attr("current_stage") = py::int_(stage_idx);
        // Has to come before training, which uses the layers and the criterion set here. The best
        // CER is tracked separately in each train call, so each stage starts its own search for
        // the best checkpoint.
        self.attr("configure_stage")(stage_config);
        // subset_loader = self.get_subset_dataloader(train_dataloader, stage_config['data_subset'])
        py::object subset_loader = invoke({attr(self, "get_subset_dataloader"), train_dataloader,
                                           bridge::key(stage_config, "data_subset")});
        // super().train(subset_loader, val_dataloader, epochs=stage_config['epochs']): the speech
        // trainer's epoch loop, not this class's train, which would restore every layer first
        invoke({attr(call.super(self), "train"), subset_loader, val_dataloader,
                kw("epochs", bridge::key(stage_config, "epochs"))});
        ++stage_idx;
    }
    return py::none();
}

const FunctionSpec progressive_progressive_train_spec{"progressive_train",
                                                      {"self", "train_dataloader", "val_dataloader",
                                                       Param("stages").ann("list")},
                                                      ProgressiveTrainer_progressive_train_doc,
                                                      ProgressiveTrainer_progressive_train, Kind::Method};

const char *const ProgressiveTrainer_transition_to_full_training_doc =
    "transition_to_full_training(self)\n"
    "--\n"
    "\n"
    "Restore every layer, make every parameter trainable, restore the configured label\n"
    "smoothing and reset the best metric.  The dropout keeps the last stage's value.\n";

// Undoes what the stages changed, except for the dropout rate. Unlike the speech trainer's
// constructor, it requires label_smoothing in the loss section and raises KeyError without it.
// Setting best_metric to infinity discards the CER reached in the stages, which was measured on
// partial models.
py::object ProgressiveTrainer_transition_to_full_training(Call &call) {
    py::object self = call[0];
    call.print("\n=== Transitioning to Full Training ===");

    // self.model.enc_layers = nn.ModuleList(self.all_encoder_blocks), likewise the decoder
    py::object enc_layers = invoke({attr(call.global("nn"), "ModuleList"), attr(self, "all_encoder_blocks")});
    self.attr("model").attr("enc_layers") = enc_layers;
    py::object dec_layers = invoke({attr(call.global("nn"), "ModuleList"), attr(self, "all_decoder_blocks")});
    self.attr("model").attr("dec_layers") = dec_layers;
    // The counts follow the saved full lists, replacing those of the last stage, which may have
    // been smaller or, with repeated layers, larger.
    py::object num_encoder_blocks = py::int_(py::len(self.attr("all_encoder_blocks")));
    self.attr("model").attr("num_encoder_blocks") = num_encoder_blocks;
    py::object num_decoder_blocks = py::int_(py::len(self.attr("all_decoder_blocks")));
    self.attr("model").attr("num_decoder_blocks") = num_decoder_blocks;

    // self.ce_criterion = nn.CrossEntropyLoss(ignore_index=self.tokenizer.pad_id,
    //                                         label_smoothing=self.config['loss']['label_smoothing'])
    self.attr("ce_criterion") = invoke(
        {attr(call.global("nn"), "CrossEntropyLoss"), kw("ignore_index", attr(attr(self, "tokenizer"), "pad_id")),
         kw("label_smoothing", bridge::key(bridge::key(attr(self, "config"), "loss"), "label_smoothing"))});

    // The layers are back on the model by now, so the loop also reaches those that the last stage
    // left out. It covers the whole model, embeddings included, and parameters() yields a shared
    // parameter once, so this total can differ from the sum of the stage counts.
    py::object unfrozen_count = py::int_(0);
    for (py::handle param : self.attr("model").attr("parameters")()) {
        param.attr("requires_grad") = py::bool_(true);
        unfrozen_count = unfrozen_count + param.attr("numel")();
    }
    call.print("├── Total Unfrozen Parameters: " + thousands(unfrozen_count));

    // self.best_metric = float("inf")
    self.attr("best_metric") = call.global("float")("inf");
    return py::none();
}

const FunctionSpec progressive_transition_spec{"transition_to_full_training", {"self"},
                                               ProgressiveTrainer_transition_to_full_training_doc,
                                               ProgressiveTrainer_transition_to_full_training, Kind::Method};

const char *const ProgressiveTrainer_train_doc =
    "train(self, train_dataloader, val_dataloader, epochs)\n"
    "--\n"
    "\n"
    "Transition to full training, then run the speech trainer's epoch loop.\n"
    "\n"
    "Args:\n"
    "    train_dataloader (DataLoader): training batches.\n"
    "    val_dataloader (DataLoader): validation batches.\n"
    "    epochs (int): number of epochs.\n";

// Restoring the full model is part of each call, which is why progressive_train goes to the
// parent's method directly. Calling this a second time is harmless to the weights, since the same
// layer objects are installed again.
py::object ProgressiveTrainer_train(Call &call) {
    py::object self = call[0];
    self.attr("transition_to_full_training")();
    // super().train(train_dataloader=..., val_dataloader=..., epochs=...)
    invoke({attr(call.super(self), "train"), kw("train_dataloader", call[1]), kw("val_dataloader", call[2]),
            kw("epochs", call[3])});
    return py::none();
}

const FunctionSpec progressive_train_spec{"train", {"self", "train_dataloader", "val_dataloader", "epochs"},
                                          ProgressiveTrainer_train_doc, ProgressiveTrainer_train, Kind::Method};

const char *const ProgressiveTrainer_get_subset_dataloader_doc =
    "get_subset_dataloader(self, dataloader, subset_fraction)\n"
    "--\n"
    "\n"
    "A shuffled loader over a random subset of the loader's dataset.\n"
    "\n"
    "The subset carries the full dataset's ``text_max_len``, ``feat_max_len`` and\n"
    "``get_avg_chars_per_token``; batch size and workers come from the ``data`` section.\n"
    "\n"
    "Args:\n"
    "    dataloader (DataLoader): only its dataset is used.\n"
    "    subset_fraction (float): share of the dataset to draw, from 0 up.\n"
    "\n"
    "Returns:\n"
    "    DataLoader: over int(len(dataset) * subset_fraction) items drawn by torch.randperm.\n";

// Draws new items on each call, so two stages with the same fraction generally train on different
// subsets. Only the dataset of the given loader is used; its batch size, order and workers are
// ignored in favour of the configuration.
py::object ProgressiveTrainer_get_subset_dataloader(Call &call) {
    py::object self = call[0];
    const py::object &dataloader = call[1];
    const py::object &subset_fraction = call[2];
    // A negative fraction would slice off the end of the permutation and train
    // on most of the data instead of none of it.
    if (truthy(compare(subset_fraction, py::int_(0), Py_LT)))
        raise(PyExc_ValueError, "Data subset fraction must not be negative, got " + bridge::str(subset_fraction));

    py::object dataset = dataloader.attr("dataset");
    // The product is cut down to a whole number: 10 items at 0.25 give 2.5 and thus 2 items. A
    // fraction above 1 does not fail, as the slice below simply ends with the permutation and
    // selects the whole dataset.
    py::object total_samples = py::int_(py::len(dataset));
    // subset_size = int(total_samples * subset_fraction)
    py::object subset_size = to_int(total_samples * subset_fraction);
    // indices = torch.randperm(total_samples)[:subset_size]
    py::object permutation = invoke({attr(call.global("torch"), "randperm"), total_samples});
    // The leading part of a random permutation is a sample without repeats, so no item is drawn
    // twice.
    py::object indices = getitem(permutation, py::slice(py::none(), subset_size, py::none()));

    py::object subset_dataset = invoke({call.global("Subset"), dataset, indices});
    // A Subset does not pass on attributes of the dataset it wraps, yet train reads text_max_len
    // and _train_epoch calls get_avg_chars_per_token on the loader's dataset. Without these copies
    // the epoch loop would fail with AttributeError.
    subset_dataset.attr("text_max_len") = dataset.attr("text_max_len");
    subset_dataset.attr("feat_max_len") = dataset.attr("feat_max_len");
    // This is the bound method of the full dataset, so the average covers the full dataset rather
    // than the drawn items.
    subset_dataset.attr("get_avg_chars_per_token") = dataset.attr("get_avg_chars_per_token");

    // DataLoader(subset_dataset, batch_size=self.config['data']['batch_size'], shuffle=True,
    //            num_workers=self.config['data']['NUM_WORKERS'], collate_fn=dataset.collate_fn, pin_memory=True)
    return invoke({attr(attr(attr(call.global("torch"), "utils"), "data"), "DataLoader"), subset_dataset,
                   kw("batch_size", bridge::key(bridge::key(attr(self, "config"), "data"), "batch_size")),
                   kw("shuffle", true),
                   kw("num_workers", bridge::key(bridge::key(attr(self, "config"), "data"), "NUM_WORKERS")),
                   kw("collate_fn", attr(dataset, "collate_fn")), kw("pin_memory", true)});
}

const FunctionSpec progressive_subset_spec{"get_subset_dataloader", {"self", "dataloader", "subset_fraction"},
                                           ProgressiveTrainer_get_subset_dataloader_doc,
                                           ProgressiveTrainer_get_subset_dataloader, Kind::Method};

const ClassSpec ProgressiveTrainer_spec{"ProgressiveTrainer",
                                        ProgressiveTrainer_doc,
                                        {&progressive_init_spec, &progressive_configure_stage_spec,
                                         &progressive_progressive_train_spec, &progressive_transition_spec,
                                         &progressive_train_spec, &progressive_subset_spec}};

// ===========================================================================
// Module

const char *const module_doc =
    "Training, validation, recognition and evaluation of the speech recogniser.\n"
    "\n"
    "SpeechTrainer trains with token cross-entropy plus an optional weighted CTC\n"
    "loss, validates each epoch by greedy recognition of the first validation\n"
    "batches (WER, CER and edit distance), keeps the last and the best checkpoint,\n"
    "recognises with greedy or beam search and optional language-model shallow\n"
    "fusion, and evaluates a loader under three decoding configurations.\n"
    "ProgressiveTrainer grows the recogniser stage by stage.\n";

// The imported names become attributes of the module, and the methods above find them there by
// string, as in call.global("tmt") or call.global("Subset"). Renaming an alias here breaks those
// lookups at run time, not at compile time.
void init(py::module_ &m) {
    import_from(m, "trainer_core", {"TrainerCore"}, 1);
    import_from(m, "typing", {"Dict", "Any", "Optional", "List", "Tuple", "Union"});
    import(m, "torch");
    import_as(m, "torch.nn", "nn");
    import_from(m, "tqdm", {"tqdm"});
    import_as(m, "torch.nn.functional", "F");
    import_from(m, "decoding.sequence_generator", {"SequenceGenerator"}, 2);
    import_from(m, "utils", {"create_scheduler", "build_optimizer"}, 2);
    import_from(m, "model", {"DecoderOnlyTransformer"}, 2);
    import_as(m, "torchaudio.functional", "aF");
    import(m, "json");
    import_as(m, "torchmetrics.text", "tmt");
    import_from(m, "torch.utils.data", {"Subset"});
    import_as(m, "pandas", "pd");

    // Read back from the module because the base class is a Python object known only after the
    // import above has run.
    py::object trainer_core = m.attr("TrainerCore");
    // The last argument is the type of the base class, which is its metaclass, so the new class is
    // created the way Python itself would derive it. Creation must come before that of
    // ProgressiveTrainer, which takes this class as its base.
    py::object speech_trainer =
        make_class(m, SpeechTrainer_spec, py::make_tuple(trainer_core), py::type::of(trainer_core));
    make_class(m, ProgressiveTrainer_spec, py::make_tuple(speech_trainer), py::type::of(speech_trainer));
}

}  // namespace

BRIDGE_MODULE(speech_trainer, module_doc, init)
