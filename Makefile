# Set up, build, test and demo tessaro.
#
#   make demo           set up .venv, build and install the package, run the demo
#   make test           set up .venv, build and install the package, run the tests
#   make bench          set up .venv, run the benchmarks
#   make bench-instructions
#                       instructions per call, by callgrind
#   make bench-instructions-check
#                       the same, failing on a regression of more than 10 %
#                       against bench/instructions-baseline.json
#   make test-asan      the tests against a build with AddressSanitizer and
#                       UndefinedBehaviorSanitizer, in .venv-asan
#   make check-package  build the sdist and the wheel as users get them, check
#                       them, and run the tests against the installed wheel
#                       from outside the source tree (scripts/check-package)
#   make docs           set up .venv with Sphinx, build the user's guide into
#                       docs/_build/html (warnings are errors) and run its
#                       examples as doctests
#   make test-cupy-nodevice
#                       the tests and the demo with real CuPy (cupy-cuda12x)
#                       installed, in .venv-cupy: without a usable CUDA device
#                       they must fall back to the NumPy stand-in cleanly
#   make test-device-path
#                       the tests and the demo on the device path: the NumPy
#                       stand-in found as an installed CuPy with a working
#                       device (tests/device), so nothing falls back
#   make check-kernels  compile the drawing kernels for the device with nvcc
#                       (PTX, warnings as errors), as NVRTC compiles them
#   make lint           check the Python with ruff (lint and format) and the
#                       C++ with clang-format, changing nothing
#   make format         format the Python (ruff format, after ruff's own
#                       fixes) and the C++ (clang-format) in place
#   make typecheck      set up .venv, type-check python/tessaro with mypy
#                       (strict, [tool.mypy] in pyproject.toml)
#
# The interpreter: PYTHON_VERSION=3.12 (or 3.13) chooses a supported minor,
# and the environments then get that suffix (.venv-py312, ...);
# PYTHON=/path/to/python chooses one interpreter. Otherwise
# scripts/find-python takes the newest supported CPython it finds. An
# environment made with another interpreter is made anew. Every target
# that runs the package reinstalls it (lint and format do not need it), so
# C++ changes are always built; the CMake build
# folders under build/ are kept between runs, so only what changed is
# recompiled. `make clean` removes the environments and the build folders.

PYTHON_VERSION ?=
SUFFIX := $(if $(PYTHON_VERSION),-py$(subst .,,$(PYTHON_VERSION)))

VENV      := .venv$(SUFFIX)
PY        := $(VENV)/bin/python
ASAN_VENV := .venv-asan$(SUFFIX)
ASAN_PY   := $(ASAN_VENV)/bin/python
CUPY_VENV := .venv-cupy$(SUFFIX)
CUPY_PY   := $(CUPY_VENV)/bin/python

PIP_INSTALL := -m pip install --quiet --disable-pip-version-check

# Makes (or keeps) the environment named after it with the chosen interpreter.
MAKE_VENV = PYTHON="$(PYTHON)" scripts/make-venv

# The build runs inside the virtual environment (no build isolation), with
# these tools installed there from PyPI: a build from an isolated
# environment always starts from scratch, while this one recompiles only
# what changed. Keep in step with [build-system] in pyproject.toml.
BUILD_REQUIRES := "scikit-build-core>=0.11" "cmake>=3.26" ninja

# The package's extras to install. CuPy is installed only where a CUDA
# driver answers; elsewhere the tests and the demo run on the NumPy stand-in.
CUDA_EXTRA := $(shell nvidia-smi -L >/dev/null 2>&1 && echo ,cuda12)
EXTRAS     := test$(CUDA_EXTRA)

# The sanitizer runtimes must be loaded before anything else in the process.
CXX ?= g++
ASAN_RUNTIME = $(shell $(CXX) -print-file-name=libasan.so):$(shell $(CXX) -print-file-name=libubsan.so)

# The suite runs in parallel, one worker per CPU this process may use
# (tests/conftest.py chooses the count); a worker that runs out of tests
# takes queued ones from the others, so that the long leak measurements do
# not hold up the end of the run. Without -q, so that pytest's header names
# the backend the run used.
PYTEST := -m pytest -n auto --dist worksteal tests

.PHONY: check-kernels venv tools lint format typecheck test demo bench profile-build bench-instructions bench-instructions-check test-asan check-package test-cupy-nodevice test-device-path docs clean

venv:
	@$(MAKE_VENV) $(VENV) $(PYTHON_VERSION)
	$(PY) $(PIP_INSTALL) $(BUILD_REQUIRES)
	$(PY) $(PIP_INSTALL) --no-build-isolation ".[$(EXTRAS)]"

