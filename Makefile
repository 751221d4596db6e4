.PHONY: setup demo test bench dev devtest clean

setup:
	bash scripts/setup.sh

# The main job: a local dashboard service in the background for the length of examples/demo.py.
demo: setup
	bash scripts/demo.sh

test: setup
	.venv/bin/python -m pytest

bench: setup
	.venv/bin/python bench/run.py

# Developer loop: incremental build into build/dev, tests against it.
dev:
	.venv/bin/cmake -S . -B build/dev -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  -DPython_EXECUTABLE=$(CURDIR)/.venv/bin/python \
	  -Dpybind11_DIR=$$(.venv/bin/python -m pybind11 --cmakedir) > /dev/null
	.venv/bin/cmake --build build/dev

devtest: dev
	PYTHONPATH=build/dev .venv/bin/python -m pytest $(ARGS)

clean:
	rm -rf build .venv
