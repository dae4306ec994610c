// The checkpoint file rules of velmora.trainers.trainer_core: what a
// checkpoint may hold and the check of a written file before it replaces the
// previous one (checkpoint_file.cpp).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "bridge.h"

namespace velmora_checkpoint {

using namespace bridge;

// The storage of each tensor a walk checked, with the bytes its view needs of it.
struct StorageExtents {
    std::vector<std::pair<py::object, long long>> storages;
};

// Replaces each part of `checkpoint` (epoch, the state dicts, best_metric,
// training_history, config) by the data it is stored as: NumPy numbers and
// arrays become Python numbers and tensors, paths str.  A value that
// torch.load(weights_only=True) could not restore, or torch.save not write
// (a tensor viewing a storage as another dtype than a tensor before it, or
// of a dtype it has no storage type for),
// raises TypeError naming its place (and the earlier tensor's), e.g.
// "config['notes']['started'] has type datetime.date, ...", one
// nested deeper than 1000 levels, deeper than torch.save could pickle within
// the interpreter's recursion limit, or holding itself RecursionError.
StorageExtents store_as_plain_data(const Call &call, py::dict checkpoint);

// Right before torch.save: each storage measured again; one freed since the
// walk raises TypeError naming the place of its tensor, as the walk does.
void check_storages_hold(const Call &call, const StorageExtents &extents, py::dict checkpoint);

// The configuration as every checkpoint stores it, checked and thrown away.
void check_checkpoint_config(const Call &call, py::handle config);

// Whether `entry` is a temporary file that a killed save of `name` left.
bool is_temporary_of(const std::string &entry, const std::string &name);

// Inside the handler of a failed save: an OSError of the system (one with an
// errno) that names the temporary file, or no file at all, is made to name
// the checkpoint, where its attributes allow; both paths are str.
void name_checkpoint_in_error(py::handle checkpoint_path, py::handle tmp_path);

// Inside the handler of a failed torch.save: an OSError or a KeyboardInterrupt
// (any BaseException that is no Exception) that torch's writer hid in the
// chain of its RuntimeError is raised again as itself.
void raise_write_error(const py::error_already_set &error);

// Proves the written file `tmp_path` loads weights-only, each storage record
// of the size its pickle gives it, or raises TypeError naming
// `checkpoint_path`; an OSError passes on as itself.
void verify_checkpoint(const Call &call, py::handle checkpoint_path, py::handle tmp_path);

}  // namespace velmora_checkpoint
