// Console trees and number formats of the bridge.
#include "bridge.h"

namespace bridge {

std::string tree_prefix(const std::vector<bool> &ancestors_last, bool last) {
    std::string prefix;
    for (bool closed : ancestors_last) prefix += closed ? "    " : "│   ";
    return prefix + (last ? "└── " : "├── ");
}

void Tree::header(const std::string &text) {
    last_.clear();
    line(text);
}

void Tree::item(int depth, const std::string &text, bool last) {
    if (depth < 1) raise(PyExc_SystemError, "tree item depth must be at least 1");
    // A level without an item of its own yet draws as open ("│   ").
    if (last_.size() < static_cast<size_t>(depth)) last_.resize(depth, false);
    std::vector<bool> ancestors(last_.begin(), last_.begin() + (depth - 1));
    std::string out = tree_prefix(ancestors, last) + text;
    last_[depth - 1] = last;
    // Deeper levels belong to the previous branch.
    last_.resize(depth);
    line(out);
}

void Tree::line(const std::string &text) {
    call_.print(bridge::text(text));
}

std::string fixed(py::handle value, int decimals) {
    return format(value, ("." + std::to_string(decimals) + "f").c_str());
}

std::string thousands(py::handle value) {
    return format(value, ",");
}

}  // namespace bridge
