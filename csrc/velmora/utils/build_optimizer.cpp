// velmora.utils.build_optimizer: the optimizer factory.
//
// Builds SGD, Adam or AdamW over a model's parameters, split into parameter
// groups by name patterns, by whole-model layer-wise decay or kept as one
// group, and echoes the configuration as a tree while it builds.
#include "bridge.h"

namespace {

using namespace bridge;

const char *const build_optimizer_doc =
    "Build an optimizer with per-parameter learning-rate groups.\n"
    "\n"
    "Args:\n"
    "    model (torch.nn.Module): the model whose parameters are optimised.\n"
    "    opt_config (Mapping): optimizer configuration: `name` (\"sgd\", \"adam\" or\n"
    "        \"adamw\", any case), `lr`, `weight_decay`, optional `param_groups`\n"
    "        (entries with `patterns`, `name`, optional `lr` and `layer_decay`) or\n"
    "        `layer_decay` (`enabled`, `decay_rate`), and the kind's section `sgd`\n"
    "        (`momentum`, `nesterov`, `dampening`), `adam` or `adamw` (`betas`, `eps`,\n"
    "        `amsgrad`).\n"
    "\n"
    "Returns:\n"
    "    torch.optim.Optimizer: the optimizer; each group is a dict with `params`,\n"
    "    `lr` and `name`.\n";

const char *const unsupported_optimizer = "Unsupported optimizer: ";

// ---------------------------------------------------------------------------
// Helpers

// {'params': params, 'lr': lr, 'name': name}
py::dict group_record(py::handle params, py::handle lr, py::handle name) {
    // One record becomes one optimizer group in torch. The constructor gets no separate learning
    // rate, so the `lr` stored here is the rate the group trains with. Settings the record leaves
    // out, such as weight decay or momentum, are filled in by torch from the constructor
    // arguments. `params` may be a single parameter or an iterable of them, as torch accepts both.
    py::dict record;
    record["params"] = params;
    record["lr"] = lr;
    record["name"] = name;
    return record;
}

bool requires_grad(py::handle param) {
    return truthy(param.attr("requires_grad"));
}

// lr * decay_rate ** name.count('.')
py::object decayed(py::handle lr, py::handle decay_rate, py::handle name) {
    // The exponent is the number of dots in the parameter name, so deeper nesting gets a smaller
    // rate when decay_rate is below 1. With lr 0.001 and decay_rate 0.9, "encoder.layer.weight"
    // has two dots and gets 0.001 * 0.81 = 0.00081. The position of a layer in the model plays no
    // part.
    return py::reinterpret_borrow<py::object>(lr) * power(decay_rate, name.attr("count")("."));
}

// any(p in name for p in patterns)
bool matches(py::handle patterns, py::handle name) {
    // For string names this is a plain substring test, not a glob or regular expression: "fc" also
    // matches "fc1.weight". The patterns must come as a sequence, because a bare string would be
    // walked character by character.
    for (py::handle pattern : py::iter(patterns)) {
        int hit = PySequence_Contains(name.ptr(), pattern.ptr());
        if (hit < 0) rethrow();
        if (hit == 1) return true;
    }
    return false;
}

bool contains(const py::set &names, py::handle name) {
    // PySet_Contains answers 1, 0 or -1, and -1 means a Python error is pending, which must be
    // passed on rather than read as "found".
    int hit = PySet_Contains(names.ptr(), name.ptr());
    if (hit < 0) rethrow();
    return hit == 1;
}

// ---------------------------------------------------------------------------
// The three ways of grouping

void explicit_groups(Tree &tree, py::handle model, py::handle param_groups, py::handle base_lr,
                     py::list &parameter_groups) {
    tree.item(1, "Parameter Groups:");
    // Holds parameter names, not tensors, and is shared by all entries and the final default pass.
    // That keeps a parameter out of two groups, which torch refuses with an error.
    py::set assigned_params;
    for (py::handle group : py::iter(param_groups)) {
        py::object group_lr = get(group, "lr", base_lr);
        py::object patterns = key(group, "patterns");
        tree.item(2, "Group: " + str(key(group, "name")));
        tree.item(3, "LR: " + str(group_lr));
        tree.last(3, "Patterns: " + str(patterns));
        // Decay inside an entry is optional, and its default rate of 1.0 leaves group_lr
        // unchanged, since 1.0 to any power is 1. An entry that enables decay without a decay_rate
        // therefore trains at its plain rate.
        py::object layer_decay = get(group, "layer_decay", py::dict());
        bool enabled = truthy(get(layer_decay, "enabled", py::bool_(false)));
        py::object decay_rate = get(layer_decay, "decay_rate", py::float_(1.0));

        py::list group_params;
        // The parameters are walked afresh for each entry because named_parameters() returns a
        // generator that is used up by one pass. An entry that matches nothing still prints its
        // heading but adds no records.
        for (py::handle pair : py::iter(model.attr("named_parameters")())) {
            auto name_param = unpack(pair, 2);
            const py::object &name = name_param[0], &param = name_param[1];
            if (!requires_grad(param)) continue;
            if (!matches(patterns, name)) continue;
            // The first matching entry wins.
            if (contains(assigned_params, name)) continue;
            // The name is claimed after the trainable, pattern and duplicate checks have passed,
            // so a frozen parameter is never marked as assigned. If "head.fc.weight" matches
            // entries one and two, entry one keeps it and its rate, so entry order in the
            // configuration matters.
            assigned_params.add(name);
            py::object lr = enabled ? decayed(group_lr, decay_rate, name) : group_lr;
            group_params.append(group_record(param, lr, name));
        }
        for (py::handle record : group_params) parameter_groups.append(record);
    }

    // Trainable parameters that no entry matched keep the base rate.
    py::list default_params;
    for (py::handle pair : py::iter(model.attr("named_parameters")())) {
        auto name_param = unpack(pair, 2);
        const py::object &name = name_param[0], &param = name_param[1];
        if (requires_grad(param) && !contains(assigned_params, name))
            default_params.append(group_record(param, base_lr, name));
    }
    // The heading appears when at least one trainable parameter was left over. Each leftover has
    // its own record, so the "default group" is one heading in the printout but several groups in
    // the optimizer.
    if (py::len(default_params) > 0) {
        tree.last(2, "Default Group (unmatched parameters)");
        for (py::handle record : default_params) parameter_groups.append(record);
    }
}

void layer_decay_groups(Tree &tree, py::handle model, py::handle layer_decay, py::handle base_lr,
                        py::list &parameter_groups) {
    // Unlike the decay inside a parameter group entry, decay_rate has no default here and must be
    // present once whole-model decay is enabled.
    py::object decay_rate = key(layer_decay, "decay_rate");
    tree.item(1, "Layer-wise Decay: Enabled");
    tree.last(2, "Decay Rate: " + str(decay_rate));

    std::vector<std::pair<py::object, py::object>> layer_lrs;  // (name, lr) in walk order
    for (py::handle pair : py::iter(model.attr("named_parameters")())) {
        auto name_param = unpack(pair, 2);
        const py::object &name = name_param[0], &param = name_param[1];
        if (!requires_grad(param)) continue;
        py::object lr = decayed(base_lr, decay_rate, name);
        layer_lrs.emplace_back(name, lr);
        parameter_groups.append(group_record(param, lr, py::str("model.") + py::str(name)));
    }

    tree.item(1, "Layer Learning Rates (sample):");
    for (size_t i = 0; i < layer_lrs.size(); ++i) {
        // The first three rates are printed and the fourth pass prints a summary and stops. Ten
        // parameters give three lines and "... (7 more layers)". The unsigned subtraction cannot
        // wrap, because index 3 is reached only when the list holds at least four items.
        if (i < 3) {
            tree.item(2, str(layer_lrs[i].first) + ": " + fixed(layer_lrs[i].second, 6));
        } else {
            tree.last(2, "... (" + std::to_string(layer_lrs.size() - 3) + " more layers)");
            break;
        }
    }
}

// ---------------------------------------------------------------------------
// build_optimizer

py::object build_optimizer_impl(Call &call) {
    // Control runs in three stages: read and print the general settings, fill parameter_groups by
    // one of three strategies, then hand that list to the chosen torch class. The grouping helpers
    // append to the list and return nothing.
    const py::object &model = call[0];
    const py::object &opt_config = call[1];

    py::object opt_name = key(opt_config, "name").attr("lower")();
    py::object base_lr = key(opt_config, "lr");

    Tree tree(call);
    tree.header("\n🔧 Configuring Optimizer:");
    tree.item(1, "Type: " + str(opt_name.attr("upper")()));
    tree.item(1, "Base LR: " + str(base_lr));
    tree.item(1, "Weight Decay: " + str(key(opt_config, "weight_decay")));

    py::list parameter_groups;
    py::object param_groups = get(opt_config, "param_groups", py::list());
    // A non-empty param_groups takes precedence, and the top-level layer_decay section is then not
    // read at all. An empty list counts as false and falls through to the layer_decay check.
    if (truthy(param_groups)) {
        explicit_groups(tree, model, param_groups, base_lr, parameter_groups);
    } else {
        py::object layer_decay = get(opt_config, "layer_decay", py::dict());
        if (truthy(get(layer_decay, "enabled", py::bool_(false)))) {
            layer_decay_groups(tree, model, layer_decay, base_lr, parameter_groups);
        } else {
            tree.item(1, "Layer-wise Decay: Disabled");
            // This path passes the whole model.parameters() iterator, so frozen parameters are
            // included, while the other two paths filter them out. Torch optimizers skip
            // parameters that have no gradient.
            parameter_groups.append(group_record(model.attr("parameters")(), base_lr, py::str("model")));
        }
    }

    // Each line reads its key right before it is printed; the constructor
    // reads them all again.
    auto optim = [&](const char *cls) { return attr(attr(call.global("torch"), "optim"), cls); };
    if (equals(opt_name, "sgd")) {
        tree.last(1, "SGD Specific:");
        tree.item(2, "Momentum: " + str(key(key(opt_config, "sgd"), "momentum")));
        tree.item(2, "Nesterov: " + str(key(key(opt_config, "sgd"), "nesterov")));
        tree.last(2, "Dampening: " + str(key(key(opt_config, "sgd"), "dampening")));
        // torch.optim.SGD(parameter_groups, momentum=opt_config['sgd']['momentum'], ...)
        return invoke({optim("SGD"), parameter_groups, kw("momentum", key(key(opt_config, "sgd"), "momentum")),
                       kw("weight_decay", key(opt_config, "weight_decay")),
                       kw("nesterov", key(key(opt_config, "sgd"), "nesterov")),
                       kw("dampening", key(key(opt_config, "sgd"), "dampening"))});
    }
    // The kind string serves twice, as the name to compare with and as the configuration section
    // to read, so the two must stay identical. Adam and AdamW take the same arguments, which is
    // why one body serves both.
    for (auto [kind, title, cls] : {std::make_tuple("adam", "Adam Specific:", "Adam"),
                                    std::make_tuple("adamw", "AdamW Specific:", "AdamW")}) {
        if (!equals(opt_name, kind)) continue;
        tree.last(1, title);
        tree.item(2, "Betas: " + str(key(key(opt_config, kind), "betas")));
        tree.item(2, "Epsilon: " + str(key(key(opt_config, kind), "eps")));
        tree.last(2, "AMSGrad: " + str(key(key(opt_config, kind), "amsgrad")));
        return invoke({optim(cls), parameter_groups, kw("betas", key(key(opt_config, kind), "betas")),
                       kw("eps", key(key(opt_config, kind), "eps")), kw("weight_decay", key(opt_config, "weight_decay")),
                       kw("amsgrad", key(key(opt_config, kind), "amsgrad"))});
    }
    // Reached when no name matched, after the grouping has been done and printed. The message
    // shows the lowercased name.
    raise(PyExc_ValueError, unsupported_optimizer + str(opt_name));
}

// The order of the names fixes the positions the implementation reads: call[0] is the model and
// call[1] the configuration.
const FunctionSpec build_optimizer_spec{"build_optimizer", {"model", "opt_config"}, build_optimizer_doc,
                                        build_optimizer_impl};

const char *const module_doc =
    "The optimizer factory.\n"
    "\n"
    "build_optimizer(model, opt_config) builds SGD, Adam or AdamW over a model's\n"
    "parameters, split into groups by name patterns, by layer-wise learning-rate\n"
    "decay or kept as one group, and prints the configuration as a tree while it\n"
    "builds.  The package velmora.utils re-exports the function under this module's\n"
    "name.\n";

void init(py::module_ &m) {
    import(m, "torch");
    def(m, build_optimizer_spec);
}

}  // namespace

BRIDGE_MODULE(build_optimizer, module_doc, init)
