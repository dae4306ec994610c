// velmora.model.transformers: the transformer models.
//
// DecoderOnlyTransformer is the language model (a pre-LN decoder stack over
// token ids); EncoderDecoderTransformer is the speech recogniser (speech front
// end, encoder stack with a CTC head, cross-attention decoder stack).  Both
// build their masks once per pass, run whatever layer lists they hold at the
// time of the call and skip layers at random in training (layer drop, drawn
// from the interpreter's `random` module).  The recogniser can start its
// decoder from a language-model checkpoint.
#include "bridge.h"

#include <string>

namespace {

using namespace bridge;

// Both forward methods raise this one as a ValueError, so a change of wording shows up in both
// models.
const char *const kTargetLengthsRequired = "target_lengths must be provided during training";
const char *const kSourceLengthsRequired = "source_lengths must be provided during training";
// The two score methods have their own wording; only the language model's message points to
// forward.
const char *const kLmScoreInTraining = "score method is not supported during training, use forward method instead";
const char *const kScoreInTraining = "score method is not supported during training";
// decode passes this text to warnings.warn and does not raise it, so the pass goes on without a
// target padding mask.
const char *const kNoTargetMask =
    "pad_mask_tgt is None, unless you are using the decoder as a standalone model or doing inference, you "
    "should provide target_lengths";

// "layer" + str(i + 1) + suffix
py::str layer_key(size_t i, const char *suffix) {
    // The index is zero-based and the key one-based: i = 0 with "_dec_self" gives
    // "layer1_dec_self". Callers pass the layer's place in its list, so a key names the same layer
    // whether or not others were skipped.
    return py::str("layer" + std::to_string(i + 1) + suffix);
}

// self.training and self.layer_drop_rate > 0 and random.random() < self.layer_drop_rate
// Each attribute is read afresh; the draw happens only when the first two hold.
bool skip_layer(const Call &call, py::handle self) {
    // Outside training the function returns before any draw, so evaluation runs every layer and
    // leaves the state of Python's random generator untouched.
    if (!truthy(self.attr("training"))) return false;
    // With a rate of 0 there is no draw either, so turning layer drop off also leaves a seeded
    // random sequence as it was.
    if (!truthy(compare(self.attr("layer_drop_rate"), int_(0), Py_GT))) return false;
    // random.random() gives a value in [0, 1) and the test below is strict. At a rate of 0.2 a
    // draw of 0.15 skips the layer and a draw of 0.2 keeps it; a rate of 1.0 skips every layer.
    // This is Python's generator, so torch.manual_seed does not control it.
    py::object draw = call.global("random").attr("random")();
    return truthy(compare(draw, self.attr("layer_drop_rate"), Py_LT));
}

// x[:, -1, :]
py::object last_position(py::handle x) {
    // The integer index drops the time axis, so (8, 300, 1000) becomes (8, 1000). The same last
    // column is taken for every row, which is why the score methods need unpadded prompts of equal
    // length: in a shorter, padded row it would be the score after a padding id.
    return getitem(x, py::make_tuple(py::slice(py::none(), py::none(), py::none()), int_(-1),
                                     py::slice(py::none(), py::none(), py::none())));
}

// nn.ModuleList([factory(*args) for _ in range(count)])
py::object layer_list(const Call &call, py::handle count, const char *factory, py::tuple args) {
    // The class is looked up by name once and then called once per slot, with the same arguments
    // each time.
    py::object cls = call.global(factory);
    py::list layers;
    // A count of zero or less gives an empty range and so an empty list; the passes then go
    // straight from the embedding to the final norm.
    for (py::handle _ : call.global("range")(count)) {
        (void)_;
        // A new object is built on each turn. Appending one object repeatedly would make all the
        // layers share one set of weights.
        layers.append(cls(*args));
    }
    // ModuleList registers the layers as children, which a plain Python list would not do. Their
    // parameters then appear in parameters() and in the state dict under names such as
    // "dec_layers.0.", the form from_pretrained_decoder searches for.
    return call.global("nn").attr("ModuleList")(layers);
}

// self.final_linear.weight = self.target_embedding.weight
void tie_weights(py::handle self) {
    // After this both modules hold the same Parameter object, so a gradient step or a load through
    // one is seen by the other. The shapes agree because nn.Linear(d_model, num_classes) stores
    // its weight as (num_classes, d_model), the shape of the embedding: 1000 by 512 for 1000
    // classes and width 512. The projection's own first weight is dropped, while its bias stays
    // separate.
    self.attr("final_linear").attr("weight") = self.attr("target_embedding").attr("weight");
}

// ===========================================================================
// DecoderOnlyTransformer

const char *const DecoderOnlyTransformer_doc =
    "Decoder-only transformer language model over token ids.\n"
    "\n"
    "A stack of pre-LN self-attention decoder layers under a causal mask, between a\n"
    "token embedding with positional encoding and a final norm and projection.\n"
    "\n"
    "Args:\n"
    "    num_layers (int): number of decoder layers.\n"
    "    d_model (int): model width.\n"
    "    num_heads (int): attention heads per layer.\n"
    "    d_ff (int): feed-forward width.\n"
    "    dropout (float): dropout of the layers and of the embeddings.\n"
    "    max_len (int): longest sequence the positional encoding is built for.\n"
    "    num_classes (int): vocabulary size.\n"
    "    weight_tying (bool, optional): share the embedding matrix with the output\n"
    "        projection. Default: False.\n"
    "    layer_drop_rate (float, optional): probability of skipping a layer in\n"
    "        training. Default: 0.0.\n";

// The indexes into call follow the parameter order in lm_init_spec, with self at 0. A parameter
// inserted in the middle of that list shifts the ones after it, so the two must be changed
// together.
py::object DecoderOnlyTransformer___init__(Call &call) {
    py::object self = call[0];
    py::object num_layers = as_int(call[1], "num_layers");
    py::object d_model = as_int(call[2], "d_model");
    py::object num_heads = as_int(call[3], "num_heads");
    py::object d_ff = as_int(call[4], "d_ff");
    py::object dropout = as_float(call[5]);
    py::object max_len = as_int(call[6], "max_len");
    py::object num_classes = as_int(call[7], "num_classes");
    const bool weight_tying = as_bool(call[8]);
    py::object layer_drop_rate = as_float(call[9]);
    // nn.Module has to be initialised before the first child is assigned; its __setattr__ raises
    // an AttributeError otherwise.
    call.super(self).attr("__init__")();

    // These are plain attributes, so they are not saved in the state dict. skip_layer reads
    // layer_drop_rate on each call, so a new value set on the model takes effect at the next
    // layer. The forward pass does not read num_layers; it walks the list itself.
    self.attr("max_len") = max_len;
    self.attr("layer_drop_rate") = layer_drop_rate;
    self.attr("num_classes") = num_classes;
    self.attr("num_layers") = num_layers;

    py::object nn = call.global("nn");
    // The order of the assignments below matters. Layers and embeddings draw their first weights
    // from torch's generator as they are built, so reordering them gives other weights for the
    // same seed. It also sets the order in which parameters() yields them, on which a saved
    // optimizer state depends.
    self.attr("dec_layers") =
        layer_list(call, num_layers, "SelfAttentionDecoderLayer", py::make_tuple(d_model, num_heads, d_ff, dropout));
    self.attr("target_embedding") = nn.attr("Embedding")(num_classes, d_model);
    self.attr("positional_encoding") = call.global("PositionalEncoding")(d_model, max_len);
    self.attr("final_linear") = nn.attr("Linear")(d_model, num_classes);
    // This module is applied to the embeddings only; the layers received the same rate among their
    // own arguments above.
    self.attr("dropout") = nn.attr("Dropout")(dropout);
    self.attr("norm") = nn.attr("LayerNorm")(d_model);
    // Tying comes last because it needs both the embedding and the projection to exist.
    if (weight_tying) tie_weights(self);
    return py::none();
}

const char *const DecoderOnlyTransformer_forward_doc =
    "Next-token scores at every position of a batch.\n"
    "\n"
    "Args:\n"
    "    padded_targets (torch.Tensor): right-padded token ids, (B, T).\n"
    "    target_lengths (torch.Tensor, optional): valid ids per row, (B,); required\n"
    "        in training.  Without it no padding mask is built.\n"
    "\n"
    "Returns:\n"
    "    torch.Tensor: raw logits, (B, T, num_classes).\n"
    "    dict: \"layer<i>_dec_self\" -> attention weights (B, T, T) of every layer that ran.\n";

// Ids are embedded, passed through the layers one after another, then normalised and projected.
// The two masks are made once and shared by all the layers, since neither depends on x.
py::object DecoderOnlyTransformer_forward(Call &call) {
    py::object self = call[0];
    const py::object &padded_targets = call[1];
    const py::object &target_lengths = call[2];
    // The check runs before any tensor work and applies in training only. In evaluation the
    // lengths may be left out, which score relies on.
    if (truthy(self.attr("training")) && is_none(target_lengths)) raise(PyExc_ValueError, kTargetLengthsRequired);

    // Without lengths the layers receive None as key_padding_mask, and only the causal mask limits
    // attention. Padding ids in such a batch are then treated like real ones.
    py::object pad_mask = is_none(target_lengths) ? py::object(py::none())
                                                  : call.global("PadMask")(padded_targets, target_lengths);  // (B, T)
    // Unlike the padding mask, this one is built on every pass, so no position can attend to later
    // ids even when the lengths are missing.
    py::object causal_mask = call.global("CausalMask")(padded_targets);                                        // (T, T)

    // x = self.dropout(self.positional_encoding(self.target_embedding(padded_targets)))   # (B, T, D)
    py::object x = self.attr("target_embedding")(padded_targets);
    x = self.attr("positional_encoding")(x);
    x = self.attr("dropout")(x);

    // Only layers that ran add an entry, so in training the dictionary can hold fewer entries than
    // there are layers, or none. Readers should look keys up and not count on a fixed size.
    py::dict running_att;
    size_t i = 0;
    // The loop takes the list as it is now, so layers added or removed after construction are
    // followed without any change to num_layers.
    for (py::handle layer : self.attr("dec_layers")) {
        // A skipped layer leaves x as it was, so the next layer gets the output of the last one
        // that ran. That works because a layer's input and output have the same shape, (B, T, D).
        if (!skip_layer(call, self)) {
            // x, attention = layer(x, key_padding_mask=pad_mask, attn_mask=causal_mask)
            auto out = unpack(layer(x, "key_padding_mask"_a = pad_mask, "attn_mask"_a = causal_mask), 2);
            x = out[0];
            running_att[layer_key(i, "_dec_self")] = out[1];
        }
        // The counter moves on for skipped layers too. With three layers and the second one
        // skipped, the keys are "layer1_dec_self" and "layer3_dec_self".
        ++i;
    }

    // Pre-LN layers normalise their inputs and not their sum, so the stack's output still needs
    // this norm before the projection. It is applied even when every layer was skipped.
    x = self.attr("norm")(x);
    // No softmax is applied here; a loss such as cross entropy expects these raw values, and a
    // caller who wants probabilities has to normalise them.
    py::object logits = self.attr("final_linear")(x);  // (B, T, C)
    return py::make_tuple(logits, running_att);
}

const char *const DecoderOnlyTransformer_score_doc =
    "Scores of the token after the last position of each prompt (evaluation mode only).\n"
    "\n"
    "Args:\n"
    "    batch_prompts (torch.Tensor): unpadded prompts of equal length, (B, T).\n"
    "\n"
    "Returns:\n"
    "    torch.Tensor: raw logits, (B, num_classes).\n";

// The whole prompt is run again on each call, as nothing is kept between calls. Generating token
// by token therefore costs a full pass over the growing prompt at each step.
py::object DecoderOnlyTransformer_score(Call &call) {
    py::object self = call[0];
    // Without this check a model in training mode would still fail, as forward refuses missing
    // lengths, but with a message about target_lengths that the caller of score cannot act on.
    if (truthy(self.attr("training"))) raise(PyExc_ValueError, kLmScoreInTraining);
    // logits, _ = self.forward(batch_prompts, target_lengths=None)
    auto out = unpack(self.attr("forward")(call[1], "target_lengths"_a = py::none()), 2);
    // forward is called by name and not through the model's __call__, so forward hooks registered
    // on the model itself do not run for score.
    return last_position(out[0]);
}

// The order here fixes both the positions callers may use and the indexes the constructor reads.
// d_model comes before num_heads, which is not the order of test_decoder_only.
const FunctionSpec lm_init_spec{"__init__",
                                {"self", Param("num_layers").ann("int"), Param("d_model").ann("int"),
                                 Param("num_heads").ann("int"), Param("d_ff").ann("int"),
                                 Param("dropout").ann("float"), Param("max_len").ann("int"),
                                 Param("num_classes").ann("int"), Param("weight_tying", false).ann("bool"),
                                 Param("layer_drop_rate", 0.0).ann("float")},
                                nullptr, DecoderOnlyTransformer___init__, Kind::Method};
const FunctionSpec lm_forward_spec{"forward",
                                   {"self", Param("padded_targets").ann("torch.Tensor"),
                                    Param("target_lengths", nullptr).ann("Optional[torch.Tensor]")},
                                   DecoderOnlyTransformer_forward_doc, DecoderOnlyTransformer_forward,
                                   Kind::Method, "Tuple[torch.Tensor, dict]"};
const FunctionSpec lm_score_spec{"score", {"self", Param("batch_prompts").ann("torch.Tensor")},
                                 DecoderOnlyTransformer_score_doc, DecoderOnlyTransformer_score, Kind::Method,
                                 "torch.Tensor"};
// The class description holds the addresses of the three specs above, so they have to outlive it;
// being defined at namespace scope ensures that.
const ClassSpec DecoderOnlyTransformer_spec{"DecoderOnlyTransformer", DecoderOnlyTransformer_doc,
                                            {&lm_init_spec, &lm_forward_spec, &lm_score_spec}};

// ===========================================================================
// EncoderDecoderTransformer

const char *const EncoderDecoderTransformer_doc =
    "Encoder-decoder transformer speech recogniser with a CTC head.\n"
    "\n"
    "The speech front end shortens and embeds the frames; pre-LN encoder layers and a\n"
    "final norm give the encoder output, which feeds the CTC head and the\n"
    "cross-attention decoder layers.  One positional encoding and one embedding\n"
    "dropout serve both sides.\n"
    "\n"
    "Args:\n"
    "    input_dim (int): features per frame.\n"
    "    time_reduction (int): total time-reduction factor of the front end.\n"
    "    reduction_method (str): front-end method, \"lstm\", \"conv\" or \"both\".\n"
    "    num_encoder_blocks (int): encoder layers.\n"
    "    num_encoder_heads (int): heads per encoder layer.\n"
    "    d_ff_encoder (int): feed-forward width of the encoder layers.\n"
    "    num_decoder_blocks (int): decoder layers.\n"
    "    num_decoder_heads (int): heads per decoder layer.\n"
    "    d_ff_decoder (int): feed-forward width of the decoder layers.\n"
    "    d_model (int): model width on both sides.\n"
    "    dropout (float): dropout of the layers, the front end and the embeddings.\n"
    "    max_len (int): longest sequence the positional encoding is built for.\n"
    "    num_classes (int): vocabulary size (embedding rows, output width, CTC classes).\n"
    "    weight_tying (bool, optional): share the embedding matrix with the output\n"
    "        projection. Default: False.\n"
    "    layer_drop_rate (float, optional): probability of skipping a layer in\n"
    "        training. Default: 0.0.\n"
    "    skip_encoder_pe (bool, optional): no positional encoding in encode. Default: False.\n"
    "    skip_decoder_pe (bool, optional): no positional encoding in decode. Default: False.\n";

// As in the language model, the indexes into call follow the spec, here asr_init_spec, from self
// at 0 to skip_decoder_pe at 17.
py::object EncoderDecoderTransformer___init__(Call &call) {
    py::object self = call[0];
    py::object input_dim = as_int(call[1], "input_dim");
    py::object time_reduction = as_int(call[2], "time_reduction");
    // The method name is the one argument taken without conversion; it goes to SpeechFrontend just
    // as the caller gave it.
    const py::object &reduction_method = call[3];
    py::object num_encoder_blocks = as_int(call[4], "num_encoder_blocks");
    py::object num_encoder_heads = as_int(call[5], "num_encoder_heads");
    py::object d_ff_encoder = as_int(call[6], "d_ff_encoder");
    py::object num_decoder_blocks = as_int(call[7], "num_decoder_blocks");
    py::object num_decoder_heads = as_int(call[8], "num_decoder_heads");
    py::object d_ff_decoder = as_int(call[9], "d_ff_decoder");
    py::object d_model = as_int(call[10], "d_model");
    py::object dropout = as_float(call[11]);
    py::object max_len = as_int(call[12], "max_len");
    py::object num_classes = as_int(call[13], "num_classes");
    const bool weight_tying = as_bool(call[14]);
    py::object layer_drop_rate = as_float(call[15]);
    const bool skip_encoder_pe = as_bool(call[16]);
    const bool skip_decoder_pe = as_bool(call[17]);
    // This has to stay ahead of the assignments below, since nn.Module refuses child modules until
    // it has been initialised.
    call.super(self).attr("__init__")();

    self.attr("max_len") = max_len;
    self.attr("layer_drop_rate") = layer_drop_rate;
    self.attr("num_classes") = num_classes;
    // encode and decode do not use these two counts, but from_pretrained_decoder reads
    // num_decoder_blocks to limit how many layers it copies.
    self.attr("num_encoder_blocks") = num_encoder_blocks;
    self.attr("num_decoder_blocks") = num_decoder_blocks;
    // Both flags are read again on each pass, so changing them on a built model takes effect at
    // once. The positional encoding module is created whatever their values.
    self.attr("skip_encoder_pe") = py::bool_(skip_encoder_pe);
    self.attr("skip_decoder_pe") = py::bool_(skip_decoder_pe);

    py::object nn = call.global("nn");
    // Head counts and feed-forward widths may differ between the two stacks, but d_model is common
    // to both: the positional encoding is shared, and the decoder attends to the encoder output at
    // that width.
    self.attr("enc_layers") = layer_list(call, num_encoder_blocks, "SelfAttentionEncoderLayer",
                                         py::make_tuple(d_model, num_encoder_heads, d_ff_encoder, dropout));
    self.attr("dec_layers") = layer_list(call, num_decoder_blocks, "CrossAttentionDecoderLayer",
                                         py::make_tuple(d_model, num_decoder_heads, d_ff_decoder, dropout));
    // The front end turns input_dim features into d_model wide vectors and also shortens the time
    // axis, so everything after it counts in reduced steps.
    self.attr("source_embedding") =
        call.global("SpeechFrontend")(input_dim, d_model, time_reduction, reduction_method, dropout);
    self.attr("target_embedding") = nn.attr("Embedding")(num_classes, d_model);
    // One instance serves both sides, so max_len has to cover the longer of the shortened source
    // and the target, unless the side in question skips the encoding.
    self.attr("positional_encoding") = call.global("PositionalEncoding")(d_model, max_len);
    self.attr("final_linear") = nn.attr("Linear")(d_model, num_classes);
    self.attr("dropout") = nn.attr("Dropout")(dropout);
    // The two stacks have separate norms. Only decoder_norm has a counterpart in the language
    // model, where it is called norm.
    self.attr("encoder_norm") = nn.attr("LayerNorm")(d_model);
    self.attr("decoder_norm") = nn.attr("LayerNorm")(d_model);
    // self.ctc_head = nn.Sequential(nn.Linear(d_model, num_classes), nn.LogSoftmax(dim=-1))
    py::object ctc_linear = nn.attr("Linear")(d_model, num_classes);
    // LogSoftmax works on the last axis, the classes, so it does not matter that encode swaps time
    // and batch afterwards. The linear layer inside is separate from final_linear and is not
    // touched by weight tying.
    self.attr("ctc_head") = nn.attr("Sequential")(ctc_linear, nn.attr("LogSoftmax")("dim"_a = -1));
    // Only the decoder's output projection shares the embedding matrix.
    if (weight_tying) tie_weights(self);
    return py::none();
}

const char *const encode_doc =
    "Encode a padded batch of frames.\n"
    "\n"
    "Args:\n"
    "    padded_sources (torch.Tensor): features, (B, T, input_dim).\n"
    "    source_lengths (torch.Tensor): valid frames per utterance, (B,).\n"
    "\n"
    "Returns:\n"
    "    torch.Tensor: normalised encoder output, (B, T', d_model).\n"
    "    torch.Tensor: source padding mask, (B, T'), True at padding.\n"
    "    dict: \"layer<i>_enc_self\" -> attention weights (B, T', T') of every layer that ran.\n"
    "    dict: \"log_probs\" (T', B, num_classes) CTC log-probabilities and \"lengths\"\n"
    "        (B,) the front end's shortened lengths.\n";

// The first two results feed decode, the third is for inspection and the fourth for the CTC loss.
// Callers can use encode alone and then call score repeatedly on its output.
py::object EncoderDecoderTransformer_encode(Call &call) {
    py::object self = call[0];
    // x_enc, x_enc_lengths = self.source_embedding(padded_sources, source_lengths)   # (B, T', D)
    auto embedded = unpack(self.attr("source_embedding")(call[1], call[2]), 2);
    // From here on the lengths are the front end's shortened ones. The caller's source_lengths
    // count input frames and would not fit x_enc.
    py::object x_enc = embedded[0];
    py::object x_enc_lengths = embedded[1];
    // The encoding is added before the dropout, as on the decoder side, so dropout acts on the sum
    // of both.
    if (!truthy(self.attr("skip_encoder_pe"))) x_enc = self.attr("positional_encoding")(x_enc);
    x_enc = self.attr("dropout")(x_enc);

    // The mask has to be made after the front end, because its width must match the shortened
    // sequence. With a time_reduction of 4, 1000 frames become about 250 steps, and a mask over
    // 1000 positions would not fit.
    py::object pad_mask_src = call.global("PadMask")(x_enc, x_enc_lengths);  // (B, T')

    py::dict running_att;
    size_t i = 0;
    // No attn_mask is passed here: a source step may attend to steps on both sides of it, and only
    // padding is excluded.
    for (py::handle layer : self.attr("enc_layers")) {
        // One layer_drop_rate governs both stacks, with a separate draw for each layer.
        if (!skip_layer(call, self)) {
            // x_enc, attention = layer(x_enc, key_padding_mask=pad_mask_src)
            auto out = unpack(layer(x_enc, "key_padding_mask"_a = pad_mask_src), 2);
            x_enc = out[0];
            running_att[layer_key(i, "_enc_self")] = out[1];
        }
        // Counted for skipped layers as well, so the number in a key stays the layer's place in
        // enc_layers.
        ++i;
    }

    // The normalised output is what both the CTC head and the decoder's cross-attention see, so
    // the two losses train the encoder through the same norm.
    x_enc = self.attr("encoder_norm")(x_enc);
    // ctc_log_probs = self.ctc_head(x_enc).transpose(0, 1)   # (T', B, C)
    py::object ctc_log_probs = self.attr("ctc_head")(x_enc).attr("transpose")(0, 1);
    // The pair has the form nn.CTCLoss takes: log-probabilities with time first, and input lengths
    // counted in the same shortened steps. Passing the original frame counts instead would exceed
    // the time axis.
    py::dict ctc_inputs;
    ctc_inputs["log_probs"] = ctc_log_probs;
    ctc_inputs["lengths"] = x_enc_lengths;
    // forward picks these apart by position: 0 and 1 go to decode, 2 is merged with the decoder's
    // attention weights and 3 is returned as it is. A change of order has to be made there too.
    return py::make_tuple(x_enc, pad_mask_src, running_att, ctc_inputs);
}

const char *const decode_doc =
    "Decode target ids against an encoder output.\n"
    "\n"
    "Args:\n"
    "    padded_targets (torch.Tensor): right-padded token ids, (B, U).\n"
    "    encoder_output (torch.Tensor): encoder output, (B, T', d_model).\n"
    "    target_lengths (torch.Tensor, optional): valid ids per row, (B,).  Without it\n"
    "        no target padding mask is built (warned about in training).\n"
    "    pad_mask_src (torch.Tensor, optional): source padding mask, (B, T').\n"
    "\n"
    "Returns:\n"
    "    torch.Tensor: raw logits, (B, U, num_classes).\n"
    "    dict: \"layer<i>_dec_self\" (B, U, U) and \"layer<i>_dec_cross\" (B, U, T')\n"
    "        attention weights of every layer that ran.\n";

// Both forward and score end up here. The encoder output is only read, so the same one can serve
// many calls with different targets.
py::object EncoderDecoderTransformer_decode(Call &call) {
    py::object self = call[0];
    const py::object &padded_targets = call[1];
    const py::object &encoder_output = call[2];
    const py::object &target_lengths = call[3];
    const py::object &pad_mask_src = call[4];

    // Missing lengths mean no target padding mask, which is right for prompts without padding and
    // is how score calls this method.
    py::object pad_mask_tgt = is_none(target_lengths) ? py::object(py::none())
                                                      : call.global("PadMask")(padded_targets, target_lengths);
    // Within this class the warning is reached only by calling decode directly on a model in
    // training: forward raises for missing lengths before it gets here, and score refuses training
    // mode.
    if (is_none(pad_mask_tgt) && truthy(self.attr("training")))
        call.global("warnings").attr("warn")(kNoTargetMask);
    // Built whether or not lengths were given, so the decoder cannot look ahead in either case.
    py::object causal_mask = call.global("CausalMask")(padded_targets);  // (U, U)

    py::object x_dec = self.attr("target_embedding")(padded_targets);  // (B, U, D)
    // Skipping the encoding here is independent of the encoder's flag.
    if (!truthy(self.attr("skip_decoder_pe"))) x_dec = self.attr("positional_encoding")(x_dec);
    x_dec = self.attr("dropout")(x_dec);

    py::dict running_att;
    size_t i = 0;
    // Each layer that runs receives the previous x_dec but the same encoder_output, so skipping a
    // decoder layer loses one round of cross-attention and leaves the source itself unchanged.
    for (py::handle layer : self.attr("dec_layers")) {
        if (!skip_layer(call, self)) {
            // x_dec, self_attn, cross_attn = layer(x_dec, encoder_output, dec_key_padding_mask=...,
            //                                      enc_key_padding_mask=..., attn_mask=...)
            auto out = unpack(layer(x_dec, encoder_output, "dec_key_padding_mask"_a = pad_mask_tgt,
                                    "enc_key_padding_mask"_a = pad_mask_src, "attn_mask"_a = causal_mask),
                              3);
            // A decoder layer returns three values where an encoder layer returns two, so it adds
            // two entries: with two layers that ran, the dictionary has "layer1_dec_self",
            // "layer1_dec_cross", "layer2_dec_self" and "layer2_dec_cross".
            x_dec = out[0];
            running_att[layer_key(i, "_dec_self")] = out[1];
            running_att[layer_key(i, "_dec_cross")] = out[2];
        }
        // Outside the condition for the same reason as in the other loops: keys must not shift
        // when a layer is skipped.
        ++i;
    }

    x_dec = self.attr("decoder_norm")(x_dec);
    // With weight tying this multiplies by the embedding matrix itself, so the scores compare the
    // decoder state with each token's embedding, plus the projection's bias.
    py::object seq_out = self.attr("final_linear")(x_dec);  // (B, U, C)
    return py::make_tuple(seq_out, running_att);
}

const char *const EncoderDecoderTransformer_forward_doc =
    "Encode the frames and decode the targets against them.\n"
    "\n"
    "Args:\n"
    "    padded_sources (torch.Tensor): features, (B, T, input_dim).\n"
    "    padded_targets (torch.Tensor): decoder input ids, (B, U).\n"
    "    source_lengths (torch.Tensor, optional): valid frames per utterance, (B,);\n"
    "        required in training.\n"
    "    target_lengths (torch.Tensor, optional): valid ids per row, (B,); required in\n"
    "        training.\n"
    "\n"
    "Returns:\n"
    "    torch.Tensor: raw logits, (B, U, num_classes).\n"
    "    dict: the encoder's attention weights, then the decoder's.\n"
    "    dict: the CTC inputs, \"log_probs\" (T', B, num_classes) and \"lengths\" (B,).\n";

// encode runs first and hands its output and mask to decode. Both are looked up on self, so a
// subclass that overrides either one changes forward as well, provided it keeps the number and
// order of the results.
py::object EncoderDecoderTransformer_forward(Call &call) {
    py::object self = call[0];
    const py::object &source_lengths = call[3];
    const py::object &target_lengths = call[4];
    // The target lengths are tested first, so when both are missing the error names
    // target_lengths.
    if (truthy(self.attr("training")) && is_none(target_lengths)) raise(PyExc_ValueError, kTargetLengthsRequired);
    // Outside training neither test applies, and source_lengths goes on to encode as given.
    if (truthy(self.attr("training")) && is_none(source_lengths)) raise(PyExc_ValueError, kSourceLengthsRequired);

    // encoder_output, pad_mask_src, enc_running_att, ctc_inputs = self.encode(padded_sources, source_lengths)
    auto enc = unpack(self.attr("encode")(call[1], source_lengths), 4);
    // seq_out, dec_running_att = self.decode(padded_targets, encoder_output, target_lengths, pad_mask_src)
    auto dec = unpack(self.attr("decode")(call[2], enc[0], target_lengths, enc[1]), 2);

    // running_att = {**enc_running_att, **dec_running_att}
    py::dict running_att;
    // The encoder's entries go in first and the decoder's after them. No key can overwrite another
    // because the suffixes differ: "_enc_self" on one side, "_dec_self" and "_dec_cross" on the
    // other. PyDict_Update returns -1 with the Python error set, and that error is passed on.
    for (const py::object &part : {enc[2], dec[1]})
        if (PyDict_Update(running_att.ptr(), part.ptr()) < 0) rethrow();
    return py::make_tuple(dec[0], running_att, enc[3]);
}

const char *const EncoderDecoderTransformer_score_doc =
    "Scores of the token after each prompt, given the encoder output (evaluation mode only).\n"
    "\n"
    "Args:\n"
    "    batch_prompts (torch.Tensor): unpadded id prefixes of equal length, (B, t).\n"
    "    encoder_output (torch.Tensor): encoder output, (B, T', d_model).\n"
    "    pad_mask_src (torch.Tensor or None): source padding mask, (B, T').\n"
    "\n"
    "Returns:\n"
    "    torch.Tensor: raw logits of the last position, (B, num_classes).\n";

// The encoder does not run here. A search encodes the utterance once and calls this for each
// longer prefix, while the decoder recomputes the whole prefix every time.
py::object EncoderDecoderTransformer_score(Call &call) {
    py::object self = call[0];
    // In training mode layer drop and dropout would make the scores random, and decode would only
    // warn about the missing lengths, so the mode is refused at the start.
    if (truthy(self.attr("training"))) raise(PyExc_ValueError, kScoreInTraining);
    // seq_out, _ = self.decode(batch_prompts, encoder_output, None, pad_mask_src)
    auto out = unpack(self.attr("decode")(call[1], call[2], py::none(), call[3]), 2);
    // For 4 prefixes of 7 ids, decode gives (4, 7, num_classes) and this keeps (4, num_classes),
    // the scores for the eighth id.
    return last_position(out[0]);
}

const char *const from_pretrained_decoder_doc =
    "Build a recogniser from ``config`` and start its decoder from a language-model\n"
    "checkpoint.\n"
    "\n"
    "The token embedding, the output projection, the final decoder norm and the\n"
    "self-attention and feed-forward blocks of the first decoder layers take the\n"
    "checkpoint's values; everything else keeps its fresh initialisation.\n"
    "\n"
    "Args:\n"
    "    decoder_checkpoint_path (str): checkpoint of a DecoderOnlyTransformer, a\n"
    "        dictionary whose \"model_state_dict\" holds the model's state; loaded with\n"
    "        weights_only=True.\n"
    "    config (dict): the constructor's keyword arguments.\n"
    "\n"
    "Returns:\n"
    "    EncoderDecoderTransformer: the new model (an instance of the class called on).\n"
    "    dict: \"transferred\" and \"new\", lists of (name, parameter) pairs.\n";

// A full model is built first and some of its parameters are then overwritten in place, module by
// module. The parameters copied are recorded along the way, and whatever was not recorded is
// reported as new.
py::object EncoderDecoderTransformer_from_pretrained_decoder(Call &call) {
    // This is the class the method was called on, so a subclass gets an instance of itself.
    py::object cls = call[0];
    py::object decoder_checkpoint_path = as_str(call[1], "decoder_checkpoint_path");
    py::object config = as_dict(call[2], "config");

    call.print("\n=== Initializing Encoder-Decoder from Pretrained Decoder ===");
    call.print(py::str("Loading checkpoint from: ") + decoder_checkpoint_path);
    // The model is complete, with fresh weights, before the checkpoint is opened. Parts the
    // checkpoint does not cover simply keep these values.
    call.print("\nCreating new encoder-decoder model...");
    // model = cls(**config)
    py::object model = invoke({cls, kwargs(config)});

    call.print("Loading pretrained decoder weights...");
    // checkpoint = torch.load(decoder_checkpoint_path, map_location="cpu", weights_only=True)
    py::object checkpoint = call.global("torch").attr("load")(decoder_checkpoint_path, "map_location"_a = "cpu",
                                                              "weights_only"_a = true);
    // Only this entry is used; anything else stored in the checkpoint is ignored.
    py::object decoder_state_dict = getitem(checkpoint, py::str("model_state_dict"));

    // The first list is filled while copying and the second by elimination at the end. Both hold
    // the model's own parameter objects and not copies.
    py::list transferred;
    py::list fresh;

    // def transfer_module_weights(target_module, prefix): ...
    auto transfer_module_weights = [&](py::object target_module, const std::string &prefix_text) {
        // Prefixes end in a dot on purpose: "dec_layers.1." does not match keys that begin with
        // "dec_layers.10.", so layer 1 cannot pick up the weights of layer 10.
        py::str prefix(prefix_text);
        // module_state_dict = {k.replace(prefix, ""): v for k, v in decoder_state_dict.items() if k.startswith(prefix)}
        py::dict module_state_dict;
        // The keys are cut down to the names the target module uses for itself. With the prefix
        // "norm.", "norm.weight" becomes "weight"; a key that merely contains "norm." further in
        // does not pass the startswith test.
        for (py::handle item : decoder_state_dict.attr("items")()) {
            auto kv = unpack(item, 2);
            if (truthy(kv[0].attr("startswith")(prefix))) module_state_dict[kv[0].attr("replace")(prefix, "")] = kv[1];
        }
        // param_count = sum(p.numel() for p in target_module.parameters())
        py::object param_count = int_(0);
        // The count comes from the receiving module and not from the checkpoint, and is only used
        // for the printed line.
        for (py::handle p : target_module.attr("parameters")()) param_count = param_count + p.attr("numel")();
        call.print(py::str("  - Transferring " + prefix_text + " (" + thousands(param_count) + " parameters)"));
        // load_state_dict is strict by default: a missing or extra key or a different shape raises
        // an error. So config must give the checkpoint's vocabulary size, width and feed-forward
        // size. The values are copied into the existing parameters, which keeps weight tying
        // intact and lets the search at the end compare objects.
        target_module.attr("load_state_dict")(module_state_dict);
        for (py::handle item : target_module.attr("named_parameters")()) {
            auto np = unpack(item, 2);
            // Names are recorded as the checkpoint spells them, so the decoder norm is listed as
            // "norm.weight" although the new model calls it "decoder_norm.weight".
            transferred.append(py::make_tuple(prefix + np[0], np[1]));
        }
    };

    // With weight tying the embedding and the projection are one matrix, so the second load writes
    // over the first and the values stored for final_linear are the ones kept.
    call.print("\nTransferring shared components:");
    transfer_module_weights(model.attr("target_embedding"), "target_embedding.");
    transfer_module_weights(model.attr("final_linear"), "final_linear.");
    // The one module whose name differs between the models: the language model's norm fills
    // decoder_norm.
    transfer_module_weights(model.attr("decoder_norm"), "norm.");

    // decoder_layers = {k.split(".")[1] for k in decoder_state_dict if k.startswith("dec_layers.")}
    py::set decoder_layers;
    // The second part of a key is the layer number, so a key starting with "dec_layers.11." adds
    // "11". Each layer has several keys, but the set keeps its number once, which makes the size
    // of the set the number of layers.
    for (py::handle k : decoder_state_dict)
        if (truthy(k.attr("startswith")("dec_layers."))) decoder_layers.add(getitem(k.attr("split")("."), int_(1)));
    // num_layers = min(model.num_decoder_blocks, len(decoder_layers))
    py::object num_layers = call.global("min")(model.attr("num_decoder_blocks"), py::len(decoder_layers));
    // The smaller of the two counts is used. A 12-layer checkpoint and 6 decoder blocks give 6,
    // and the checkpoint's last 6 layers are unused; a 4-layer checkpoint and 6 blocks give 4, and
    // blocks 5 and 6 stay fresh. The line prints this smaller number.
    call.print(py::str("\nTransferring decoder layers (found " + str(num_layers) + " layers):"));
    // i counts from 0, as the state dict keys do; 1 is added only for the printed text.
    for (py::handle i : call.global("range")(num_layers)) {
        // print(f"\nLayer {i + 1}/{num_layers}:")
        call.print(py::str("\nLayer " + str(i + int_(1)) + "/" + str(num_layers) + ":"));
        py::object layer = getitem(model.attr("dec_layers"), i);
        // Only the two sublayers that the language model's layers also have are filled. The
        // cross_attn of these layers has no source in the checkpoint and stays fresh.
        transfer_module_weights(layer.attr("self_attn"), "dec_layers." + str(i) + ".self_attn.");
        transfer_module_weights(layer.attr("ffn"), "dec_layers." + str(i) + ".ffn.");
    }

    call.print("\nCollecting new parameters...");
    // Goes over the whole model, so the result also covers the front end, the encoder, the CTC
    // head and any decoder blocks beyond those copied.
    for (py::handle item : model.attr("named_parameters")()) {
        auto np = unpack(item, 2);
        bool found = false;
        // Parameters are matched by object identity. Names would not do, since the recorded ones
        // follow the checkpoint, and comparing tensors with == gives a tensor of element results
        // and not one answer.
        for (py::handle entry : transferred)
            if (PyTuple_GET_ITEM(entry.ptr(), 1) == np[1].ptr()) { found = true; break; }
        if (!found) fresh.append(py::make_tuple(np[0], np[1]));
    }
    call.print("\n=== Initialization Complete ===");

    // The lists can be turned into optimizer groups with different learning rates. With weight
    // tying the shared matrix stands in "transferred" twice, once under each module's name, so a
    // caller has to remove the repeat before giving the list to an optimizer.
    py::dict param_info;
    param_info["transferred"] = transferred;
    param_info["new"] = fresh;
    return py::make_tuple(model, param_info);
}

const char *const log_param_groups_doc =
    "Print each parameter group's size, trainable size and learning-rate factor,\n"
    "then the totals.\n"
    "\n"
    "Args:\n"
    "    param_groups (list): groups with \"params\", \"name\" and \"lr_factor\".\n";

// The figures come from the groups alone; the model is not consulted, so parameters left out of
// every group do not show in the totals.
py::object EncoderDecoderTransformer_log_param_groups(Call &call) {
    py::object param_groups = as_list(call[1], "param_groups");
    call.print("\nParameter groups:");
    // The sums are Python integers and so cannot overflow, however large the model.
    py::object total_params = int_(0);
    py::object total_trainable = int_(0);
    for (py::handle group : param_groups) {
        // num_params = sum(p.numel() for p in group["params"])
        py::object num_params = int_(0);
        // group["params"] is walked twice, here and for the trainable count. It has to be a list
        // or something else that can be iterated again; a generator would be used up here and
        // leave the trainable count at 0.
        for (py::handle p : getitem(group, py::str("params"))) num_params = num_params + p.attr("numel")();
        // trainable = sum(p.numel() for p in group["params"] if p.requires_grad)
        py::object trainable = int_(0);
        // Frozen parameters count in the first figure but not in this one: a frozen 1000 by 512
        // matrix adds 512000 to the size and 0 to the trainable size.
        for (py::handle p : getitem(group, py::str("params")))
            if (truthy(p.attr("requires_grad"))) trainable = trainable + p.attr("numel")();
        // Groups are added up as they come, so a parameter that sits in two groups is counted
        // twice.
        total_params = total_params + num_params;
        total_trainable = total_trainable + trainable;
        call.print(py::str("\n" + str(getitem(group, py::str("name"))) + ":"));
        call.print(py::str("  Parameters: " + thousands(num_params)));
        call.print(py::str("  Trainable: " + thousands(trainable)));
        // The factor is only printed; applying it to a learning rate is left to the caller.
        call.print(py::str("  LR factor: " + str(getitem(group, py::str("lr_factor")))));
    }
    call.print(py::str("\nTotal parameters: " + thousands(total_params)));
    call.print(py::str("Total trainable: " + thousands(total_trainable)));
    return py::none();
}

// The two Literal and bool style options differ in handling: reduction_method is annotated but
// passed on as given, while the flags are converted by the constructor. The last four parameters
// have defaults, so older configs without them still work as keyword arguments.
const FunctionSpec asr_init_spec{
    "__init__",
    {"self", Param("input_dim").ann("int"), Param("time_reduction").ann("int"),
     Param("reduction_method").ann("Literal['lstm', 'conv', 'both']"), Param("num_encoder_blocks").ann("int"),
     Param("num_encoder_heads").ann("int"), Param("d_ff_encoder").ann("int"), Param("num_decoder_blocks").ann("int"),
     Param("num_decoder_heads").ann("int"), Param("d_ff_decoder").ann("int"), Param("d_model").ann("int"),
     Param("dropout").ann("float"), Param("max_len").ann("int"), Param("num_classes").ann("int"),
     Param("weight_tying", false).ann("bool"), Param("layer_drop_rate", 0.0).ann("float"),
     Param("skip_encoder_pe", false).ann("bool"), Param("skip_decoder_pe", false).ann("bool")},
    nullptr,
    EncoderDecoderTransformer___init__,
    Kind::Method};
const FunctionSpec asr_encode_spec{"encode",
                                   {"self", Param("padded_sources").ann("torch.Tensor"),
                                    Param("source_lengths").ann("torch.Tensor")},
                                   encode_doc, EncoderDecoderTransformer_encode, Kind::Method,
                                   "Tuple[torch.Tensor, torch.Tensor, dict, dict]"};
// forward and score pass these by position, so the order of encoder_output, target_lengths and
// pad_mask_src must match theirs.
const FunctionSpec asr_decode_spec{"decode",
                                   {"self", Param("padded_targets").ann("torch.Tensor"),
                                    Param("encoder_output").ann("torch.Tensor"),
                                    Param("target_lengths", nullptr).ann("Optional[torch.Tensor]"),
                                    Param("pad_mask_src", nullptr).ann("Optional[torch.Tensor]")},
                                   decode_doc, EncoderDecoderTransformer_decode, Kind::Method,
                                   "Tuple[torch.Tensor, dict]"};
// Both inputs come first and both lengths after them, so a positional call is sources, targets,
// source lengths, target lengths.
const FunctionSpec asr_forward_spec{"forward",
                                    {"self", Param("padded_sources").ann("torch.Tensor"),
                                     Param("padded_targets").ann("torch.Tensor"),
                                     Param("source_lengths", nullptr).ann("Optional[torch.Tensor]"),
                                     Param("target_lengths", nullptr).ann("Optional[torch.Tensor]")},
                                    EncoderDecoderTransformer_forward_doc, EncoderDecoderTransformer_forward,
                                    Kind::Method, "Tuple[torch.Tensor, dict, dict]"};
// pad_mask_src may be None but has no default, so a caller has to state openly that the source has
// no padding.
const FunctionSpec asr_score_spec{"score",
                                  {"self", Param("batch_prompts").ann("torch.Tensor"),
                                   Param("encoder_output").ann("torch.Tensor"),
                                   Param("pad_mask_src").ann("Optional[torch.Tensor]")},
                                  EncoderDecoderTransformer_score_doc, EncoderDecoderTransformer_score,
                                  Kind::Method, "torch.Tensor"};
// Registered as a class method, which is why the function finds the class and not an instance at
// call[0].
const FunctionSpec asr_from_pretrained_spec{"from_pretrained_decoder",
                                            {"cls", Param("decoder_checkpoint_path").ann("str"),
                                             Param("config").ann("dict")},
                                            from_pretrained_decoder_doc,
                                            EncoderDecoderTransformer_from_pretrained_decoder, Kind::ClassMethod,
                                            "Tuple['EncoderDecoderTransformer', dict]"};
const FunctionSpec asr_log_param_groups_spec{"log_param_groups", {"self", Param("param_groups").ann("list")},
                                             log_param_groups_doc, EncoderDecoderTransformer_log_param_groups,
                                             Kind::Method, "None"};
const ClassSpec EncoderDecoderTransformer_spec{
    "EncoderDecoderTransformer",
    EncoderDecoderTransformer_doc,
    {&asr_init_spec, &asr_encode_spec, &asr_decode_spec, &asr_forward_spec, &asr_score_spec,
     &asr_from_pretrained_spec, &asr_log_param_groups_spec}};

// ===========================================================================
// Demonstration inputs

const char *const get_decoder_only_inputs_doc =
    "Make a random batch of 8 token sequences.\n"
    "\n"
    "Args:\n"
    "    max_len (int, optional): ids per sequence. Default: 300.\n"
    "    num_classes (int, optional): ids are drawn below this. Default: 10000.\n"
    "\n"
    "Returns:\n"
    "    torch.Tensor: int64 ids, (8, max_len).\n"
    "    torch.Tensor: float lengths, (8,), all max_len.\n";

const char *const get_encoder_decoder_inputs_doc =
    "Make a random batch of 8 token sequences for the recogniser's decoder.\n"
    "\n"
    "Args:\n"
    "    max_len (int, optional): ids per sequence. Default: 300.\n"
    "    num_classes (int, optional): ids are drawn below this. Default: 10000.\n"
    "\n"
    "Returns:\n"
    "    torch.Tensor: int64 ids, (8, max_len).\n"
    "    torch.Tensor: float lengths, (8,), all max_len.\n";

// One body serves both public input functions. With the defaults it gives ids from 0 to 9999, as
// randint excludes its upper bound, in a batch of shape (8, 300). All 8 lengths equal max_len, so
// nothing in the batch counts as padding.
py::object random_token_batch(Call &call) {
    py::object max_len = as_int(call[0], "max_len");
    py::object num_classes = as_int(call[1], "num_classes");
    py::object batch_size = int_(8);
    py::object torch = call.global("torch");
    // padded_targets = torch.randint(0, num_classes, (batch_size, max_len))   # (8, max_len)
    py::object padded_targets = torch.attr("randint")(0, num_classes, py::make_tuple(batch_size, max_len));
    // source_lengths = torch.ones(batch_size) * max_len                       # (8,)
    py::object source_lengths = torch.attr("ones")(batch_size) * max_len;
    return py::make_tuple(padded_targets, source_lengths);
}

const FunctionSpec get_decoder_only_inputs_spec{"get_decoder_only_inputs",
                                                {Param("max_len", 300).ann("int"),
                                                 Param("num_classes", 10000).ann("int")},
                                                get_decoder_only_inputs_doc, random_token_batch, Kind::Function,
                                                "Tuple[torch.Tensor, torch.Tensor]"};
// Shares its function with the spec above; only the name and the docstring differ. Neither makes
// speech frames, so a run of the recogniser needs its sources from elsewhere.
const FunctionSpec get_encoder_decoder_inputs_spec{"get_encoder_decoder_inputs",
                                                   {Param("max_len", 300).ann("int"),
                                                    Param("num_classes", 10000).ann("int")},
                                                   get_encoder_decoder_inputs_doc, random_token_batch,
                                                   Kind::Function, "Tuple[torch.Tensor, torch.Tensor]"};

const char *const test_decoder_only_doc =
    "Build a decoder-only language model of demonstration size and print its layer\n"
    "summary for a random batch of 8 sequences.\n"
    "\n"
    "Args:\n"
    "    num_layers (int, optional): Default: 12.\n"
    "    num_heads (int, optional): Default: 8.\n"
    "    d_model (int, optional): Default: 512.\n"
    "    d_ff (int, optional): Default: 2048.\n"
    "    dropout (float, optional): Default: 0.1.\n"
    "    max_len (int, optional): sequence length of the batch. Default: 300.\n"
    "    num_classes (int, optional): vocabulary size. Default: 1000.\n";

// In this parameter list num_heads stands before d_model, the reverse of the model's constructor.
py::object test_decoder_only(Call &call) {
    py::object num_layers = as_int(call[0], "num_layers");
    py::object num_heads = as_int(call[1], "num_heads");
    py::object d_model = as_int(call[2], "d_model");
    py::object d_ff = as_int(call[3], "d_ff");
    py::object dropout = as_float(call[4]);
    py::object max_len = as_int(call[5], "max_len");
    py::object num_classes = as_int(call[6], "num_classes");
    // padded_targets, target_lengths = get_decoder_only_inputs(max_len, num_classes)
    auto inputs = unpack(call.global("get_decoder_only_inputs")(max_len, num_classes), 2);
    // The arguments are put into the constructor's order here, d_model before num_heads. The batch
    // was drawn with the same num_classes, so each id has a row in the embedding, and its length
    // equals the max_len given to the positional encoding. Weight tying and layer drop keep their
    // defaults, both off.
    py::object model =
        call.global("DecoderOnlyTransformer")(num_layers, d_model, num_heads, d_ff, dropout, max_len, num_classes);
    // The list supplies forward's two arguments in order, ids and then lengths, so the pass has
    // its lengths in training mode as well.
    py::list input_data;
    input_data.append(inputs[0]);
    input_data.append(inputs[1]);
    call.global("summary")(model, "input_data"_a = input_data);
    return py::none();
}

const FunctionSpec test_decoder_only_spec{"test_decoder_only",
                                          {Param("num_layers", 12).ann("int"), Param("num_heads", 8).ann("int"),
                                           Param("d_model", 512).ann("int"), Param("d_ff", 2048).ann("int"),
                                           Param("dropout", 0.1).ann("float"), Param("max_len", 300).ann("int"),
                                           Param("num_classes", 1000).ann("int")},
                                          test_decoder_only_doc, test_decoder_only};

// ===========================================================================
// Module

const char *const module_doc =
    "The transformer models.\n"
    "\n"
    "DecoderOnlyTransformer is the language model: a pre-LN decoder stack over token\n"
    "ids that scores the next token.  EncoderDecoderTransformer is the speech\n"
    "recogniser: speech front end, encoder stack with a CTC head and cross-attention\n"
    "decoder stack; from_pretrained_decoder starts its decoder from a language-model\n"
    "checkpoint.  Both have layer drop and optional weight tying.\n"
    "get_decoder_only_inputs, get_encoder_decoder_inputs and test_decoder_only build\n"
    "random token batches and a demonstration model.\n";

// The names bound here are the ones the functions above look up through call.global when they run,
// so a renamed or dropped import only fails once the function that needs it is called.
void init(py::module_ &m) {
    import_as(m, "torch.nn", "nn");
    import(m, "torch");
    import(m, "random");
    // These three are used only in the annotation strings of the specs.
    import_from(m, "typing", {"Tuple", "Optional", "Literal"});
    import_from(m, "masks", {"PadMask", "CausalMask"}, 1);
    import_from(m, "positional_encoding", {"PositionalEncoding"}, 1);
    // The names must match the strings given to layer_list in the two constructors.
    import_from(m, "decoder_blocks", {"SelfAttentionDecoderLayer", "CrossAttentionDecoderLayer"}, 1);
    import_from(m, "encoder_blocks", {"SelfAttentionEncoderLayer"}, 1);
    import_from(m, "speech_frontend", {"SpeechFrontend"}, 1);
    import(m, "warnings");
    // Only test_decoder_only uses summary, but it is brought in with the other imports when the
    // module is set up.
    import_from(m, "torchinfo", {"summary"});
    // Needs the nn import from the top of this function, so it cannot move above it.
    py::tuple bases = py::make_tuple(m.attr("nn").attr("Module"));
    // Once made, the classes are module globals like the imports, which is how test_decoder_only
    // finds DecoderOnlyTransformer.
    make_class(m, DecoderOnlyTransformer_spec, bases);
    make_class(m, EncoderDecoderTransformer_spec, bases);
    def(m, get_decoder_only_inputs_spec);
    def(m, get_encoder_decoder_inputs_spec);
    def(m, test_decoder_only_spec);
    // if __name__ == "__main__": test_decoder_only()
    // (an extension module is not run as a script; the demonstration is called by hand)
}

}  // namespace

BRIDGE_MODULE(transformers, module_doc, init)
