# Set up, build, test and demo tessaro.
#
#   make demo       set up .venv, build and install the package, run the demo
#   make test       set up .venv, build and install the package, run the tests
#   make bench      set up .venv, run the benchmarks
#   make bench-instructions        instructions per call, by callgrind
#   make bench-instructions-check  the same, failing on a regression of more
#                                  than 10 % against bench/instructions-baseline.json
#   make test-asan  the tests against a build with AddressSanitizer and
#                   UndefinedBehaviorSanitizer, in .venv-asan
#
# PYTHON=/path/to/python3.13 chooses the interpreter; otherwise
# scripts/find-python313 looks for one. Every target reinstalls the package,
# so C++ changes are always built; the CMake build folder under build/ is
# kept between runs, so only what changed is recompiled. `make clean`
# removes the environments and the build folders.

VENV      := .venv
PY        := $(VENV)/bin/python
ASAN_VENV := .venv-asan
ASAN_PY   := $(ASAN_VENV)/bin/python

PIP_INSTALL := -m pip install --quiet --disable-pip-version-check

# The build runs inside the virtual environment (no build isolation), with
# these tools installed there from PyPI: a build from an isolated
# environment always starts from scratch, while this one recompiles only
# what changed. Keep in step with [build-system] in pyproject.toml.
BUILD_REQUIRES := "scikit-build-core>=0.10" "cmake>=3.26" ninja

# The package's extras to install. CuPy is installed only where a CUDA
# driver answers; elsewhere the tests and the demo run on the NumPy stand-in.
CUDA_EXTRA := $(shell nvidia-smi -L >/dev/null 2>&1 && echo ,cuda12)
EXTRAS     := test$(CUDA_EXTRA)

# The sanitizer runtimes must be loaded before anything else in the process.
CXX ?= g++
ASAN_RUNTIME = $(shell $(CXX) -print-file-name=libasan.so):$(shell $(CXX) -print-file-name=libubsan.so)

.PHONY: venv test demo bench profile-build bench-instructions bench-instructions-check test-asan clean

# A virtual environment, made once with the CPython 3.13 that
# scripts/find-python313 finds.
%/bin/python:
	@python="$$(scripts/find-python313)" && echo "making $* with $$python" && "$$python" -m venv $*
	$@ $(PIP_INSTALL) --upgrade pip

venv: $(PY)
	$(PY) $(PIP_INSTALL) $(BUILD_REQUIRES)
	$(PY) $(PIP_INSTALL) --no-build-isolation ".[$(EXTRAS)]"

test: venv
	$(PY) -m pytest -q tests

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
# every object allocation. The sanitizer's red zones make every C frame
# several times larger, while the interpreter's C recursion limit (10,000
# levels) assumes frames of a normal build: the tests that recurse to that
# limit get a 64 MiB stack.
test-asan: $(ASAN_PY)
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
	    $(ASAN_PY) -m pytest -q tests

clean:
	rm -rf build demo-output $(VENV) $(ASAN_VENV)