# The linter, the formatters and the type checker, pinned so that every
# machine formats and checks alike: ruff for the Python ([tool.ruff] in
# pyproject.toml), clang-format for the C++ and CUDA C++ (.clang-format),
# mypy for the package ([tool.mypy]). They go into the environment beside
# the package; lint and format need nothing else of it.
LINT_REQUIRES := ruff==0.17.8 clang-format==23.1.8 mypy==2.5.0
RUFF          := $(VENV)/bin/ruff
CLANG_FORMAT  := $(VENV)/bin/clang-format
CXX_SOURCES   := $(foreach folder,frame io draw utils tests,\
                     $(wildcard $(addprefix $(folder)/*,.h .cpp .cuh .cu)))

tools:
	@$(MAKE_VENV) $(VENV) $(PYTHON_VERSION)
	$(PY) $(PIP_INSTALL) $(LINT_REQUIRES)

lint: tools
	$(RUFF) check .
	$(RUFF) format --check .
	$(CLANG_FORMAT) --dry-run -Werror $(CXX_SOURCES)

# ruff's fixes first (the order of imports, ...), so that the formatter
# has the last word on the layout.
format: tools
	$(RUFF) check --fix-only .
	$(RUFF) format .
	$(CLANG_FORMAT) -i $(CXX_SOURCES)

# mypy reads the dependencies' type information (NumPy's, OpenCV's), so it
# runs in the environment with the package's dependencies installed.
typecheck: venv tools
	$(PY) -m mypy

test: venv
	$(PY) $(PYTEST)

demo: venv
	$(PY) demo/demo.py demo-output

bench: venv
	$(PY) bench/run.py

# The instruction counts need the extension with debug information, so that
# callgrind can charge each instruction to a source line: the same Release
# build with -g, unstripped, installed into its own folder and put first on
# the path of the .venv interpreter.
PROFILE_SITE := build/profile-site
profile-build: venv
	$(PY) $(PIP_INSTALL) --no-build-isolation --no-deps --upgrade --target $(PROFILE_SITE) . \
	    --config-settings=cmake.define.CMAKE_CXX_FLAGS=-g \
	    --config-settings=install.strip=false \
	    "--config-settings=build-dir=build/profile-{wheel_tag}"

bench-instructions: profile-build
	PYTHONPATH=$(PROFILE_SITE) $(PY) bench/instructions.py

bench-instructions-check: profile-build
	PYTHONPATH=$(PROFILE_SITE) $(PY) bench/instructions.py --check

# A separate environment and build folder, a build with debug information,
# and Python's own allocator switched to malloc so that the sanitizer sees
# every object allocation. The sanitizer's redzones make each of the
# extension's frames several times larger, so the interpreter's fixed C
# recursion limit (10000 levels, which the release build and the
# interpreter's own built-in functions fit into the default 8 MiB stack) gets
# a 64 MiB stack here.
test-asan:
	@$(MAKE_VENV) $(ASAN_VENV) $(PYTHON_VERSION)
	$(ASAN_PY) $(PIP_INSTALL) $(BUILD_REQUIRES)
	$(ASAN_PY) $(PIP_INSTALL) --no-build-isolation ".[$(EXTRAS)]" \
	    --config-settings=cmake.define.TESSARO_SANITIZE=ON \
	    --config-settings=cmake.build-type=RelWithDebInfo \
	    "--config-settings=build-dir=build/asan-{wheel_tag}"
	ulimit -s 65536 && \
	LD_PRELOAD="$(ASAN_RUNTIME)" \
	ASAN_OPTIONS=detect_leaks=0 \
	UBSAN_OPTIONS=print_stacktrace=1 \
	PYTHONMALLOC=malloc \
	    $(ASAN_PY) $(PYTEST)

check-package:
	PYTHON="$(PYTHON)" EXTRAS="$(EXTRAS)" scripts/check-package $(PYTHON_VERSION)

test-cupy-nodevice:
	@$(MAKE_VENV) $(CUPY_VENV) $(PYTHON_VERSION)
	$(CUPY_PY) $(PIP_INSTALL) $(BUILD_REQUIRES)
	$(CUPY_PY) $(PIP_INSTALL) --no-build-isolation ".[test,cuda12]"
	$(CUPY_PY) $(PYTEST)
	$(CUPY_PY) demo/demo.py demo-output/cupy-nodevice

# tests/device holds a `cupy` package made of the stand-in that reports one
# working device; only this target puts it on the import path. The probe
# then answers "cupy (CUDA device)", nothing imports `cupy` before the
# extension modules do, and TESSARO_REQUIRE_CUDA makes a fallback to the
# stand-in an error in every run here.
DEVICE_PATH_ENV := PYTHONPATH=$(CURDIR)/tests/device TESSARO_REQUIRE_CUDA=1
test-device-path: venv
	$(DEVICE_PATH_ENV) $(PY) $(PYTEST)
	@mkdir -p demo-output
	$(DEVICE_PATH_ENV) $(PY) demo/demo.py demo-output/device-path >demo-output/device-path.txt
	cat demo-output/device-path.txt
	grep -qx "backend: cupy (CUDA device)" demo-output/device-path.txt

# The guide's environment is .venv with the `docs` extra as well. Its
# pictures are drawn by the code (docs/figures.py) and its examples run as
# doctests, both on the backend that the tests use.
SPHINX := $(PY) -m sphinx -W --keep-going -q
docs: EXTRAS := $(EXTRAS),docs
docs: venv
	$(SPHINX) -b html docs docs/_build/html
	$(SPHINX) -b doctest docs docs/_build/doctest

# The kernels of tessaro.draw.batch as CuPy compiles them on a device
# (NVRTC, C++17, no headers): here with nvcc, for the oldest and a current
# architecture that CUDA 13 supports, warnings as errors, so that code which
# only the device build sees cannot break unseen. The host build compiles
# the same file into tessaro.draw._raster.
NVCC ?= nvcc
KERNEL_ARCHITECTURES := compute_75 compute_90
check-kernels:
	@mkdir -p build/kernels
	for arch in $(KERNEL_ARCHITECTURES); do \
	    for file in raster_kernels raster_lines; do \
	        $(NVCC) -x cu -ptx -std=c++17 -arch=$$arch -Werror all-warnings \
	            -o build/kernels/$$file.$$arch.ptx draw/$$file.cu || exit 1; \
	    done; \
	done

clean:
	rm -rf build dist demo-output docs/_build .venv .venv-*
