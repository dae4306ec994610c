# Developer entry points.  `make test` on a fresh clone sets everything up.
VENV ?= .venv
PY := $(VENV)/bin/python
BUILD ?= build/dev

.PHONY: setup build test demo bench clean

setup:
	VENV=$(VENV) bash scripts/setup.sh

# Incremental in-place build of the extension modules (ninja).
build:
	@[ -f $(BUILD)/CMakeCache.txt ] || $(VENV)/bin/cmake -S . -B $(BUILD) -G Ninja \
	    -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV))/bin/ninja \
	    -DPython_EXECUTABLE=$(abspath $(PY)) -DVELMORA_INPLACE=ON
	$(VENV)/bin/cmake --build $(BUILD)

test: setup build
	WANDB_MODE=disabled MPLBACKEND=Agg $(PY) -m pytest $(PYTEST_ARGS)

# The spoken-digits example: synthesise the corpus (once), train, recognise, score.
demo: setup build
	WANDB_MODE=disabled MPLBACKEND=Agg $(PY) examples/spoken_digits/spoken_digits.py $(DEMO_ARGS)

# Training and recognition throughput of a 256-wide recogniser (not part of the tests).
bench: setup build
	WANDB_MODE=disabled MPLBACKEND=Agg $(PY) examples/spoken_digits/bench.py $(BENCH_ARGS)

clean:
	rm -rf $(BUILD)
	find velmora ostrel -name '*.so' -delete
