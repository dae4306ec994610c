// velmora.model.masks: the padding and causal attention masks.
//
// A mask is a bool tensor on the device of the batch it is built from; True
// marks a position that attention ignores.
#include "bridge.h"

namespace {

using namespace bridge;

const char *const PadMask_doc =
    "Create the key-padding mask of a padded batch.\n"
    "\n"
    "Args:\n"
    "    padded_input (torch.Tensor): padded batch, (N, T) token ids or (N, T, ...)\n"
    "        features; only its first two sizes and its device are read.\n"
    "    input_lengths (torch.Tensor): the N sequence lengths, (N,), on the same device.\n"
    "\n"
    "Returns:\n"
    "    torch.Tensor: bool mask (N, T); True at padded positions (t >= length),\n"
    "    False at real positions.\n";

const char *const CausalMask_doc =
    "Create the causal mask that keeps a position from attending to later ones.\n"
    "\n"
    "Args:\n"
    "    padded_input (torch.Tensor): batch of shape (N, T, ...); only its second size\n"
    "        and its device are read.\n"
    "\n"
    "Returns:\n"
    "    torch.Tensor: bool mask (T, T); entry (i, j) is True when j > i (the key lies\n"
    "    after the query and is ignored), False on and below the diagonal.\n";

// ---------------------------------------------------------------------------
// PadMask

py::object PadMask_impl(Call &call) {
    // The mask comes from broadcasting a row of time indices (1, T) against a column of lengths
    // (N, 1). With T = 4 and lengths [3, 1] the row 0 1 2 3 gives F F F T and F T T T. A length of
    // 0 masks its whole row, and a length of T or more masks nothing. T comes from the batch,
    // while the number of rows comes from `input_lengths`.
    const py::object &padded_input = call[0];
    const py::object &input_lengths = call[1];
    // N, T = padded_input.shape[:2]
    auto sizes = unpack(getitem(attr(padded_input, "shape"), py::slice(py::none(), py::int_(2), py::none())), 2);
    // indices = torch.arange(T, device=padded_input.device).unsqueeze(0)   # (1, T)
    py::object indices = invoke({method(call.global("torch"), "arange"), sizes[1], kw("device", attr(padded_input, "device"))});
    // The added leading axis lets the single row of indices serve every sequence without being
    // copied per row.
    indices = invoke({method(indices, "unsqueeze"), 0});
    // lengths = input_lengths.unsqueeze(1)                                  # (N, 1)
    py::object lengths = invoke({method(input_lengths, "unsqueeze"), 1});
    // mask = indices >= lengths                                              # (N, T)
    return compare(indices, lengths, Py_GE);
}

const FunctionSpec PadMask_spec{"PadMask", {"padded_input", "input_lengths"}, PadMask_doc, PadMask_impl};

// ---------------------------------------------------------------------------
// CausalMask

py::object CausalMask_impl(Call &call) {
    // Rows are queries and columns are keys. For T = 3 the rows are F T T, F F T and F F F, so the
    // last position may look at everything before it. The mask has no batch axis, because it
    // depends on T alone.
    const py::object &padded_input = call[0];
    // T = padded_input.shape[1]
    py::object T = getitem(attr(padded_input, "shape"), py::int_(1));
    // torch.triu(torch.ones(T, T, dtype=torch.bool, device=...), diagonal=1)   # (T, T)
    py::object triu = attr(call.global("torch"), "triu");
    // Starting from a boolean matrix of ones makes the result a bool mask directly, with no
    // comparison afterwards.
    py::object ones = invoke({method(call.global("torch"), "ones"), T, T, kw("dtype", attr(call.global("torch"), "bool")),
                              kw("device", attr(padded_input, "device"))});
    // `diagonal=1` keeps only the entries strictly above the main diagonal. With 0 the diagonal
    // would be True as well, and each position would be barred from attending to itself.
    return invoke({triu, ones, kw("diagonal", 1)});
}

const FunctionSpec CausalMask_spec{"CausalMask", {"padded_input"}, CausalMask_doc, CausalMask_impl};

const char *const module_doc =
    "Attention masks for the transformer layers.\n"
    "\n"
    "PadMask marks the padded positions of a batch, (N, T), and CausalMask the\n"
    "positions after each query, (T, T).  A mask is a bool tensor on the device of\n"
    "the batch it is built from; True marks a position that attention ignores.\n";

void init(py::module_ &m) {
    import(m, "torch");
    import_as(m, "numpy", "np");
    def(m, PadMask_spec);
    def(m, CausalMask_spec);
}

}  // namespace

BRIDGE_MODULE(masks, module_doc, init)
