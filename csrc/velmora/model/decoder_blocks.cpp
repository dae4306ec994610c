// velmora.model.decoder_blocks: the pre-normalisation decoder layers.
//
// SelfAttentionDecoderLayer (the language model's layer) and
// CrossAttentionDecoderLayer (the recogniser's) register `self_attn` and `ffn`
// alike, built from the same arguments, so a language model's layer weights
// load into a recogniser's decoder layer child by child.
#include "bridge.h"
#include "sublayer_chain.h"

namespace {

using namespace bridge;
using velmora_layers::build_sublayers;

const char *const SelfAttentionDecoderLayer_doc =
    "Pre-LN decoder layer: masked self-attention, then a feed-forward step.\n"
    "\n"
    "Args:\n"
    "    d_model (int): model width.\n"
    "    num_heads (int): attention heads.\n"
    "    d_ff (int): hidden width of the feed-forward step.\n"
    "    dropout (float, optional): dropout of every sublayer. Default: 0.1.\n";

// In a causal mask for T = 3, row 0 is [False, True, True], row 1 [False, False, True] and row 2
// all False, so each position attends to itself and to earlier ones.
const char *const SelfAttentionDecoderLayer_forward_doc =
    "Run one decoder layer.\n"
    "\n"
    "Args:\n"
    "    x (torch.Tensor): the target sequence, (B, T, d_model).\n"
    "    key_padding_mask (torch.Tensor, optional): (B, T), True at padded positions.\n"
    "    attn_mask (torch.Tensor, optional): causal mask (T, T), True above the diagonal.\n"
    "\n"
    "Returns:\n"
    "    torch.Tensor: the new sequence, (B, T, d_model).\n"
    "    torch.Tensor: the self-attention weights, (B, T, T).\n";

const char *const CrossAttentionDecoderLayer_doc =
    "Pre-LN decoder layer: masked self-attention, cross-attention to the encoder\n"
    "output, then a feed-forward step.\n"
    "\n"
    "Args:\n"
    "    d_model (int): model width.\n"
    "    num_heads (int): attention heads.\n"
    "    d_ff (int): hidden width of the feed-forward step.\n"
    "    dropout (float, optional): dropout of every sublayer. Default: 0.1.\n";

// The two padding masks differ in width: one follows the decoder length, the other the encoder
// length. If T_dec equals T_enc, swapping them would not show up as a shape error.
const char *const CrossAttentionDecoderLayer_forward_doc =
    "Run one decoder layer over the encoder output.\n"
    "\n"
    "Args:\n"
    "    x (torch.Tensor): the decoder sequence, (B, T_dec, d_model).\n"
    "    enc_output (torch.Tensor): the encoder output, (B, T_enc, d_model).\n"
    "    dec_key_padding_mask (torch.Tensor, optional): (B, T_dec), for the self-attention.\n"
    "    enc_key_padding_mask (torch.Tensor, optional): (B, T_enc), for the cross-attention.\n"
    "    attn_mask (torch.Tensor, optional): causal mask (T_dec, T_dec), self-attention only.\n"
    "\n"
    "Returns:\n"
    "    torch.Tensor: the new decoder sequence, (B, T_dec, d_model).\n"
    "    torch.Tensor: the self-attention weights, (B, T_dec, T_dec).\n"
    "    torch.Tensor: the cross-attention weights, (B, T_dec, T_enc).\n";

// ---------------------------------------------------------------------------
// SelfAttentionDecoderLayer

py::object SelfAttentionDecoderLayer___init__(Call &call) { return build_sublayers(call, false); }

// Chains the two children: the sequence from the attention feeds the feed-forward step, while the
// weights bypass it. Nothing is normalised or added here, so any norm or residual sum has to
// happen inside the children. Both masks are passed on by keyword just as they arrived.
py::object SelfAttentionDecoderLayer_forward(Call &call) {
    py::object self = call[0];
    // x, mha_attn_weights = self.self_attn(x, key_padding_mask=..., attn_mask=...)
    auto attn = unpack(
        invoke({method(self, "self_attn"), call[1], kw("key_padding_mask", call[2]), kw("attn_mask", call[3])}), 2);
    // x = self.ffn(x)
    py::object x = invoke({method(self, "ffn"), attn[0]});
    // The second value is the attention's own output, untouched by the feed-forward step.
    return py::make_tuple(x, attn[1]);
}

// ---------------------------------------------------------------------------
// CrossAttentionDecoderLayer

py::object CrossAttentionDecoderLayer___init__(Call &call) { return build_sublayers(call, true); }

// Runs three children in a fixed order, each taking the sequence the previous one produced:
// self-attention, then cross-attention, then feed-forward. Slot 3 masks decoder padding, slot 4
// encoder padding, and slot 5 is the causal mask. The cross-attention gets None as its attn_mask,
// because a (T_dec, T_dec) mask does not fit weights of shape (T_dec, T_enc) and every decoder
// position may look at the whole encoder output.
py::object CrossAttentionDecoderLayer_forward(Call &call) {
    py::object self = call[0];
    // Used by the cross-attention alone. It is passed through unchanged, so the layer returns no
    // new version of it.
    const py::object &enc_output = call[2];
    // x, self_attn_weights = self.self_attn(x, key_padding_mask=dec_key_padding_mask, attn_mask=attn_mask)
    auto self_attn = unpack(
        invoke({method(self, "self_attn"), call[1], kw("key_padding_mask", call[3]), kw("attn_mask", call[5])}), 2);
    // x, cross_attn_weights = self.cross_attn(x, enc_output, key_padding_mask=enc_key_padding_mask, attn_mask=None)
    auto cross_attn = unpack(invoke({method(self, "cross_attn"), self_attn[0], enc_output,
                                     kw("key_padding_mask", call[4]), kw("attn_mask", py::none())}),
                             2);
    // x = self.ffn(x)
    py::object x = invoke({method(self, "ffn"), cross_attn[0]});
    // Both weight tensors are returned separately because their last axes differ. With B = 2,
    // T_dec = 5 and T_enc = 40 they are (2, 5, 5) and (2, 5, 40).
    return py::make_tuple(x, self_attn[1], cross_attn[1]);
}

// One parameter list serves both constructors, which keeps their signatures identical. It stands
// above the specs because namespace-scope objects in a source file are initialised from top to
// bottom, and the specs read it.
const std::vector<Param> layer_params = velmora_layers::layer_params();

const FunctionSpec self_init_spec{"__init__", layer_params, nullptr, SelfAttentionDecoderLayer___init__,
                                  Kind::Method};
// The position of each parameter fixes the slot that forward reads: x is 1, key_padding_mask 2,
// attn_mask 3. Both masks may be omitted.
const FunctionSpec self_forward_spec{"forward",
                                     {"self", Param("x").ann("torch.Tensor"),
                                      Param("key_padding_mask", nullptr).ann("Optional[torch.Tensor]"),
                                      Param("attn_mask", nullptr).ann("Optional[torch.Tensor]")},
                                     SelfAttentionDecoderLayer_forward_doc,
                                     SelfAttentionDecoderLayer_forward,
                                     Kind::Method,
                                     "Tuple[torch.Tensor, torch.Tensor]"};
const ClassSpec SelfAttentionDecoderLayer_spec{"SelfAttentionDecoderLayer", SelfAttentionDecoderLayer_doc,
                                               {&self_init_spec, &self_forward_spec}};

// Takes the same arguments as the self-attention layer's constructor; the two differ only in the
// flag they pass to build_sublayers, true here.
const FunctionSpec cross_init_spec{"__init__", layer_params, nullptr, CrossAttentionDecoderLayer___init__,
                                   Kind::Method};
// enc_output sits in slot 2 and has no default, which moves the masks to slots 3 to 5. A
// positional call written for the self-attention layer therefore does not carry over to this one.
const FunctionSpec cross_forward_spec{"forward",
                                      {"self", Param("x").ann("torch.Tensor"), Param("enc_output").ann("torch.Tensor"),
                                       Param("dec_key_padding_mask", nullptr).ann("Optional[torch.Tensor]"),
                                       Param("enc_key_padding_mask", nullptr).ann("Optional[torch.Tensor]"),
                                       Param("attn_mask", nullptr).ann("Optional[torch.Tensor]")},
                                      CrossAttentionDecoderLayer_forward_doc,
                                      CrossAttentionDecoderLayer_forward,
                                      Kind::Method,
                                      "Tuple[torch.Tensor, torch.Tensor, torch.Tensor]"};
const ClassSpec CrossAttentionDecoderLayer_spec{"CrossAttentionDecoderLayer", CrossAttentionDecoderLayer_doc,
                                                {&cross_init_spec, &cross_forward_spec}};

const char *const module_doc =
    "The pre-normalisation decoder layers.\n"
    "\n"
    "SelfAttentionDecoderLayer (masked self-attention, feed-forward) is the\n"
    "language model's layer; CrossAttentionDecoderLayer (masked self-attention,\n"
    "cross-attention to the encoder output, feed-forward) is the recogniser's.  Both\n"
    "name their children self_attn and ffn alike, so a language model's layer\n"
    "weights load into a recogniser's decoder layer child by child.\n";

// Fills the module's namespace first and creates the classes last, since their base is looked up
// through the nn name bound here.
void init(py::module_ &m) {
    import_as(m, "torch.nn", "nn");
    import(m, "torch");
    import_from(m, "typing", {"Tuple", "Optional"});
    import_from(m, "sublayers", {"SelfAttentionLayer", "CrossAttentionLayer", "FeedForwardLayer"}, 1);
    // Both classes derive from torch.nn.Module, which registers modules assigned as attributes as
    // children. That is what makes the sublayers' weights appear in a layer's state_dict under
    // names such as self_attn and ffn. The tuple is built once and shared.
    py::tuple bases = py::make_tuple(m.attr("nn").attr("Module"));
    make_class(m, SelfAttentionDecoderLayer_spec, bases);
    make_class(m, CrossAttentionDecoderLayer_spec, bases);
}

}  // namespace

BRIDGE_MODULE(decoder_blocks, module_doc, init)
