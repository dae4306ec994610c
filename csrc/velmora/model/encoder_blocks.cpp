// velmora.model.encoder_blocks: the pre-normalisation self-attention encoder layer.
//
// The layer chains the self-attention and feed-forward sublayers; they hold
// the normalisation, the residual connections and the dropout.
#include "bridge.h"
#include "sublayer_chain.h"

namespace {

using namespace bridge;

const char *const SelfAttentionEncoderLayer_doc =
    "Pre-LN encoder layer: bidirectional self-attention, then a feed-forward step.\n"
    "\n"
    "Args:\n"
    "    d_model (int): model width.\n"
    "    num_heads (int): attention heads.\n"
    "    d_ff (int): hidden width of the feed-forward step.\n"
    "    dropout (float, optional): dropout of both sublayers. Default: 0.1.\n";

const char *const forward_doc =
    "Run one encoder layer.\n"
    "\n"
    "Args:\n"
    "    x (torch.Tensor): the sequence, (B, T, d_model).\n"
    "    key_padding_mask (torch.Tensor, optional): (B, T), True at padded positions.\n"
    "\n"
    "Returns:\n"
    "    torch.Tensor: the new sequence, (B, T, d_model).\n"
    "    torch.Tensor: the self-attention weights, (B, T, T).\n";

// ---------------------------------------------------------------------------
// SelfAttentionEncoderLayer

py::object SelfAttentionEncoderLayer___init__(Call &call) { return velmora_layers::build_sublayers(call, false); }

py::object SelfAttentionEncoderLayer_forward(Call &call) {
    // The attention sublayer runs first and must hand back a pair, since its result is unpacked
    // into two values. Only the first value goes on into the feed-forward sublayer; the second,
    // the weights, bypasses that step. `self_attn` and `ffn` are looked up on the instance by
    // name, so `build_sublayers` has to have set both before the first call.
    py::object self = call[0];
    // x, mha_attn_weights = self.self_attn(x, key_padding_mask=key_padding_mask)
    auto attn = unpack(invoke({method(self, "self_attn"), call[1], kw("key_padding_mask", call[2])}), 2);
    // x = self.ffn(x)
    py::object x = invoke({method(self, "ffn"), attn[0]});
    // The weights leave exactly as the attention sublayer gave them, and the caller gets a pair
    // with or without a mask.
    return py::make_tuple(x, attn[1]);
}

const FunctionSpec init_spec{"__init__", velmora_layers::layer_params(), nullptr,
                             SelfAttentionEncoderLayer___init__, Kind::Method};
// The order of this list fixes the indices used in the body: self is `call[0]`, x is `call[1]` and
// the mask is `call[2]`. When the mask is left out, its default is still forwarded to the
// attention sublayer by keyword.
const FunctionSpec forward_spec{"forward",
                                {"self", Param("x").ann("torch.Tensor"),
                                 Param("key_padding_mask", nullptr).ann("Optional[torch.Tensor]")},
                                forward_doc,
                                SelfAttentionEncoderLayer_forward,
                                Kind::Method,
                                "Tuple[torch.Tensor, torch.Tensor]"};
const ClassSpec SelfAttentionEncoderLayer_spec{"SelfAttentionEncoderLayer", SelfAttentionEncoderLayer_doc,
                                               {&init_spec, &forward_spec}};

const char *const module_doc =
    "The pre-normalisation encoder layer of the speech recogniser.\n"
    "\n"
    "SelfAttentionEncoderLayer runs self-attention over the whole sequence (no\n"
    "causal mask), then the feed-forward step.  The sublayers of\n"
    "velmora.model.sublayers hold the layer norms, residual connections and dropout.\n";

void init(py::module_ &m) {
    import_as(m, "torch.nn", "nn");
    import(m, "torch");
    import_from(m, "typing", {"Tuple", "Optional"});
    // The trailing 1 is the relative import level, so the name resolves to
    // `velmora.model.sublayers`, next to this module.
    import_from(m, "sublayers", {"SelfAttentionLayer", "FeedForwardLayer"}, 1);
    // The base class is read from the module's own `nn` attribute, so the `torch.nn` import has to
    // run before this line.
    make_class(m, SelfAttentionEncoderLayer_spec, py::make_tuple(m.attr("nn").attr("Module")));
}

}  // namespace

BRIDGE_MODULE(encoder_blocks, module_doc, init)
