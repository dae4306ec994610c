// ostrel.nn.linear: a fully connected layer on NumPy arrays with a hand-written
// backward pass.
//
// Z = A W^T + b over the last axis of an input of any rank: the leading axes
// are flattened into N rows, and the bias reaches every row through a column
// of N ones, which also sums the bias gradient in backward.
#include "bridge.h"

namespace {

using namespace bridge;

const char *const Linear_doc =
    "Fully connected layer on NumPy arrays: Z = A @ W.T + b over the last axis.\n"
    "\n"
    "Args:\n"
    "    in_features (int): width of the input's last axis.\n"
    "    out_features (int): width of the output's last axis.\n"
    "\n"
    "Attributes:\n"
    "    W (np.ndarray): weights, (out_features, in_features); zeros at first.\n"
    "    b (np.ndarray): bias, (out_features,); zeros at first.\n"
    "    A (np.ndarray): copy of the latest forward input, (..., in_features).\n"
    "    N (int): rows of that input flattened to two axes.\n"
    "    ones (np.ndarray): column of ones, (N, 1).\n"
    "    dLdA (np.ndarray): gradient with respect to A, the shape of A.\n"
    "    dLdW (np.ndarray): gradient with respect to W, (out_features, in_features).\n"
    "    dLdb (np.ndarray): gradient with respect to b, (out_features, 1).\n";

const char *const init_weights_doc =
    "Use the given arrays as weights and bias, by reference (no copy).\n"
    "\n"
    "Args:\n"
    "    W (np.ndarray): weights, (out_features, in_features).\n"
    "    b (np.ndarray): bias, (out_features,) or a column (out_features, 1).\n";

const char *const forward_doc =
    "Compute the layer output and keep what backward needs.\n"
    "\n"
    "Args:\n"
    "    A (array_like): input, (..., in_features); copied into a new array.\n"
    "\n"
    "Returns:\n"
    "    np.ndarray: Z, (..., out_features).\n";

const char *const backward_doc =
    "Compute the gradients of the input, the weights and the bias.\n"
    "\n"
    "Args:\n"
    "    dLdZ (np.ndarray): gradient with respect to the latest output, (..., out_features).\n"
    "\n"
    "Returns:\n"
    "    np.ndarray: dLdA, the shape of the latest forward input.\n";

// x.reshape(-1, x.shape[-1])
py::object as_rows(py::handle x) {
    py::object reshape = x.attr("reshape");
    return reshape(-1, getitem(x.attr("shape"), py::int_(-1)));
}

// ---------------------------------------------------------------------------
// Linear

py::object Linear___init__(Call &call) {
    py::object self = call[0];
    // self.W = np.zeros((out_features, in_features))
    self.attr("W") = call.global("np").attr("zeros")(py::make_tuple(call[2], call[1]));
    // self.b = np.zeros((out_features,))
    self.attr("b") = call.global("np").attr("zeros")(py::make_tuple(call[2]));
    return py::none();
}

py::object Linear_init_weights(Call &call) {
    py::object self = call[0];
    self.attr("W") = call[1];
    self.attr("b") = call[2];
    return py::none();
}

py::object Linear_forward(Call &call) {
    py::object self = call[0];
    // self.A = np.array(A)
    self.attr("A") = invoke({method(call.global("np"), "array"), call[1]});
    // X = self.A.reshape(-1, self.A.shape[-1])                               # (N, in)
    py::object X = as_rows(self.attr("A"));
    // self.N = X.shape[0]
    self.attr("N") = getitem(X.attr("shape"), py::int_(0));
    // self.ones = np.ones((self.N, 1))                                       # (N, 1)
    self.attr("ones") = invoke({method(call.global("np"), "ones"), tuple_of({attr(self, "N"), 1})});
    // Z = X @ self.W.T + self.ones @ self.b.reshape(1, -1)                   # (N, out)
    py::object XW = matmul(X, self.attr("W").attr("T"));
    py::object Z = XW + matmul(self.attr("ones"), self.attr("b").attr("reshape")(1, -1));
    // return Z.reshape(*self.A.shape[:-1], Z.shape[-1])                      # (..., out)
    // Z's own width rather than -1: reshape cannot infer -1 when Z has no rows.
    py::object reshape = Z.attr("reshape");
    py::object lead = getitem(self.attr("A").attr("shape"), py::slice(py::none(), py::int_(-1), py::none()));
    py::object width = getitem(Z.attr("shape"), py::int_(-1));
    return reshape(lead + py::make_tuple(width));
}

py::object Linear_backward(Call &call) {
    py::object self = call[0];
    const py::object &dLdZ = call[1];
    // G = dLdZ.reshape(-1, dLdZ.shape[-1])                                   # (N, out)
    py::object G = as_rows(dLdZ);
    // self.dLdA = np.dot(G, self.W).reshape(self.A.shape)                    # (..., in)
    py::object GW = invoke({method(call.global("np"), "dot"), G, attr(self, "W")});
    py::object reshape = GW.attr("reshape");
    self.attr("dLdA") = reshape(self.attr("A").attr("shape"));
    // X = self.A.reshape(-1, self.A.shape[-1])                               # (N, in)
    py::object X = as_rows(self.attr("A"));
    // self.dLdW = np.dot(G.T, X)                                             # (out, in)
    self.attr("dLdW") = invoke({method(call.global("np"), "dot"), attr(G, "T"), X});
    // self.dLdb = np.dot(G.T, self.ones)                                     # (out, 1)
    self.attr("dLdb") = invoke({method(call.global("np"), "dot"), attr(G, "T"), attr(self, "ones")});
    return self.attr("dLdA");
}

const FunctionSpec init_spec{"__init__", {"self", "in_features", "out_features"}, nullptr, Linear___init__,
                             Kind::Method};
const FunctionSpec init_weights_spec{"init_weights", {"self", "W", "b"}, init_weights_doc, Linear_init_weights,
                                     Kind::Method};
const FunctionSpec forward_spec{"forward", {"self", "A"}, forward_doc, Linear_forward, Kind::Method};
const FunctionSpec backward_spec{"backward", {"self", "dLdZ"}, backward_doc, Linear_backward, Kind::Method};
const ClassSpec Linear_spec{"Linear", Linear_doc, {&init_spec, &init_weights_spec, &forward_spec, &backward_spec}};

const char *const module_doc =
    "A fully connected layer on NumPy arrays with a hand-written backward pass.\n"
    "\n"
    "Linear computes Z = A @ W.T + b over the last axis of an input of any rank, and\n"
    "backward the gradients of the input, the weights and the bias.  It needs nothing\n"
    "but NumPy.\n";

void init(py::module_ &m) {
    import_as(m, "numpy", "np");
    make_class(m, Linear_spec, py::tuple());
}

}  // namespace

BRIDGE_MODULE(linear, module_doc, init)
