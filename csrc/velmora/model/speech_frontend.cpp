// velmora.model.speech_frontend: the speech front end of the recogniser.
//
// Filter-bank frames (B, T, input_dim) become model-width embeddings on a
// shortened time axis, by a convolutional subsampler, a stacked BLSTM with
// max-pooling, or both, and the shortened lengths come out with them.  The
// lengths are computed by formula with Python arithmetic on whatever the
// caller passed (tensors of any dtype, or plain numbers), never from the data.
#include "bridge.h"

namespace {

using namespace bridge;

const char *const kDimensionsPositive = "All dimension values must be positive";
const char *const kDropoutRange = "Dropout rate must be between 0 and 1";
const char *const kReductionMethod = "reduction_method must be 'conv', 'lstm', or 'both'";

const char *const StackedBLSTMEmbedding_doc =
    "Two bidirectional LSTMs, each followed by a max-pooling along time, then a\n"
    "projection and dropout.\n"
    "\n"
    "The time reduction is split into two factors by ``closest_factors``; the first\n"
    "(larger) one is the window and step of the first pooling, the second one of the\n"
    "second pooling.\n"
    "\n"
    "Args:\n"
    "    input_dim (int): features per input frame.\n"
    "    hidden_dim (int): LSTM output width (both directions together); must be even.\n"
    "    output_dim (int): width of the projected output.\n"
    "    time_reduction (int, optional): total factor of time reduction. Default: 2.\n"
    "    dropout (float, optional): dropout after the projection. Default: 0.1.\n";

const char *const Conv2DSubsampling_doc =
    "Two 2-D convolutions with GELU over (time, frequency), strided along time only,\n"
    "then a projection of channels x frequency bins and dropout.\n"
    "\n"
    "Args:\n"
    "    input_dim (int): features per input frame.\n"
    "    output_dim (int): convolution channels and width of the projected output.\n"
    "    dropout (float, optional): dropout after the projection. Default: 0.0.\n"
    "    time_reduction (int, optional): total factor of time reduction. Default: 2.\n"
    "    kernel_size (int, optional): square convolution window. Default: 3.\n";

const char *const SpeechFrontend_doc =
    "Speech front end: a convolutional stage, a recurrent stage, or both, that turn\n"
    "filter-bank frames into embeddings on a shortened time axis.\n"
    "\n"
    "With \"both\", the recurrent stage takes the larger factor of ``time_reduction``\n"
    "and the convolutional stage the smaller one.\n"
    "\n"
    "Args:\n"
    "    input_dim (int): features per input frame.\n"
    "    output_dim (int): width of the embeddings.\n"
    "    time_reduction (int, optional): total factor of time reduction. Default: 6.\n"
    "    reduction_method (str, optional): \"conv\", \"lstm\" or \"both\". Default: \"lstm\".\n"
    "    dropout (float, optional): dropout of every stage. Default: 0.0.\n";

const char *const closest_factors_doc =
    "Split n into the factor pair closest to its square root.\n"
    "\n"
    "Args:\n"
    "    n (int): the number to split.\n"
    "\n"
    "Returns:\n"
    "    tuple: (larger factor, smaller factor), whose product is n.\n";

const char *const calculate_pool_output_length_doc =
    "Lengths after a max-pooling with the given parameters.\n"
    "\n"
    "Args:\n"
    "    L_in (torch.Tensor): input lengths, (B,).\n"
    "    pool_params (dict): \"padding\", \"dilation\", \"kernel_size\" and \"stride\".\n"
    "\n"
    "Returns:\n"
    "    torch.Tensor: int64 output lengths, (B,), on the device of L_in.\n";

const char *const blstm_calculate_downsampled_length_doc =
    "Lengths after both poolings.\n"
    "\n"
    "Args:\n"
    "    lengths (torch.Tensor): input lengths, (B,).\n"
    "\n"
    "Returns:\n"
    "    torch.Tensor: int64 lengths floor(floor(L / stride1) / stride2), (B,).\n";

const char *const blstm_forward_doc =
    "Run both BLSTM + pooling steps, the projection and the dropout.\n"
    "\n"
    "Args:\n"
    "    x (torch.Tensor): padded frames, (B, T, input_dim).\n"
    "    x_len (torch.Tensor): valid frames per utterance, (B,); one that pools to 0 frames\n"
    "        comes out as 0.\n"
    "\n"
    "Returns:\n"
    "    torch.Tensor: features, (B, max(T // stride1 // stride2, 1), output_dim).\n"
    "    torch.Tensor: int64 lengths, (B,), on the device of x_len.\n";

const char *const conv_calculate_downsampled_length_doc =
    "Lengths after both convolutions (no padding, dilation 1), never below 0.\n"
    "\n"
    "Args:\n"
    "    lengths (torch.Tensor or int): input lengths.\n"
    "    stride1 (int): time step of the first convolution.\n"
    "    stride2 (int): time step of the second convolution.\n"
    "\n"
    "Returns:\n"
    "    torch.Tensor or int: the lengths, of the type and dtype of ``lengths``.\n";

const char *const conv_forward_doc =
    "Run both convolutions, the projection and the dropout.\n"
    "\n"
    "Args:\n"
    "    x (torch.Tensor): padded frames, (B, T, input_dim).\n"
    "    x_len (torch.Tensor): valid frames per utterance, (B,).\n"
    "\n"
    "Returns:\n"
    "    torch.Tensor: features, (B, T', output_dim); a batch shorter than both windows\n"
    "        is padded to give one frame.\n"
    "    torch.Tensor: lengths, (B,), of the dtype and device of x_len; 0 for an utterance\n"
    "        shorter than both windows.\n";

const char *const frontend_calculate_downsampled_length_doc =
    "Lengths that forward would return, computed from the lengths alone.\n"
    "\n"
    "Args:\n"
    "    lengths (torch.Tensor): input lengths, (B,).\n"
    "\n"
    "Returns:\n"
    "    torch.Tensor: the shortened lengths, (B,).\n";

const char *const frontend_forward_doc =
    "Embed a padded batch of frames.\n"
    "\n"
    "Args:\n"
    "    x (torch.Tensor): padded frames, (B, T, input_dim).\n"
    "    x_len (torch.Tensor): valid frames per utterance, (B,).\n"
    "\n"
    "Returns:\n"
    "    torch.Tensor: embeddings, (B, T', embedding_dim).\n"
    "    torch.Tensor: shortened lengths, (B,).\n";

const char *const get_inputs_doc =
    "Make a random batch of full-length utterances.\n"
    "\n"
    "Args:\n"
    "    input_dim (int): features per frame.\n"
    "    max_length (int): frames per utterance.\n"
    "    batch_size (int): utterances.\n"
    "\n"
    "Returns:\n"
    "    torch.Tensor: standard-normal frames, (batch_size, max_length, input_dim).\n"
    "    torch.Tensor: float lengths, (batch_size,), all max_length.\n";

const char *const test_lstm_doc = "Show the \"lstm\" front end on a random batch: summary, then the lengths.\n";
const char *const test_conv_doc = "Show the \"conv\" front end on a random batch: summary, then the lengths.\n";
const char *const test_both_doc = "Show the \"both\" front end on a random batch: summary, then the lengths.\n";

// A batch shorter than a stage's windows is zero-padded on the time axis to
// `min_frames`, so the stage still gives one output frame:
// if x.size(1) < min_frames: x = nn.functional.pad(x, (0, 0, 0, min_frames - x.size(1)))   # (B, min_frames, F)
py::object pad_to_frames(const Call &call, py::object x, const py::object &min_frames) {
    // Dimension 1 is taken as time, so x has to be batch first. Both stages call this before their
    // first layer, with the smallest frame count that still leaves one output frame.
    py::object frames = invoke({method(x, "size"), 1});
    // A batch that is already long enough is returned as it is, without a copy.
    if (!truthy(compare(frames, min_frames, Py_LT))) return x;
    // `pad` reads its tuple in pairs from the last dimension backwards: the first pair leaves the
    // features alone, the second adds nothing before the frames and the shortfall after them. With
    // 4 frames and a minimum of 7 the tuple is (0, 0, 0, 3). The lengths are not changed here, so
    // the added frames do not count as valid ones.
    return invoke({method(attr(call.global("nn"), "functional"), "pad"), x, tuple_of({0, 0, 0, min_frames - frames})});
}

// Raises `message` unless 0 < value, for each converted dimension in turn.
void check_dimensions(std::initializer_list<py::handle> dims) {
    // The first value that is zero or negative raises, and the message does not tell which
    // argument it was. The handles only borrow their objects, so the caller has to keep those
    // alive during the call, as the constructors do with their locals.
    for (py::handle d : dims)
        if (!truthy(compare(d, int_(0), Py_GT))) raise(PyExc_ValueError, kDimensionsPositive);
}

// if not 0 <= dropout < 1 (NaN fails both)
void check_dropout(py::handle dropout) {
    // The range is half open: 0.0 passes and 1.0 raises. Writing the test as a negated conjunction
    // is what rejects NaN, since both comparisons are false for it; testing `p < 0.0 || p >= 1.0`
    // would let it through.
    double p = dropout.cast<double>();
    if (!(p >= 0.0 && p < 1.0)) raise(PyExc_ValueError, kDropoutRange);
}

// ---------------------------------------------------------------------------
// closest_factors, shared by the three classes

py::object closest_factors(Call &call) {
    // The search starts at the integer square root and steps down until it hits a divisor, so the
    // first hit gives the closest pair. For 12 it starts at 3, which divides, and returns (4, 3).
    // For 7 it goes from 2 to 1 and returns (7, 1), so a prime puts the whole reduction into the
    // first factor. For a positive integer the loop ends at 1 at the latest; n must not be 0,
    // because the modulo would then divide by zero.
    const py::object &n = call[1];
    // factor = int(n ** 0.5)
    py::object factor = to_int(power(n, py::float_(0.5)));
    // while n % factor != 0: factor -= 1
    while (truthy(compare(mod(n, factor), int_(0), Py_NE))) factor = factor - int_(1);
    // q = n // factor
    py::object q = floordiv(n, factor);
    // Both selections fall back to `factor` on a tie, so a perfect square such as 9 gives (3, 3).
    // The order larger, then smaller, is relied on by the callers, which assign the two values by
    // position.
    py::object larger = truthy(compare(q, factor, Py_GT)) ? q : factor;
    py::object smaller = truthy(compare(q, factor, Py_LT)) ? q : factor;
    return py::make_tuple(larger, smaller);
}

// One spec serves all three classes. Their constructors reach it as `self.closest_factors`, so it
// has to stay in the method list of each class.
const FunctionSpec closest_factors_spec{"closest_factors", {"self", "n"}, closest_factors_doc, closest_factors,
                                        Kind::Method};

// ===========================================================================
// StackedBLSTMEmbedding

py::object StackedBLSTMEmbedding___init__(Call &call) {
    // The indices follow the parameter order in `blstm_init_spec`, with self at 0. Reordering that
    // list means renumbering these reads too.
    py::object self = call[0];
    py::object input_dim = as_int(call[1], "input_dim");
    py::object hidden_dim = as_int(call[2], "hidden_dim");
    py::object output_dim = as_int(call[3], "output_dim");
    py::object time_reduction = as_int(call[4], "time_reduction");
    py::object dropout = as_float(call[5]);
    // The `nn.Module` constructor has to run before any layer is assigned to self, because
    // assigning a layer registers it in tables which that constructor creates.
    call.super(self).attr("__init__")();

    // These checks come before the factor split on purpose: a `time_reduction` of 0 would
    // otherwise reach the modulo in `closest_factors`.
    check_dimensions({input_dim, hidden_dim, output_dim, time_reduction});
    check_dropout(dropout);

    // self.stride1, self.stride2 = self.closest_factors(time_reduction)
    auto strides = unpack(self.attr("closest_factors")(time_reduction), 2);
    // The larger factor goes to the first pooling, so the second LSTM runs over as few frames as
    // the split allows. A reduction of 6 gives strides 3 and 2: 100 frames become 33, then 16.
    self.attr("stride1") = strides[0];
    self.attr("stride2") = strides[1];

    // self.pool<i>_params = {"kernel_size": s, "stride": s, "padding": 0, "dilation": 1}
    for (const char *pair : {"1", "2"}) {
        // Window and step are the same number, so the pooling windows do not overlap, and the
        // frames of a last incomplete window are dropped. The same dictionary later configures the
        // pooling layer and feeds the length formula, which keeps the computed lengths in step
        // with the real output.
        py::object s = self.attr((std::string("stride") + pair).c_str());
        py::dict params;
        params["kernel_size"] = s;
        params["stride"] = s;
        params["padding"] = int_(0);
        params["dilation"] = int_(1);
        self.attr((std::string("pool") + pair + "_params").c_str()) = params;
    }

    // self.blstm1 = nn.LSTM(input_dim, hidden_dim // 2, num_layers=1, batch_first=True, bidirectional=True)
    self.attr("blstm1") = invoke({method(call.global("nn"), "LSTM"), input_dim, floordiv(hidden_dim, int_(2)),
                                  kw("num_layers", 1), kw("batch_first", true), kw("bidirectional", true)});
    // Each direction gets half of `hidden_dim` and the two outputs are joined, so 256 gives 2 x
    // 128 = 256 again, the input width of this second LSTM and of the projection. This is why
    // `hidden_dim` has to be even: 255 would give 2 x 127 = 254 features where 255 are expected.
    self.attr("blstm2") = invoke({method(call.global("nn"), "LSTM"), hidden_dim, floordiv(hidden_dim, int_(2)),
                                  kw("num_layers", 1), kw("batch_first", true), kw("bidirectional", true)});
    // self.pool1 = nn.MaxPool1d(**self.pool1_params)
    self.attr("pool1") = invoke({method(call.global("nn"), "MaxPool1d"), kwargs(attr(self, "pool1_params"))});
    // The dictionary is expanded into keyword arguments, so its keys have to be spelled as
    // `MaxPool1d` names its parameters.
    self.attr("pool2") = invoke({method(call.global("nn"), "MaxPool1d"), kwargs(attr(self, "pool2_params"))});
    self.attr("linear_embed") = invoke({method(call.global("nn"), "Linear"), hidden_dim, output_dim});
    self.attr("dropout") = invoke({method(call.global("nn"), "Dropout"), dropout});
    return py::none();
}

py::object StackedBLSTMEmbedding_calculate_pool_output_length(Call &call) {
    // This is the usual output-size formula of a pooling layer that rounds down. With the
    // parameters set in the constructor it reduces to L // s: for L = 7 and s = 3 the steps give
    // 7, then 5, then 4, then 4 // 3 + 1 = 2.
    const py::object &L_in = call[1];
    py::object pool_params = as_dict(call[2], "pool_params");
    py::object padding = key(pool_params, "padding");
    py::object dilation = key(pool_params, "dilation");
    py::object kernel_size = key(pool_params, "kernel_size");
    py::object stride = key(pool_params, "stride");
    // ((L_in + 2 * padding - dilation * (kernel_size - 1) - 1) // stride + 1).long()
    // One operation per statement: C++ leaves the order of operands unspecified, Python goes left to right.
    py::object L_out = L_in + int_(2) * padding;
    py::object window = dilation * (kernel_size - int_(1));
    L_out = L_out - window;
    L_out = L_out - int_(1);
    // The division has to round towards minus infinity. For L = 2 and s = 3 the numerator is -1,
    // which floors to -1 and gives 0 frames; rounding towards zero would give 1. An input length
    // of 0 likewise stays 0 under the constructor's parameters.
    L_out = floordiv(L_out, stride) + int_(1);
    // Float lengths become int64 here. Because `long` is called on the result, `L_in` has to be a
    // tensor, whereas the length method of the convolutional stage also takes plain integers.
    return invoke({method(L_out, "long")});
}

py::object StackedBLSTMEmbedding_calculate_downsampled_length(Call &call) {
    // The result of the first pooling is the input of the second, so the rounding happens twice,
    // in the same order as in `forward`.
    py::object self = call[0];
    // lengths = self.calculate_pool_output_length(lengths, self.pool1_params)
    py::object lengths = invoke({method(self, "calculate_pool_output_length"), call[1], attr(self, "pool1_params")});
    return invoke({method(self, "calculate_pool_output_length"), lengths, attr(self, "pool2_params")});
}

py::object StackedBLSTMEmbedding_forward(Call &call) {
    // Data and lengths travel side by side: each step runs an LSTM and a pooling on x, then
    // applies the matching length formula to `x_len`. The lengths do not depend on the padding
    // added below. With strides 3 and 2, a batch of 4 frames is padded to 6 and gives one output
    // frame, while its lengths come out as 4 // 3 // 2 = 0.
    py::object self = call[0];
    py::object x = call[1];
    py::object x_len = call[2];
    struct Step {
        const char *blstm, *pool, *pool_params;
    };
    // A batch shorter than both pools still gives one output frame (its lengths all pool to 0).
    x = pad_to_frames(call, x, attr(self, "stride1") * attr(self, "stride2"));
    // The table holds attribute names, not layers, so each layer is looked up on self when its
    // step runs. The order matters, since the second LSTM expects the width that the first one
    // puts out.
    for (const Step &step : {Step{"blstm1", "pool1", "pool1_params"}, Step{"blstm2", "pool2", "pool2_params"}}) {
        // Packing refuses a length below 1; an utterance pooled to 0 frames (or handed in with 0 by the
        // convolutional stage) is run over one frame and keeps its length of 0.
        // x_packed = pack_padded_sequence(x, x_len.clamp(min=1).cpu(), batch_first=True, enforce_sorted=False)
        py::object packed_len = invoke({method(invoke({method(x_len, "clamp"), kw("min", 1)}), "cpu")});
        // The clamped lengths serve the packing alone; `x_len` keeps its true value for the
        // formula further down. They are moved to the CPU because packing requires that, even when
        // x is on another device. With `enforce_sorted` off, the utterances may come in any order
        // of length, and they are returned in the order given. `total_length` in the unpacking
        // restores the full time axis; without it the output would be cut to the longest length,
        // and the frame count would no longer follow from T.
        py::object x_packed = invoke({call.global("pack_padded_sequence"), x, packed_len, kw("batch_first", true),
                                      kw("enforce_sorted", false)});
        // x_packed, _ = self.blstm<i>(x_packed)
        x_packed = unpack(invoke({method(self, step.blstm), x_packed}), 2)[0];
        // x, _ = pad_packed_sequence(x_packed, batch_first=True, total_length=x.size(1))   # (B, T, hidden)
        x = unpack(invoke({call.global("pad_packed_sequence"), x_packed, kw("batch_first", true),
                           kw("total_length", invoke({method(x, "size"), 1}))}),
                   2)[0];
        // x = self.pool<i>(x.transpose(1, 2)).transpose(1, 2)                              # (B, T // s, hidden)
        x = invoke({method(self, step.pool), invoke({method(x, "transpose"), 1, 2})});
        // `MaxPool1d` works along the last axis, so time is swapped there for the pooling and
        // swapped back here for the next LSTM or the projection.
        x = invoke({method(x, "transpose"), 1, 2});
        // x_len = self.calculate_pool_output_length(x_len, self.pool<i>_params)
        x_len = invoke({method(self, "calculate_pool_output_length"), x_len, attr(self, step.pool_params)});
    }
    // x = self.dropout(self.linear_embed(x))                                               # (B, T'', output_dim)
    x = invoke({method(self, "dropout"), invoke({method(self, "linear_embed"), x})});
    // The projection and the dropout leave the time axis alone, so the lengths from the last
    // pooling still fit x.
    return py::make_tuple(x, x_len);
}

const FunctionSpec blstm_init_spec{"__init__",
                                   {"self", Param("input_dim").ann("int"), Param("hidden_dim").ann("int"),
                                    Param("output_dim").ann("int"), Param("time_reduction", 2).ann("int"),
                                    Param("dropout", 0.1).ann("float")},
                                   nullptr, StackedBLSTMEmbedding___init__, Kind::Method};
const FunctionSpec blstm_pool_length_spec{"calculate_pool_output_length",
                                          {"self", Param("L_in").ann("torch.Tensor"), Param("pool_params").ann("dict")},
                                          calculate_pool_output_length_doc,
                                          StackedBLSTMEmbedding_calculate_pool_output_length, Kind::Method};
const FunctionSpec blstm_length_spec{"calculate_downsampled_length",
                                     {"self", Param("lengths").ann("torch.Tensor")},
                                     blstm_calculate_downsampled_length_doc,
                                     StackedBLSTMEmbedding_calculate_downsampled_length,
                                     Kind::Method,
                                     "torch.Tensor"};
const FunctionSpec blstm_forward_spec{"forward", {"self", "x", "x_len"}, blstm_forward_doc,
                                      StackedBLSTMEmbedding_forward, Kind::Method};
// `forward` and the length method call `calculate_pool_output_length` through self, and the
// constructor does the same with `closest_factors`, so both helpers have to be exposed as methods
// here.
const ClassSpec StackedBLSTMEmbedding_spec{
    "StackedBLSTMEmbedding",
    StackedBLSTMEmbedding_doc,
    {&blstm_init_spec, &closest_factors_spec, &blstm_pool_length_spec, &blstm_length_spec, &blstm_forward_spec}};

// ===========================================================================
// Conv2DSubsampling

py::object Conv2DSubsampling___init__(Call &call) {
    // Here dropout sits at index 3 and the time reduction at index 4, the reverse of the recurrent
    // stage. `SpeechFrontend` passes both by keyword, so the difference does not reach it.
    py::object self = call[0];
    py::object input_dim = as_int(call[1], "input_dim");
    py::object output_dim = as_int(call[2], "output_dim");
    py::object dropout = as_float(call[3]);
    py::object time_reduction = as_int(call[4], "time_reduction");
    py::object kernel_size = as_int(call[5], "kernel_size");
    call.super(self).attr("__init__")();

    // The kernel size has to be stored before the projection is sized, because
    // `calculate_downsampled_length` reads it from self.
    self.attr("kernel_size") = kernel_size;
    // self.time_stride1, self.time_stride2 = self.closest_factors(time_reduction)
    auto strides = unpack(self.attr("closest_factors")(time_reduction), 2);
    // The strides are kept as attributes because `forward` and `SpeechFrontend` pass them back
    // into `calculate_downsampled_length`. A reduction of 6 gives 3 for the first convolution and
    // 2 for the second.
    self.attr("time_stride1") = strides[0];
    self.attr("time_stride2") = strides[1];

    // self.conv = nn.Sequential(
    //     nn.Conv2d(1, output_dim, kernel_size=self.kernel_size, stride=(self.time_stride1, 1)), nn.GELU(),
    //     nn.Conv2d(output_dim, output_dim, kernel_size=self.kernel_size, stride=(self.time_stride2, 1)), nn.GELU())
    self.attr("conv") = invoke({
        attr(call.global("nn"), "Sequential"),
        invoke({method(call.global("nn"), "Conv2d"), 1, output_dim, kw("kernel_size", attr(self, "kernel_size")),
                kw("stride", tuple_of({attr(self, "time_stride1"), 1}))}),
        invoke({method(call.global("nn"), "GELU")}),
        invoke({method(call.global("nn"), "Conv2d"), output_dim, output_dim, kw("kernel_size", attr(self, "kernel_size")),
                kw("stride", tuple_of({attr(self, "time_stride2"), 1}))}),
        invoke({method(call.global("nn"), "GELU")}),
    });

    // The frequency axis keeps step 1: each convolution drops kernel_size - 1 bins.
    // self.linear_out = nn.Linear(self.calculate_downsampled_length(input_dim, 1, 1) * output_dim, output_dim)
    py::object linear = attr(call.global("nn"), "Linear");
    // The length formula is reused for the frequency axis with both strides at 1. With 80 features
    // and a kernel of 3 it gives 78, then 76 bins, so 256 channels make a projection input of 76 x
    // 256 = 19456. `input_dim` is a plain integer here, which is why the formula has to work on
    // numbers as well as on tensors.
    py::object bins = invoke({method(self, "calculate_downsampled_length"), input_dim, 1, 1});
    self.attr("linear_out") = invoke({linear, bins * output_dim, output_dim});
    self.attr("dropout") = invoke({method(call.global("nn"), "Dropout"), dropout});
    return py::none();
}

// Each convolution without padding maps L to (L - kernel_size) // stride + 1, and the method
// applies this twice. With a kernel of 3 and strides 3 and 2, a length of 1000 gives 997 // 3 + 1
// = 333, then 330 // 2 + 1 = 166. The strides are arguments rather than read from self so that the
// constructor can ask about the frequency axis.
py::object Conv2DSubsampling_calculate_downsampled_length(Call &call) {
    py::object self = call[0];
    const py::object &lengths = call[1];
    py::object stride1 = as_int(call[2], "stride1");
    py::object stride2 = as_int(call[3], "stride2");
    // L1 = (lengths - (self.kernel_size - 1) - 1) // stride1 + 1
    py::object L1 = lengths - (attr(self, "kernel_size") - int_(1));
    L1 = floordiv(L1 - int_(1), stride1) + int_(1);
    // L2 = (L1 - (self.kernel_size - 1) - 1) // stride2 + 1
    py::object L2 = L1 - (attr(self, "kernel_size") - int_(1));
    // One clamp after the second convolution is enough: if L1 is 0 or less, the numerator here is
    // negative and L2 cannot rise above 0. With a kernel of 3 and strides 2 and 1, a length of 1
    // gives L1 = 0 and L2 = -2, which becomes 0.
    L2 = floordiv(L2 - int_(1), stride2) + int_(1);
    // An utterance shorter than the windows keeps no frame, never a negative count:
    // return L2.clamp(min=0) if isinstance(L2, torch.Tensor) else max(L2, 0)
    if (py::isinstance(L2, attr(call.global("torch"), "Tensor"))) return invoke({method(L2, "clamp"), kw("min", 0)});
    // Plain numbers have no `clamp`, so they take this path; it is the one the constructor uses to
    // count frequency bins.
    return truthy(compare(int_(0), L2, Py_GT)) ? py::object(int_(0)) : L2;
}

py::object Conv2DSubsampling_forward(Call &call) {
    py::object self = call[0];
    py::object x = call[1];
    const py::object &x_len = call[2];
    // A batch shorter than both windows still gives one output frame (its lengths all come out 0):
    // min_frames = (self.kernel_size - 1) * self.time_stride1 + self.kernel_size
    py::object kernel_size = attr(self, "kernel_size");
    // The second convolution needs `kernel_size` frames to give one output, and the first needs
    // (kernel_size - 1) * stride1 + kernel_size frames to supply them. For a kernel of 3 and a
    // first stride of 2 that is 7: 7 frames give 3, then 1, while 6 give only 2. The second stride
    // plays no part, since a single window takes no step.
    x = pad_to_frames(call, x, (kernel_size - int_(1)) * attr(self, "time_stride1") + kernel_size);
    // x = self.conv(x.unsqueeze(1))                        # (B, 1, T, F) -> (B, C, T', F')
    x = invoke({method(self, "conv"), invoke({method(x, "unsqueeze"), 1})});
    // batch_size, _, time, _ = x.size()
    auto sizes = unpack(invoke({method(x, "size")}), 4);
    // x = x.transpose(1, 2).contiguous().reshape(batch_size, time, -1)   # (B, T', C * F')
    x = invoke({method(invoke({method(x, "transpose"), 1, 2}), "contiguous")});
    // Time was moved ahead of the channels first, so that the -1 merges channels and frequency
    // bins of the same frame. Reshaping without the swap would mix values of different frames. The
    // merged width has to equal the input width given to `linear_out` in the constructor.
    x = invoke({method(x, "reshape"), sizes[0], sizes[2], -1});
    // x = self.dropout(self.linear_out(x))                 # (B, T', output_dim)
    x = invoke({method(self, "dropout"), invoke({method(self, "linear_out"), x})});
    // lengths = self.calculate_downsampled_length(x_len, self.time_stride1, self.time_stride2)
    py::object lengths = invoke({method(self, "calculate_downsampled_length"), x_len, attr(self, "time_stride1"),
                                 attr(self, "time_stride2")});
    // The lengths come from the unpadded `x_len`, so a batch that had to be padded yields one
    // frame but lengths of 0.
    return py::make_tuple(x, lengths);
}

const FunctionSpec conv_init_spec{"__init__",
                                  {"self", Param("input_dim").ann("int"), Param("output_dim").ann("int"),
                                   Param("dropout", 0.0).ann("float"), Param("time_reduction", 2).ann("int"),
                                   Param("kernel_size", 3).ann("int")},
                                  nullptr, Conv2DSubsampling___init__, Kind::Method};
const FunctionSpec conv_length_spec{"calculate_downsampled_length",
                                    {"self", Param("lengths").ann("torch.Tensor"), Param("stride1").ann("int"),
                                     Param("stride2").ann("int")},
                                    conv_calculate_downsampled_length_doc,
                                    Conv2DSubsampling_calculate_downsampled_length, Kind::Method};
const FunctionSpec conv_forward_spec{"forward", {"self", "x", "x_len"}, conv_forward_doc, Conv2DSubsampling_forward,
                                     Kind::Method};
const ClassSpec Conv2DSubsampling_spec{"Conv2DSubsampling",
                                       Conv2DSubsampling_doc,
                                       {&conv_init_spec, &closest_factors_spec, &conv_length_spec, &conv_forward_spec}};

// ===========================================================================
// SpeechFrontend

py::object SpeechFrontend___init__(Call &call) {
    // The indices follow `frontend_init_spec`: the reduction method sits at 4, between the time
    // reduction and the dropout.
    py::object self = call[0];
    py::object input_dim = as_int(call[1], "input_dim");
    py::object output_dim = as_int(call[2], "output_dim");
    py::object time_reduction = as_int(call[3], "time_reduction");
    py::object dropout = as_float(call[5]);
    py::object reduction_method = as_str(call[4], "reduction_method");
    call.super(self).attr("__init__")();

    // All arguments are checked before a stage is built, so a bad value raises without allocating
    // any layer weights.
    check_dimensions({input_dim, output_dim, time_reduction});
    check_dropout(dropout);
    const bool conv = equals(reduction_method, "conv");
    const bool lstm = equals(reduction_method, "lstm");
    const bool both = equals(reduction_method, "both");
    // From here on exactly one of the three flags is true, and the branches below rely on it.
    if (!conv && !lstm && !both) raise(PyExc_ValueError, kReductionMethod);

    self.attr("embedding_dim") = output_dim;
    self.attr("reduction_method") = reduction_method;

    // A stage used alone takes the whole reduction. The 1 is a neutral starting value, and for
    // "both" the two numbers are replaced by the split below.
    py::object conv_reduction = conv ? time_reduction : int_(1);
    py::object lstm_reduction = lstm ? time_reduction : int_(1);
    if (both) {
        // lstm_reduction, conv_reduction = self.closest_factors(time_reduction)
        auto split = unpack(self.attr("closest_factors")(time_reduction), 2);
        // The split happens on two levels, as each stage divides its share again between its own
        // two layers. For "both" with 6, the recurrent stage gets 3 and pools by 3 and 1, while
        // the convolutional stage gets 2 and strides by 2 and 1.
        lstm_reduction = split[0];
        conv_reduction = split[1];
    }

    // Both attributes are set even when a stage is not used, because `forward` and
    // `calculate_downsampled_length` test each of them for None.
    self.attr("cnn") = py::none();
    self.attr("blstm") = py::none();
    if (conv || both) {
        // self.cnn = Conv2DSubsampling(input_dim, self.embedding_dim, dropout=dropout, time_reduction=conv_reduction)
        self.attr("cnn") = invoke({call.global("Conv2DSubsampling"), input_dim, attr(self, "embedding_dim"),
                                   kw("dropout", dropout), kw("time_reduction", conv_reduction)});
    }
    // This has to follow the convolutional branch, since the input width is chosen by testing
    // whether `cnn` has been set. With 80 features and 256 embeddings the LSTM reads 80 values per
    // frame for "lstm" and 256 for "both".
    if (lstm || both) {
        // the recurrent stage reads the convolutional stage's output when there is one
        py::object lstm_input_dim = is_none(attr(self, "cnn")) ? input_dim : attr(self, "embedding_dim");
        // The embedding width doubles as the LSTM width, so `output_dim` has to be even whenever
        // this stage is built.
        self.attr("blstm") = invoke({call.global("StackedBLSTMEmbedding"), kw("input_dim", lstm_input_dim),
                                     kw("hidden_dim", attr(self, "embedding_dim")),
                                     kw("output_dim", attr(self, "embedding_dim")),
                                     kw("time_reduction", lstm_reduction), kw("dropout", dropout)});
    }
    return py::none();
}

py::object SpeechFrontend_forward(Call &call) {
    py::object self = call[0];
    py::object x = call[1];
    py::object x_len = call[2];
    // The convolutional stage has to come first, as the recurrent one was sized for its output. An
    // unused stage is skipped, and its neighbour then gets the data and lengths unchanged.
    for (const char *stage : {"cnn", "blstm"}) {
        // if self.<stage> is not None: x, x_len = self.<stage>(x, x_len)
        if (is_none(attr(self, stage))) continue;
        // Both stages share one calling form, (x, x_len) in and a pair out, which is what lets a
        // single loop drive them.
        auto out = unpack(invoke({method(self, stage), x, x_len}), 2);
        x = out[0];
        x_len = out[1];
    }
    return py::make_tuple(x, x_len);
}

py::object SpeechFrontend_calculate_downsampled_length(Call &call) {
    // The stages are visited in the same order as in `forward`, and each applies the formula its
    // own `forward` uses, so the two results agree. For "both" with a reduction of 6 and a kernel
    // of 3, a length of 1000 becomes 499, then 497 in the convolutions and 497 // 3 = 165 in the
    // poolings. That is just under 1000 // 6 = 166, because the convolutions are not padded.
    py::object self = call[0];
    py::object lengths = call[1];
    // if self.cnn is not None:
    //     lengths = self.cnn.calculate_downsampled_length(lengths, self.cnn.time_stride1, self.cnn.time_stride2)
    if (!is_none(attr(self, "cnn")))
        lengths = invoke({method(attr(self, "cnn"), "calculate_downsampled_length"), lengths,
                          attr(attr(self, "cnn"), "time_stride1"), attr(attr(self, "cnn"), "time_stride2")});
    // if self.blstm is not None: lengths = self.blstm.calculate_downsampled_length(lengths)
    if (!is_none(attr(self, "blstm")))
        lengths = invoke({method(attr(self, "blstm"), "calculate_downsampled_length"), lengths});
    // The dtype depends on the method: the recurrent stage ends in int64, while the convolutional
    // stage alone keeps the dtype it was given.
    return lengths;
}

const FunctionSpec frontend_init_spec{"__init__",
                                      {"self", Param("input_dim").ann("int"), Param("output_dim").ann("int"),
                                       Param("time_reduction", 6).ann("int"),
                                       Param("reduction_method", "lstm").ann("str"),
                                       Param("dropout", 0.0).ann("float")},
                                      nullptr, SpeechFrontend___init__, Kind::Method};
const FunctionSpec frontend_forward_spec{"forward", {"self", "x", "x_len"}, frontend_forward_doc,
                                         SpeechFrontend_forward, Kind::Method};
const FunctionSpec frontend_length_spec{"calculate_downsampled_length",
                                        {"self", Param("lengths").ann("torch.Tensor")},
                                        frontend_calculate_downsampled_length_doc,
                                        SpeechFrontend_calculate_downsampled_length,
                                        Kind::Method,
                                        "torch.Tensor"};
const ClassSpec SpeechFrontend_spec{
    "SpeechFrontend",
    SpeechFrontend_doc,
    {&frontend_init_spec, &closest_factors_spec, &frontend_forward_spec, &frontend_length_spec}};

// ===========================================================================
// Demonstrations

py::object get_inputs(Call &call) {
    py::object input_dim = as_int(call[0], "input_dim");
    py::object max_length = as_int(call[1], "max_length");
    py::object batch_size = as_int(call[2], "batch_size");
    py::object input_tensor = invoke({method(call.global("torch"), "randn"), batch_size, max_length, input_dim});  // (B, T, F)
    // `ones` gives floats by default, so the lengths are floats too, and the demonstrations
    // exercise the length formulas on a non-integer dtype.
    py::object input_lengths = invoke({method(call.global("torch"), "ones"), batch_size}) * max_length;           // (B,)
    return py::make_tuple(input_tensor, input_lengths);
}

// The three demonstrations differ only in the reduction method.
py::object run_demo(Call &call, const char *reduction_method) {
    // Only the time reduction comes from the caller; the sizes are fixed here. The embedding width
    // of 256 is even, as the recurrent stage needs.
    py::object time_reduction = as_int(call[0], "time_reduction");
    py::object input_dim = int_(80), output_dim = int_(256), max_length = int_(1000), batch_size = int_(10);
    auto inputs = unpack(call.global("get_inputs")(input_dim, max_length, batch_size), 2);
    py::object model = call.global("SpeechFrontend")(input_dim, output_dim, "time_reduction"_a = time_reduction,
                                                     "reduction_method"_a = reduction_method, "dropout"_a = 0.1);
    py::list input_data;
    input_data.append(inputs[0]);
    input_data.append(inputs[1]);
    // The summary gets the frames and the lengths as a list, because the model's `forward` takes
    // two inputs.
    call.global("summary")(model, "input_data"_a = input_data);
    // output, output_lengths = model(input_tensor, input_lengths)
    auto out = unpack(model(inputs[0], inputs[1]), 2);
    // With the default reduction of 2, each of the ten printed lengths is 500 for "lstm" and 497
    // for "conv". For "both" the convolutions stride by 1 and shorten 1000 to 996, and the
    // poolings then halve that to 498.
    call.print(out[1]);
    return py::none();
}

py::object test_speech_frontend_lstm(Call &call) { return run_demo(call, "lstm"); }
py::object test_speech_frontend_conv(Call &call) { return run_demo(call, "conv"); }
py::object test_speech_frontend_both(Call &call) { return run_demo(call, "both"); }

const FunctionSpec get_inputs_spec{"get_inputs",
                                   {Param("input_dim").ann("int"), Param("max_length").ann("int"),
                                    Param("batch_size").ann("int")},
                                   get_inputs_doc,
                                   get_inputs};
const FunctionSpec test_lstm_spec{"test_speech_frontend_lstm", {Param("time_reduction", 2).ann("int")}, test_lstm_doc,
                                  test_speech_frontend_lstm};
const FunctionSpec test_conv_spec{"test_speech_frontend_conv", {Param("time_reduction", 2).ann("int")}, test_conv_doc,
                                  test_speech_frontend_conv};
const FunctionSpec test_both_spec{"test_speech_frontend_both", {Param("time_reduction", 2).ann("int")}, test_both_doc,
                                  test_speech_frontend_both};

const char *const module_doc =
    "The speech front end of the recogniser.\n"
    "\n"
    "SpeechFrontend turns filter-bank frames (B, T, input_dim) into model-width\n"
    "embeddings on a time axis shortened by time_reduction, through\n"
    "Conv2DSubsampling, StackedBLSTMEmbedding (a stacked BLSTM with max-pooling) or\n"
    "both, and returns the shortened lengths with them.  get_inputs and the\n"
    "test_speech_frontend_* functions show it at work on random batches.\n";

void init(py::module_ &m) {
    import(m, "torch");
    import_as(m, "torch.nn", "nn");
    import_from(m, "torch.nn.utils.rnn", {"pack_padded_sequence", "pad_packed_sequence"});
    import_from(m, "torchinfo", {"summary"});
    // The base is read from the module's `nn` attribute, so the imports above have to run first.
    // The same tuple serves all three classes.
    py::tuple bases = py::make_tuple(m.attr("nn").attr("Module"));
    make_class(m, StackedBLSTMEmbedding_spec, bases);
    make_class(m, Conv2DSubsampling_spec, bases);
    // `SpeechFrontend` looks up the two stage classes by their global names when an instance is
    // constructed, so both have to be registered under exactly these names.
    make_class(m, SpeechFrontend_spec, bases);
    def(m, get_inputs_spec);
    def(m, test_lstm_spec);
    def(m, test_conv_spec);
    def(m, test_both_spec);
    // if __name__ == "__main__": pass  (the demonstrations are run by hand)
}

}  // namespace

BRIDGE_MODULE(speech_frontend, module_doc, init)
