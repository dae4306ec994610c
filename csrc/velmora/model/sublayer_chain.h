// The construction shared by the encoder and decoder layers: the sizes and
// the dropout converted in argument order, nn.Module initialised, then the
// sublayers built positionally and registered in order.  `self_attn` and
// `ffn` come from the same arguments in every layer class, so their weights
// fit from one layer class into another.
#pragma once

#include "bridge.h"

namespace velmora_layers {

using namespace bridge;

// __init__(self, d_model, num_heads, d_ff, dropout=0.1); with `with_cross`
// a `cross_attn` child goes between `self_attn` and `ffn`.
inline py::object build_sublayers(Call &call, bool with_cross) {
    py::object self = call[0];
    py::object d_model = as_int(call[1], "d_model");
    py::object num_heads = as_int(call[2], "num_heads");
    py::object d_ff = as_int(call[3], "d_ff");
    py::object dropout = as_float(call[4]);
    invoke({method(call.super(self), "__init__")});
    self.attr("self_attn") = invoke({call.global("SelfAttentionLayer"), d_model, num_heads, dropout});
    if (with_cross) self.attr("cross_attn") = invoke({call.global("CrossAttentionLayer"), d_model, num_heads, dropout});
    self.attr("ffn") = invoke({call.global("FeedForwardLayer"), d_model, d_ff, dropout});
    return py::none();
}

// The constructor's parameter list.
inline std::vector<Param> layer_params() {
    return {"self", Param("d_model").ann("int"), Param("num_heads").ann("int"), Param("d_ff").ann("int"),
            Param("dropout", 0.1).ann("float")};
}

}  // namespace velmora_layers
